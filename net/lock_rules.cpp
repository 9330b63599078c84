// The report of a broken lock rule (checked builds only).
#include "net/lock_rules.h"

#if defined(TARNWICK_LOCK_CHECKS)

#include <cstdio>
#include <cstdlib>

void LockRuleBroken(const char* function, bool mustHold) {
  std::fprintf(stderr, "%s: ServerLock %s by the calling thread\n", function,
               mustHold ? "must be held" : "must not be held");
  std::fflush(stderr);
  std::abort();
}

#endif
