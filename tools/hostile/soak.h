// The soak run: good clients and hostile ones mixed for a bounded time, the
// good answers checked, the server's memory and threads sampled.
#pragma once

#include "scenarios.h"

namespace hostile {

struct SoakOptions {
  int Seconds = 600;
  int SampleSeconds = 10;
  int GoodClients = 3;     // good clients asking back to back
  int HostileClients = 3;  // hostile clients cycling through their kinds
  bool SilentClient = true;  // one more that connects, says nothing, and waits to be closed
  int CrowdHolders = 40;     // silent holders from 127.0.0.2-127.0.0.5, reopened when closed
};

// Runs the soak; prints one line per sample and a summary; returns whether
// there were no wrong answers, no lost good requests, flat memory and the
// idle thread count at the end.
bool RunSoak(RunContext& context, const SoakOptions& options);

}  // namespace hostile
