// Socket sets with the Windows semantics of 64 entries: adding a socket that
// is already there, or adding to a full set, changes nothing.
#pragma once
#include "sys/socket.h"

constexpr int kSysSocketSetSize = 64;

struct SysSocketSet {
  int Count;
  SysSocket Sockets[kSysSocketSetSize];
};

void SysSetClear(SysSocketSet* set);
void SysSetAdd(SysSocketSet* set, SysSocket s);
bool SysSetHas(const SysSocketSet* set, SysSocket s);

struct SysWaker;

// select: waits up to timeoutMs (< 0: no limit) until a socket of the read
// set is readable, of the write set writable, or of the error set in error
// (out-of-band data or a failed connection). Each set is then reduced to its
// ready sockets. Any set may be null. When waker is given, SysWake on it ends
// the wait early (the sets then come back as they are ready, possibly empty).
// Returns the number of ready entries, 0 on time-out or wake, -1 on failure
// (also when there is no socket to watch and no waker, as on Windows).
int SysSelect(SysSocketSet* read, SysSocketSet* write, SysSocketSet* error,
              int timeoutMs, SysWaker* waker = nullptr);

// A wake-up source for SysSelect: any thread may wake it; the waiting
// thread drains it. Wakes coalesce.
SysWaker* SysWakerCreate();
void SysWake(SysWaker* waker);
void SysWakerClose(SysWaker* waker);
