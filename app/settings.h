// The five response switches and their store: the registry on Windows
// (HKEY_CURRENT_USER\<RegistryKey>, REG_DWORD 0 or 1), a text file on POSIX.
#pragma once
#include <cstdint>

struct SettingsRecord {
  bool MachineName;
  bool UserName;
  bool LocalDate;
  bool UTCDate;
  bool HitCount;
};

// Written only on the main thread; client threads read single switches
// without a lock (each read is one relaxed byte load).
extern SettingsRecord Settings;

// Reads one value into value (0 first); false when it could not be read.
bool ReadRegistryDword(const char* name, std::uint32_t* value);
// Writes one value; false when it could not be written.
bool WriteRegistryDword(const char* name, std::uint32_t value);
// Main thread.
void LoadSettings();
// Main thread.
void SaveSettings();
