// Reading the command line of the native program.
#include "app/posix/options.h"

#include <cstring>
#include <string>

#include "app/identity.h"

namespace {

// A port from 1 to 65535 in decimal; false otherwise.
bool ParsePort(const std::string& text, int* port) {
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  *port = value;
  return true;
}

}  // namespace

ProgramOptions ParseOptions(int argc, char** argv) {
  ProgramOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      options.Help = true;
    } else if (arg == "--version") {
      options.Version = true;
    } else if (arg == "--port" || arg.compare(0, 7, "--port=") == 0) {
      std::string value;
      if (arg == "--port") {
        if (i + 1 >= argc) {
          options.Error = "--port needs a port number";
          return options;
        }
        value = argv[++i];
      } else {
        value = arg.substr(7);
      }
      if (!ParsePort(value, &options.Port)) {
        options.Error = "not a port from 1 to 65535: " + value;
        return options;
      }
    } else {
      options.Error = "unknown option: " + arg;
      return options;
    }
  }
  return options;
}

void PrintUsage(std::FILE* out) {
  std::fprintf(out,
               "Usage: tarnwick [--port N] [--help] [--version]\n"
               "%s serves Finger (RFC 1288) on TCP port N (default 79) until it\n"
               "receives SIGINT or SIGTERM; SIGHUP re-reads the settings file.\n"
               "Ports below 1024 need root or CAP_NET_BIND_SERVICE.\n",
               AppName);
}
