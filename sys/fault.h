// Test seams: make a system call of this layer fail on cue.
// Production code never arms a fault; the checks cost one relaxed atomic load
// while nothing is armed.
#pragma once

enum class SysFault : int {
  Alloc,          // SysAllocZero and SysRealloc return null
  SocketStart,    // SysSocketLibraryStart fails
  SocketStop,     // SysSocketLibraryStop fails
  SocketLimit,    // SysSocketLibraryStart reports a limit of 9 sockets
  Socket,         // SysTcpSocket or SysTcpSocket6 fails
  Bind,           // SysBind or SysBindAny6 fails
  Listen,         // SysListen fails
  Accept,         // SysAccept fails (invalid socket)
  AcceptAborted,  // SysAccept reports a pre-accept disconnection
  Recv,           // SysRecv fails
  Send,           // SysSend fails with an error other than "buffers full"
  SendNoBufs,     // SysSend fails with "no buffer space"
  SendWouldBlock, // SysSend fails with "would block"
  SendPartial,    // SysSend sends only part of the bytes (at least one)
  CloseSocket,    // SysCloseSocket fails (the socket is still closed)
  Select,         // SysSelect fails
  ThreadCreate,   // SysThreadCreateSuspended fails
  ThreadExitCode, // SysThreadGetExitCode fails
  EventCreate,    // SysEventCreate fails
  NoIPv6,         // SysTcpSocket6 fails as on a system without IPv6
  WaitAtOnce,     // SysEventWait with a time-out does not wait: it takes a
                  // pending signal or times out at once (fuzz targets)
  Count
};

// The next `skip` calls at this point pass, then `times` calls fail
// (times < 0: every later call fails). Any thread.
void SysFaultArm(SysFault point, int skip, int times = 1);
// Disarms every point. Any thread.
void SysFaultClearAll();
// Called by this layer at each fault point: true when this call must fail.
bool SysFaultHit(SysFault point);
// How many calls have failed at this point since it was last armed.
int SysFaultHits(SysFault point);
