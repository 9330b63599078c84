/*
 * Turns nanosecond latency samples into microsecond quantiles, max and mean, sorting the vector in
 * place.
 */
#include "stats.h"

#include <algorithm>
#include <cmath>

namespace fingerbench {

namespace {

double Quantile(const std::vector<uint64_t>& sorted, double q) {
  size_t n = sorted.size();
  // Nearest rank, clamped to 1..n: with n = 10, p90 gives rank 9, the ninth smallest; callers must
  // pass a non-empty vector.
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(n)));
  if (rank < 1) rank = 1;
  if (rank > n) rank = n;
  return static_cast<double>(sorted[rank - 1]) / 1000.0;
}

}  // namespace

LatencySummary SummarizeLatency(std::vector<uint64_t>& latencies_ns) {
  LatencySummary s;
  s.samples = latencies_ns.size();
  if (latencies_ns.empty()) return s;
  std::sort(latencies_ns.begin(), latencies_ns.end());
  s.p50_us = Quantile(latencies_ns, 0.50);
  s.p90_us = Quantile(latencies_ns, 0.90);
  s.p99_us = Quantile(latencies_ns, 0.99);
  s.max_us = static_cast<double>(latencies_ns.back()) / 1000.0;
  // Summing in long double limits overflow and rounding over many samples.
  long double sum = 0;
  for (uint64_t v : latencies_ns) sum += v;
  s.mean_us = static_cast<double>(sum / latencies_ns.size() / 1000.0L);
  return s;
}

}  // namespace fingerbench
