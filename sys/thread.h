// Threads with a suspended start, priorities, exit codes and termination.
#pragma once

struct SysThread;
using SysThreadProc = unsigned (*)(void* arg);

// Exit code of a thread that is still running.
constexpr unsigned kSysStillActive = 259;

enum class SysPriority { Normal, AboveNormal };

// A new thread that runs proc(arg) once resumed; null on failure.
SysThread* SysThreadCreateSuspended(SysThreadProc proc, void* arg);
bool SysThreadResume(SysThread* thread);
// POSIX keeps the hint only (ordinary users may not raise priorities).
bool SysThreadSetPriority(SysThread* thread, SysPriority priority);
// kSysStillActive while it runs, then the value its procedure returned.
bool SysThreadGetExitCode(SysThread* thread, unsigned* exitCode);
// Waits up to ms (< 0: no limit) for the thread to end; true when it has.
bool SysThreadWaitEnded(SysThread* thread, int ms);
// Ends the thread with this exit code. Windows: TerminateThread. POSIX: the
// thread is cancelled at its next cancellation point, never while it holds
// a SysLock (locks defer cancellation), and this call waits until it has
// ended, so no lock is left held and nothing it uses is freed under it.
bool SysThreadTerminate(SysThread* thread, unsigned exitCode);
// Releases the handle; the thread itself runs on if it has not ended.
void SysThreadClose(SysThread* thread);
