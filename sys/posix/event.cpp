// Auto- and manual-reset events for the POSIX build.
#include "sys/event.h"

#include <cerrno>
#include <pthread.h>

#include <new>

#include "sys/fault.h"
#include "sys/posix/cond_internal.h"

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
