// Reading the command line of the native program with getopt_long. Every
// option is one row of kOptions: its long name, its value's name in the
// usage line (none for a switch), and what it does with the value.
#include "app/posix/options.h"

#include <getopt.h>

#include <string>
#include <vector>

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

// Applies one option; sets options->Error when its value cannot be used.
using ApplyOption = void (*)(const std::string& value, ProgramOptions* options);

struct OptionRow {
  const char* Name;       // the long name, without "--"
  char Short;             // the short letter, or 0
  const char* ValueName;  // the value's name in the usage line; null for a switch
  const char* Missing;    // what is said when the value is missing or empty
  ApplyOption Apply;
};

void ApplyPort(const std::string& value, ProgramOptions* options) {
  if (!ParsePort(value, &options->Port)) options->Error = "not a port from 1 to 65535: " + value;
}
// "--config=" and "--user=" name nothing: said as for a missing value.
void ApplyConfig(const std::string& value, ProgramOptions* options) {
  if (value.empty()) options->Error = "--config needs a file name";
  options->ConfigFile = value;
}
void ApplyUser(const std::string& value, ProgramOptions* options) {
  if (value.empty()) options->Error = "--user needs a user name";
  options->User = value;
}
void ApplyLog(const std::string& value, ProgramOptions* options) {
  if (value.empty()) options->Error = "--log needs a file name (or - for standard output)";
  options->LogPath = value;
}
void ApplyHelp(const std::string&, ProgramOptions* options) { options->Help = true; }
void ApplyVersion(const std::string&, ProgramOptions* options) { options->Version = true; }

// In the order of the usage line.
const OptionRow kOptions[] = {
    {"port", 0, "N", "--port needs a port number", ApplyPort},
    {"config", 0, "FILE", "--config needs a file name", ApplyConfig},
    {"user", 0, "NAME", "--user needs a user name", ApplyUser},
    {"log", 0, "FILE", "--log needs a file name (or - for standard output)", ApplyLog},
    {"help", 'h', nullptr, nullptr, ApplyHelp},
    {"version", 0, nullptr, nullptr, ApplyVersion},
};
constexpr int kOptionCount = int(sizeof kOptions / sizeof kOptions[0]);

}  // namespace

ProgramOptions ParseOptions(int argc, char** argv) {
  ProgramOptions options;
  // getopt_long's table: each row returns its index in kOptions, offset past
  // the short letters so the two never meet.
  constexpr int kLongBase = 256;
  std::vector<option> table;
  std::string shortOptions = "+:";  // stop at the first operand; ':' for a missing value
  for (int i = 0; i < kOptionCount; ++i) {
    const bool takesValue = kOptions[i].ValueName != nullptr;
    table.push_back({kOptions[i].Name, takesValue ? required_argument : no_argument, nullptr,
                     kLongBase + i});
    if (kOptions[i].Short != 0) {
      shortOptions += kOptions[i].Short;
      if (takesValue) shortOptions += ':';
    }
  }
  table.push_back({nullptr, 0, nullptr, 0});

  optind = 0;  // a full restart of getopt's scan (glibc)
  opterr = 0;  // the messages below replace getopt's own
  for (;;) {
    int longIndex = -1;
    const int key = getopt_long(argc, argv, shortOptions.c_str(), table.data(), &longIndex);
    if (key == -1) break;
    const OptionRow* row = nullptr;
    if (key >= kLongBase && key < kLongBase + kOptionCount) {
      row = &kOptions[key - kLongBase];
    } else {
      for (int i = 0; i < kOptionCount && row == nullptr; ++i) {
        if (kOptions[i].Short != 0 && kOptions[i].Short == key) row = &kOptions[i];
      }
    }
    if (key == ':') {
      // optopt holds the row's key (long) or letter (short).
      for (int i = 0; i < kOptionCount && row == nullptr; ++i) {
        if (optopt == kLongBase + i || (kOptions[i].Short != 0 && optopt == kOptions[i].Short)) {
          row = &kOptions[i];
        }
      }
      options.Error = row != nullptr ? row->Missing : "an option needs a value";
      return options;
    }
    if (key == '?' || row == nullptr) {
      // A short letter that is not ours is named alone; a long option as written.
      const std::string written =
          (optopt != 0 && optopt < kLongBase) ? std::string("-") + char(optopt) : argv[optind - 1];
      options.Error = "unknown option: " + written;
      return options;
    }
    row->Apply(optarg != nullptr ? optarg : "", &options);
    if (!options.Error.empty()) return options;
  }
  if (optind < argc) {
    options.Error = "unknown option: " + std::string(argv[optind]);
  }
  return options;
}

void PrintUsage(std::FILE* out) {
  std::string synopsis = "Usage: tarnwick";
  for (const OptionRow& row : kOptions) {
    synopsis += std::string(" [--") + row.Name;
    if (row.ValueName != nullptr) synopsis += std::string(" ") + row.ValueName;
    synopsis += "]";
  }
  std::fprintf(out,
               "%s\n"
               "%s serves Finger (RFC 1288) on TCP port N (default 79), over IPv4\n"
               "and IPv6, until it receives SIGINT or SIGTERM; SIGHUP re-reads the\n"
               "settings file (FILE, or ~/.config/Brisavel/Tarnwick.conf without\n"
               "--config) and reopens the query log.\n"
               "--log FILE appends one line per connection to FILE (- for standard\n"
               "output); LogFile= in the settings file does the same, --log wins.\n"
               "Ports below 1024 need root or CAP_NET_BIND_SERVICE; started as root,\n"
               "it serves as the user NAME (default nobody) once the port is bound.\n",
               synopsis.c_str(), AppName);
}
