// The POSIX settings store: a text file of Name=value lines, one per switch,
// at $XDG_CONFIG_HOME/<RegistryKey without "Software\">.conf, that is
// ~/.config/Brisavel/Tarnwick.conf as shipped, or at the file --config names.
#pragma once
#include <string>
#include <vector>

// The file's path: the one named by UseSettingsFile, else the per-user one,
// or "" when there is no home folder to put that in.
std::string SettingsFilePath();
// Makes path the settings file from now on (--config). Main thread, before
// the settings are first read.
void UseSettingsFile(const std::string& path);

// The lines of the file at path that cannot be read, each as
// "<path>:<line>: <reason>; line skipped"; names not among `known` (case ignored) count as
// unreadable. A missing file has none; a file that cannot be opened gives
// one entry saying why.
std::vector<std::string> SettingsFileProblems(const std::string& path,
                                              const char* const* known, int count);
