// The hostile program's command line.
#pragma once

#include <string>
#include <vector>

#include "soak.h"

namespace hostile {

struct Options {
  std::string Host = "127.0.0.1";
  int Port = 0;
  int Pid = 0;
  std::string ServerLog;
  std::string Switches;      // "" when the server's switches are not known
  bool Quick = false;
  int FloodMegabytes = 0;    // 0: 100, or 20 when quick
  std::vector<std::string> Only;  // scenarios to run; empty: all
  int MaxSeconds = 0;        // 0: a bound that fits the run
  int KeptThreads = 0;       // threads an idle server may keep beyond its start count
  bool Soak = false;
  SoakOptions SoakSettings;
  bool Help = false;
};

// Parses argv (argv[0] is the program) with getopt_long, which may reorder
// the words, so not on two threads at once. False (with error) on a mistake.
bool ParseOptions(int argc, char** argv, Options* options, std::string* error);
const char* UsageText();

}  // namespace hostile
