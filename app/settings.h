// The five response switches and their store: the registry on Windows
// (HKEY_CURRENT_USER\<RegistryKey>, REG_DWORD 0 or 1), a text file on POSIX
// ($XDG_CONFIG_HOME/Brisavel/Tarnwick.conf, lines such as MachineName=1).
#pragma once
#include <cstdint>
#include <string>

#include "finger/finger_config.h"

// The five switches are the Finger service's own record: the program owns
// Settings and hands the service a pointer to it (app/finger_setup.h).
using SettingsRecord = FingerSwitches;

// Written only on the main thread; client threads read single switches
// without a lock (each read is one relaxed byte load).
extern SettingsRecord Settings;

// Reads one switch of Settings. Any thread: a read that meets a change sees
// the old or the new setting.
inline bool SwitchOn(const bool& field) { return __atomic_load_n(&field, __ATOMIC_RELAXED); }
// Changes one switch of Settings. Main thread.
inline void SetSwitch(bool& field, bool on) { __atomic_store_n(&field, on, __ATOMIC_RELAXED); }

// Reads one value into value (0 first); false when it could not be read
// (missing store or value, or a value of another type: it then reads as 0).
// Windows sets the thread's last error on failure.
bool ReadRegistryDword(const char* name, std::uint32_t* value);
// Reads one text value (REG_SZ; a Name=text line on POSIX) into value (""
// first); false when it could not be read. Windows sets the thread's last
// error on failure.
bool ReadRegistryString(const char* name, std::string* value);
// The query log's path from the store (LogFile), "" when none. Main thread.
std::string StoredLogFile();
// Writes one value, creating the key (or the file and its folder) when it is
// missing; false when it could not be written. Windows sets the thread's
// last error on failure.
bool WriteRegistryDword(const char* name, std::uint32_t value);
// Warns about stored entries that cannot be read: on POSIX each such line of
// the settings file, on stderr, naming the file and the line; names that are
// not among `known` count as unreadable. The registry has nothing to report.
// Main thread.
void CheckSettingsStore(const char* const* known, int count);
// Checks the store, then fills Settings: a switch is on when its value is
// non-zero, off when it is zero or missing. Main thread.
void LoadSettings();
// Writes the five switches as 1 or 0. Main thread.
void SaveSettings();
