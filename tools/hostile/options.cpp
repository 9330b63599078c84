#include "options.h"

#include <cstdlib>
#include <sstream>

namespace hostile {
namespace {

bool ToInt(const std::string& text, int low, int high, int* value) {
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < low || v > high) return false;
  *value = static_cast<int>(v);
  return true;
}

}  // namespace

const char* UsageText() {
  return "usage: hostile --port N [options]\n"
         "Hostile Finger clients against a server on this machine, with figures.\n"
         "  --host A            the server's IPv4 loopback address (127.0.0.1)\n"
         "  --port N            its port\n"
         "  --pid P             its process id: memory, thread and file figures from /proc\n"
         "  --server-log FILE   its stderr, where the native server reports refusals\n"
         "  --switches S        the server's switches are known: letters m u l t h, or none;\n"
         "                      without it only the answers' form and query lines are checked\n"
         "  --quick             the shorter run (fewer clients, a 20 MB flood)\n"
         "  --only LIST         scenarios, comma-separated: probes,flood,never-read,resets,crowd,silent,final\n"
         "  --flood-mb N        megabytes of the flood without a line end (100)\n"
         "  --max-seconds N     the whole run's bound (default fits the run)\n"
         "  --kept-threads N    threads an idle server may keep beyond those it started with\n"
         "                      (workers parked for later connections; 0)\n"
         "  --soak SECONDS      instead: the soak run of good and hostile clients mixed\n"
         "  --sample SECONDS    the soak's sampling period (10)\n"
         "  --good N, --hostile N, --no-silent   the soak's mix (3, 3, one silent client)\n";
}

bool ParseOptions(int argc, char** argv, Options* o, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) {
        *error = arg + " needs a value";
        return false;
      }
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--help" || arg == "-h") {
      o->Help = true;
    } else if (arg == "--quick") {
      o->Quick = true;
    } else if (arg == "--no-silent") {
      o->SoakSettings.SilentClient = false;
    } else if (arg == "--host") {
      if (!value(&o->Host)) return false;
    } else if (arg == "--server-log") {
      if (!value(&o->ServerLog)) return false;
    } else if (arg == "--switches") {
      if (!value(&o->Switches)) return false;
      if (o->Switches.empty()) o->Switches = "none";
    } else if (arg == "--only") {
      if (!value(&v)) return false;
      std::stringstream list(v);
      for (std::string name; std::getline(list, name, ',');) o->Only.push_back(name);
    } else if (arg == "--port" || arg == "--pid" || arg == "--flood-mb" || arg == "--max-seconds" || arg == "--soak" ||
               arg == "--kept-threads" ||
               arg == "--sample" || arg == "--good" || arg == "--hostile") {
      if (!value(&v)) return false;
      int n = 0;
      const int high = arg == "--port" ? 65535 : arg == "--flood-mb" ? 1024 : arg == "--good" || arg == "--hostile" ? 5 : 1 << 30;
      const int low = arg == "--good" || arg == "--hostile" || arg == "--kept-threads" ? 0 : 1;
      if (!ToInt(v, low, high, &n)) {
        *error = "bad value for " + arg + ": " + v;
        return false;
      }
      if (arg == "--port") o->Port = n;
      if (arg == "--pid") o->Pid = n;
      if (arg == "--flood-mb") o->FloodMegabytes = n;
      if (arg == "--max-seconds") o->MaxSeconds = n;
      if (arg == "--kept-threads") o->KeptThreads = n;
      if (arg == "--soak") {
        o->Soak = true;
        o->SoakSettings.Seconds = n;
      }
      if (arg == "--sample") o->SoakSettings.SampleSeconds = n;
      if (arg == "--good") o->SoakSettings.GoodClients = n;
      if (arg == "--hostile") o->SoakSettings.HostileClients = n;
    } else {
      *error = "unknown option " + arg;
      return false;
    }
  }
  if (!o->Help && o->Port == 0) {
    *error = "--port is needed";
    return false;
  }
  return true;
}

}  // namespace hostile
