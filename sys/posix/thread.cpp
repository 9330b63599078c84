// Threads for the POSIX build: pthreads with a start gate for the suspended
// start, exit codes, and termination by deferred cancellation.
#include "sys/thread.h"

#include <cerrno>
#include <pthread.h>

#include <atomic>
#include <new>

#include "sys/fault.h"
#include "sys/posix/cond_internal.h"

struct SysThread {
  SysThreadProc proc;
  void* arg;
  pthread_t id;
  // Two references: the owner's handle and the running thread. The last one
  // to let go frees the record, so closing the handle never frees it under
  // the thread.
  std::atomic<int> references;
  pthread_mutex_t mutex;  // guards resumed, ended, exitCode, terminating, terminateCode
  pthread_cond_t changed;  // signalled when resumed or ended is set
  bool resumed;
  bool ended;
  unsigned exitCode;  // kSysStillActive until ended
  bool terminating;   // SysThreadTerminate has cancelled the thread
  unsigned terminateCode;
  SysPriority priority;  // kept as a hint only
};

namespace {

void Release(SysThread* thread) {
  if (thread->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  pthread_cond_destroy(&thread->changed);
  pthread_mutex_destroy(&thread->mutex);
  delete thread;
}

// Marks the thread ended when its procedure returns or a cancellation unwinds
// it, and drops the thread's reference. Runs on the thread itself.
struct EndOfThread {
  SysThread* thread;
  bool returned = false;
  unsigned result = 0;

  ~EndOfThread() {
    pthread_mutex_lock(&thread->mutex);
    thread->exitCode = thread->terminating || !returned ? thread->terminateCode : result;
    thread->ended = true;
    pthread_cond_broadcast(&thread->changed);
    pthread_mutex_unlock(&thread->mutex);
    Release(thread);
  }
};

void* ThreadStart(void* arg) {
  SysThread* thread = static_cast<SysThread*>(arg);
  EndOfThread end{thread};
  // The start gate: wait until SysThreadResume (a cancellation may end it).
  pthread_mutex_lock(&thread->mutex);
  pthread_cleanup_push(SysPosixUnlockMutex, &thread->mutex);
  while (!thread->resumed) pthread_cond_wait(&thread->changed, &thread->mutex);
  pthread_cleanup_pop(0);
  pthread_mutex_unlock(&thread->mutex);
  end.result = thread->proc(thread->arg);
  end.returned = true;
  return nullptr;
}

}  // namespace

SysThread* SysThreadCreateSuspended(SysThreadProc proc, void* arg) {
  if (SysFaultHit(SysFault::ThreadCreate)) return nullptr;
  SysThread* thread = new (std::nothrow) SysThread;
  if (thread == nullptr) return nullptr;
  thread->proc = proc;
  thread->arg = arg;
  thread->references.store(2, std::memory_order_relaxed);
  thread->resumed = false;
  thread->ended = false;
  thread->exitCode = kSysStillActive;
  thread->terminating = false;
  thread->terminateCode = 0;
  thread->priority = SysPriority::Normal;
  if (pthread_mutex_init(&thread->mutex, nullptr) != 0) {
    delete thread;
    return nullptr;
  }
  if (!SysPosixCondInit(&thread->changed)) {
    pthread_mutex_destroy(&thread->mutex);
    delete thread;
    return nullptr;
  }
  pthread_attr_t attr;
  bool created = false;
  if (pthread_attr_init(&attr) == 0) {
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    created = pthread_create(&thread->id, &attr, ThreadStart, thread) == 0;
    pthread_attr_destroy(&attr);
  }
  if (!created) {
    pthread_cond_destroy(&thread->changed);
    pthread_mutex_destroy(&thread->mutex);
    delete thread;
    return nullptr;
  }
  return thread;
}

bool SysThreadResume(SysThread* thread) {
  pthread_mutex_lock(&thread->mutex);
  thread->resumed = true;
  pthread_cond_broadcast(&thread->changed);
  pthread_mutex_unlock(&thread->mutex);
  return true;
}

bool SysThreadSetPriority(SysThread* thread, SysPriority priority) {
  pthread_mutex_lock(&thread->mutex);
  thread->priority = priority;
  pthread_mutex_unlock(&thread->mutex);
  return true;
}

bool SysThreadGetExitCode(SysThread* thread, unsigned* exitCode) {
  if (SysFaultHit(SysFault::ThreadExitCode)) return false;
  pthread_mutex_lock(&thread->mutex);
  *exitCode = thread->exitCode;
  pthread_mutex_unlock(&thread->mutex);
  return true;
}

bool SysThreadWaitEnded(SysThread* thread, int ms) {
  timespec deadline = SysPosixDeadline(ms < 0 ? 0 : ms);
  pthread_mutex_lock(&thread->mutex);
  pthread_cleanup_push(SysPosixUnlockMutex, &thread->mutex);
  while (!thread->ended) {
    if (ms < 0) {
      pthread_cond_wait(&thread->changed, &thread->mutex);
    } else if (pthread_cond_timedwait(&thread->changed, &thread->mutex, &deadline) == ETIMEDOUT) {
      break;
    }
  }
  pthread_cleanup_pop(0);
  bool ended = thread->ended;
  pthread_mutex_unlock(&thread->mutex);
  return ended;
}

bool SysThreadTerminate(SysThread* thread, unsigned exitCode) {
  pthread_mutex_lock(&thread->mutex);
  if (thread->ended) {  // already gone: its exit code stays
    pthread_mutex_unlock(&thread->mutex);
    return true;
  }
  if (pthread_equal(thread->id, pthread_self())) {  // it would wait for itself
    pthread_mutex_unlock(&thread->mutex);
    return false;
  }
  if (!thread->terminating) {
    thread->terminating = true;
    thread->terminateCode = exitCode;
    // The thread has not ended (checked under the mutex it ends under), so its
    // id is still valid. It acts on this at its next cancellation point
    // outside any SysLock.
    pthread_cancel(thread->id);
  }
  pthread_mutex_unlock(&thread->mutex);
  return SysThreadWaitEnded(thread, -1);
}

void SysThreadClose(SysThread* thread) {
  if (thread != nullptr) Release(thread);
}
