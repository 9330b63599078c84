// Host facts of the OS layer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sys/host.h"

namespace {

// Each getter fills a buffer pre-set to 'x', then is called again with room for exactly the name
// and its NUL, which must succeed, and with one byte less, which must fail.
TEST(SysHost, ComputerAndUserNamesAreNonEmptyAndMustFit) {
  char buffer[256];
  struct Case {
    const char* name;
    bool (*get)(char*, std::uint32_t);
  } cases[] = {{"computer", SysComputerName}, {"user", SysUserName}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(buffer, 'x', sizeof buffer);
    ASSERT_TRUE(c.get(buffer, sizeof buffer));
    std::size_t length = std::strlen(buffer);
    EXPECT_GT(length, 0u);
    char small[256];
    EXPECT_TRUE(c.get(small, static_cast<std::uint32_t>(length + 1)));  // exactly fits
    EXPECT_STREQ(small, buffer);
    EXPECT_FALSE(c.get(small, static_cast<std::uint32_t>(length)));  // no room for the NUL
  }
  ASSERT_TRUE(SysComputerName(buffer, sizeof buffer));
  // The computer name holds no dot, so it is the short host name rather than a qualified domain
  // name.
  EXPECT_EQ(std::string(buffer).find('.'), std::string::npos) << buffer;  // the short name
}

TEST(SysHost, TimeAndDateFollowTheLocaleAndHoldTheFields) {
  // A fixed Friday afternoon; only substrings are checked, as the locale decides order and
  // separators, and 24 matches both a two- and a four-digit year.
  SysSystemTime t{};
  t.Year = 2024;
  t.Month = 7;
  t.Day = 19;
  t.DayOfWeek = 5;
  t.Hour = 13;
  t.Minute = 47;
  t.Second = 58;
  char time[128];
  char date[128];
  ASSERT_TRUE(SysFormatTime(t, time, sizeof time));
  ASSERT_TRUE(SysFormatDate(t, date, sizeof date));
  EXPECT_NE(std::string(time).find("47"), std::string::npos) << time;
  EXPECT_NE(std::string(time).find("58"), std::string::npos) << time;
  EXPECT_NE(std::string(date).find("19"), std::string::npos) << date;
  EXPECT_NE(std::string(date).find("24"), std::string::npos) << date;
  EXPECT_FALSE(SysFormatTime(t, time, 3));  // does not fit
  EXPECT_FALSE(SysFormatDate(t, date, 3));
}

}  // namespace
