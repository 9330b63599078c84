// sigwait on the main thread: no handler runs inside another thread's code,
// and nothing but the main thread ever sees the three signals.
#include "app/posix/program_signals.h"

#include <csignal>

#include <pthread.h>
#include <signal.h>

namespace {

sigset_t ProgramSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

bool BlockProgramSignals() {
  std::signal(SIGPIPE, SIG_IGN);
  const sigset_t set = ProgramSignalSet();
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

ProgramSignal WaitForProgramSignal(int* number) {
  const sigset_t set = ProgramSignalSet();
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    *number = signal;
    return signal == SIGHUP ? ProgramSignal::Reload : ProgramSignal::Shutdown;
  }
}
