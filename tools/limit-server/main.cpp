// limit-server: the benchmark's yardstick (see limit_server.h).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "limit_server.h"

namespace {

const char kUsage[] =
    "usage: limit-server --port N [--bind 127.0.0.1] [--answer TEXT] [--idle-timeout S]\n"
    "Answers every connection with one fixed line once the request's CR or LF\n"
    "(or the client's close) arrives, then closes. TEXT takes \\r and \\n\n"
    "escapes (default \"Brisavel limit server\\r\\n\"). Loopback only.\n";

// Accepts only a whole decimal number in [lo, hi]: "80x", "" and out-of-range values fail, and out
// is written only on success, so the default survives a bad value.
bool ParseNumber(const char* text, long lo, long hi, int& out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno || *end || end == text || v < lo || v > hi) return false;
  out = static_cast<int>(v);
  return true;
}

std::string UnescapeLineEnds(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      char e = text[i + 1];
      if (e == 'r' || e == 'n' || e == '\\') {
        out.push_back(e == 'r' ? '\r' : e == 'n' ? '\n' : '\\');
        ++i;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  limit_server::Config config;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Every option except -h and --help takes the following argument as its value, consumed by the
    // ++i below.
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (!value) {
      std::fprintf(stderr, "limit-server: %s needs a value\n%s", arg.c_str(), kUsage);
      return 2;
    }
    ++i;
    if (arg == "--port") {
      if (!ParseNumber(value, 1, 65535, config.port)) {
        std::fprintf(stderr, "limit-server: bad port %s\n", value);
        return 2;
      }
    } else if (arg == "--bind") {
      config.bind_address = value;
    } else if (arg == "--answer") {
      config.answer = UnescapeLineEnds(value);
    } else if (arg == "--idle-timeout") {
      // The time-out is limited to 1 through 3600 seconds.
      if (!ParseNumber(value, 1, 3600, config.idle_timeout_s)) {
        std::fprintf(stderr, "limit-server: bad idle time-out %s\n", value);
        return 2;
      }
    } else {
      std::fprintf(stderr, "limit-server: unknown option %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  // port is still 0 only when --port was never given, since ParseNumber rejects 0.
  if (config.port == 0) {
    std::fprintf(stderr, "limit-server: --port is required\n%s", kUsage);
    return 2;
  }
  return limit_server::Serve(config);
}
