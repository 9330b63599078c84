// fingerbench: a load generator for Finger servers on this machine.
#include <csignal>
#include <cstdio>
#include <string>

#include "load_loop.h"
#include "options.h"
#include "report.h"
#include "tools/loopback/target.h"

namespace {

// Set to 1 by the SIGINT and SIGTERM handler and handed to RunLoad as its stop flag, so a signal
// lets exchanges already running finish while no new one starts.
volatile std::sig_atomic_t g_stop = 0;

void OnStopSignal(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  fingerbench::BenchOptions options;
  std::string error;
  if (!fingerbench::ParseOptions(argc - 1, argv + 1, options, error)) {
    std::fprintf(stderr, "fingerbench: %s\n\n%s", error.c_str(), fingerbench::UsageText());
    return 2;
  }
  if (options.help) {
    std::fputs(fingerbench::UsageText(), stdout);
    return 0;
  }
  loopback::Target target;
  if (!loopback::ResolveLoopbackTarget(options.host, options.port, target, error,
                                       "; fingerbench loads this machine only")) {
    std::fprintf(stderr, "fingerbench: %s\n", error.c_str());
    return 2;
  }
  // With SIGPIPE ignored, a write to a connection the server has closed returns an error instead
  // of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);

  fingerbench::BenchResult result;
  if (!fingerbench::RunLoad(options, target, &g_stop, result, error)) {
    std::fprintf(stderr, "fingerbench: %s\n", error.c_str());
    return 2;
  }
  fingerbench::PrintReport(options, result, stdout);
  // Exits 0 only when nothing failed and at least one exchange succeeded, so a run stopped before
  // any success also exits 1.
  return result.errors.Total() == 0 && result.ok > 0 ? 0 : 1;
}
