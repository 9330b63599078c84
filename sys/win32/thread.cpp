// Threads for the Windows build. A SysThread is a record beside the
// thread's HANDLE: the thread notes its exit code there as its procedure
// returns, and sets an end event, so that asking whether it has ended, and
// waiting for its end, cost no kernel call once it has (under Wine each is
// a round trip to the wineserver; the teardown of every connection asks).
// The HANDLE still serves what only the kernel can do: resuming, priority,
// termination, and the exit code of a thread that did not return.
#include "sys/thread.h"

#include <windows.h>

#include <new>

#include "sys/event.h"
#include "sys/fault.h"

struct SysThread {
  HANDLE handle;
  SysThreadProc proc;
  void* arg;
  SysEvent* ended;         // manual-reset; set once exitCode holds the thread's result
  volatile LONG claimed;   // 1 once the thread's return or its termination has taken the end
  volatile LONG hasEnded;  // 1 once exitCode is set
  unsigned exitCode;
  // 2 while both the thread and the handle's owner hold the record; the
  // last to let go frees it. Whoever takes the end lets go of the thread's
  // share: the thread as it returns, SysThreadTerminate for a thread it
  // ended first.
  volatile LONG refs;
};

namespace {

void Release(SysThread* thread) {
  if (InterlockedDecrement(&thread->refs) != 0) return;
  SysEventClose(thread->ended);
  CloseHandle(thread->handle);
  delete thread;
}

// Takes the end of the thread with this exit code and lets go of the
// thread's share of the record; false when the end was taken already.
bool TakeEnd(SysThread* thread, unsigned code) {
  if (InterlockedCompareExchange(&thread->claimed, 1, 0) != 0) return false;
  thread->exitCode = code;
  InterlockedExchange(&thread->hasEnded, 1);
  SysEventSet(thread->ended);
  Release(thread);
  return true;
}

DWORD WINAPI ThreadStart(LPVOID param) {
  SysThread* thread = static_cast<SysThread*>(param);
  unsigned code = thread->proc(thread->arg);
  // A thread terminated between here and the end of TakeEnd keeps its
  // share of the record: a few bytes left behind, on a path that only a
  // hung thread takes.
  TakeEnd(thread, code);
  return code;
}

}  // namespace

SysThread* SysThreadCreateSuspended(SysThreadProc proc, void* arg) {
  if (SysFaultHit(SysFault::ThreadCreate)) return nullptr;
  SysThread* thread = new (std::nothrow) SysThread;
  if (thread == nullptr) return nullptr;
  thread->proc = proc;
  thread->arg = arg;
  thread->claimed = 0;
  thread->hasEnded = 0;
  thread->exitCode = kSysStillActive;
  thread->refs = 2;
  thread->ended = SysEventCreate(true, "thread end");
  if (thread->ended == nullptr) {
    delete thread;
    return nullptr;
  }
  DWORD id = 0;
  thread->handle = CreateThread(nullptr, 0, ThreadStart, thread, CREATE_SUSPENDED, &id);
  if (thread->handle == nullptr) {
    SysEventClose(thread->ended);
    delete thread;
    return nullptr;
  }
  return thread;
}

bool SysThreadResume(SysThread* thread) { return ResumeThread(thread->handle) != static_cast<DWORD>(-1); }

bool SysThreadSetPriority(SysThread* thread, SysPriority priority) {
  int value = priority == SysPriority::AboveNormal ? THREAD_PRIORITY_ABOVE_NORMAL : THREAD_PRIORITY_NORMAL;
  return SetThreadPriority(thread->handle, value) != 0;
}

bool SysThreadGetExitCode(SysThread* thread, unsigned* exitCode) {
  if (SysFaultHit(SysFault::ThreadExitCode)) return false;
  if (InterlockedCompareExchange(&thread->hasEnded, 0, 0) == 1) {
    *exitCode = thread->exitCode;
    return true;
  }
  // Still running, or ended without returning: the kernel knows.
  DWORD code = 0;
  if (!GetExitCodeThread(thread->handle, &code)) return false;
  *exitCode = code;
  return true;
}

bool SysThreadWaitEnded(SysThread* thread, int ms) {
  if (InterlockedCompareExchange(&thread->hasEnded, 0, 0) == 1) return true;
  // The end event covers a return and a SysThreadTerminate; the handle
  // also covers a thread that ended any other way.
  if (SysEventWait(thread->ended, ms)) return true;
  return WaitForSingleObject(thread->handle, 0) == WAIT_OBJECT_0;
}

bool SysThreadTerminate(SysThread* thread, unsigned exitCode) {
  if (!TerminateThread(thread->handle, exitCode)) {
    // A thread that has already ended keeps its exit code.
    return SysThreadWaitEnded(thread, 0) || WaitForSingleObject(thread->handle, 0) == WAIT_OBJECT_0;
  }
  // TerminateThread returns before the thread is gone; wait so the exit code is set.
  if (WaitForSingleObject(thread->handle, INFINITE) != WAIT_OBJECT_0) return false;
  DWORD code = exitCode;
  GetExitCodeThread(thread->handle, &code);
  TakeEnd(thread, code);  // a thread that returned first keeps its own code
  return true;
}

void SysThreadClose(SysThread* thread) {
  if (thread != nullptr) Release(thread);
}
