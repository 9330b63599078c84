// The pump's side of the data exchange: bytes from a socket into the slot's
// RecvBuffer, and the slot's pending message out to its socket.
#include <cstdint>
#include <cstring>

#include "net/atomic_field.h"
#include "net/engine_internal.h"
#include "sys/clock.h"
#include "sys/event.h"

// The pump makes no socket call under ServerLock: a recv or a send is
// decided with the lock held, made with it let go, and its outcome applied
// with it held again. In between, the socket and the staging buffers stay
// the pump's own: only the pump uses RecvStaging and SendStaging, and a
// tear-down from another thread (Destroy while serving) waits until the
// pump has marked the slot's socket free again (PumpIo).

bool BeginPumpIo(CSocketClient* client) {
  NET_ASSERT_LOCK_HELD(client->Server);
  if (client->IsTearingDown) return false;
  client->PumpIo = true;
  return true;
}

void EndPumpIo(CSocketClient* client) {
  NET_ASSERT_LOCK_HELD(client->Server);
  client->PumpIo = false;
  // A tear-down that began meanwhile waits on the slot's signal.
  if (client->IsTearingDown && client->Signal != nullptr) SysEventSet(client->Signal);
}

namespace {

// Applies a recv's result (count bytes in RecvStaging, or its error) to the
// slot. With onlyIfWaiting, a socket that held no byte yet is left as it is
// (no flag, no report). Pump thread, ServerLock held.
bool TakeReceived(CTcpServer* server, CSocketClient* client, int count, SysSocketError error,
                  bool onlyIfWaiting) {
  Buffer& received = client->RecvBuffer;
  server->RecvStaging.Length = count > 0 ? count : 0;
  if (onlyIfWaiting && count < 0 && error == SysSocketError::WouldBlock) return false;
  if (count == 0) {
    // The peer ended its stream: no more bytes will come, but it still
    // waits for its answer. The slot stays alive for its thread; the pump
    // stops reading the socket. Returns true so the thread is woken.
    AtomicStore(client->StreamEnded, true);
    // A slot without a thread has nobody to answer: it ends here.
    if (client->ThreadHandle == nullptr) FlagDisconnect(client);
    return true;
  }
  if (count < 0) {
    FlagDisconnect(client);
    return false;
  }
  client->HasSpoken = true;
  if (server->OnRecv != nullptr && !server->OnRecv(server, client, &server->RecvStaging)) return false;
  count = server->RecvStaging.Length;
  if (count <= 0) return false;

  std::int64_t needed = static_cast<std::int64_t>(AtomicLoad(received.Length)) + count;
  if (needed >= received.Capacity) {
    // The bytes just read are lost either way; a request with a hole in it
    // is worth nothing, so the connection is closed.
    if (needed + 1 > INT32_MAX || !ResizeBuffer(server, static_cast<std::int32_t>(needed + 1), &received)) {
      FlagDisconnect(client);
      return false;
    }
  }
  std::memcpy(received.Data + received.Length, server->RecvStaging.Data, static_cast<std::size_t>(count));
  AtomicStore(received.Length, static_cast<std::int32_t>(needed));

  if (client->PacketMode && CheckPacketHeader(server, client) < 0) {
    FlagDisconnect(client);
    ReportError(server, client, kErrMalformedPacket);
    return false;
  }
  client->LastActivity = SysTimeSeconds();
  return true;
}

// Reads into RecvBuffer, making the recv itself with ServerLock let go.
// Pump thread, ServerLock held (once) on entry and on return.
bool Receive(CTcpServer* server, CSocketClient* client, bool onlyIfWaiting) {
  // Back-pressure: with more than MaxBufferSize bytes waiting for the client
  // thread (a complete first packet on a framed connection; anything on a
  // raw one), the bytes wait in the socket until it takes them. A raw peer
  // that streams without end would otherwise grow RecvBuffer without bound.
  if (AtomicLoad(client->RecvBuffer.Length) > server->MaxBufferSize &&
      CheckPacketHeader(server, client) == kFrameComplete) {
    return false;
  }
  if (!BeginPumpIo(client)) return false;
  SysSocket s = AtomicLoad(client->Socket);
  SysLockLeave(server->ServerLock);
  int count = onlyIfWaiting ? SysRecvIfWaiting(s, server->RecvStaging.Data, server->RecvStaging.Capacity)
                            : SysRecv(s, server->RecvStaging.Data, server->RecvStaging.Capacity);
  SysSocketError error = count < 0 ? SysLastSocketError() : SysSocketError::None;
  SysLockEnter(server->ServerLock);
  EndPumpIo(client);
  return TakeReceived(server, client, count, error, onlyIfWaiting);
}

}  // namespace

bool ReceiveFromClient(CTcpServer* server, CSocketClient* client) {
  NET_ASSERT_LOCK_HELD(server);
  return Receive(server, client, false);
}

bool ReceiveIfWaiting(CTcpServer* server, CSocketClient* client) {
  NET_ASSERT_LOCK_HELD(server);
  return Receive(server, client, true);
}

bool SendToClient(CTcpServer* server, CSocketClient* client) {
  NET_ASSERT_LOCK_HELD(server);
  if (AtomicLoad(client->SendBuffer.Length) <= 0) return false;
  if (server->OnSend != nullptr && !server->OnSend(server, client, &client->SendBuffer)) return false;
  if (!IsClientAlive(client)) return false;
  if (Packetize(server, client) < 0) return false;  // stays pending for the next cycle

  // While its message is pending the client thread places no other, so the
  // staged copy stays the one to send while the lock is let go.
  std::int32_t total = server->SendStaging.Length;
  if (!BeginPumpIo(client)) return false;
  SysSocket s = AtomicLoad(client->Socket);
  SysLockLeave(server->ServerLock);
  int sent = SysSend(s, server->SendStaging.Data, total);
  SysSocketError error = sent < 0 ? SysLastSocketError() : SysSocketError::None;
  SysLockEnter(server->ServerLock);
  EndPumpIo(client);
  if (sent < 0) {
    if (error == SysSocketError::WouldBlock || error == SysSocketError::InProgress) return false;
    FlagDisconnect(client);
    if (error == SysSocketError::NoBuffers) ReportError(server, client, kErrBufferFull);
    return false;
  }
  if (sent == 0) {
    FlagDisconnect(client);
    return false;
  }
  if (sent < total) {
    FlagDisconnect(client);  // the rest is never sent
    ReportError(server, client, kErrBufferFull);
    return false;
  }
  AtomicStore(client->SendBuffer.Length, 0);
  client->LastActivity = SysTimeSeconds();
  return true;
}
