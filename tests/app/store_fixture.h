// A private settings store for the tests: a test-only registry key under
// Wine, a private configuration folder natively. A developer's real
// settings are never touched.
#pragma once

namespace test {

// The registry key (and so the file name) the tests use.
constexpr const char* kTestRegistryKey = "Software\\Brisavel\\TarnwickTest";

// Points RegistryKey (and natively XDG_CONFIG_HOME) at the private store
// and removes whatever an earlier run left there.
void UsePrivateStore();
// Removes the private store: the test key, or the private folder.
void RemovePrivateStore();
// Whether the store exists: the key, or the settings file.
bool PrivateStoreExists();
// Stores something under name that is not a number: the REG_SZ value "1"
// (whose bytes a careless reader would take for a non-zero number), or the
// line "name=one".
void PutUnreadableValue(const char* name);

}  // namespace test
