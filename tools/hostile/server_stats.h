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

// Waits up to ms until the server runs at most maxThreads threads (its
// client threads have ended) and holds exactly `files` open files (its
// connections' sockets are closed); the figures seen last.
ServerStats WaitForIdle(int pid, int maxThreads, int files, int ms);
// Waits up to ms until the server holds at least `files` open files (for
// instance once it has accepted so many connections); the figures seen last.
ServerStats WaitForFiles(int pid, int files, int ms);
// The descriptor limit that leaves a process room for exactly `room` more
// descriptors (a new one takes the lowest free number, and the limit bounds
// the numbers), or -1 when its descriptors cannot be read.
int LimitLeavingRoom(int pid, int room);

}  // namespace hostile
