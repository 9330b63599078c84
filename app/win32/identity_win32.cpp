// Loads the identity texts from the string table of AppInstance (resources
// 1 to 4). LoadStringA cuts a longer text to the array size minus one.
#include <windows.h>

#include "app/identity.h"
#include "res/identity.h"

namespace {

void LoadText(unsigned id, char* target, int size) {
  target[0] = 0;  // a missing resource leaves the array empty
  LoadStringA(static_cast<HINSTANCE>(AppInstance), id, target, size);
}

}  // namespace

void LoadIdentityStrings() {
  LoadText(IDS_APP_COPYRIGHT, AppCopyright, sizeof AppCopyright);
  LoadText(IDS_APP_VERSION, AppVersion, sizeof AppVersion);
  LoadText(IDS_APP_NAME, AppName, sizeof AppName);
  LoadText(IDS_REGISTRY_KEY, RegistryKey, sizeof RegistryKey);
}
