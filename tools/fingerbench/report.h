// Prints a run's result as text, JSON or key=value lines.
#pragma once

#include <cstdio>
#include <string>

#include "options.h"
#include "stats.h"

namespace fingerbench {

// Sorts result.latencies_ns (for the quantiles).
void PrintReport(const BenchOptions& options, BenchResult& result, FILE* out);

// A JSON string literal of bytes (bytes above 127 as \u00XX, Latin-1).
std::string JsonString(const std::string& bytes);

}  // namespace fingerbench
