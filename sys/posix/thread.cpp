// Threads for the POSIX build: pthreads with a start gate for the suspended
// start, exit codes, and termination by deferred cancellation. A thread
// record runs on a worker pthread that is kept for the next record once the
// procedure has returned.
#include "sys/thread.h"

#include <cerrno>
#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <new>

#include "sys/fault.h"
#include "sys/posix/cond_internal.h"

namespace {
struct Worker;
}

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
  // A parked worker set aside for this thread by SysThreadCreateSuspended;
  // SysThreadResume (or SysThreadTerminate) hands it the thread, so the
  // worker is woken once, already past its start gate. Guarded by mutex.
  Worker* reserved;
};

namespace {

void Release(SysThread* thread) {
  if (thread->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  pthread_cond_destroy(&thread->changed);
  pthread_mutex_destroy(&thread->mutex);
  delete thread;
}

// Marks the thread ended when its procedure returns or a cancellation unwinds
// it, and drops the thread's reference. Runs on the thread itself. Tells the
// worker whether it may serve another thread: not after a termination.
struct EndOfThread {
  SysThread* thread;
  bool* reusable;
  bool returned = false;
  unsigned result = 0;

  ~EndOfThread() {
    pthread_mutex_lock(&thread->mutex);
    thread->exitCode = thread->terminating || !returned ? thread->terminateCode : result;
    *reusable = returned && !thread->terminating;
    thread->ended = true;
    pthread_mutex_unlock(&thread->mutex);
    // Broadcast after the unlock, so a woken waiter finds the mutex free;
    // this thread's reference keeps the record alive until Release.
    pthread_cond_broadcast(&thread->changed);
    Release(thread);
  }
};

// Runs one thread record on the calling worker: the start gate, then the
// procedure. Returns whether the worker may be used again.
bool RunThread(SysThread* thread) {
  bool reusable = false;
  {
    EndOfThread end{thread, &reusable};
    // The start gate: wait until SysThreadResume (a cancellation may end it).
    pthread_mutex_lock(&thread->mutex);
    pthread_cleanup_push(SysPosixUnlockMutex, &thread->mutex);
    while (!thread->resumed && !thread->terminating) pthread_cond_wait(&thread->changed, &thread->mutex);
    pthread_cleanup_pop(0);
    // A thread terminated before it was resumed never runs its procedure.
    bool run = !thread->terminating;
    pthread_mutex_unlock(&thread->mutex);
    if (run) {
      end.result = thread->proc(thread->arg);
      end.returned = true;
    }
  }
  return reusable;
}

// A pthread that runs thread records one after another. Creating and ending
// a pthread for every short-lived client thread costs more than the work it
// does, so a worker whose procedure returned parks and serves the next
// SysThreadCreateSuspended. A worker whose thread was terminated ends.
struct Worker {
  pthread_t id;
  // Posted once when job is set for a parked worker. A semaphore, not a
  // condition variable under g_poolMutex: the giver wakes the worker with
  // one call, and the worker does not wake only to wait for the mutex.
  sem_t given;
  SysThread* job;  // written by the giver before the post, read by the worker after its wait
  Worker* next;    // guarded by g_poolMutex
};

constexpr int kMaxParkedWorkers = 16;
pthread_mutex_t g_poolMutex = PTHREAD_MUTEX_INITIALIZER;  // guards g_parked, g_parkedCount, parked workers
Worker* g_parked = nullptr;
int g_parkedCount = 0;

struct WorkerRecord {
  Worker* worker;
  ~WorkerRecord() {
    sem_destroy(&worker->given);
    delete worker;
  }
};

void* WorkerMain(void* arg) {
  WorkerRecord record{static_cast<Worker*>(arg)};
  Worker* worker = record.worker;
  pthread_mutex_lock(&g_poolMutex);
  SysThread* job = worker->job;
  pthread_mutex_unlock(&g_poolMutex);
  for (;;) {
    if (!RunThread(job)) return nullptr;
    pthread_mutex_lock(&g_poolMutex);
    if (g_parkedCount >= kMaxParkedWorkers) {
      pthread_mutex_unlock(&g_poolMutex);
      return nullptr;
    }
    worker->job = nullptr;
    worker->next = g_parked;
    g_parked = worker;
    ++g_parkedCount;
    pthread_mutex_unlock(&g_poolMutex);
    // Nobody cancels a parked worker: it belongs to no thread record.
    while (sem_wait(&worker->given) != 0) {
    }
    job = worker->job;
  }
}

// Gives a reserved worker its thread record: one wake of one worker.
void GiveJob(Worker* worker, SysThread* thread) {
  worker->job = thread;
  sem_post(&worker->given);
}

// Sets a parked worker aside for the record (it is given the record when the
// thread is resumed), or starts a new one that waits at the record's gate.
bool StartOnWorker(SysThread* thread) {
  pthread_mutex_lock(&g_poolMutex);
  Worker* worker = g_parked;
  if (worker != nullptr) {
    g_parked = worker->next;
    --g_parkedCount;
    thread->id = worker->id;
    thread->reserved = worker;
    pthread_mutex_unlock(&g_poolMutex);
    return true;
  }
  pthread_mutex_unlock(&g_poolMutex);

  worker = new (std::nothrow) Worker;
  if (worker == nullptr) return false;
  if (sem_init(&worker->given, 0, 0) != 0) {
    delete worker;
    return false;
  }
  worker->job = thread;
  worker->next = nullptr;
  pthread_attr_t attr;
  bool created = false;
  if (pthread_attr_init(&attr) == 0) {
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_mutex_lock(&g_poolMutex);  // the new worker reads its job under it
    created = pthread_create(&worker->id, &attr, WorkerMain, worker) == 0;
    if (created) thread->id = worker->id;
    pthread_mutex_unlock(&g_poolMutex);
    pthread_attr_destroy(&attr);
  }
  if (!created) {
    sem_destroy(&worker->given);
    delete worker;
  }
  return created;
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
  thread->reserved = nullptr;
  if (pthread_mutex_init(&thread->mutex, nullptr) != 0) {
    delete thread;
    return nullptr;
  }
  if (!SysPosixCondInit(&thread->changed)) {
    pthread_mutex_destroy(&thread->mutex);
    delete thread;
    return nullptr;
  }
  if (!StartOnWorker(thread)) {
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
  Worker* worker = thread->reserved;
  thread->reserved = nullptr;
  if (worker == nullptr) pthread_cond_broadcast(&thread->changed);  // a new worker at the gate
  pthread_mutex_unlock(&thread->mutex);
  if (worker != nullptr) GiveJob(worker, thread);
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
  Worker* worker = nullptr;
  if (!thread->terminating) {
    thread->terminating = true;
    thread->terminateCode = exitCode;
    worker = thread->reserved;
    thread->reserved = nullptr;
    // A reserved worker is parked, not running this thread: it is handed the
    // record, sees it terminated at the gate and ends it without running it.
    // Otherwise the thread has not ended (checked under the mutex it ends
    // under), so its id is still valid. It acts on this at its next
    // cancellation point outside any SysLock.
    if (worker == nullptr) pthread_cancel(thread->id);
  }
  pthread_mutex_unlock(&thread->mutex);
  if (worker != nullptr) GiveJob(worker, thread);
  return SysThreadWaitEnded(thread, -1);
}

void SysThreadClose(SysThread* thread) {
  if (thread != nullptr) Release(thread);
}
