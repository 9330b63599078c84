// Threads for the Windows build. A SysThread runs on a worker: a Windows
// thread kept after its procedure returns, parked (at most
// kMaxParkedWorkers) and handed the next thread that is created, as the
// POSIX build does. Under Wine, making and ending a thread costs a dozen
// round trips to the wineserver; a kept worker is handed its thread with
// one event, and its end is noted in the record (exit code and an end
// event), so asking whether it has ended, and waiting for it, cost no
// kernel call once it has.
//
// Termination ends the worker itself (TerminateThread), so a worker only
// parks after it has taken its thread's end: a termination that comes
// first takes the end instead, and the worker then leaves without touching
// the pool.
#include "sys/thread.h"

#include <windows.h>

#include <new>

#include "sys/event.h"
#include "sys/fault.h"

namespace {
struct Worker;
}

struct SysThread {
  Worker* worker;  // runs (or, until the resume, is set aside for) this thread
  SysThreadProc proc;
  void* arg;
  volatile LONG resumed;   // 1 once the worker was handed the thread
  SysEvent* ended;         // manual-reset; set once exitCode holds the thread's result
  volatile LONG claimed;   // 1 once the thread's return or its termination has taken the end
  volatile LONG hasEnded;  // 1 once exitCode is set
  unsigned exitCode;
  // 2 while both the thread and the handle's owner hold the record; the
  // last to let go frees it. Whoever takes the end lets go of the thread's share.
  volatile LONG refs;
};

namespace {

struct Worker {
  HANDLE handle;      // the Windows thread
  SysEvent* given;    // auto-reset; set once job holds the worker's next thread
  SysThread* job;     // written by the giver before its set
  int priority;       // the thread's priority as last set; touched by whoever owns the job
  Worker* next;       // guarded by g_poolLock while parked
};

constexpr int kMaxParkedWorkers = 16;
// Guards g_parked and g_parkedCount. Held for a few instructions, never by
// a thread that may be terminated: a worker parks only after it has taken
// its thread's end, and a thread whose end is taken is never terminated.
SRWLOCK g_poolLock = SRWLOCK_INIT;
Worker* g_parked = nullptr;
int g_parkedCount = 0;

void Release(SysThread* thread) {
  if (InterlockedDecrement(&thread->refs) != 0) return;
  SysEventClose(thread->ended);
  delete thread;
}

// The first to call takes the end of the thread; false for the second.
bool ClaimEnd(SysThread* thread) { return InterlockedCompareExchange(&thread->claimed, 1, 0) == 0; }

// Notes the end taken by ClaimEnd and lets go of the thread's share.
void FinishEnd(SysThread* thread, unsigned code) {
  thread->exitCode = code;
  InterlockedExchange(&thread->hasEnded, 1);
  SysEventSet(thread->ended);
  Release(thread);
}

void DestroyWorker(Worker* worker) {
  CloseHandle(worker->handle);
  SysEventClose(worker->given);
  delete worker;
}

// Parks the worker for the next thread; false when enough are parked.
bool Park(Worker* worker) {
  if (worker->priority != THREAD_PRIORITY_NORMAL) {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
    worker->priority = THREAD_PRIORITY_NORMAL;
  }
  AcquireSRWLockExclusive(&g_poolLock);
  bool parked = g_parkedCount < kMaxParkedWorkers;
  if (parked) {
    worker->next = g_parked;
    g_parked = worker;
    ++g_parkedCount;
  }
  ReleaseSRWLockExclusive(&g_poolLock);
  return parked;
}

DWORD WINAPI WorkerMain(LPVOID param) {
  Worker* worker = static_cast<Worker*>(param);
  for (;;) {
    SysEventWait(worker->given, -1);
    SysThread* thread = worker->job;
    unsigned code = thread->proc(thread->arg);
    // A termination that took the end first is about to end this worker:
    // it touches nothing more.
    if (!ClaimEnd(thread)) {
      for (;;) Sleep(INFINITE);
    }
    FinishEnd(thread, code);
    if (!Park(worker)) break;
  }
  DestroyWorker(worker);  // its own handle may be closed while it runs
  return 0;
}

// A parked worker, or a new one; null when none can be had.
Worker* TakeWorker() {
  AcquireSRWLockExclusive(&g_poolLock);
  Worker* worker = g_parked;
  if (worker != nullptr) {
    g_parked = worker->next;
    --g_parkedCount;
  }
  ReleaseSRWLockExclusive(&g_poolLock);
  if (worker != nullptr) return worker;

  worker = new (std::nothrow) Worker;
  if (worker == nullptr) return nullptr;
  worker->job = nullptr;
  worker->priority = THREAD_PRIORITY_NORMAL;
  worker->next = nullptr;
  worker->given = SysEventCreate(false, "worker");
  if (worker->given == nullptr) {
    delete worker;
    return nullptr;
  }
  DWORD id = 0;
  worker->handle = CreateThread(nullptr, 0, WorkerMain, worker, 0, &id);
  if (worker->handle == nullptr) {
    SysEventClose(worker->given);
    delete worker;
    return nullptr;
  }
  return worker;
}

// Puts a worker that was set aside but never handed its thread back.
void ReturnWorker(Worker* worker) {
  if (!Park(worker)) {
    // The pool is full: the worker, still waiting for a job, is ended.
    TerminateThread(worker->handle, 0);
    WaitForSingleObject(worker->handle, INFINITE);
    DestroyWorker(worker);
  }
}

}  // namespace

SysThread* SysThreadCreateSuspended(SysThreadProc proc, void* arg) {
  if (SysFaultHit(SysFault::ThreadCreate)) return nullptr;
  SysThread* thread = new (std::nothrow) SysThread;
  if (thread == nullptr) return nullptr;
  thread->proc = proc;
  thread->arg = arg;
  thread->resumed = 0;
  thread->claimed = 0;
  thread->hasEnded = 0;
  thread->exitCode = kSysStillActive;
  thread->refs = 2;
  thread->ended = SysEventCreate(true, "thread end");
  if (thread->ended == nullptr) {
    delete thread;
    return nullptr;
  }
  thread->worker = TakeWorker();
  if (thread->worker == nullptr) {
    SysEventClose(thread->ended);
    delete thread;
    return nullptr;
  }
  return thread;
}

bool SysThreadResume(SysThread* thread) {
  if (InterlockedCompareExchange(&thread->resumed, 1, 0) != 0) return true;
  if (InterlockedCompareExchange(&thread->claimed, 0, 0) != 0) return true;  // terminated unrun
  thread->worker->job = thread;
  SysEventSet(thread->worker->given);
  return true;
}

bool SysThreadSetPriority(SysThread* thread, SysPriority priority) {
  int value = priority == SysPriority::AboveNormal ? THREAD_PRIORITY_ABOVE_NORMAL : THREAD_PRIORITY_NORMAL;
  if (InterlockedCompareExchange(&thread->hasEnded, 0, 0) == 1) return true;  // its worker has moved on
  Worker* worker = thread->worker;
  if (worker->priority == value) return true;
  if (!SetThreadPriority(worker->handle, value)) return false;
  worker->priority = value;
  return true;
}

bool SysThreadGetExitCode(SysThread* thread, unsigned* exitCode) {
  if (SysFaultHit(SysFault::ThreadExitCode)) return false;
  *exitCode = InterlockedCompareExchange(&thread->hasEnded, 0, 0) == 1 ? thread->exitCode : kSysStillActive;
  return true;
}

bool SysThreadWaitEnded(SysThread* thread, int ms) {
  if (InterlockedCompareExchange(&thread->hasEnded, 0, 0) == 1) return true;
  return SysEventWait(thread->ended, ms);
}

bool SysThreadTerminate(SysThread* thread, unsigned exitCode) {
  // A thread that has returned keeps its exit code, and its worker, which
  // may already run another thread, is left alone.
  if (!ClaimEnd(thread)) return SysThreadWaitEnded(thread, -1);
  Worker* worker = thread->worker;
  if (InterlockedCompareExchange(&thread->resumed, 1, 0) == 0) {
    // Never handed to its worker: the thread ends unrun, the worker goes back.
    ReturnWorker(worker);
    FinishEnd(thread, exitCode);
    return true;
  }
  if (!TerminateThread(worker->handle, exitCode)) {
    // The worker ended some other way (with the process): nothing to wait for.
    FinishEnd(thread, exitCode);
    return true;
  }
  // TerminateThread returns before the thread is gone; wait for it.
  WaitForSingleObject(worker->handle, INFINITE);
  DestroyWorker(worker);
  FinishEnd(thread, exitCode);
  return true;
}

void SysThreadClose(SysThread* thread) {
  if (thread != nullptr) Release(thread);
}
