// Auto- and manual-reset events for the POSIX build. On Linux an event is
// one futex word, so a set wakes its waiter with one call and the woken
// waiter takes the signal without meeting the setter at a mutex; elsewhere
// it is a mutex and a condition variable.
#include "sys/event.h"

#include <cerrno>
#include <pthread.h>

#include <new>

#include "sys/fault.h"
#include "sys/posix/cond_internal.h"

#ifdef __linux__
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>

struct SysEvent {
  // Bit 0: signalled. The bits above count the threads inside a futex wait
  // on this word. One word, so a setter that finds no waiter never touches
  // the event again after its signal (its owner may close it at once).
  std::atomic<unsigned> word;
  bool manualReset;
};

namespace {

constexpr unsigned kSignalled = 1u;
constexpr unsigned kOneWaiter = 2u;
// A thread that may be cancelled waits in slices of at most this long and
// looks for a pending cancellation between them (a futex wait is no
// cancellation point), as a wait for a SysLock does.
constexpr int kCancelSliceMs = 20;

std::int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool CancellationEnabled() {
  int state = PTHREAD_CANCEL_DISABLE;
  int ignored;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
  pthread_setcancelstate(state, &ignored);
  return state == PTHREAD_CANCEL_ENABLE;
}

// Takes the signal (auto-reset) or sees it (manual-reset).
bool TryTake(SysEvent* event) {
  unsigned v = event->word.load(std::memory_order_acquire);
  if (event->manualReset) return (v & kSignalled) != 0;
  while (v & kSignalled) {
    if (event->word.compare_exchange_weak(v, v & ~kSignalled, std::memory_order_acq_rel)) return true;
  }
  return false;
}

// Sleeps while the word still holds `seen`, at most ms (< 0: no limit).
void FutexWait(std::atomic<unsigned>* word, unsigned seen, int ms) {
  timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  syscall(SYS_futex, reinterpret_cast<unsigned*>(word), FUTEX_WAIT_PRIVATE, seen, ms < 0 ? nullptr : &ts,
          nullptr, 0);
}

}  // namespace

SysEvent* SysEventCreate(bool manualReset, const char* label) {
  (void)label;
  if (SysFaultHit(SysFault::EventCreate)) return nullptr;
  SysEvent* event = new (std::nothrow) SysEvent;
  if (event == nullptr) return nullptr;
  event->word.store(0, std::memory_order_relaxed);
  event->manualReset = manualReset;
  return event;
}

bool SysEventSet(SysEvent* event) {
  // Read before the signal: once it is given, a waiter may take it and close
  // the event while this call is still on its way out.
  int wakes = event->manualReset ? INT_MAX : 1;
  unsigned* address = reinterpret_cast<unsigned*>(&event->word);
  unsigned before = event->word.fetch_or(kSignalled, std::memory_order_acq_rel);
  // A manual-reset event releases every waiter; an auto-reset one, one waiter.
  // The wake names the word by its address only: a private futex wake reads
  // nothing there, so an event closed meanwhile is not touched.
  if ((before & kSignalled) == 0 && before >= kOneWaiter) {
    syscall(SYS_futex, address, FUTEX_WAKE_PRIVATE, wakes, nullptr, nullptr, 0);
  }
  return true;
}

bool SysEventWait(SysEvent* event, int ms) {
  if (ms > 0 && SysFaultHit(SysFault::WaitAtOnce)) ms = 0;
  if (TryTake(event)) return true;
  if (ms == 0) {
    // A zero wait only looks, but stays a cancellation point like every
    // other wait.
    if (CancellationEnabled()) pthread_testcancel();
    return false;
  }
  std::int64_t deadline = ms < 0 ? 0 : NowMs() + ms;
  bool cancellable = CancellationEnabled();
  for (;;) {
    int wait = -1;
    if (ms >= 0) {
      std::int64_t left = deadline - NowMs();
      if (left <= 0) return TryTake(event);
      wait = static_cast<int>(left);
    }
    if (cancellable && (wait < 0 || wait > kCancelSliceMs)) wait = kCancelSliceMs;
    unsigned seen = event->word.fetch_add(kOneWaiter, std::memory_order_acq_rel) + kOneWaiter;
    if ((seen & kSignalled) == 0) FutexWait(&event->word, seen, wait);
    event->word.fetch_sub(kOneWaiter, std::memory_order_acq_rel);
    if (TryTake(event)) return true;
    if (cancellable) pthread_testcancel();  // a terminated waiter ends here
  }
}

void SysEventClose(SysEvent* event) { delete event; }

#else

struct SysEvent {
  pthread_mutex_t mutex;  // guards signalled
  pthread_cond_t changed;  // signalled by SysEventSet
  bool signalled;
  bool manualReset;
};

SysEvent* SysEventCreate(bool manualReset, const char* label) {
  if (SysFaultHit(SysFault::EventCreate)) return nullptr;
  SysEvent* event = new (std::nothrow) SysEvent;
  if (event == nullptr) return nullptr;
  if (pthread_mutex_init(&event->mutex, nullptr) != 0) {
    delete event;
    return nullptr;
  }
  if (!SysPosixCondInit(&event->changed)) {
    pthread_mutex_destroy(&event->mutex);
    delete event;
    return nullptr;
  }
  event->signalled = false;
  event->manualReset = manualReset;
  return event;
}

bool SysEventSet(SysEvent* event) {
  pthread_mutex_lock(&event->mutex);
  event->signalled = true;
  // A manual-reset event releases every waiter; an auto-reset one, one waiter.
  if (event->manualReset) {
    pthread_cond_broadcast(&event->changed);
  } else {
    pthread_cond_signal(&event->changed);
  }
  pthread_mutex_unlock(&event->mutex);
  return true;
}

bool SysEventWait(SysEvent* event, int ms) {
  if (ms > 0 && SysFaultHit(SysFault::WaitAtOnce)) ms = 0;
  timespec deadline = SysPosixDeadline(ms < 0 ? 0 : ms);
  pthread_mutex_lock(&event->mutex);
  pthread_cleanup_push(SysPosixUnlockMutex, &event->mutex);
  while (!event->signalled) {
    if (ms < 0) {
      pthread_cond_wait(&event->changed, &event->mutex);
    } else if (ms == 0) {
      // A zero wait only looks (a timed wait would still enter the kernel),
      // but stays a cancellation point like every other wait.
      pthread_testcancel();
      break;
    } else if (pthread_cond_timedwait(&event->changed, &event->mutex, &deadline) == ETIMEDOUT) {
      break;
    }
  }
  pthread_cleanup_pop(0);
  bool signalled = event->signalled;
  if (signalled && !event->manualReset) event->signalled = false;
  pthread_mutex_unlock(&event->mutex);
  return signalled;
}

void SysEventClose(SysEvent* event) {
  if (event == nullptr) return;
  pthread_cond_destroy(&event->changed);
  pthread_mutex_destroy(&event->mutex);
  delete event;
}

#endif
