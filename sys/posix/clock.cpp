// Sleep, tick count and wall clock for the POSIX build.
#include "sys/clock.h"

#include <cerrno>
#include <ctime>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include "sys/posix/cond_internal.h"

namespace {

void Fill(const std::tm& tm, long nanoseconds, SysSystemTime* out) {
  out->Year = static_cast<std::uint16_t>(tm.tm_year + 1900);
  out->Month = static_cast<std::uint16_t>(tm.tm_mon + 1);
  out->DayOfWeek = static_cast<std::uint16_t>(tm.tm_wday);
  out->Day = static_cast<std::uint16_t>(tm.tm_mday);
  out->Hour = static_cast<std::uint16_t>(tm.tm_hour);
  out->Minute = static_cast<std::uint16_t>(tm.tm_min);
  out->Second = static_cast<std::uint16_t>(tm.tm_sec > 59 ? 59 : tm.tm_sec);
  out->Milliseconds = static_cast<std::uint16_t>(nanoseconds / 1000000);
}

}  // namespace

// Sleeps by a timed wait on a condition variable nobody signals. Like
// nanosleep it is a cancellation point; unlike nanosleep, ThreadSanitizer
// follows a cancellation out of it (a thread cancelled inside its sleep
// interceptor hides its later synchronisation and gives false reports).
void SysSleep(int ms) {
  if (ms <= 0) {
    sched_yield();
    return;
  }
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;  // guards nothing: the wait needs one
  pthread_cond_t never;
  if (!SysPosixCondInit(&never)) return;
  timespec deadline = SysPosixDeadline(ms);
  pthread_mutex_lock(&mutex);
  pthread_cleanup_push(SysPosixUnlockMutex, &mutex);
  while (pthread_cond_timedwait(&never, &mutex, &deadline) != ETIMEDOUT) {
  }
  pthread_cleanup_pop(1);
  pthread_cond_destroy(&never);
  pthread_mutex_destroy(&mutex);
}

std::uint32_t SysTickCount() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                     static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<std::uint32_t>(ms);
}

std::int64_t SysTimeSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

void SysGetLocalTime(SysSystemTime* out) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  localtime_r(&ts.tv_sec, &tm);
  Fill(tm, ts.tv_nsec, out);
}

void SysGetUtcTime(SysSystemTime* out) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  gmtime_r(&ts.tv_sec, &tm);
  Fill(tm, ts.tv_nsec, out);
}
