/*
 * Turns the hostile program's argv into Options and supplies the usage text. getopt_long walks the
 * words against kOptions. Flags and text options are stored in a switch, while every whole-number
 * option goes through kNumbers, which holds its bounds and a member pointer into either Options or
 * its SoakOptions. Any mistake ends parsing at once with a message in error, and a run needs
 * --port unless --help was asked for.
 */
#include "options.h"

#include <getopt.h>

#include <cstdlib>
#include <sstream>

namespace hostile {
namespace {

// Accepts only a decimal text that fills the whole string and lies within [low, high]: "80x", ""
// and a port of "70000" all fail.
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
         "  --only LIST         scenarios, comma-separated: probes,flood,never-read,resets,crowd,silent,\n"
         "                      half-close,silent-crowd,starved,final\n"
         "  --flood-mb N        megabytes of the flood without a line end (100)\n"
         "  --max-seconds N     the whole run's bound (default fits the run)\n"
         "  --kept-threads N    threads an idle server may keep beyond those it started with\n"
         "                      (workers parked for later connections; 0)\n"
         "  --soak SECONDS      instead: the soak run of good and hostile clients mixed\n"
         "  --sample SECONDS    the soak's sampling period (10)\n"
         "  --good N, --hostile N, --no-silent   the soak's mix (3, 3, one silent client)\n"
         "  --crowd N           the soak's silent holders from 127.0.0.2-127.0.0.5, reopened when\n"
         "                      closed (40; the hostile clients come from 127.0.0.6, the silent\n"
         "                      one from 127.0.0.7, the good ones from 127.0.0.1)\n";
}

namespace {

// Long-only options get codes from 256 up, beyond any single character, so they cannot clash with
// an option letter; help keeps 'h' so that -h works too.
enum Code {
  kHelp = 'h',
  kQuick = 256, kNoSilent, kHost, kServerLog, kSwitches, kOnly,
  kPort, kPid, kFloodMb, kMaxSeconds, kKeptThreads, kSoak, kSample, kGood, kHostile, kCrowd,
};

const option kOptions[] = {
    {"help", no_argument, nullptr, kHelp},
    {"quick", no_argument, nullptr, kQuick},
    {"no-silent", no_argument, nullptr, kNoSilent},
    {"host", required_argument, nullptr, kHost},
    {"server-log", required_argument, nullptr, kServerLog},
    {"switches", required_argument, nullptr, kSwitches},
    {"only", required_argument, nullptr, kOnly},
    {"port", required_argument, nullptr, kPort},
    {"pid", required_argument, nullptr, kPid},
    {"flood-mb", required_argument, nullptr, kFloodMb},
    {"max-seconds", required_argument, nullptr, kMaxSeconds},
    {"kept-threads", required_argument, nullptr, kKeptThreads},
    {"soak", required_argument, nullptr, kSoak},
    {"sample", required_argument, nullptr, kSample},
    {"good", required_argument, nullptr, kGood},
    {"hostile", required_argument, nullptr, kHostile},
    {"crowd", required_argument, nullptr, kCrowd},
    {nullptr, 0, nullptr, 0},
};

// The whole-number options: their bounds and where the value goes.
struct NumberOption {
  int code;
  int low, high;
  int Options::*field;  // nullptr: a field of the soak's settings
  int SoakOptions::*soakField;
};

// Each row sets exactly one of the two member pointers; for example --good and --hostile take 0 to
// 5, and --crowd takes up to 200.
const NumberOption kNumbers[] = {
    {kPort, 1, 65535, &Options::Port, nullptr},
    {kPid, 1, 1 << 30, &Options::Pid, nullptr},
    {kFloodMb, 1, 1024, &Options::FloodMegabytes, nullptr},
    {kMaxSeconds, 1, 1 << 30, &Options::MaxSeconds, nullptr},
    {kKeptThreads, 0, 1 << 30, &Options::KeptThreads, nullptr},
    {kSoak, 1, 1 << 30, nullptr, &SoakOptions::Seconds},
    {kSample, 1, 1 << 30, nullptr, &SoakOptions::SampleSeconds},
    {kGood, 0, 5, nullptr, &SoakOptions::GoodClients},
    {kHostile, 0, 5, nullptr, &SoakOptions::HostileClients},
    {kCrowd, 0, 200, nullptr, &SoakOptions::CrowdHolders},
};

// The long name of an option's code, as "--name".
std::string NameOf(int code) {
  // Gives "?" for a code that has no long name.
  for (const option& o : kOptions)
    if (o.name != nullptr && o.val == code) return std::string("--") + o.name;
  return "?";
}

}  // namespace

bool ParseOptions(int argc, char** argv, Options* o, std::string* error) {
  optind = 0;  // start afresh (GNU), whatever an earlier parse left
  opterr = 0;  // the messages are ours
  for (;;) {
    // The leading ':' in ":h" makes a missing value come back as ':' rather than '?'.
    const int code = getopt_long(argc, argv, ":h", kOptions, nullptr);
    if (code == -1) break;
    if (code == '?') {
      // optopt: 0 for an unknown long option (the last word taken), the
      // code of a switch given a value, or an unknown letter.
      const std::string word = argv[optind - 1];
      if (optopt == 0)
        *error = "unknown option " + word.substr(0, word.find('='));
      else if (optopt >= kQuick || optopt == kHelp)
        *error = NameOf(optopt) + " takes no value";
      else
        *error = std::string("unknown option -") + static_cast<char>(optopt);
      return false;
    }
    if (code == ':') {
      *error = NameOf(optopt) + " needs a value";
      return false;
    }
    // optarg is null for options that take no value.
    const std::string v = optarg != nullptr ? optarg : "";
    // Each case ends with continue, which moves on to the next word; codes not handled here fall
    // through to the numeric table below.
    switch (code) {
      case kHelp:
        o->Help = true;
        continue;
      case kQuick:
        o->Quick = true;
        continue;
      case kNoSilent:
        o->SoakSettings.SilentClient = false;
        continue;
      case kHost:
        o->Host = v;
        continue;
      case kServerLog:
        o->ServerLog = v;
        continue;
      case kSwitches:
        // An empty "--switches=" counts as "none", because main reads an empty Switches as
        // switches that are not known.
        o->Switches = v.empty() ? "none" : v;
        continue;
      case kOnly: {
        std::stringstream list(v);
        // A list such as "a,,b" yields an empty name, which matches no scenario.
        for (std::string name; std::getline(list, name, ',');) o->Only.push_back(name);
        continue;
      }
    }
    for (const NumberOption& number : kNumbers) {
      if (number.code != code) continue;
      int n = 0;
      if (!ToInt(v, number.low, number.high, &n)) {
        *error = "bad value for " + NameOf(code) + ": " + v;
        return false;
      }
      // The value goes to Options or to its soak settings, depending on which member pointer the
      // row sets.
      if (number.field != nullptr) o->*number.field = n;
      if (number.soakField != nullptr) o->SoakSettings.*number.soakField = n;
      // --soak both sets the soak length and turns the soak run on.
      if (code == kSoak) o->Soak = true;
    }
  }
  // getopt_long moves words that are not options to the end, so anything left here is a stray
  // word; the first one is reported.
  if (optind < argc) {
    *error = std::string("unknown option ") + argv[optind];
    return false;
  }
  // --help alone needs no port.
  if (!o->Help && o->Port == 0) {
    *error = "--port is needed";
    return false;
  }
  return true;
}

}  // namespace hostile
