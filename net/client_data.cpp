// The client thread's side of the data exchange: taking received bytes,
// placing a message, and the waits on the slot's signal.
#include <cstdint>
#include <cstring>

#include "net/atomic_field.h"
#include "net/engine_internal.h"
#include "sys/clock.h"
#include "sys/event.h"

namespace {

// Waits up to ms on the slot's signal until cond holds or the client is no
// longer alive. Client thread.
template <typename Cond>
void WaitOnSlot(CSocketClient* client, int ms, Cond cond) {
  std::uint32_t start = SysTickCount();
  for (;;) {
    int elapsed = static_cast<int>(SysTickCount() - start);
    if (elapsed >= ms) return;
    if (!SysEventWait(client->Signal, ms - elapsed)) return;
    // The flags are read without the lock here: a wake-up only leads to a
    // new check by the caller, which applies the locked liveness test.
    if (cond() || !AtomicLoad(client->IsConnected) || AtomicLoad(client->IsDisconnectPending)) return;
  }
}

// Places the message in the slot's SendBuffer unless one is still pending.
// False when one is pending, or when the buffer cannot grow (the connection
// is then flagged). Client thread, ServerLock held, the client alive.
bool PlaceMessage(CTcpServer* server, CSocketClient* client, const void* data, std::int32_t length) {
  NET_ASSERT_LOCK_HELD(server);
  if (AtomicLoad(client->SendBuffer.Length) > 0) return false;
  Buffer& message = client->SendBuffer;
  if (length >= message.Capacity) {
    if (length == INT32_MAX || !ResizeBuffer(server, length + 1, &message)) {
      FlagDisconnect(client);
      return false;
    }
  }
  if (length > 0) std::memcpy(message.Data, data, static_cast<std::size_t>(length));
  message.Data[length] = '\0';
  AtomicStore(message.Length, length);
  return true;
}

}  // namespace

bool GetClientData(CSocketClient* client, Buffer* target) {
  CTcpServer* server = client->Server;
  target->Length = 0;
  if (AtomicLoad(client->RecvBuffer.Length) <= 0) return false;
  if (!SysLockTryEnter(server->ServerLock)) return false;
  int result = DePacketize(server, client, target);
  if (result == kFrameIncomplete || result == kFrameRefused) {
    SysLockLeave(server->ServerLock);
    return false;
  }
  if (result == kFrameComplete) {
    target->Data[target->Length] = '\0';
    SysLockLeave(server->ServerLock);
    return true;
  }
  // A malformed packet that the pump found on arrival has been reported
  // there already: each failure is reported once, where it is detected.
  bool alreadyFlagged = AtomicLoad(client->IsDisconnectPending);
  FlagDisconnect(client);
  SysLockLeave(server->ServerLock);
  if (!alreadyFlagged) ReportError(server, client, kErrMalformedPacket);
  return false;
}

bool TrySendClientData(CSocketClient* client, const void* data, std::int32_t length) {
  CTcpServer* server = client->Server;
  if (length < 0) return false;
  if (AtomicLoad(client->SendBuffer.Length) > 0) return false;
  if (!SysLockTryEnter(server->ServerLock)) return false;
  bool placed = IsClientAlive(client) && PlaceMessage(server, client, data, length);
  SysLockLeave(server->ServerLock);
  // Without an idle limit the pump may be blocked in select with this
  // socket out of its write set: the message would wait for some unrelated
  // event.
  if (placed) WakePump(server);
  return placed;
}

bool SendClientData(CSocketClient* client, const void* data, std::int32_t length) {
  NET_ASSERT_LOCK_NOT_HELD(client->Server);
  // No message has a negative length; no retry would ever place one.
  if (length < 0) return false;
  CTcpServer* server = client->Server;
  for (;;) {
    // One acquisition tests liveness and places the message. The lock is
    // waited for, not only tried: a busy pump would otherwise fail the try,
    // and no pump progress would signal this slot.
    SysLockEnter(server->ServerLock);
    bool alive = IsClientAlive(client);
    bool placed = alive && PlaceMessage(server, client, data, length);
    SysLockLeave(server->ServerLock);
    if (placed) {
      WakePump(server);  // the pump now has a message to send: its one wake
      return true;
    }
    if (!alive) return false;
    if (AtomicLoad(client->SendBuffer.Length) <= 0) continue;  // sent meanwhile: place it now
    WakePump(server);
    WaitOnSlot(client, 100, [client] { return AtomicLoad(client->SendBuffer.Length) <= 0; });
  }
}

bool WaitUntilSent(CSocketClient* client) {
  NET_ASSERT_LOCK_NOT_HELD(client->Server);
  bool sawPending = false;
  for (;;) {
    // Nothing pending at the first look is true whether or not the client
    // is still there, so it needs no liveness test.
    if (!sawPending && AtomicLoad(client->SendBuffer.Length) <= 0) return true;
    if (!IsClientAlive(client)) return !sawPending;
    if (AtomicLoad(client->SendBuffer.Length) <= 0) return true;
    sawPending = true;
    WakePump(client->Server);
    WaitOnSlot(client, 100, [client] { return AtomicLoad(client->SendBuffer.Length) <= 0; });
  }
}

bool WaitForClientData(CSocketClient* client, int ms) {
  NET_ASSERT_LOCK_NOT_HELD(client->Server);
  if (AtomicLoad(client->RecvBuffer.Length) > 0) return true;
  // Once the peer has ended its stream nothing more will arrive: no wait.
  if (!IsClientAlive(client) || AtomicLoad(client->StreamEnded)) return false;
  WaitOnSlot(client, ms, [client] {
    return AtomicLoad(client->RecvBuffer.Length) > 0 || AtomicLoad(client->StreamEnded);
  });
  return AtomicLoad(client->RecvBuffer.Length) > 0;
}
