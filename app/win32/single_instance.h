// One Tarnwick per user session: a named mutex marks the running instance.
// Main thread.
#pragma once
#include <windows.h>

struct InstanceClaim {
  // True when another instance runs: it held the mutex already, or it
  // created the mutex between our look and our own creation.
  bool Refused;
  // The mutex this instance holds while it runs; null when refused (or when
  // the mutex could not be created at all: the program then runs unguarded).
  HANDLE Mutex;
};

// Looks for the mutex `name`, then creates it. Main thread.
InstanceClaim ClaimSingleInstance(const char* name);
// Lets go of a claim's mutex. Main thread.
void ReleaseInstance(InstanceClaim* claim);
