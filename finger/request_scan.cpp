// Scanning the request bytes: the "/W" switch and the blanks after it.
#include <cstdint>

#include "finger/finger_handler.h"

namespace {

char FoldCase(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') ? static_cast<char>(u + 32) : c;
}

}  // namespace

std::int32_t FindVerboseSwitch(const char* data, std::int32_t length) {
  static const char kNeedle[2] = {'/', 'W'};
  if (length < 2) return -2;
  for (std::int32_t i = 0; i <= length - 2; ++i) {
    if (data[i] != '/') continue;
    if (FoldCase(data[i]) == FoldCase(kNeedle[0]) &&
        FoldCase(data[i + 1]) == FoldCase(kNeedle[1])) {
      return i;
    }
  }
  return -1;
}

std::int32_t SkipWhitespace(const char* data, std::int32_t length, std::int32_t* position) {
  std::int32_t p = *position;
  // The byte is read before the position is compared with the length: at
  // p == length it is the zero that follows the request. Nothing beyond that
  // zero is ever read.
  while (p <= length) {
    const char c = data[p];
    const bool blank = c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == 0;
    if (!blank || p >= length) break;
    ++p;
  }
  *position = p;
  return p;
}
