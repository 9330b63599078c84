// The engine's error codes and their fixed messages.
#pragma once

enum TcpServerError : int {
  kErrOk = 0,
  kErrMalformedPacket = 1,
  kErrInactivity = 2,
  kErrAcceptSocket = 3,
  kErrAcceptPreDisconnect = 4,
  kErrAcceptTooMany = 5,
  kErrAcceptNoResources = 6,
  kErrAcceptInitClient = 7,
  kErrAcceptFilter = 8,
  kErrStartup = 9,
  kErrCleanup = 10,
  kErrBufferFull = 11,
  kErrClientThreadCreate = 12,
  kErrMemory = 13,
  kErrClientExitCode = 14,
  kErrThreadDeadlock = 15,
  kErrSocket = 16,
  kErrBind = 17,
  kErrListen = 18,
  kErrOpenListen = 19,
  kErrStartPump = 20,
  kErrStopPump = 21,
  kErrCloseListen = 22,
  kErrPumpThreadCreate = 23,
  kErrPumpExitCode = 24,
  kErrSelect = 25,
  // Initialize: the process may hold fewer sockets than the default table
  // needs (the row's text names SocketLimit()).
  kErrSocketLimit = 32,
  // The first code after the table's 33 rows: a silent connection was
  // closed so that a newcomer could have its slot.
  kErrEvictedForNewcomer = 33,
  kErrErrorCount = 34,
};

// The 34 messages, indexed by code.
extern const char* const kTcpServerErrorText[kErrErrorCount];
