// Run-time checks of the engine's lock rules. A function whose comment says
// "ServerLock held" starts with NET_ASSERT_LOCK_HELD(server); one that says
// "ServerLock not held" starts with NET_ASSERT_LOCK_NOT_HELD(server). A
// broken rule prints the function and the rule and aborts at once, where a
// wrong caller would otherwise make the engine poll to a limit or race.
//
// The checks exist where TARNWICK_LOCK_CHECKS is defined (Debug builds, so
// the asan and tsan presets, or -DTARNWICK_LOCK_CHECKS=ON); elsewhere the
// macros are empty and cost nothing.
#pragma once

#include "sys/lock.h"

#if defined(TARNWICK_LOCK_CHECKS)

// Prints "<function>: ServerLock must be held/must not be held by the calling
// thread" on stderr and aborts. Any thread.
[[noreturn]] void LockRuleBroken(const char* function, bool mustHold);

inline void CheckLockRule(SysLock* lock, bool mustHold, const char* function) {
  if (SysLockHeldByCaller(lock) != mustHold) LockRuleBroken(function, mustHold);
}

#define NET_ASSERT_LOCK_HELD(server) CheckLockRule((server)->ServerLock, true, __func__)
#define NET_ASSERT_LOCK_NOT_HELD(server) CheckLockRule((server)->ServerLock, false, __func__)

#else

#define NET_ASSERT_LOCK_HELD(server) static_cast<void>(0)
#define NET_ASSERT_LOCK_NOT_HELD(server) static_cast<void>(0)

#endif
