// The POSIX settings store: a text file of Name=value lines, one per switch,
// at $XDG_CONFIG_HOME/<RegistryKey without "Software\">.conf, that is
// ~/.config/Brisavel/Tarnwick.conf as shipped.
#pragma once
#include <string>
#include <vector>

// The file's path, or "" when there is no home folder to put it in.
std::string SettingsFilePath();

// The lines of the file at path that cannot be read, each as
// "<path>:<line>: <reason>; line skipped"; names not among `known` (case ignored) count as
// unreadable. A missing file has none; a file that cannot be opened gives
// one entry saying why.
std::vector<std::string> SettingsFileProblems(const std::string& path,
                                              const char* const* known, int count);
