// Kernel-style events, auto- or manual-reset. They are never named: a
// name would let another process open and signal them. The label is kept
// for debugging only.
#pragma once

struct SysEvent;

// Initially not signalled; null on failure.
SysEvent* SysEventCreate(bool manualReset, const char* label);
bool SysEventSet(SysEvent* event);
// Waits up to ms (< 0: no limit); true when signalled. An auto-reset event
// is reset by the wait that takes its signal.
bool SysEventWait(SysEvent* event, int ms);
void SysEventClose(SysEvent* event);
