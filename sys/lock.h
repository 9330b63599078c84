// Recursive locks with a non-blocking try (critical sections). Each lock
// knows the thread that holds it.
#pragma once

struct SysLock;

SysLock* SysLockCreate();
void SysLockDestroy(SysLock* lock);
void SysLockEnter(SysLock* lock);
bool SysLockTryEnter(SysLock* lock);
void SysLockLeave(SysLock* lock);
// Whether the calling thread holds lock (false for a null lock). Any thread;
// the answer about another thread's hold may be stale, the caller's own never is.
bool SysLockHeldByCaller(SysLock* lock);
