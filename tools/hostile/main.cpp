// hostile: hostile Finger clients against a server on this machine, bounded
// in count and time, with figures: scanner probes, floods, clients that
// never read or reset, a crowd of connections, silent clients holding every
// slot, then a correct request. Or, with --soak, a long mixed run.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

#include "options.h"
#include "scenarios.h"
#include "soak.h"

namespace {

// Ends the program when the run outlives its bound.
class Watchdog {
 public:
  // The thread waits on changed_ for up to the bound. If done_ is still false then, it reports on
  // stderr and ends the process with code 3.
  explicit Watchdog(int seconds)
      : thread_([this, seconds] {
          std::unique_lock<std::mutex> hold(lock_);
          if (!changed_.wait_for(hold, std::chrono::seconds(seconds), [this] { return done_; })) {
            std::fprintf(stderr, "hostile: the run outlived its bound of %d s\n", seconds);
            // _exit skips stdio's flush at exit, so stdout is flushed first to keep the figures
            // printed so far.
            std::fflush(stdout);
            _exit(3);
          }
        }) {}
  // done_ is set under the lock before notifying, so the waiting thread cannot miss the change;
  // join then waits for that thread to return.
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

 private:
  std::mutex lock_;  // guards done_
  std::condition_variable changed_;
  bool done_ = false;
  // Declared last, so lock_, changed_ and done_ are built before the thread that uses them starts.
  std::thread thread_;
};

std::string Describe(const hostile::ServerStats& s) {
  if (!s.Valid) return "no figures";
  return "RSS " + std::to_string(s.RssKb) + " kB, peak RSS " + std::to_string(s.PeakRssKb) + " kB, " +
         std::to_string(s.Threads) + " threads, " + std::to_string(s.OpenFiles) + " open files";
}

}  // namespace

int main(int argc, char** argv) {
  hostile::Options options;
  std::string error;
  if (!hostile::ParseOptions(argc, argv, &options, &error)) {
    std::fprintf(stderr, "hostile: %s\n%s", error.c_str(), hostile::UsageText());
    return 2;
  }
  if (options.Help) {
    std::fputs(hostile::UsageText(), stdout);
    return 0;
  }
  // With SIGPIPE ignored, a write to a connection the server closed fails with an error instead of
  // killing the program.
  std::signal(SIGPIPE, SIG_IGN);
  // Line buffering makes each report line appear as soon as it is printed, even when stdout is a
  // pipe or a file.
  setvbuf(stdout, nullptr, _IOLBF, 0);

  hostile::RunContext c;
  if (!loopback::ResolveLoopbackTarget(options.Host, std::to_string(options.Port), c.ServerAddress, error,
                                       ": hostile clients only go to this machine")) {
    std::fprintf(stderr, "hostile: %s\n", error.c_str());
    return 2;
  }
  if (!options.Switches.empty() && !hostile::ParseSwitches(options.Switches, &c.Expect)) {
    std::fprintf(stderr, "hostile: bad --switches %s (letters m u l t h, or none)\n", options.Switches.c_str());
    return 2;
  }
  c.Pid = options.Pid;
  c.Quick = options.Quick;
  c.ServerLog = options.ServerLog;
  // An explicit --flood-mb wins; otherwise the flood is 20 MB on a quick run and 100 MB on a full
  // one.
  c.FloodMegabytes = options.FloodMegabytes > 0 ? options.FloodMegabytes : options.Quick ? 20 : 100;

  const hostile::ServerStats before = hostile::ReadServerStats(c.Pid);
  // With a pid given, unreadable figures stop the run before it starts; without a pid the run goes
  // on without server figures.
  if (c.Pid > 0 && !before.Valid) {
    std::fprintf(stderr, "hostile: cannot read /proc/%d/status\n", c.Pid);
    return 2;
  }
  c.BaselineThreads = before.Threads;
  c.KeptThreads = options.KeptThreads;
  c.BaselineFiles = before.OpenFiles;
  std::printf("hostile: server %s, answers checked %s\n", c.ServerAddress.text.c_str(),
              c.Expect.SwitchesKnown ? ("exactly (switches " + options.Switches + ")").c_str()
                                     : "by form and query line (switches unknown)");
  std::printf("server before: %s\n", Describe(before).c_str());

  // The watchdog's bound is --max-seconds if given, else the soak length plus 180 s for a soak,
  // else 600 s.
  const int bound = options.MaxSeconds > 0 ? options.MaxSeconds
                    : options.Soak        ? options.SoakSettings.Seconds + 180
                                          : 600;
  Watchdog watchdog(bound);

  bool ok = true;
  if (options.Soak) {
    ok = hostile::RunSoak(c, options.SoakSettings);
  } else {
    struct Scenario {
      const char* Name;
      bool (*Run)(hostile::RunContext&);
    };
    // Scenarios run in this table's order, whatever order --only names them in.
    const Scenario scenarios[] = {
        {"probes", hostile::RunProbes}, {"flood", hostile::RunFlood},   {"never-read", hostile::RunNeverRead},
        {"resets", hostile::RunResets}, {"crowd", hostile::RunCrowd},   {"silent", hostile::RunSilent},
        {"half-close", hostile::RunHalfClose}, {"silent-crowd", hostile::RunSilentCrowd},
        {"starved", hostile::RunStarved}, {"final", hostile::RunFinal},
    };
    for (const Scenario& s : scenarios) {
      bool chosen = options.Only.empty();
      // A name in --only that is in this table picks that scenario; any other name matches
      // nothing.
      for (const std::string& name : options.Only) chosen = chosen || name == s.Name;
      if (!chosen) continue;
      // Every chosen scenario runs even after an earlier one failed; ok carries the overall
      // result.
      const bool passed = s.Run(c);
      std::printf("== %s: %s\n", s.Name, passed ? "passed" : "FAILED");
      ok = ok && passed;
    }
  }
  // The last scenario's connections are closed by the server just after
  // their clients saw the end: its figures are read once it is idle again
  // (within 10 s), as after every scenario.
  const hostile::ServerStats after =
      c.Pid > 0 ? hostile::WaitForIdle(c.Pid, c.BaselineThreads + c.KeptThreads, c.BaselineFiles, 10000)
                : hostile::ReadServerStats(c.Pid);
  std::printf("server after: %s\n", Describe(after).c_str());
  if (before.Valid && after.Valid) {
    // The thread check allows the kept threads on top of the starting count, while open files must
    // return exactly to the count before the run.
    const bool threadsIdle = after.Threads <= before.Threads + c.KeptThreads;
    std::printf("peak RSS of the server: %ld kB (%ld kB before the run); threads %d before, %d after (idle bound %d): %s; "
                "open files %d before, %d after: %s\n",
                after.PeakRssKb, before.PeakRssKb, before.Threads, after.Threads, before.Threads + c.KeptThreads,
                threadsIdle ? "every client thread ended" : "THREADS LEFT", before.OpenFiles, after.OpenFiles,
                before.OpenFiles == after.OpenFiles ? "every socket closed" : "FILES LEFT OPEN");
    ok = ok && threadsIdle && before.OpenFiles == after.OpenFiles;
  }
  std::printf("hostile: %s\n", ok ? "every check held" : "SOME CHECKS FAILED");
  // 0 when every check held and 1 otherwise; setup errors returned 2 above, and the watchdog exits
  // with 3.
  return ok ? 0 : 1;
}
