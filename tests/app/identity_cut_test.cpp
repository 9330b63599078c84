// LoadStringA cuts texts longer than their arrays, everywhere they are used.
#include <gtest/gtest.h>

#include <cstring>

#include "app/identity.h"

namespace {

TEST(LoadIdentityStrings, CutsLongTextsAndLeavesMissingOnesEmpty) {
  std::memset(AppCopyright, 'X', sizeof AppCopyright);
  AppInstance = nullptr;  // the test program's own module
  LoadIdentityStrings();
  EXPECT_STREQ(AppName, "Tarnwick-with-a-name-of-seventy-characters-01234567890123456789");
  EXPECT_EQ(std::strlen(AppName), 63u);
  EXPECT_STREQ(AppVersion, "1.0.0.1-b");
  EXPECT_STREQ(AppCopyright, "");
  EXPECT_STREQ(RegistryKey, "Software\\Brisavel\\TarnwickCut");
}

}  // namespace
