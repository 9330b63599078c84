/*
 * PrintReport summarizes the latencies once, then passes the options, result and summary to the
 * printer its format selects. Text and key=value output show bytes through Escape, while JSON
 * quotes every string through JsonString. Rate is the same in all three: successful exchanges
 * divided by elapsed seconds.
 */
#include "report.h"

#include "escape.h"

namespace fingerbench {

std::string JsonString(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : bytes) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out.push_back(static_cast<char>(c));
        } else {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        }
    }
  }
  out += "\"";
  return out;
}

namespace {

double Rate(const BenchResult& r) {
  // Counts only successful exchanges, not attempts; with zero elapsed time the rate is 0 rather
  // than a division by zero.
  return r.elapsed_s > 0 ? static_cast<double>(r.ok) / r.elapsed_s : 0.0;
}

void PrintText(const BenchOptions& o, const BenchResult& r,
               const LatencySummary& l, FILE* out) {
  const ErrorCounts& e = r.errors;
  std::fprintf(out, "target       %s:%s, %d client(s), request \"%s\" in %d write(s)\n",
               o.host.c_str(), o.port.c_str(), o.concurrency,
               Escape(o.request).c_str(), o.writes);
  std::fprintf(out, "check        %s\n", o.check.Describe().c_str());
  std::fprintf(out, "exchanges    %llu right of %llu started in %.3f s = %.1f/s\n",
               static_cast<unsigned long long>(r.ok),
               static_cast<unsigned long long>(r.attempts), r.elapsed_s, Rate(r));
  std::fprintf(out, "latency      p50 %.1f us, p90 %.1f us, p99 %.1f us, max %.1f us, mean %.1f us (%llu samples)\n",
               l.p50_us, l.p90_us, l.p99_us, l.max_us, l.mean_us,
               static_cast<unsigned long long>(l.samples));
  // The " (last: ...)" tail appears only when last_other is set; the temporary from r.last_other +
  // ")" lives until the end of the fprintf call, so its c_str stays valid.
  std::fprintf(out, "errors       %llu: refused %llu, reset %llu, time-out %llu, wrong answer %llu, empty %llu, other %llu%s%s\n",
               static_cast<unsigned long long>(e.Total()),
               static_cast<unsigned long long>(e.refused),
               static_cast<unsigned long long>(e.reset),
               static_cast<unsigned long long>(e.timeout),
               static_cast<unsigned long long>(e.wrong),
               static_cast<unsigned long long>(e.empty),
               static_cast<unsigned long long>(e.other),
               r.last_other.empty() ? "" : " (last: ",
               r.last_other.empty() ? "" : (r.last_other + ")").c_str());
  std::fprintf(out, "answer bytes min %llu, max %llu\n",
               static_cast<unsigned long long>(r.answer_bytes_min),
               static_cast<unsigned long long>(r.answer_bytes_max));
  // The first answer and first wrong answer are printed only when the run recorded them.
  if (r.have_first)
    std::fprintf(out, "first answer \"%s\"\n", Escape(r.first_answer).c_str());
  if (r.have_wrong)
    std::fprintf(out, "first wrong  \"%s\"\n", Escape(r.first_wrong).c_str());
}

void PrintJson(const BenchOptions& o, const BenchResult& r,
               const LatencySummary& l, FILE* out) {
  const ErrorCounts& e = r.errors;
  std::fprintf(out, "{\"target\":%s,\"concurrency\":%d,\"request\":%s,\"writes\":%d,",
               JsonString(o.host + ":" + o.port).c_str(), o.concurrency,
               JsonString(o.request).c_str(), o.writes);
  // "exchanges" is the count of successes and "attempts" the count started, so they differ by the
  // failed ones.
  std::fprintf(out, "\"check\":%s,\"attempts\":%llu,\"exchanges\":%llu,\"elapsed_s\":%.6f,\"exchanges_per_s\":%.3f,",
               JsonString(o.check.Describe()).c_str(),
               static_cast<unsigned long long>(r.attempts),
               static_cast<unsigned long long>(r.ok), r.elapsed_s, Rate(r));
  std::fprintf(out, "\"latency_us\":{\"p50\":%.3f,\"p90\":%.3f,\"p99\":%.3f,\"max\":%.3f,\"mean\":%.3f,\"samples\":%llu},",
               l.p50_us, l.p90_us, l.p99_us, l.max_us, l.mean_us,
               static_cast<unsigned long long>(l.samples));
  std::fprintf(out, "\"errors\":{\"refused\":%llu,\"reset\":%llu,\"timeout\":%llu,\"wrong\":%llu,\"empty\":%llu,\"other\":%llu,\"total\":%llu},",
               static_cast<unsigned long long>(e.refused),
               static_cast<unsigned long long>(e.reset),
               static_cast<unsigned long long>(e.timeout),
               static_cast<unsigned long long>(e.wrong),
               static_cast<unsigned long long>(e.empty),
               static_cast<unsigned long long>(e.other),
               static_cast<unsigned long long>(e.Total()));
  std::fprintf(out, "\"last_other\":%s,\"answer_bytes_min\":%llu,\"answer_bytes_max\":%llu,",
               JsonString(r.last_other).c_str(),
               static_cast<unsigned long long>(r.answer_bytes_min),
               static_cast<unsigned long long>(r.answer_bytes_max));
  // A value not recorded is written as JSON null rather than an empty string.
  std::fprintf(out, "\"first_answer\":%s,\"first_wrong\":%s}\n",
               r.have_first ? JsonString(r.first_answer).c_str() : "null",
               r.have_wrong ? JsonString(r.first_wrong).c_str() : "null");
}

void PrintKeyValue(const BenchOptions& o, const BenchResult& r,
                   const LatencySummary& l, FILE* out) {
  const ErrorCounts& e = r.errors;
  std::fprintf(out, "target=%s:%s\nconcurrency=%d\nrequest=%s\nwrites=%d\n",
               o.host.c_str(), o.port.c_str(), o.concurrency,
               Escape(o.request).c_str(), o.writes);
  std::fprintf(out, "attempts=%llu\nexchanges=%llu\nelapsed_s=%.6f\nexchanges_per_s=%.3f\n",
               static_cast<unsigned long long>(r.attempts),
               static_cast<unsigned long long>(r.ok), r.elapsed_s, Rate(r));
  std::fprintf(out, "p50_us=%.3f\np90_us=%.3f\np99_us=%.3f\nmax_us=%.3f\nmean_us=%.3f\nsamples=%llu\n",
               l.p50_us, l.p90_us, l.p99_us, l.max_us, l.mean_us,
               static_cast<unsigned long long>(l.samples));
  std::fprintf(out, "errors=%llu\nerrors_refused=%llu\nerrors_reset=%llu\nerrors_timeout=%llu\nerrors_wrong=%llu\nerrors_empty=%llu\nerrors_other=%llu\n",
               static_cast<unsigned long long>(e.Total()),
               static_cast<unsigned long long>(e.refused),
               static_cast<unsigned long long>(e.reset),
               static_cast<unsigned long long>(e.timeout),
               static_cast<unsigned long long>(e.wrong),
               static_cast<unsigned long long>(e.empty),
               static_cast<unsigned long long>(e.other));
  // Unlike the other two formats, first_answer is printed here without checking have_first, and
  // the check, last_other and first_wrong are left out.
  std::fprintf(out, "answer_bytes_min=%llu\nanswer_bytes_max=%llu\nfirst_answer=%s\n",
               static_cast<unsigned long long>(r.answer_bytes_min),
               static_cast<unsigned long long>(r.answer_bytes_max),
               Escape(r.first_answer).c_str());
}

}  // namespace

// result is not const because SummarizeLatency sorts latencies_ns in place; summarizing once
// before the switch gives every format the same figures.
void PrintReport(const BenchOptions& options, BenchResult& result, FILE* out) {
  LatencySummary l = SummarizeLatency(result.latencies_ns);
  switch (options.format) {
    case OutputFormat::kText: PrintText(options, result, l, out); break;
    case OutputFormat::kJson: PrintJson(options, result, l, out); break;
    case OutputFormat::kKeyValue: PrintKeyValue(options, result, l, out); break;
  }
}

}  // namespace fingerbench
