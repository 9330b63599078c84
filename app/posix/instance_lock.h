// The single-instance guard of the native program: a lock file named after
// AppName in $XDG_RUNTIME_DIR (or the temporary folder), held with flock
// while the program runs. The lock goes with the process, so a crash leaves
// nothing that blocks the next start.
#pragma once
#include <string>

enum class InstanceLockResult {
  Acquired,  // this process is the only instance
  Refused,   // another instance holds the lock
  Failed,    // no lock file could be used; the program runs without guard
};

struct InstanceLock {
  int Fd = -1;
  std::string Path;
};

// Main thread.
InstanceLockResult AcquireInstanceLock(InstanceLock* lock);
// Main thread.
void ReleaseInstanceLock(InstanceLock* lock);
