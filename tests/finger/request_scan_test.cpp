// Finding the "/W" switch and skipping the blanks after it.
#include <gtest/gtest.h>

#include <string>

#include "finger/finger_handler.h"

namespace {

struct SwitchCase {
  std::string Data;
  std::int32_t Length;  // -1: the whole of Data
  std::int32_t Expected;
};

TEST(FindVerboseSwitch, Table) {
  const SwitchCase cases[] = {
      {"", -1, -2},
      {"/", -1, -2},
      {"/W", 1, -2},
      {"/W", -5, -2},
      {"/W", -1, 0},
      {"/w", -1, 0},
      {"bob /W alice", -1, 4},
      {"x/Walice", -1, 1},
      {"W/ alice", -1, -1},
      {"\\W alice", -1, -1},
      {"alice", -1, -1},
      {"a/Wb/W", -1, 1},
      {"//W", -1, 1},
      {"/X/w", -1, 2},
      {"ab/W", 3, -1},           // the switch lies beyond the length
      {"alice/", -1, -1},        // a slash in the last byte is no candidate
      {std::string("\0/W", 3), -1, 1},
      {"/\xD7", -1, -1},         // only A to Z fold: 0xD7 is not 'w'
  };
  for (const SwitchCase& c : cases) {
    const std::int32_t length = c.Length == -1 ? std::int32_t(c.Data.size()) : c.Length;
    EXPECT_EQ(FindVerboseSwitch(c.Data.c_str(), length), c.Expected)
        << "data \"" << c.Data << "\" length " << length;
  }
}

struct SkipCase {
  std::string Data;  // the zero after it is the string's own terminator
  std::int32_t Start;
  std::int32_t Expected;
};

TEST(SkipWhitespace, Table) {
  const SkipCase cases[] = {
      {"/W alice", 2, 3},
      {"/W \t alice", 2, 5},
      {"/W\r\nalice", 2, 4},
      {"/W", 2, 2},                          // at the end: the zero after the data
      {"/W   ", 2, 5},
      {std::string("/W\0\0x", 5), 2, 4},     // zero bytes count as blanks
      {"/Walice", 2, 2},
      {"/W \r\n", 2, 5},
  };
  for (const SkipCase& c : cases) {
    std::int32_t position = c.Start;
    const std::int32_t result = SkipWhitespace(c.Data.c_str(), std::int32_t(c.Data.size()), &position);
    EXPECT_EQ(result, c.Expected) << "data \"" << c.Data << "\"";
    EXPECT_EQ(position, c.Expected) << "data \"" << c.Data << "\"";
  }
}

}  // namespace
