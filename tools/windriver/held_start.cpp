// Holding a program at a chosen moment of its start, as a debugger does:
// "start-held" runs a program under windriver's debugging and stops it when
// it calls kernel32's CreateMutexA for a given name, before the mutex is
// made; "release-held" lets it go on, no longer debugged; "held-exit" waits
// for its end. Tests use it to put a second start of Tarnwick.exe exactly
// between its look for the running instance and its own creation of the
// mutex. All three verbs must run on the thread that ran "start-held" (the
// serve loop's one thread). One held program at a time.
#include <cstdio>
#include <cstring>

#include "driver.h"

namespace {

constexpr BYTE kBreakpoint = 0xCC;
constexpr DWORD kTrapFlag = 0x100;
// The whole start up to the call is bounded by this.
constexpr DWORD kStartBound = 60000;

// The program started by "start-held"; the debug event it stopped at is
// answered by "release-held". Only windriver's one verb thread uses it.
struct HeldProgram {
  PROCESS_INFORMATION Process;
  bool Started;
  bool Stopped;        // a debug event is waiting for its answer
  DWORD StoppedThread;
};
HeldProgram Held = {};

// The breakpoint at the function's first byte, and the byte it covers.
struct Breakpoint {
  BYTE* Address;
  BYTE Original;
  bool Set;
};

bool WriteByte(HANDLE process, BYTE* address, BYTE value) {
  SIZE_T written = 0;
  if (!WriteProcessMemory(process, address, &value, 1, &written) || written != 1) return false;
  FlushInstructionCache(process, address, 1);
  return true;
}

// Sets the breakpoint once the target has mapped the function's module: the
// same system module sits at the same address in every process here, which
// is checked by comparing the function's first bytes with ours.
void TrySetBreakpoint(HANDLE process, Breakpoint* point) {
  if (point->Set) return;
  BYTE theirs[16] = {};
  SIZE_T read = 0;
  if (!ReadProcessMemory(process, point->Address, theirs, sizeof theirs, &read) ||
      read != sizeof theirs || std::memcmp(theirs, point->Address, sizeof theirs) != 0) {
    return;
  }
  point->Original = theirs[0];
  point->Set = WriteByte(process, point->Address, kBreakpoint);
}

// The name CreateMutexA was given (its third argument), or "".
std::string MutexName(HANDLE process, const CONTEXT& context) {
  if (context.R8 == 0) return std::string();
  char name[256] = {};
  SIZE_T read = 0;
  ReadProcessMemory(process, reinterpret_cast<void*>(context.R8), name, sizeof name - 1, &read);
  name[sizeof name - 1] = '\0';
  return name;
}

void EndHeld() {
  if (!Held.Started) return;
  CloseHandle(Held.Process.hThread);
  CloseHandle(Held.Process.hProcess);
  Held = {};
}

}  // namespace

// start-held PROGRAM NAME: starts PROGRAM (a Windows path) and stops it as
// it enters CreateMutexA(..., NAME); prints pid=. 1 when it ended or did not
// get there within 60 s (it is then ended).
int VerbStartHeld(const Args& args) {
  if (args.size() < 3 || Held.Started) return 2;
  const std::string wanted = args[2];
  Breakpoint point = {};
  point.Address = reinterpret_cast<BYTE*>(
      GetProcAddress(GetModuleHandleA("kernel32.dll"), "CreateMutexA"));
  if (point.Address == nullptr) return 1;

  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  std::string commandLine = "\"" + args[1] + "\"";
  if (!CreateProcessA(args[1].c_str(), &commandLine[0], nullptr, nullptr, FALSE,
                      DEBUG_ONLY_THIS_PROCESS, nullptr, nullptr, &startup, &Held.Process)) {
    std::printf("started=0 error=%lu\n", GetLastError());
    return 1;
  }
  Held.Started = true;
  HANDLE process = Held.Process.hProcess;

  const DWORD begin = GetTickCount();
  DWORD steppingThread = 0;  // a thread stepping over the breakpoint's byte
  for (;;) {
    const DWORD spent = GetTickCount() - begin;
    DEBUG_EVENT event = {};
    if (spent >= kStartBound || !WaitForDebugEvent(&event, kStartBound - spent)) break;
    DWORD answer = DBG_CONTINUE;
    switch (event.dwDebugEventCode) {
      case CREATE_PROCESS_DEBUG_EVENT:
        if (event.u.CreateProcessInfo.hFile != nullptr) CloseHandle(event.u.CreateProcessInfo.hFile);
        break;
      case LOAD_DLL_DEBUG_EVENT:
        if (event.u.LoadDll.hFile != nullptr) CloseHandle(event.u.LoadDll.hFile);
        break;
      case EXIT_PROCESS_DEBUG_EVENT:
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE);
        std::printf("exited=%lu\n", event.u.ExitProcess.dwExitCode);
        EndHeld();
        return 1;
      case EXCEPTION_DEBUG_EVENT: {
        const EXCEPTION_RECORD& record = event.u.Exception.ExceptionRecord;
        // The int3's own address, or the one after it, as systems differ.
        const BYTE* at = static_cast<const BYTE*>(record.ExceptionAddress);
        const bool ours = point.Set && (at == point.Address || at == point.Address + 1);
        if (record.ExceptionCode == EXCEPTION_BREAKPOINT && ours) {
          HANDLE thread = OpenThread(THREAD_GET_CONTEXT | THREAD_SET_CONTEXT, FALSE,
                                     event.dwThreadId);
          CONTEXT context = {};
          context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
          GetThreadContext(thread, &context);
          // Back to the function's first byte, which is restored.
          context.Rip = reinterpret_cast<DWORD64>(point.Address);
          WriteByte(process, point.Address, point.Original);
          point.Set = false;
          const bool found = MutexName(process, context) == wanted;
          if (!found) {
            // Another mutex: run this one instruction, then set the byte again.
            context.EFlags |= kTrapFlag;
            steppingThread = event.dwThreadId;
          }
          SetThreadContext(thread, &context);
          CloseHandle(thread);
          if (found) {
            Held.Stopped = true;
            Held.StoppedThread = event.dwThreadId;
            std::printf("held pid=%lu\n", Held.Process.dwProcessId);
            return 0;
          }
        } else if (record.ExceptionCode == EXCEPTION_SINGLE_STEP &&
                   event.dwThreadId == steppingThread) {
          steppingThread = 0;
        } else if (record.ExceptionCode != EXCEPTION_BREAKPOINT) {
          answer = DBG_EXCEPTION_NOT_HANDLED;  // the program's own exceptions
        }
        break;
      }
      default:
        break;
    }
    if (steppingThread == 0) TrySetBreakpoint(process, &point);
    ContinueDebugEvent(event.dwProcessId, event.dwThreadId, answer);
  }
  std::printf("held=0\n");
  TerminateProcess(process, 1);
  EndHeld();
  return 1;
}

// release-held: lets the held program go on, no longer debugged.
int VerbReleaseHeld(const Args&) {
  if (!Held.Started || !Held.Stopped) return 1;
  DebugSetProcessKillOnExit(FALSE);
  ContinueDebugEvent(Held.Process.dwProcessId, Held.StoppedThread, DBG_CONTINUE);
  Held.Stopped = false;
  const BOOL detached = DebugActiveProcessStop(Held.Process.dwProcessId);
  std::printf("released=%d\n", detached ? 1 : 0);
  return detached ? 0 : 1;
}

// held-exit MS [end]: waits up to MS for the held program's end (released
// or not); prints its exit code. With "end", a program that still runs then
// is ended (it is windriver's own child); without, 1 while it runs.
int VerbHeldExit(const Args& args) {
  if (args.size() < 2 || !Held.Started) return 2;
  const bool end = args.size() > 2 && args[2] == "end";
  if (Held.Stopped) {
    if (!end) return 2;
    // Never released: ended where it stands, then let go of.
    TerminateProcess(Held.Process.hProcess, 1);
    ContinueDebugEvent(Held.Process.dwProcessId, Held.StoppedThread, DBG_CONTINUE);
    Held.Stopped = false;
    DebugActiveProcessStop(Held.Process.dwProcessId);
  }
  if (WaitForSingleObject(Held.Process.hProcess, static_cast<DWORD>(ParseNumber(args[1]))) !=
      WAIT_OBJECT_0) {
    if (!end) {
      std::printf("running=1\n");
      return 1;
    }
    TerminateProcess(Held.Process.hProcess, 1);
    WaitForSingleObject(Held.Process.hProcess, 30000);
    std::printf("ended=1\n");
  }
  DWORD code = 0;
  GetExitCodeProcess(Held.Process.hProcess, &code);
  std::printf("exit=%lu\n", code);
  EndHeld();
  return 0;
}
