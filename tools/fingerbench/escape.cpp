/*
 * Converts between raw request or answer bytes and a printable backslash-escaped form. Unescape
 * reads escapes left to right and stops with an error at the first bad one. Escape writes only
 * forms that Unescape accepts, so any byte string survives a round trip.
 */
#include "escape.h"

namespace fingerbench {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool Unescape(const std::string& text, std::string& bytes, std::string& error) {
  bytes.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\\') {
      bytes.push_back(c);
      continue;
    }
    if (i + 1 >= text.size()) {
      error = "a backslash ends the text";
      return false;
    }
    // i now points at the escape letter; the loop's own increment moves past it.
    char e = text[++i];
    switch (e) {
      case 'r': bytes.push_back('\r'); break;
      case 'n': bytes.push_back('\n'); break;
      case 't': bytes.push_back('\t'); break;
      case '0': bytes.push_back('\0'); break;
      case '\\': bytes.push_back('\\'); break;
      case '*': bytes.push_back('*'); break;
      case '"': bytes.push_back('"'); break;
      case 'x': {
        // hi and lo come from the two characters after x, and either one missing or not hex gives
        // -1. Example: \x7e is 7 × 16 + 14 = 126, which is '~'.
        int hi = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
        int lo = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
          error = "\\x needs two hex digits";
          return false;
        }
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the two digits; with the loop's increment, i lands just after the escape.
        i += 2;
        break;
      }
      default:
        error = std::string("unknown escape \\") + e;
        return false;
    }
  }
  return true;
}

std::string Escape(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() + 8);
  // unsigned char keeps bytes above 0x7f from turning negative, so the range test works and c >> 4
  // and c & 15 stay within 0..15 for the kHex lookup.
  for (unsigned char c : bytes) {
    switch (c) {
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        // Zero and other control bytes go out as \xHH, never as \0; the star is printable and
        // stays bare.
        if (c >= 0x20 && c < 0x7f) {
          out.push_back(static_cast<char>(c));
        } else {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        }
    }
  }
  return out;
}

}  // namespace fingerbench
