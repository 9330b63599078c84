/*
 * Turns the command line into a BenchOptions. getopt_long walks a copy of the words, TakeOption
 * checks each option's value into its field, and ParseOptions then takes the single remaining word
 * as HOST:PORT and fills in defaults. Numbers go through ParseInt or ParseSeconds, which refuse
 * trailing text, overflow and out-of-range values. --expect, --expect-file and --expect-line
 * exclude one another: exact_given, shared by the TakeOption calls of one parse, records an exact
 * check, and the check's mode records lines.
 */
#include "options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "escape.h"

namespace fingerbench {

namespace {

// Base 10, and the whole text must be used: "12x" fails because end stops at 'x', and
// "99999999999999999999" fails on ERANGE; value is written only on success.
bool ParseInt(const std::string& text, long long lo, long long hi,
              long long& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  value = v;
  return true;
}

bool ParseSeconds(const std::string& text, double& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  // !(v > 0) also refuses NaN, which compares false, and "inf" fails the 86400 bound.
  if (errno != 0 || *end != '\0' || !(v > 0) || v > 86400) return false;
  value = v;
  return true;
}

bool ReadWholeFile(const std::string& path, std::string& bytes) {
  // Binary mode keeps the bytes exact, so a CR LF in the file stays in the expected answer; an
  // empty file gives an empty string and true.
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  bytes = all.str();
  return true;
}

}  // namespace

const char* UsageText() {
  return
      "usage: fingerbench [options] HOST:PORT\n"
      "Opens connections to a Finger server back to back from C clients, sends\n"
      "a request, reads the answer until the server closes, and reports\n"
      "exchanges per second, latency and errors by kind. Loopback only.\n"
      "\n"
      "  -c, --concurrency C    clients running at once (1..1000, default 1)\n"
      "  -d, --duration S       start no exchange after S seconds\n"
      "  -n, --count N          start at most N exchanges in all\n"
      "                         (neither given: 5 seconds)\n"
      "  -r, --request TEXT     request bytes, with escapes \\r \\n \\t \\0 \\\\ \\xHH\n"
      "                         (default \"\\r\\n\")\n"
      "  -w, --writes N         send the request in N writes (default 1)\n"
      "      --gap-ms MS        pause between two writes (default 2)\n"
      "  -t, --timeout-ms MS    bound of each connect and each read (default 5000);\n"
      "                         a whole exchange lasts at most four of them\n"
      "      --expect TEXT      every answer must be exactly TEXT (escapes as above)\n"
      "      --expect-file F    every answer must be exactly the bytes of F\n"
      "      --expect-line P    (repeatable) the answer is one CR LF line per P, in\n"
      "                         order; P is the exact line, or ends in * to accept\n"
      "                         any line starting with the text before the star\n"
      "      --answer-cap N     answer bytes kept per exchange (default 65536)\n"
      "      --json             print one JSON object\n"
      "      --kv               print key=value lines\n"
      "  -h, --help             this text\n"
      "\n"
      "Exit code: 0 when every exchange succeeded, 1 when any failed, 2 on a\n"
      "usage or set-up error.\n";
}

bool SplitHostPort(const std::string& text, std::string& host,
                   std::string& port) {
  // "[::1]:79" gives host "::1" and port "79"; "[::1]" and "[::1]x79" fail because ':' must follow
  // ']' directly.
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() ||
        text[close + 1] != ':')
      return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // Without brackets the split is at the last colon, so "a:b:79" gives host "a:b"; ":79" and
    // "host:" fail the final emptiness check.
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  return !host.empty() && !port.empty();
}

namespace {

// The long-only options' codes, beyond every short option's letter.
enum LongOnly { kGapMs = 256, kExpect, kExpectFile, kExpectLine, kAnswerCap, kJson, kKv };

// Only help, json and kv are switches; SwitchName tells them apart by has_arg, and the all-null
// entry ends the table for getopt_long.
const option kOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"json", no_argument, nullptr, kJson},
    {"kv", no_argument, nullptr, kKv},
    {"concurrency", required_argument, nullptr, 'c'},
    {"duration", required_argument, nullptr, 'd'},
    {"count", required_argument, nullptr, 'n'},
    {"request", required_argument, nullptr, 'r'},
    {"writes", required_argument, nullptr, 'w'},
    {"gap-ms", required_argument, nullptr, kGapMs},
    {"timeout-ms", required_argument, nullptr, 't'},
    {"answer-cap", required_argument, nullptr, kAnswerCap},
    {"expect", required_argument, nullptr, kExpect},
    {"expect-file", required_argument, nullptr, kExpectFile},
    {"expect-line", required_argument, nullptr, kExpectLine},
    {nullptr, 0, nullptr, 0},
};

// One option and its value; false (with error) when the value is refused.
bool TakeOption(int code, const std::string& v, BenchOptions& options,
                bool& exact_given, std::string& error) {
  long long n = 0;
  switch (code) {
    case 'h':
      options.help = true;
      return true;
    case kJson:
      options.format = OutputFormat::kJson;
      return true;
    case kKv:
      options.format = OutputFormat::kKeyValue;
      return true;
    case 'c':
      if (!ParseInt(v, 1, 1000, n)) {
        error = "concurrency must be 1 to 1000";
        return false;
      }
      options.concurrency = static_cast<int>(n);
      return true;
    case 'd':
      // ParseSeconds writes duration_s only when the text is accepted.
      if (!ParseSeconds(v, options.duration_s)) {
        error = "duration must be a number of seconds above 0, at most 86400";
        return false;
      }
      return true;
    case 'n':
      if (!ParseInt(v, 1, 1000000000LL, n)) {
        error = "count must be 1 to 1000000000";
        return false;
      }
      options.count = static_cast<uint64_t>(n);
      return true;
    case 'r': {
      std::string why;
      if (!Unescape(v, options.request, why)) {
        error = "request: " + why;
        return false;
      }
      // request holds the decoded bytes that are sent; request_text keeps the text as typed.
      options.request_text = v;
      return true;
    }
    case 'w':
      if (!ParseInt(v, 1, 1024, n)) {
        error = "writes must be 1 to 1024";
        return false;
      }
      options.writes = static_cast<int>(n);
      return true;
    case kGapMs:
      if (!ParseInt(v, 0, 10000, n)) {
        error = "gap must be 0 to 10000 ms";
        return false;
      }
      options.gap_ms = static_cast<int>(n);
      return true;
    case 't':
      if (!ParseInt(v, 1, 600000, n)) {
        error = "time-out must be 1 to 600000 ms";
        return false;
      }
      options.timeout_ms = static_cast<int>(n);
      return true;
    case kAnswerCap:
      // 16 << 20 is 16777216, the bound named in the message.
      if (!ParseInt(v, 1, 16 << 20, n)) {
        error = "answer cap must be 1 to 16777216 bytes";
        return false;
      }
      options.answer_cap = static_cast<size_t>(n);
      return true;
    case kExpect:
    case kExpectFile: {
      // An exact check is refused after another exact one or after any --expect-line.
      if (exact_given || options.check.mode() == AnswerCheck::Mode::kLines) {
        error = "give one of --expect, --expect-file or --expect-line";
        return false;
      }
      std::string bytes;
      if (code == kExpect) {
        std::string why;
        if (!Unescape(v, bytes, why)) {
          error = "expect: " + why;
          return false;
        }
      } else if (!ReadWholeFile(v, bytes)) {
        error = "cannot read " + v;
        return false;
      }
      options.check.SetExact(bytes);
      exact_given = true;
      return true;
    }
    case kExpectLine: {
      // A line pattern is refused after an exact check; otherwise --expect-line may repeat, each
      // pattern appended in order.
      if (exact_given) {
        error = "give one of --expect, --expect-file or --expect-line";
        return false;
      }
      LinePattern pattern;
      std::string why;
      if (!ParseLinePattern(v, pattern, why)) {
        error = "expect-line: " + why;
        return false;
      }
      options.check.AddLine(pattern);
      return true;
    }
  }
  return false;
}

// The long name of a switch (an option without a value), or nullptr.
const char* SwitchName(int code) {
  // Used when getopt_long reports a switch given a value (for example --json=1, where optopt is
  // kJson), so the message can name the switch.
  for (const option& o : kOptions)
    if (o.name != nullptr && o.val == code && o.has_arg == no_argument) return o.name;
  return nullptr;
}

// The option word as the user wrote it, without an "=value".
std::string OptionWord(const char* arg) {
  std::string word = arg;
  // "--json=1" gives "--json"; a word not starting with "--", such as "-c", is returned whole.
  if (word.rfind("--", 0) == 0) word = word.substr(0, word.find('='));
  return word;
}

}  // namespace

bool ParseOptions(int argc, const char* const* argv, BenchOptions& options,
                  std::string& error) {
  // getopt_long wants argv[0] and may reorder the words: it gets a copy.
  std::vector<std::string> words(argv, argv + argc);
  // getopt_long treats the first word as the program name and skips it, so a name is put in front.
  words.insert(words.begin(), "fingerbench");
  std::vector<char*> args;
  // The pointers point into the strings held by words, which is not changed afterwards, so they
  // stay valid while getopt_long reorders args.
  for (std::string& w : words) args.push_back(&w[0]);
  args.push_back(nullptr);
  const int count = static_cast<int>(words.size());

  optind = 0;  // start afresh (GNU), whatever an earlier parse left
  opterr = 0;  // the messages are ours
  bool exact_given = false;
  for (;;) {
    // The leading ':' makes getopt_long return ':' instead of '?' for a missing value, so the two
    // cases get separate messages.
    int code = getopt_long(count, args.data(), ":hc:d:n:r:w:t:", kOptions, nullptr);
    if (code == -1) break;
    if (code == '?') {
      // optopt: 0 for an unknown long option (the last word taken), the
      // code of a switch given a value, or an unknown letter.
      if (optopt == 0)
        error = "unknown option " + OptionWord(args[optind - 1]);
      else if (const char* name = SwitchName(optopt))
        error = std::string("--") + name + " takes no value";
      else
        error = std::string("unknown option -") + static_cast<char>(optopt);
      return false;
    }
    if (code == ':') {
      error = OptionWord(args[optind - 1]) + " needs a value";
      return false;
    }
    // optarg is null for switches, which then get an empty value.
    if (!TakeOption(code, optarg != nullptr ? optarg : "", options, exact_given, error))
      return false;
  }
  std::string target;
  // getopt_long moves the non-option words to optind and after, so the target may be written
  // before or after the options.
  for (int i = optind; i < count; ++i) {
    if (target.empty()) {
      target = args[i];
    } else {
      error = std::string("one target only (got ") + target + " and " + args[i] + ")";
      return false;
    }
  }
  // --help skips the target checks, so "fingerbench -h" alone succeeds.
  if (options.help) return true;
  if (target.empty()) {
    error = "no HOST:PORT given";
    return false;
  }
  if (!SplitHostPort(target, options.host, options.port)) {
    error = "target must be HOST:PORT, got " + target;
    return false;
  }
  // Applied after parsing, so -n alone leaves duration_s at 0 and the run is bounded by count
  // only.
  if (options.duration_s == 0 && options.count == 0) options.duration_s = 5;
  if (options.request.empty()) {
    error = "the request cannot be empty";
    return false;
  }
  // Each write carries at least one byte: the two-byte "\r\n" request with -w 5 goes out in 2
  // writes.
  if (static_cast<size_t>(options.writes) > options.request.size())
    options.writes = static_cast<int>(options.request.size());
  return true;
}

}  // namespace fingerbench
