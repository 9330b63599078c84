/*
 * Reads a process's figures from /proc/<pid>: memory and threads from status, open descriptors
 * from fd. On top of that come two waiters, which re-read every 10 ms until their condition holds
 * or the deadline passes, and the descriptor limit that leaves a given number of free numbers.
 */
#include "server_stats.h"

#include <dirent.h>
#include <poll.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/loopback/client.h"

namespace hostile {

using loopback::NowMs;

ServerStats ReadServerStats(int pid) {
  ServerStats stats;
  // A pid of 0 or less gives Valid false and all figures 0.
  if (pid <= 0) return stats;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  int found = 0;
  while (std::getline(status, line)) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    // Each of the three keys adds 1 only when its number parses.
    if (key == "VmRSS:") found += static_cast<bool>(fields >> stats.RssKb);
    if (key == "VmHWM:") found += static_cast<bool>(fields >> stats.PeakRssKb);
    if (key == "Threads:") found += static_cast<bool>(fields >> stats.Threads);
  }
  if (DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* entry = readdir(dir)) stats.OpenFiles += entry->d_name[0] != '.';
    closedir(dir);
  }
  // Valid only when all three status figures were read; OpenFiles is counted either way.
  stats.Valid = found == 3;
  return stats;
}

ServerStats WaitForIdle(int pid, int maxThreads, int files, int ms) {
  const std::int64_t deadline = NowMs() + ms;
  ServerStats stats = ReadServerStats(pid);
  // /proc offers no signal for a thread's end or a socket's close: this
  // polls every 10 ms, up to the bound.
  while (stats.Valid && (stats.Threads > maxThreads || stats.OpenFiles != files) && NowMs() < deadline) {
    poll(nullptr, 0, 10);
    stats = ReadServerStats(pid);
  }
  return stats;
}

ServerStats WaitForFiles(int pid, int files, int ms) {
  const std::int64_t deadline = NowMs() + ms;
  ServerStats stats = ReadServerStats(pid);
  while (stats.Valid && stats.OpenFiles < files && NowMs() < deadline) {
    poll(nullptr, 0, 10);
    stats = ReadServerStats(pid);
  }
  return stats;
}

int LimitLeavingRoom(int pid, int room) {
  std::vector<bool> held;
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    // Each entry's name is a descriptor number, marked as held.
    const std::size_t fd = static_cast<std::size_t>(std::atoi(entry->d_name));
    if (held.size() <= fd) held.resize(fd + 1, false);
    held[fd] = true;
  }
  closedir(dir);
  int free = 0;
  // Walks the numbers upward, counting the free ones, both the gaps below the highest held number
  // and those beyond it; the limit is one past the room-th free number.
  for (std::size_t n = 0;; ++n) {
    if (n < held.size() && held[n]) continue;
    if (++free == room) return static_cast<int>(n) + 1;
  }
}

}  // namespace hostile
