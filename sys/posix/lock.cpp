// Recursive locks with a non-blocking try, for the POSIX build.
//
// A thread is never cancelled while it holds a SysLock: taking its first lock
// disables its cancellation, releasing its last one restores the earlier
// state. A thread that still holds no lock stays cancellable while it waits
// to take one: it waits in slices and looks for a pending cancellation
// between them, so SysThreadTerminate of a thread blocked on a lock that the
// terminating thread holds ends instead of deadlocking. The lock itself is a
// recursive pthread mutex, so an uncontended enter or leave costs no system
// call. The holder records itself (a per-thread token) on its outermost
// enter and clears it on its outermost leave.
#include "sys/lock.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <new>

struct SysLock {
  pthread_mutex_t mutex;  // recursive; the lock itself
  // The holder's token (null while free); written only by the holder,
  // read by any thread asking whether it holds the lock.
  std::atomic<const void*> owner{nullptr};
  int depth = 0;  // the holder's recursion count; touched only by the holder
};

namespace {

// How long one slice of a cancellable wait for the lock lasts.
constexpr long kCancelSliceNs = 20 * 1000 * 1000;

// How many SysLock acquisitions this thread holds (recursions included), and
// its cancellation state from before the first of them.
thread_local int t_heldCount = 0;
thread_local int t_savedCancelState = PTHREAD_CANCEL_ENABLE;
// Its address tells this thread apart from every other live thread.
thread_local char t_ownerToken = 0;

// The calling thread has just taken lock.
void NoteOwner(SysLock* lock) {
  if (lock->depth++ == 0) lock->owner.store(&t_ownerToken, std::memory_order_relaxed);
}

void NoteAcquired() {
  if (t_heldCount++ == 0) pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &t_savedCancelState);
}

void NoteReleased() {
  if (--t_heldCount == 0) {
    int ignored;
    pthread_setcancelstate(t_savedCancelState, &ignored);
  }
}

}  // namespace

SysLock* SysLockCreate() {
  SysLock* lock = new (std::nothrow) SysLock;
  if (lock == nullptr) return nullptr;
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  int failed = pthread_mutex_init(&lock->mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  if (failed != 0) {
    delete lock;
    return nullptr;
  }
  return lock;
}

void SysLockDestroy(SysLock* lock) {
  if (lock == nullptr) return;
  pthread_mutex_destroy(&lock->mutex);
  delete lock;
}

void SysLockEnter(SysLock* lock) {
  if (pthread_mutex_trylock(&lock->mutex) != 0) {
    if (t_heldCount > 0) {
      pthread_mutex_lock(&lock->mutex);  // cancellation is off anyway
    } else {
      for (;;) {
        timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_nsec += kCancelSliceNs;
        if (deadline.tv_nsec >= 1000000000L) {
          deadline.tv_sec += 1;
          deadline.tv_nsec -= 1000000000L;
        }
        if (pthread_mutex_timedlock(&lock->mutex, &deadline) == 0) break;
        pthread_testcancel();  // a terminated waiter ends here
      }
    }
  }
  NoteOwner(lock);
  NoteAcquired();
}

bool SysLockTryEnter(SysLock* lock) {
  if (pthread_mutex_trylock(&lock->mutex) != 0) return false;
  NoteOwner(lock);
  NoteAcquired();
  return true;
}

void SysLockLeave(SysLock* lock) {
  // A recursive mutex refuses an unlock by a thread that does not hold it:
  // nothing is released then.
  if (SysLockHeldByCaller(lock) && --lock->depth == 0) lock->owner.store(nullptr, std::memory_order_relaxed);
  if (pthread_mutex_unlock(&lock->mutex) == 0) NoteReleased();
}

bool SysLockHeldByCaller(SysLock* lock) {
  return lock != nullptr && lock->owner.load(std::memory_order_relaxed) == &t_ownerToken;
}
