// Waiting for a Finger request: the handler's tries for the first bytes, and
// the gathering of a request that a client writes in several pieces.
#pragma once
#include <cstdint>

#include "finger/text_buffer.h"
#include "net/tcp_server.h"

// How long one try waits for data, at most.
constexpr int kFingerTryMs = 10;
// A request without a line end is gathered for at most this long after its
// first bytes were taken...
constexpr std::uint32_t kGatherWindowMs = 1000;
// ...or until this many bytes are held ("/W" and a query of 1024 bytes).
constexpr std::int32_t kGatherLimit = 1026;

// The request bytes the answer is built from; a zero byte follows them.
struct FingerRequest {
  const char* Data;
  std::int32_t Length;
};

enum class RequestWait {
  Taken,     // *request holds the bytes
  Gone,      // the connection stopped being alive
  Empty,     // the peer ended its stream before sending a byte
  TimedOut,  // FingerRequestTries tries found nothing
  NoMemory,  // the gathered copy could not grow
};

// Waits for the request. A request whose first take holds a CR or LF (or
// kGatherLimit bytes) is answered from that take alone, in the engine's
// scratch buffer. Otherwise further takes are appended to `gathered` (which
// the caller passes zeroed and frees with SysFree afterwards) until a CR or
// LF arrives, kGatherLimit bytes are held, kGatherWindowMs have passed, the
// peer ends its stream or the tries run out. Client thread; takes ServerLock for the liveness test and
// around each take, never while it waits.
RequestWait WaitForRequest(CSocketClient* client, Buffer* scratch, TextBuffer* gathered,
                           FingerRequest* request);
