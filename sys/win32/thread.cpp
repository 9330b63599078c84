// Threads for the Windows build. A SysThread* is the thread's HANDLE.
#include "sys/thread.h"

#include <windows.h>

#include <new>

#include "sys/fault.h"

namespace {

HANDLE H(SysThread* thread) { return reinterpret_cast<HANDLE>(thread); }

// What the new thread runs; it frees the record as it starts. (A thread
// terminated before its first instruction leaves these few bytes behind.)
struct StartRecord {
  SysThreadProc proc;
  void* arg;
};

DWORD WINAPI ThreadStart(LPVOID param) {
  StartRecord start = *static_cast<StartRecord*>(param);
  delete static_cast<StartRecord*>(param);
  return start.proc(start.arg);
}

}  // namespace

SysThread* SysThreadCreateSuspended(SysThreadProc proc, void* arg) {
  if (SysFaultHit(SysFault::ThreadCreate)) return nullptr;
  StartRecord* start = new (std::nothrow) StartRecord{proc, arg};
  if (start == nullptr) return nullptr;
  DWORD id = 0;
  HANDLE h = CreateThread(nullptr, 0, ThreadStart, start, CREATE_SUSPENDED, &id);
  if (h == nullptr) {
    delete start;
    return nullptr;
  }
  return reinterpret_cast<SysThread*>(h);
}

bool SysThreadResume(SysThread* thread) { return ResumeThread(H(thread)) != static_cast<DWORD>(-1); }

bool SysThreadSetPriority(SysThread* thread, SysPriority priority) {
  int value = priority == SysPriority::AboveNormal ? THREAD_PRIORITY_ABOVE_NORMAL : THREAD_PRIORITY_NORMAL;
  return SetThreadPriority(H(thread), value) != 0;
}

bool SysThreadGetExitCode(SysThread* thread, unsigned* exitCode) {
  if (SysFaultHit(SysFault::ThreadExitCode)) return false;
  DWORD code = 0;
  if (!GetExitCodeThread(H(thread), &code)) return false;
  *exitCode = code;
  return true;
}

bool SysThreadWaitEnded(SysThread* thread, int ms) {
  return WaitForSingleObject(H(thread), ms < 0 ? INFINITE : static_cast<DWORD>(ms)) == WAIT_OBJECT_0;
}

bool SysThreadTerminate(SysThread* thread, unsigned exitCode) {
  if (!TerminateThread(H(thread), exitCode)) {
    // A thread that has already ended keeps its exit code.
    return WaitForSingleObject(H(thread), 0) == WAIT_OBJECT_0;
  }
  // TerminateThread returns before the thread is gone; wait so the exit code is set.
  return WaitForSingleObject(H(thread), INFINITE) == WAIT_OBJECT_0;
}

void SysThreadClose(SysThread* thread) {
  if (thread != nullptr) CloseHandle(H(thread));
}
