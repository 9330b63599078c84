// Figures of the server process from /proc/<pid>: memory, threads, open
// files. Native server or the Wine process that runs Tarnwick.exe.
#pragma once

namespace hostile {

struct ServerStats {
  bool Valid = false;  // false when the process could not be read
  long RssKb = 0;      // VmRSS
  long PeakRssKb = 0;  // VmHWM: the peak resident set since start
  int Threads = 0;
  int OpenFiles = 0;   // entries of /proc/<pid>/fd (sockets included)
};

ServerStats ReadServerStats(int pid);

// Waits up to ms until the server runs `threads` threads again (its
// connections have all ended) and, when files >= 0, holds `files` open
// files (their sockets are closed); the figures seen last.
ServerStats WaitForThreads(int pid, int threads, int ms, int files = -1);

}  // namespace hostile
