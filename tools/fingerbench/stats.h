// What one run measured, and its latency quantiles.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fingerbench {

// Failed exchanges, by what went wrong.
struct ErrorCounts {
  uint64_t refused = 0;  // the connect was refused
  uint64_t reset = 0;    // the connection was reset (read, write or connect)
  uint64_t timeout = 0;  // a connect or a read outlasted its bound
  uint64_t wrong = 0;    // the server closed after an answer that failed the check
  uint64_t empty = 0;    // the server closed without sending a byte
  uint64_t other = 0;    // any other failure (last_other names the last one)
  uint64_t Total() const {
    return refused + reset + timeout + wrong + empty + other;
  }
};

struct BenchResult {
  uint64_t attempts = 0;   // exchanges started
  uint64_t ok = 0;         // exchanges ended by the server's close after a right answer
  double elapsed_s = 0;    // from the first connect to the end of the last exchange
  // Connect to close, in nanoseconds, of every exchange that got a whole
  // answer (right or wrong).
  std::vector<uint64_t> latencies_ns;
  ErrorCounts errors;
  std::string last_other;  // the last "other" failure, as text
  bool have_first = false;
  std::string first_answer;  // the first whole answer (capped)
  bool have_wrong = false;
  std::string first_wrong;   // the first answer that failed the check (capped)
  uint64_t answer_bytes_min = 0;
  uint64_t answer_bytes_max = 0;
};

struct LatencySummary {
  double p50_us = 0, p90_us = 0, p99_us = 0, max_us = 0, mean_us = 0;
  uint64_t samples = 0;
};

// Nearest-rank quantiles; sorts the samples in place. All zero without samples.
LatencySummary SummarizeLatency(std::vector<uint64_t>& latencies_ns);

}  // namespace fingerbench
