// POSIX has no string table: the texts come from res/identity.h, the header
// the Windows string table is built from.
#include "app/identity.h"
#include "res/identity.h"

void LoadIdentityStrings() {
  CopyIdentityText(AppCopyright, sizeof AppCopyright, TARNWICK_APP_COPYRIGHT);
  CopyIdentityText(AppVersion, sizeof AppVersion, TARNWICK_APP_VERSION);
  CopyIdentityText(AppName, sizeof AppName, TARNWICK_APP_NAME);
  CopyIdentityText(RegistryKey, sizeof RegistryKey, TARNWICK_REGISTRY_KEY);
}
