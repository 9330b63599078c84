// The native program's command line: --port N, --help, --version.
#pragma once
#include <cstdio>
#include <string>

struct ProgramOptions {
  int Port = 79;
  bool Help = false;
  bool Version = false;
  std::string Error;  // not empty when the command line cannot be used
};

ProgramOptions ParseOptions(int argc, char** argv);
void PrintUsage(std::FILE* out);
