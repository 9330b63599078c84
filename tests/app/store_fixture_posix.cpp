// The private store natively: a configuration folder of the test's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "app/identity.h"
#include "app/posix/file_store.h"
#include "tests/app/store_fixture.h"

namespace test {
namespace {

// The folder is chosen once per process from a random number, on the first call, and kept in a
// function-local static. Every test in a run shares it, and separate runs each get their own.
std::filesystem::path Folder() {
  static const std::filesystem::path folder =
      std::filesystem::temp_directory_path() /
      ("tarnwick-app-test-" + std::to_string(std::random_device{}()));
  return folder;
}

}  // namespace

void UsePrivateStore() {
  CopyIdentityText(RegistryKey, sizeof RegistryKey, kTestRegistryKey);
  // With XDG_CONFIG_HOME pointing at the folder, the settings file path falls inside it. The
  // removal then clears anything an earlier test left there.
  setenv("XDG_CONFIG_HOME", Folder().c_str(), 1);
  RemovePrivateStore();
  ASSERT_FALSE(PrivateStoreExists());
  // The path must follow from the test key: its last two parts name the folder and the file.
  ASSERT_EQ(SettingsFilePath(), (Folder() / "Brisavel" / "TarnwickTest.conf").string());
}

void RemovePrivateStore() {
  // The error is ignored, so removing a folder that does not exist is not a failure.
  std::error_code ignored;
  std::filesystem::remove_all(Folder(), ignored);
}

bool PrivateStoreExists() { return std::filesystem::exists(SettingsFilePath()); }

void PutUnreadableValue(const char* name) {
  std::filesystem::create_directories(std::filesystem::path(SettingsFilePath()).parent_path());
  // Opened for appending, so the unreadable line is added after anything already in the file.
  std::ofstream file(SettingsFilePath(), std::ios::app);
  file << name << "=one\n";
  ASSERT_TRUE(file.good());
}

}  // namespace test
