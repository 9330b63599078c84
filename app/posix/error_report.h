// The native program's OnError hook: every engine failure on stderr.
#pragma once
#include "net/tcp_server.h"

// Prints "tarnwick: error <code>: <message>", the peer when there is one,
// and the system's reason for the codes that follow a failed system call.
// Any thread (the main thread, the pump, client threads).
void PrintEngineError(CTcpServer* server, CSocketClient* client, int code, const char* message);

// The errno of the latest failed bind reported on any thread, 0 if none.
int LastBindErrno();
