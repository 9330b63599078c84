// Recursive locks with a non-blocking try, for the POSIX build.
//
// A thread is never cancelled while it holds a SysLock: taking its first lock
// disables its cancellation, releasing its last one restores the earlier
// state. A thread that still holds no lock may be cancelled while it waits
// to take one, so SysThreadTerminate of a thread blocked on a lock that the
// terminating thread holds ends instead of deadlocking. That is why the lock
// is made of a mutex and a condition variable rather than a recursive
// pthread mutex, whose lock call is no cancellation point.
#include "sys/lock.h"

#include <pthread.h>

#include <new>

#include "sys/posix/cond_internal.h"

struct SysLock {
  pthread_mutex_t mutex;  // guards owned, owner and depth; held only briefly
  pthread_cond_t released;  // signalled when the lock becomes free
  bool owned;
  pthread_t owner;
  int depth;  // recursion count of the owner
};

namespace {

// How many SysLock acquisitions this thread holds (recursions included), and
// its cancellation state from before the first of them.
thread_local int t_heldCount = 0;
thread_local int t_savedCancelState = PTHREAD_CANCEL_ENABLE;

// Called with lock->mutex held, once the calling thread has become the owner
// or deepened its ownership.
void NoteAcquired() {
  if (t_heldCount++ == 0) pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &t_savedCancelState);
}

void NoteReleased() {
  if (--t_heldCount == 0) {
    int ignored;
    pthread_setcancelstate(t_savedCancelState, &ignored);
  }
}

bool OwnedBySelf(const SysLock* lock) {
  return lock->owned && pthread_equal(lock->owner, pthread_self());
}

}  // namespace

SysLock* SysLockCreate() {
  SysLock* lock = new (std::nothrow) SysLock;
  if (lock == nullptr) return nullptr;
  if (pthread_mutex_init(&lock->mutex, nullptr) != 0) {
    delete lock;
    return nullptr;
  }
  if (!SysPosixCondInit(&lock->released)) {
    pthread_mutex_destroy(&lock->mutex);
    delete lock;
    return nullptr;
  }
  lock->owned = false;
  lock->depth = 0;
  return lock;
}

void SysLockDestroy(SysLock* lock) {
  if (lock == nullptr) return;
  pthread_cond_destroy(&lock->released);
  pthread_mutex_destroy(&lock->mutex);
  delete lock;
}

void SysLockEnter(SysLock* lock) {
  pthread_mutex_lock(&lock->mutex);
  if (OwnedBySelf(lock)) {
    ++lock->depth;
  } else {
    // A cancellation point while this thread holds no other SysLock.
    pthread_cleanup_push(SysPosixUnlockMutex, &lock->mutex);
    while (lock->owned) pthread_cond_wait(&lock->released, &lock->mutex);
    pthread_cleanup_pop(0);
    lock->owned = true;
    lock->owner = pthread_self();
    lock->depth = 1;
  }
  NoteAcquired();
  pthread_mutex_unlock(&lock->mutex);
}

bool SysLockTryEnter(SysLock* lock) {
  pthread_mutex_lock(&lock->mutex);
  bool taken = true;
  if (OwnedBySelf(lock)) {
    ++lock->depth;
  } else if (!lock->owned) {
    lock->owned = true;
    lock->owner = pthread_self();
    lock->depth = 1;
  } else {
    taken = false;
  }
  if (taken) NoteAcquired();
  pthread_mutex_unlock(&lock->mutex);
  return taken;
}

void SysLockLeave(SysLock* lock) {
  pthread_mutex_lock(&lock->mutex);
  if (!OwnedBySelf(lock)) {  // not held by this thread: nothing to release
    pthread_mutex_unlock(&lock->mutex);
    return;
  }
  if (--lock->depth == 0) {
    lock->owned = false;
    pthread_cond_signal(&lock->released);
  }
  pthread_mutex_unlock(&lock->mutex);
  NoteReleased();
}
