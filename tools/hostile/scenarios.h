// The hostile-client scenarios, each bounded in count and time. Each prints
// its figures and returns whether everything it checked held.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "answer.h"
#include "server_stats.h"
#include "tools/loopback/client.h"

namespace hostile {

using loopback::Client;
using loopback::NowMs;
using loopback::Target;

struct RunContext {
  Target ServerAddress;
  Expectation Expect;
  int Pid = 0;                // the server's process id (0: no process figures)
  bool Quick = false;         // the shorter run (the Windows program under Wine)
  std::string ServerLog;      // the server's stderr, where it reports refusals ("": none)
  int Slots = 10;             // the server's connection limit
  int BaselineThreads = 0;    // threads of the server before any connection
  int KeptThreads = 0;        // threads an idle server may keep for later connections
  int BaselineFiles = 0;      // its open files (listening socket, logs, ...)
  int FloodMegabytes = 100;
  FILE* Out = stdout;
};

// One exchange: connect, send the pieces (gapMs apart), read until the
// server closes or timeoutMs passes.
struct ExchangeResult {
  bool Connected = false;
  bool Closed = false;  // the server closed (end of stream or reset)
  std::string Answer;
  long Ms = 0;          // from connect to close
};
ExchangeResult Exchange(const Target& target, const std::vector<std::string>& pieces, int gapMs, int timeoutMs);

// The idle server again after a scenario (its files and threads back to
// the idle figures within 10 s); prints the figures.
bool SettleServer(RunContext& context, const char* after);

bool RunProbes(RunContext& context);
bool RunFlood(RunContext& context);
bool RunNeverRead(RunContext& context);
bool RunResets(RunContext& context);
bool RunCrowd(RunContext& context);
bool RunSilent(RunContext& context);
// Clients that end their stream after the request, and before any byte.
bool RunHalfClose(RunContext& context);
// 100 silent holders from 127.0.0.2-127.0.0.5, reopening, while a user asks.
bool RunSilentCrowd(RunContext& context);
// The server out of descriptors with connections waiting (its limit lowered
// with prlimit): its CPU use and log lines while starved. Needs the pid and
// the server's log; the limit is given back afterwards.
bool RunStarved(RunContext& context);
// The end of the storm: threads back to the idle bound, every slot serving
// at once, and a correct request answered correctly.
bool RunFinal(RunContext& context);

}  // namespace hostile
