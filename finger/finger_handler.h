// The Finger (RFC 1288) request handler: the engine's ClientThread.
#pragma once
#include <cstdint>

#include "net/tcp_server.h"
#include "sys/clock.h"

// Local time at which the latest connection's handler started; all zero
// until the first. Guarded by the server's ServerLock.
extern SysSystemTime LastConnectionTime;

// Serves one connection: stamps LastConnectionTime, waits for the request
// (up to FingerRequestTries tries of at most 10 ms, each ended early by data
// for this client; a request without its line end is gathered for up to a
// second), answers and returns. Client thread.
void FingerClientThread(CTcpServer* server, CSocketClient* client, Buffer* request);

// Index of the first "/W" (any case) in data[0, length), -1 when absent,
// -2 when length < 2.
std::int32_t FindVerboseSwitch(const char* data, std::int32_t length);
// Advances *position past spaces, TABs, CR, LF and zero bytes while it is
// below length; returns the final position. Reads data[length] (the zero
// after the request), so the caller's buffer must hold it.
std::int32_t SkipWhitespace(const char* data, std::int32_t length, std::int32_t* position);

// How many 10 ms tries the handler makes for its request (6000 = 60 s).
// Tests may lower it.
extern std::int32_t FingerRequestTries;
