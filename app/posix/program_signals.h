// The native program's signals: SIGINT and SIGTERM end it (as "Shutdown"
// does in the tray), SIGHUP re-reads the settings. They are blocked in every
// thread and taken by the main thread with sigwait.
#pragma once

enum class ProgramSignal { Reload, Shutdown };

// Blocks SIGINT, SIGTERM and SIGHUP in this thread and in every thread it
// starts later, and ignores SIGPIPE. Main thread, before any other thread
// exists; false when the mask could not be set.
bool BlockProgramSignals();
// Waits without limit for one of the three signals. Main thread.
ProgramSignal WaitForProgramSignal(int* number);
