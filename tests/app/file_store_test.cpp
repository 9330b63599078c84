// The native settings file: where it lives, how its lines are read and
// warned about, and how a write keeps what it does not change.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "app/identity.h"
#include "app/posix/file_store.h"
#include "app/settings.h"
#include "tests/app/store_fixture.h"

namespace test {
namespace {

// The five names the settings file knows. SettingsFileProblems gets them with their count, 5, so a
// line naming anything else, such as Port, is reported as unknown.
const char* const kKnown[] = {"MachineName", "UserName", "LocalDate", "UTCDate", "HitCount"};

// Each test gets a private store from UsePrivateStore and the path of the file the store would
// read. TearDown removes the folder again, so no test sees another test's file.
class FileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UsePrivateStore();
    path_ = SettingsFilePath();
  }
  void TearDown() override { RemovePrivateStore(); }

  // Makes the parent folders first, because the private folder is removed before each test. The
  // text is written byte for byte, and trunc replaces whatever was there.
  void WriteFile(const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    std::ofstream file(path_, std::ios::binary | std::ios::trunc);
    file << text;
  }
  // Reads in binary, so the line ends a store write produced can be compared exactly.
  std::string ReadFile() {
    std::ifstream file(path_, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  // Widens to 64 bits so every 32-bit value, up to 4294967295, stays apart from -1, which marks a
  // failed read.
  std::int64_t Stored(const char* name) {
    std::uint32_t value = 0;
    return ReadRegistryDword(name, &value) ? std::int64_t(value) : -1;
  }

  std::string path_;
};

// Saves one environment variable when constructed and restores it, or unsets it if it was absent,
// when destroyed. A test that changes HOME or XDG_CONFIG_HOME therefore leaves the process as it
// found it. Only the name pointer is kept, so the name must outlive the guard, as string literals
// do.
class EnvironmentGuard {
 public:
  explicit EnvironmentGuard(const char* name) : name_(name) {
    const char* value = std::getenv(name);
    had_ = value != nullptr;
    if (had_) value_ = value;
  }
  ~EnvironmentGuard() {
    if (had_) {
      setenv(name_, value_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string value_;
};

TEST(SettingsFilePath, FollowsTheConfigFolderAndTheKey) {
  EnvironmentGuard config("XDG_CONFIG_HOME");
  EnvironmentGuard home("HOME");
  // The last two parts of the key become the folder and the file name before .conf, under the
  // configuration folder.
  CopyIdentityText(RegistryKey, sizeof RegistryKey, "Software\\Brisavel\\Tarnwick");
  setenv("HOME", "/home/alice", 1);

  setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(SettingsFilePath(), "/cfg/Brisavel/Tarnwick.conf");
  unsetenv("XDG_CONFIG_HOME");
  // Without XDG_CONFIG_HOME, the folder falls back to .config under HOME.
  EXPECT_EQ(SettingsFilePath(), "/home/alice/.config/Brisavel/Tarnwick.conf");
  // A relative folder is not a valid XDG_CONFIG_HOME.
  setenv("XDG_CONFIG_HOME", "relative", 1);
  EXPECT_EQ(SettingsFilePath(), "/home/alice/.config/Brisavel/Tarnwick.conf");
  // An empty XDG_CONFIG_HOME is treated as unset, as a relative one is.
  setenv("XDG_CONFIG_HOME", "", 1);
  EXPECT_EQ(SettingsFilePath(), "/home/alice/.config/Brisavel/Tarnwick.conf");

  CopyIdentityText(RegistryKey, sizeof RegistryKey, "");
  // With an empty key there is no file path at all.
  EXPECT_EQ(SettingsFilePath(), "");
}

TEST(SettingsFilePath, ChosenFileWinsOverTheConfigFolderAndIsRead) {
  EnvironmentGuard config("XDG_CONFIG_HOME");
  CopyIdentityText(RegistryKey, sizeof RegistryKey, "Software\\Brisavel\\Tarnwick");
  setenv("XDG_CONFIG_HOME", "/cfg", 1);
  // The process id in the name keeps parallel runs from sharing the chosen file.
  const std::string chosen = ::testing::TempDir() + "tarnwick-chosen-" +
                             std::to_string(::getpid()) + ".conf";
  std::ofstream(chosen, std::ios::trunc) << "# all off but one\nHitCount=1\nLocalDate=0\n";
  UseSettingsFile(chosen);
  EXPECT_EQ(SettingsFilePath(), chosen);
  // Starts at 7 so the reads below show both cases: a found value overwrites it, and a missing
  // name resets it to 0.
  std::uint32_t value = 7;
  EXPECT_TRUE(ReadRegistryDword("HitCount", &value));
  EXPECT_EQ(value, 1u);
  EXPECT_FALSE(ReadRegistryDword("MachineName", &value));
  EXPECT_EQ(value, 0u);
  // Back to the per-user file.
  UseSettingsFile("");
  EXPECT_EQ(SettingsFilePath(), "/cfg/Brisavel/Tarnwick.conf");
  std::remove(chosen.c_str());
}

TEST_F(FileStoreTest, ReadsNamesValuesCommentsAndLineEnds) {
  // Blank lines and # lines are ignored. Names match in any case, so username sets UserName.
  // Blanks around the name and the value and a trailing \r are dropped, and the last line needs no
  // line end.
  WriteFile(
      "# switches\r\n"
      "\n"
      "  MachineName = 1 \r\n"
      "username=0\n"
      "LocalDate=1\n"
      "LocalDate=0\n"
      "UTCDate=1\n"
      "UTCDate=yes\n"
      "HitCount=4294967295");  // no final line end
  EXPECT_EQ(Stored("MachineName"), 1);
  EXPECT_EQ(Stored("UserName"), 0);
  EXPECT_EQ(Stored("LocalDate"), 0);   // the last readable line wins
  EXPECT_EQ(Stored("UTCDate"), 1);     // an unreadable line is skipped
  EXPECT_EQ(Stored("HitCount"), 4294967295);
  EXPECT_EQ(Stored("Missing"), -1);
}

TEST_F(FileStoreTest, NamesEveryLineItCannotRead) {
  WriteFile(
      "MachineName=1\n"
      "garbage\n"
      "# a comment\n"
      "=1\n"
      "HitCount=4294967296\n"
      "UserName=-1\n"
      "Port=80\n"
      "UTCDate=\n"
      "LocalDate=0x1\n");
  const std::vector<std::string> expected = {
      path_ + ":2: expected Name=value; line skipped",
      path_ + ":4: no name before '='; line skipped",
      path_ + ":5: the value of HitCount is not a number from 0 to 4294967295; line skipped",
      path_ + ":6: the value of UserName is not a number from 0 to 4294967295; line skipped",
      path_ + ":7: unknown name Port; line skipped",
      path_ + ":8: the value of UTCDate is not a number from 0 to 4294967295; line skipped",
      path_ + ":9: the value of LocalDate is not a number from 0 to 4294967295; line skipped",
  };
  // The messages come in file order, each as path:line: text.
  EXPECT_EQ(SettingsFileProblems(path_, kKnown, 5), expected);
}

TEST_F(FileStoreTest, LoadWarnsOnStandardError) {
  WriteFile("MachineName=1\nnonsense\n");
  ::testing::internal::CaptureStderr();
  // LoadSettings prints each problem as a warning with the program prefix and still applies the
  // lines it can read.
  LoadSettings();
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors, "tarnwick: warning: " + path_ + ":2: expected Name=value; line skipped\n");
  EXPECT_TRUE(SwitchOn(Settings.MachineName));
  // Turned back off because Settings is shared by every test in the program.
  SetSwitch(Settings.MachineName, false);
}

TEST_F(FileStoreTest, MissingFileHasNothingToReport) {
  // A file that does not exist is not a problem: the store is simply empty.
  EXPECT_TRUE(SettingsFileProblems(path_, kKnown, 5).empty());
}

TEST_F(FileStoreTest, UnreadableFileIsReported) {
  WriteFile("MachineName=1\n");
  std::filesystem::remove(path_);
  // A folder in the file's place makes the open fail, so the message ends with the system's reason
  // in parentheses. Reads then find nothing, and a write fails instead of replacing the folder.
  std::filesystem::create_directory(path_);  // a folder where the file should be
  const std::vector<std::string> problems = SettingsFileProblems(path_, kKnown, 5);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].rfind(path_ + ": cannot be read (", 0), 0u) << problems[0];
  EXPECT_EQ(Stored("MachineName"), -1);
  EXPECT_FALSE(WriteRegistryDword("MachineName", 1));
}

TEST_F(FileStoreTest, WriteKeepsEverythingElse) {
  // A write replaces the value on every line that carries the name in any case, even the
  // unreadable hitcount=x, and spells the name as known. Comments and lines it cannot read stay as
  // they were, and a name not yet in the file is added at the end.
  WriteFile("# mine\nUserName=7\nnonsense\nhitcount=1\nhitcount=x\n");
  EXPECT_TRUE(WriteRegistryDword("HitCount", 0));
  EXPECT_TRUE(WriteRegistryDword("MachineName", 1));
  EXPECT_EQ(ReadFile(), "# mine\nUserName=7\nnonsense\nHitCount=0\nHitCount=0\nMachineName=1\n");
  EXPECT_EQ(Stored("HitCount"), 0);
}

TEST_F(FileStoreTest, WriteCreatesTheFolderPrivately) {
  // The private folder is removed in SetUp, so this first write has to create it: the folder gets
  // owner-only permissions and the file gets no group or other bits.
  ASSERT_FALSE(std::filesystem::exists(std::filesystem::path(path_).parent_path()));
  EXPECT_TRUE(WriteRegistryDword("UTCDate", 1));
  EXPECT_EQ(ReadFile(), "UTCDate=1\n");
  const auto folder = std::filesystem::status(std::filesystem::path(path_).parent_path()).permissions();
  EXPECT_EQ(folder & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  const auto file = std::filesystem::status(path_).permissions();
  EXPECT_EQ(file & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
  // No temporary file is left beside it.
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(path_).parent_path())) {
    (void)entry;
    ++entries;
  }
  // The iterator also lists hidden entries, so a leftover file of any name makes the count 2.
  EXPECT_EQ(entries, 1);
}

}  // namespace
}  // namespace test
