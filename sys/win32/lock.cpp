// Recursive locks with a non-blocking try: critical sections. A critical
// section records its holder's thread id in OwningThread.
#include "sys/lock.h"

#include <windows.h>

#include <new>

struct SysLock {
  CRITICAL_SECTION section;
};

SysLock* SysLockCreate() {
  SysLock* lock = new (std::nothrow) SysLock;
  if (lock != nullptr) InitializeCriticalSection(&lock->section);
  return lock;
}

void SysLockDestroy(SysLock* lock) {
  if (lock == nullptr) return;
  DeleteCriticalSection(&lock->section);
  delete lock;
}

void SysLockEnter(SysLock* lock) { EnterCriticalSection(&lock->section); }

bool SysLockTryEnter(SysLock* lock) { return TryEnterCriticalSection(&lock->section) != 0; }

void SysLockLeave(SysLock* lock) { LeaveCriticalSection(&lock->section); }

bool SysLockHeldByCaller(SysLock* lock) {
  if (lock == nullptr) return false;
  // Only the holder writes OwningThread, so the caller's own id is never
  // seen there unless the caller holds the section.
  volatile HANDLE* owner = &lock->section.OwningThread;
  return reinterpret_cast<ULONG_PTR>(*owner) == static_cast<ULONG_PTR>(GetCurrentThreadId());
}
