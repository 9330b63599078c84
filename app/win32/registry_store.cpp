// The switches as REG_DWORD values (and the query log's path as a REG_SZ
// value) under HKEY_CURRENT_USER\<RegistryKey>.
// Every read and write opens and closes the key on its own. Loading never
// creates the key; saving does, so switches set on a first run are kept.
#include <windows.h>

#include "app/identity.h"
#include "app/settings.h"

bool ReadRegistryDword(const char* name, std::uint32_t* value) {
  *value = 0;
  HKEY key = nullptr;
  LONG result = RegOpenKeyExA(HKEY_CURRENT_USER, RegistryKey, 0, KEY_READ, &key);
  if (result != ERROR_SUCCESS) {
    SetLastError(DWORD(result));
    return false;
  }
  DWORD type = 0;
  DWORD data = 0;
  DWORD size = sizeof data;
  result = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
  RegCloseKey(key);
  if (result != ERROR_SUCCESS) {
    SetLastError(DWORD(result));
    return false;
  }
  // A value of another type under a switch's name reads as off.
  if (type != REG_DWORD || size != sizeof data) {
    SetLastError(ERROR_INVALID_DATATYPE);
    return false;
  }
  *value = data;
  return true;
}

bool ReadRegistryString(const char* name, std::string* value) {
  value->clear();
  HKEY key = nullptr;
  LONG result = RegOpenKeyExA(HKEY_CURRENT_USER, RegistryKey, 0, KEY_READ, &key);
  if (result != ERROR_SUCCESS) {
    SetLastError(DWORD(result));
    return false;
  }
  DWORD type = 0;
  char data[MAX_PATH * 4] = {0};
  DWORD size = sizeof data - 1;  // room for a NUL the value may lack
  result = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(key);
  if (result != ERROR_SUCCESS) {
    SetLastError(DWORD(result));
    return false;
  }
  if (type != REG_SZ && type != REG_EXPAND_SZ) {
    SetLastError(ERROR_INVALID_DATATYPE);
    return false;
  }
  data[size < sizeof data ? size : sizeof data - 1] = '\0';
  *value = data;
  return true;
}

bool WriteRegistryDword(const char* name, std::uint32_t value) {
  HKEY key = nullptr;
  LONG result = RegCreateKeyExA(HKEY_CURRENT_USER, RegistryKey, 0, nullptr,
                                REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr);
  if (result != ERROR_SUCCESS) {
    SetLastError(DWORD(result));
    return false;
  }
  const DWORD data = value;
  result = RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data),
                          sizeof data);
  RegCloseKey(key);
  if (result != ERROR_SUCCESS) {
    SetLastError(DWORD(result));
    return false;
  }
  return true;
}

void CheckSettingsStore(const char* const*, int) {
  // Registry values have no lines to misread: a value of another type simply
  // loads as off.
}
