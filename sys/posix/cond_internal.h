// Shared by the POSIX synchronisation sources: condition variables on the
// monotonic clock, and waits on them that a thread cancellation may end.
#pragma once
#include <pthread.h>
#include <time.h>

// Initialises cond to time its waits on CLOCK_MONOTONIC; false on failure.
inline bool SysPosixCondInit(pthread_cond_t* cond) {
  pthread_condattr_t attr;
  if (pthread_condattr_init(&attr) != 0) return false;
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  bool ok = pthread_cond_init(cond, &attr) == 0;
  pthread_condattr_destroy(&attr);
  return ok;
}

// The CLOCK_MONOTONIC instant ms milliseconds from now.
inline timespec SysPosixDeadline(int ms) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

// Unlocks the mutex when a cancellation ends a wait on a condition variable
// (the wait re-acquires the mutex before the thread unwinds).
inline void SysPosixUnlockMutex(void* mutex) {
  pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex));
}
