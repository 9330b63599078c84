// The handler's wait for its request. Every try starts with the liveness
// test and counts towards FingerRequestTries; between tries the thread waits
// on the engine's data signal for this client, never longer than one try.
#include "finger/request_wait.h"

#include <cstring>

#include "finger/finger_handler.h"
#include "sys/clock.h"
#include "sys/lock.h"
#include "sys/memory.h"

std::int32_t FingerRequestTries = 6000;

namespace {

bool HoldsLineEnd(const char* data, std::int32_t length) {
  if (length <= 0) return false;
  return std::memchr(data, '\r', std::size_t(length)) != nullptr ||
         std::memchr(data, '\n', std::size_t(length)) != nullptr;
}

// One try: false when the call must end (connection gone or no tries left);
// otherwise *taken tells whether GetClientData handed over bytes.
// *ended tells whether the peer had ended its stream before the take, so
// that the take then held the last bytes there will ever be.
bool Try(CSocketClient* client, Buffer* scratch, std::int32_t* tries, bool* taken, bool* ended,
         RequestWait* ending) {
  *taken = false;
  *ended = false;
  // One acquisition of ServerLock serves the liveness test and the take (it
  // is recursive, so IsClientAlive and the engine's own try inside
  // GetClientData succeed under it). Left to that try alone, a take would
  // fail whenever the pump happened to hold the lock, and with the bytes
  // already waiting the wait between tries would end at once: a busy pump
  // could use up every try in a few milliseconds and the request would go
  // unanswered. The pump holds the lock only for one slot's turn.
  SysLock* lock = client->Server->ServerLock;
  SysLockEnter(lock);
  if (!IsClientAlive(client)) {
    SysLockLeave(lock);
    *ending = RequestWait::Gone;
    return false;
  }
  if (*tries >= FingerRequestTries) {
    SysLockLeave(lock);
    *ending = RequestWait::TimedOut;
    return false;
  }
  ++*tries;
  *ended = HasStreamEnded(client);
  *taken = GetClientData(client, scratch);
  SysLockLeave(lock);
  return true;
}

}  // namespace

RequestWait WaitForRequest(CSocketClient* client, Buffer* scratch, TextBuffer* gathered,
                           FingerRequest* request) {
  std::int32_t tries = 0;
  bool taken = false;
  bool ended = false;
  RequestWait ending = RequestWait::Gone;
  for (;;) {
    if (!Try(client, scratch, &tries, &taken, &ended, &ending)) return ending;
    if (taken) break;
    // The stream ended before its first byte (a port scanner, an empty
    // pipe): no request will come, and the slot is freed at once.
    if (ended) return RequestWait::Empty;
    WaitForClientData(client, kFingerTryMs);
  }

  if (HoldsLineEnd(scratch->Data, scratch->Length) || scratch->Length >= kGatherLimit) {
    request->Data = scratch->Data;
    request->Length = scratch->Length;
    return RequestWait::Taken;
  }

  // The request came without its line end (a client writing "/W ", the
  // name and CR LF separately): gather the pieces that follow.
  gathered->Data = static_cast<char*>(SysAllocZero(std::size_t(kGatherLimit) + 1));
  if (gathered->Data == nullptr) return RequestWait::NoMemory;
  gathered->Capacity = kGatherLimit;
  gathered->GrowBy = kGatherLimit;
  gathered->Length = 0;
  if (!AppendBytes(gathered, scratch->Data, scratch->Length)) return RequestWait::NoMemory;

  const std::uint32_t first = SysTickCount();
  for (;;) {
    const std::uint32_t elapsed = SysTickCount() - first;
    if (elapsed >= kGatherWindowMs) break;
    const std::uint32_t left = kGatherWindowMs - elapsed;
    WaitForClientData(client, left < std::uint32_t(kFingerTryMs) ? int(left) : kFingerTryMs);
    if (!Try(client, scratch, &tries, &taken, &ended, &ending)) {
      if (ending == RequestWait::Gone) return ending;
      break;  // out of tries: answer from what was taken
    }
    if (taken) {
      if (!AppendBytes(gathered, scratch->Data, scratch->Length)) return RequestWait::NoMemory;
      if (HoldsLineEnd(scratch->Data, scratch->Length) || gathered->Length >= kGatherLimit) break;
    }
    // The end of the peer's stream ends the request: answer from what came.
    if (ended) break;
  }
  request->Data = gathered->Data;
  request->Length = gathered->Length;
  return RequestWait::Taken;
}
