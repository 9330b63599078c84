// fingerbench's command line.
#pragma once

#include <cstdint>
#include <string>

#include "answer_check.h"

namespace fingerbench {

enum class OutputFormat { kText, kJson, kKeyValue };

struct BenchOptions {
  std::string host;              // as given: a name or a numeric address
  std::string port;              // as given
  int concurrency = 1;           // clients running exchanges back to back
  double duration_s = 0;         // 0: no time bound (a count must be given)
  uint64_t count = 0;            // 0: no count bound (a duration must be given)
  std::string request = "\r\n";  // the request bytes
  std::string request_text = "\\r\\n";  // the request as given (escaped)
  int writes = 1;                // the request is sent in this many writes
  int gap_ms = 2;                // pause between two writes of one request
  int timeout_ms = 5000;         // bound of every connect and of each read
  size_t answer_cap = 65536;     // answer bytes kept per exchange for checks
  AnswerCheck check;
  OutputFormat format = OutputFormat::kText;
  bool help = false;
};

// Parses argv (without argv[0]) with getopt_long, so not on two threads at
// once. Returns false and sets error on a mistake.
// Without --duration and --count the run lasts 5 seconds.
bool ParseOptions(int argc, const char* const* argv, BenchOptions& options,
                  std::string& error);

// Splits "host:port", "[v6]:port"; false when either part is missing.
bool SplitHostPort(const std::string& text, std::string& host,
                   std::string& port);

const char* UsageText();

}  // namespace fingerbench
