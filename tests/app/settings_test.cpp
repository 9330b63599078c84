// Loading and saving the five switches through the platform's real store
// (Wine's registry, or the settings file), in a private place.
#include <gtest/gtest.h>

#include <cstdint>

#include "app/settings.h"
#include "tests/app/store_fixture.h"

namespace test {
namespace {

// The five switches as plain bools. They can be compared and printed, so EXPECT_EQ shows a
// mismatch as five digits in member order, for example 10101.
struct Switches {
  bool MachineName, UserName, LocalDate, UTCDate, HitCount;
  bool operator==(const Switches& o) const {
    return MachineName == o.MachineName && UserName == o.UserName && LocalDate == o.LocalDate &&
           UTCDate == o.UTCDate && HitCount == o.HitCount;
  }
};

std::ostream& operator<<(std::ostream& out, const Switches& s) {
  return out << s.MachineName << s.UserName << s.LocalDate << s.UTCDate << s.HitCount;
}

// Reads the shared Settings through SwitchOn, the same view the program uses.
Switches Current() {
  return {SwitchOn(Settings.MachineName), SwitchOn(Settings.UserName), SwitchOn(Settings.LocalDate),
          SwitchOn(Settings.UTCDate), SwitchOn(Settings.HitCount)};
}

void SetCurrent(const Switches& s) {
  SetSwitch(Settings.MachineName, s.MachineName);
  SetSwitch(Settings.UserName, s.UserName);
  SetSwitch(Settings.LocalDate, s.LocalDate);
  SetSwitch(Settings.UTCDate, s.UTCDate);
  SetSwitch(Settings.HitCount, s.HitCount);
}

// The stored value, or -1 when it cannot be read.
std::int64_t Stored(const char* name) {
  // Starts non-zero so the check below shows that a failed read writes 0 rather than leaving the
  // value alone.
  std::uint32_t value = 12345;
  const bool ok = ReadRegistryDword(name, &value);
  if (!ok) {
    EXPECT_EQ(value, 0u) << name << ": a failed read leaves 0";
    return -1;
  }
  return value;
}

const Switches kAllOn{true, true, true, true, true};
const Switches kAllOff{false, false, false, false, false};

class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { UsePrivateStore(); }
  // Resets the shared switches to all off, so one test's pattern cannot leak into the next.
  void TearDown() override {
    RemovePrivateStore();
    SetCurrent(kAllOff);
  }
};

TEST_F(SettingsStoreTest, MissingStoreLoadsEverySwitchOff) {
  // Every switch is on beforehand, so the load has to turn each one off when it finds nothing.
  SetCurrent(kAllOn);
  LoadSettings();
  EXPECT_EQ(Current(), kAllOff);
  EXPECT_EQ(Stored("MachineName"), -1);
  // Loading never creates the store.
  EXPECT_FALSE(PrivateStoreExists());
}

TEST_F(SettingsStoreTest, SaveCreatesTheStoreAndLoadReadsItBack) {
  // An alternating pattern catches switches that are swapped or read under the wrong name.
  const Switches pattern{true, false, true, false, true};
  SetCurrent(pattern);
  SaveSettings();
  EXPECT_TRUE(PrivateStoreExists());
  EXPECT_EQ(Stored("MachineName"), 1);
  EXPECT_EQ(Stored("UserName"), 0);
  EXPECT_EQ(Stored("LocalDate"), 1);
  EXPECT_EQ(Stored("UTCDate"), 0);
  EXPECT_EQ(Stored("HitCount"), 1);

  SetCurrent(kAllOff);
  LoadSettings();
  EXPECT_EQ(Current(), pattern);
}

TEST_F(SettingsStoreTest, AnyNonZeroLoadsOnAndSavesAsOne) {
  ASSERT_TRUE(WriteRegistryDword("MachineName", 7));
  ASSERT_TRUE(WriteRegistryDword("UserName", 0));
  // 0xFFFFFFFF is the largest value a DWORD can hold. Any non-zero value loads as on.
  ASSERT_TRUE(WriteRegistryDword("LocalDate", 0xFFFFFFFFu));
  ASSERT_TRUE(WriteRegistryDword("UTCDate", 1));
  ASSERT_TRUE(WriteRegistryDword("HitCount", 0));
  EXPECT_EQ(Stored("MachineName"), 7);

  LoadSettings();
  EXPECT_EQ(Current(), (Switches{true, false, true, true, false}));
  // A save writes 1 for each switch that is on, whatever number was stored before.
  SaveSettings();
  EXPECT_EQ(Stored("MachineName"), 1);
  EXPECT_EQ(Stored("UserName"), 0);
  EXPECT_EQ(Stored("LocalDate"), 1);
}

TEST_F(SettingsStoreTest, MissingValueLoadsOffAndSaveWritesIt) {
  for (const char* name : {"MachineName", "UserName", "LocalDate", "UTCDate"}) {
    ASSERT_TRUE(WriteRegistryDword(name, 1));
  }
  // Only HitCount is missing. The save writes it as 0, so a save writes every switch and not only
  // those that are on.
  EXPECT_EQ(Stored("HitCount"), -1);
  LoadSettings();
  EXPECT_EQ(Current(), (Switches{true, true, true, true, false}));
  SaveSettings();
  EXPECT_EQ(Stored("HitCount"), 0);

  SetSwitch(Settings.HitCount, true);
  SaveSettings();
  EXPECT_EQ(Stored("HitCount"), 1);
}

TEST_F(SettingsStoreTest, ValueThatIsNoNumberLoadsOff) {
  ASSERT_TRUE(WriteRegistryDword("MachineName", 1));
  // The value is present but is not a number, so a read fails and the load treats it like a
  // missing one. The switches that were all on before end up off, except MachineName.
  PutUnreadableValue("HitCount");
  EXPECT_EQ(Stored("HitCount"), -1);
  SetCurrent(kAllOn);
  LoadSettings();
  EXPECT_EQ(Current(), (Switches{true, false, false, false, false}));
  // The save replaces it with a number.
  SaveSettings();
  EXPECT_EQ(Stored("HitCount"), 0);
}

}  // namespace
}  // namespace test
