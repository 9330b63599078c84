// The identity texts: the cut of longer texts and the texts as shipped
// (from the string table on Windows, from res/identity.h natively).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/identity.h"
#include "res/identity.h"

namespace {

TEST(CopyIdentityText, CutsToTheArraySizeMinusOne) {
  struct Case {
    const char* Text;
    int Size;
    const char* Expected;
  } const cases[] = {
      {"Tarnwick", 64, "Tarnwick"},
      {"1.0.0.1-beta", 10, "1.0.0.1-b"},
      {"123456789", 10, "123456789"},
      {"abc", 1, ""},
      {nullptr, 10, ""},
      {"", 10, ""},
  };
  for (const Case& c : cases) {
    char target[64];
    std::memset(target, 'X', sizeof target);
    CopyIdentityText(target, c.Size, c.Text);
    EXPECT_STREQ(target, c.Expected);
  }
}

TEST(LoadIdentityStrings, GivesTheShippedTexts) {
  AppInstance = nullptr;  // the test program's own module
  LoadIdentityStrings();
  EXPECT_STREQ(AppName, "Tarnwick");
  EXPECT_STREQ(AppVersion, "1.0.0.1");
  EXPECT_STREQ(AppCopyright, TARNWICK_APP_COPYRIGHT);
  EXPECT_STREQ(RegistryKey, "Software\\Brisavel\\Tarnwick");
  EXPECT_LE(std::strlen(TARNWICK_APP_COPYRIGHT), 63u);
}

}  // namespace
