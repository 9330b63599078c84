// The private store under Wine: HKEY_CURRENT_USER\Software\Brisavel\TarnwickTest,
// handled with Wine's own reg.exe so the test needs no platform header.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "app/identity.h"
#include "tests/app/store_fixture.h"

namespace test {
namespace {

const std::string kKeyPath = std::string("HKCU\\") + kTestRegistryKey;

int Reg(const std::string& arguments) {
  const std::string command = "reg " + arguments + " >NUL 2>&1";
  return std::system(command.c_str());
}

}  // namespace

void UsePrivateStore() {
  CopyIdentityText(RegistryKey, sizeof RegistryKey, kTestRegistryKey);
  RemovePrivateStore();
  ASSERT_FALSE(PrivateStoreExists());
}

void RemovePrivateStore() { Reg("delete \"" + kKeyPath + "\" /f"); }

bool PrivateStoreExists() { return Reg("query \"" + kKeyPath + "\"") == 0; }

void PutUnreadableValue(const char* name) {
  ASSERT_EQ(Reg("add \"" + kKeyPath + "\" /v " + name + " /t REG_SZ /d 1 /f"), 0);
}

}  // namespace test
