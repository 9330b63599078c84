// Data exchange between sockets, slot buffers and client threads, with the
// optional length-prefixed framing.
#include <cstdint>
#include <cstring>

#include "net/atomic_field.h"
#include "net/tcp_server.h"
#include "sys/clock.h"

namespace {

constexpr int kHeaderSize = 8;

std::uint32_t ReadLE32(const char* p) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

void WriteLE32(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The verdict on the first packet of a buffer; framed connections only.
int FrameVerdict(const CTcpServer* server, const Buffer& buffer, std::int32_t* payloadLength) {
  std::int32_t buffered = AtomicLoad(buffer.Length);
  if (buffered < kHeaderSize) return kFrameIncomplete;
  if (ReadLE32(buffer.Data) != server->PacketHeader) return kFrameBadHeader;
  std::int32_t length = static_cast<std::int32_t>(ReadLE32(buffer.Data + 4));
  if (length <= 0) return kFrameBadLength;
  if (static_cast<std::int64_t>(buffered) < kHeaderSize + static_cast<std::int64_t>(length)) return kFrameIncomplete;
  if (payloadLength != nullptr) *payloadLength = length;
  return kFrameComplete;
}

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

}  // namespace

int CheckPacketHeader(CTcpServer* server, CSocketClient* client) {
  if (!client->PacketMode) return kFrameComplete;
  return FrameVerdict(server, client->RecvBuffer, nullptr);
}

bool ReceiveFromClient(CTcpServer* server, CSocketClient* client) {
  Buffer& received = client->RecvBuffer;
  // Back-pressure: with more than MaxBufferSize bytes waiting for the client
  // thread (a complete first packet on a framed connection; anything on a
  // raw one), the bytes wait in the socket until it takes them. A raw peer
  // that streams without end would otherwise grow RecvBuffer without bound.
  if (AtomicLoad(received.Length) > server->MaxBufferSize && CheckPacketHeader(server, client) == kFrameComplete) {
    return false;
  }

  int count = SysRecv(client->Socket, server->RecvStaging.Data, server->RecvStaging.Capacity);
  server->RecvStaging.Length = count > 0 ? count : 0;
  if (count <= 0) {
    FlagDisconnect(client);
    return false;
  }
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

int Packetize(CTcpServer* server, CSocketClient* client) {
  Buffer& staging = server->SendStaging;
  Buffer& message = client->SendBuffer;
  if (!client->PacketMode) {
    std::int32_t length = message.Length;
    if (staging.Capacity <= length) {
      if (length == INT32_MAX || !ResizeBuffer(server, length + 1, &staging)) return kFrameNoMemory;
    }
    std::memcpy(staging.Data, message.Data, static_cast<std::size_t>(length));
    staging.Length = length;
    staging.Data[length] = '\0';
    return length;
  }

  if (server->OnBeforePacketize != nullptr && !server->OnBeforePacketize(server, client, &message)) {
    return kFrameRefused;
  }
  std::int32_t length = message.Length;
  std::int64_t framed = static_cast<std::int64_t>(length) + kHeaderSize;
  if (staging.Capacity <= framed) {
    if (framed + 1 > INT32_MAX || !ResizeBuffer(server, static_cast<std::int32_t>(framed + 1), &staging)) {
      return kFrameNoMemory;
    }
  }
  WriteLE32(staging.Data, server->PacketHeader);
  WriteLE32(staging.Data + 4, static_cast<std::uint32_t>(length));
  std::memcpy(staging.Data + kHeaderSize, message.Data, static_cast<std::size_t>(length));
  staging.Length = static_cast<std::int32_t>(framed);
  staging.Data[framed] = '\0';
  if (server->OnAfterPacketize != nullptr && !server->OnAfterPacketize(server, client, &staging)) {
    return kFrameRefused;
  }
  return static_cast<std::int32_t>(framed);
}

bool SendToClient(CTcpServer* server, CSocketClient* client) {
  if (AtomicLoad(client->SendBuffer.Length) <= 0) return false;
  if (server->OnSend != nullptr && !server->OnSend(server, client, &client->SendBuffer)) return false;
  if (!IsClientAlive(client)) return false;
  if (Packetize(server, client) < 0) return false;  // stays pending for the next cycle

  std::int32_t total = server->SendStaging.Length;
  int sent = SysSend(client->Socket, server->SendStaging.Data, total);
  if (sent < 0) {
    SysSocketError error = SysLastSocketError();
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

int DePacketize(CTcpServer* server, CSocketClient* client, Buffer* target) {
  Buffer& received = client->RecvBuffer;
  if (!client->PacketMode) {
    std::int32_t length = received.Length;
    if (target->Capacity <= length) {
      if (length == INT32_MAX || !ResizeBuffer(server, length + 1, target)) return kFrameNoMemory;
    }
    std::memcpy(target->Data, received.Data, static_cast<std::size_t>(length));
    target->Length = length;
    target->Data[length] = '\0';
    AtomicStore(received.Length, 0);
    return kFrameComplete;
  }

  if (server->OnBeforeDePacketize != nullptr && !server->OnBeforeDePacketize(server, client, &received)) {
    return kFrameRefused;
  }
  std::int32_t length = 0;
  int verdict = FrameVerdict(server, received, &length);
  if (verdict != kFrameComplete) return verdict;
  if (target->Capacity <= length) {
    if (length == INT32_MAX || !ResizeBuffer(server, length + 1, target)) return kFrameNoMemory;
  }
  std::memcpy(target->Data, received.Data + kHeaderSize, static_cast<std::size_t>(length));
  target->Length = length;
  target->Data[length] = '\0';
  std::int32_t rest = received.Length - kHeaderSize - length;
  if (rest > 0) std::memmove(received.Data, received.Data + kHeaderSize + length, static_cast<std::size_t>(rest));
  AtomicStore(received.Length, rest);
  if (server->OnAfterDePacketize != nullptr && !server->OnAfterDePacketize(server, client, target)) {
    return kFrameRefused;
  }
  return kFrameComplete;
}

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
  if (!IsClientAlive(client) || AtomicLoad(client->SendBuffer.Length) > 0) {
    SysLockLeave(server->ServerLock);
    return false;
  }
  Buffer& message = client->SendBuffer;
  if (length >= message.Capacity) {
    if (length == INT32_MAX || !ResizeBuffer(server, length + 1, &message)) {
      FlagDisconnect(client);
      SysLockLeave(server->ServerLock);
      return false;
    }
  }
  if (length > 0) std::memcpy(message.Data, data, static_cast<std::size_t>(length));
  message.Data[length] = '\0';
  AtomicStore(message.Length, length);
  SysLockLeave(server->ServerLock);
  return true;
}

bool SendClientData(CSocketClient* client, const void* data, std::int32_t length) {
  WakePump(client->Server);
  for (;;) {
    if (!IsClientAlive(client)) return false;
    if (TrySendClientData(client, data, length)) {
      WakePump(client->Server);  // the pump now has a message to send
      return true;
    }
    if (AtomicLoad(client->SendBuffer.Length) <= 0) {
      // Nothing pending: only the lock was busy, and no pump progress would
      // signal this slot. Wait for the holder to leave, then try again.
      SysLockEnter(client->Server->ServerLock);
      SysLockLeave(client->Server->ServerLock);
      continue;
    }
    WakePump(client->Server);
    WaitOnSlot(client, 100, [client] { return AtomicLoad(client->SendBuffer.Length) <= 0; });
  }
}

bool WaitUntilSent(CSocketClient* client) {
  WakePump(client->Server);
  bool sawPending = false;
  for (;;) {
    if (!IsClientAlive(client)) return !sawPending;
    if (AtomicLoad(client->SendBuffer.Length) <= 0) return true;
    sawPending = true;
    WakePump(client->Server);
    WaitOnSlot(client, 100, [client] { return AtomicLoad(client->SendBuffer.Length) <= 0; });
  }
}

bool WaitForClientData(CSocketClient* client, int ms) {
  if (AtomicLoad(client->RecvBuffer.Length) > 0) return true;
  if (!IsClientAlive(client)) return false;
  WaitOnSlot(client, ms, [client] { return AtomicLoad(client->RecvBuffer.Length) > 0; });
  return AtomicLoad(client->RecvBuffer.Length) > 0;
}
