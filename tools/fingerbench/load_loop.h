// The load itself: C connections driven by one thread with epoll, each
// running exchanges back to back (connect, send the request in its writes,
// read to the server's close, check the answer) until the time or count
// bound is reached. Every connect, write and read has its time-out, and an
// exchange as a whole lasts at most four time-outs plus its write gaps, so
// a run ends at most that long after its bound.
#pragma once

#include <csignal>
#include <string>

#include "options.h"
#include "stats.h"
#include "tools/loopback/target.h"

namespace fingerbench {

using loopback::Target;

// Runs on the calling thread. stop (may be null) is polled between events:
// when it becomes non-zero no new exchange starts. False (with error) only
// when the run could not be set up.
bool RunLoad(const BenchOptions& options, const Target& target,
             const volatile std::sig_atomic_t* stop, BenchResult& result,
             std::string& error);

}  // namespace fingerbench
