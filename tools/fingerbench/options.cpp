#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "escape.h"

namespace fingerbench {

namespace {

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
  if (errno != 0 || *end != '\0' || !(v > 0) || v > 86400) return false;
  value = v;
  return true;
}

bool ReadWholeFile(const std::string& path, std::string& bytes) {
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
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() ||
        text[close + 1] != ':')
      return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  return !host.empty() && !port.empty();
}

bool ParseOptions(int argc, const char* const* argv, BenchOptions& options,
                  std::string& error) {
  std::string target;
  bool exact_given = false;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool has_inline_value = false;
    if (arg.rfind("--", 0) == 0) {
      size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        has_inline_value = true;
      }
    }
    auto need_value = [&](std::string& out) {
      if (has_inline_value) {
        out = value;
        return true;
      }
      if (i + 1 >= argc) {
        error = arg + " needs a value";
        return false;
      }
      out = argv[++i];
      return true;
    };
    long long n = 0;
    std::string v;
    if (arg == "-h" || arg == "--help") {
      options.help = true;
    } else if (arg == "--json") {
      options.format = OutputFormat::kJson;
    } else if (arg == "--kv") {
      options.format = OutputFormat::kKeyValue;
    } else if (arg == "-c" || arg == "--concurrency") {
      if (!need_value(v)) return false;
      if (!ParseInt(v, 1, 1000, n)) {
        error = "concurrency must be 1 to 1000";
        return false;
      }
      options.concurrency = static_cast<int>(n);
    } else if (arg == "-d" || arg == "--duration") {
      if (!need_value(v)) return false;
      if (!ParseSeconds(v, options.duration_s)) {
        error = "duration must be a number of seconds above 0, at most 86400";
        return false;
      }
    } else if (arg == "-n" || arg == "--count") {
      if (!need_value(v)) return false;
      if (!ParseInt(v, 1, 1000000000LL, n)) {
        error = "count must be 1 to 1000000000";
        return false;
      }
      options.count = static_cast<uint64_t>(n);
    } else if (arg == "-r" || arg == "--request") {
      if (!need_value(v)) return false;
      std::string why;
      if (!Unescape(v, options.request, why)) {
        error = "request: " + why;
        return false;
      }
      options.request_text = v;
    } else if (arg == "-w" || arg == "--writes") {
      if (!need_value(v)) return false;
      if (!ParseInt(v, 1, 1024, n)) {
        error = "writes must be 1 to 1024";
        return false;
      }
      options.writes = static_cast<int>(n);
    } else if (arg == "--gap-ms") {
      if (!need_value(v)) return false;
      if (!ParseInt(v, 0, 10000, n)) {
        error = "gap must be 0 to 10000 ms";
        return false;
      }
      options.gap_ms = static_cast<int>(n);
    } else if (arg == "-t" || arg == "--timeout-ms") {
      if (!need_value(v)) return false;
      if (!ParseInt(v, 1, 600000, n)) {
        error = "time-out must be 1 to 600000 ms";
        return false;
      }
      options.timeout_ms = static_cast<int>(n);
    } else if (arg == "--answer-cap") {
      if (!need_value(v)) return false;
      if (!ParseInt(v, 1, 16 << 20, n)) {
        error = "answer cap must be 1 to 16777216 bytes";
        return false;
      }
      options.answer_cap = static_cast<size_t>(n);
    } else if (arg == "--expect" || arg == "--expect-file") {
      if (!need_value(v)) return false;
      if (exact_given || options.check.mode() == AnswerCheck::Mode::kLines) {
        error = "give one of --expect, --expect-file or --expect-line";
        return false;
      }
      std::string bytes;
      if (arg == "--expect") {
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
    } else if (arg == "--expect-line") {
      if (!need_value(v)) return false;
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
    } else if (!arg.empty() && arg[0] == '-') {
      error = "unknown option " + arg;
      return false;
    } else if (target.empty()) {
      target = arg;
    } else {
      error = "one target only (got " + target + " and " + arg + ")";
      return false;
    }
  }
  if (options.help) return true;
  if (target.empty()) {
    error = "no HOST:PORT given";
    return false;
  }
  if (!SplitHostPort(target, options.host, options.port)) {
    error = "target must be HOST:PORT, got " + target;
    return false;
  }
  if (options.duration_s == 0 && options.count == 0) options.duration_s = 5;
  if (options.request.empty()) {
    error = "the request cannot be empty";
    return false;
  }
  if (static_cast<size_t>(options.writes) > options.request.size())
    options.writes = static_cast<int>(options.request.size());
  return true;
}

}  // namespace fingerbench
