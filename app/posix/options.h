// The native program's command line: --port N, --config FILE, --user NAME,
// --log FILE, --help, --version. The options are one table in options.cpp: a new option
// is one row there and, when it carries a value, one field here.
#pragma once
#include <cstdio>
#include <string>

struct ProgramOptions {
  int Port = 79;
  // The settings file to read instead of the per-user one; empty: the
  // per-user file ($XDG_CONFIG_HOME/Brisavel/Tarnwick.conf).
  std::string ConfigFile;
  // The account a program started as root switches to once its port is bound.
  std::string User = "nobody";
  bool Help = false;
  bool Version = false;
  std::string LogPath;  // --log: the query log ("-": standard output); "" when not given
  std::string Error;  // not empty when the command line cannot be used
};

// Main thread (getopt_long keeps its state in globals).
ProgramOptions ParseOptions(int argc, char** argv);
void PrintUsage(std::FILE* out);
