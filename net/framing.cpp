// The optional length-prefixed framing: an 8-byte header (PacketHeader, then
// the payload length, both little-endian) before every packet.
#include <cstdint>
#include <cstring>

#include "net/atomic_field.h"
#include "net/engine_internal.h"

namespace {

constexpr int kHeaderSize = 8;

// Assembles the four bytes lowest first whatever the host byte order; going through unsigned char
// keeps a byte above 0x7F from being sign-extended into the high bits.
std::uint32_t ReadLE32(const char* p) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

// Writes v lowest byte first, so 0x01020304 becomes the bytes 04 03 02 01, which ReadLE32 turns
// back into the same value.
void WriteLE32(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The verdict on the first packet of a buffer; framed connections only.
int FrameVerdict(const CTcpServer* server, const Buffer& buffer, std::int32_t* payloadLength) {
  std::int32_t buffered = AtomicLoad(buffer.Length);
  if (buffered < kHeaderSize) return kFrameIncomplete;
  if (ReadLE32(buffer.Data) != server->PacketHeader) return kFrameBadHeader;
  // A wire length of 0x80000000 or more turns negative in this cast and is refused with zero
  // below.
  std::int32_t length = static_cast<std::int32_t>(ReadLE32(buffer.Data + 4));
  if (length <= 0) return kFrameBadLength;
  // A payload longer than MaxBufferSize could never be taken: waiting for it
  // would buffer up to 2 GiB per connection. Such a packet is malformed.
  if (length > server->MaxBufferSize) return kFrameBadLength;
  // The sum is taken in 64 bits so that a length near INT32_MAX cannot overflow; a 100-byte
  // payload needs at least 108 buffered bytes.
  if (static_cast<std::int64_t>(buffered) < kHeaderSize + static_cast<std::int64_t>(length)) return kFrameIncomplete;
  if (payloadLength != nullptr) *payloadLength = length;
  return kFrameComplete;
}

}  // namespace

int CheckPacketHeader(CTcpServer* server, CSocketClient* client) {
  NET_ASSERT_LOCK_HELD(server);
  // An unframed connection has no header, so whatever is buffered counts as one complete message.
  if (!client->PacketMode) return kFrameComplete;
  return FrameVerdict(server, client->RecvBuffer, nullptr);
}

int Packetize(CTcpServer* server, CSocketClient* client) {
  NET_ASSERT_LOCK_HELD(server);
  Buffer& staging = server->SendStaging;
  Buffer& message = client->SendBuffer;
  if (!client->PacketMode) {
    std::int32_t length = message.Length;
    // Capacity must exceed the length by one for the trailing '\0', which a length of INT32_MAX
    // cannot get.
    if (staging.Capacity <= length) {
      if (length == INT32_MAX || !ResizeBuffer(server, length + 1, &staging)) return kFrameNoMemory;
    }
    std::memcpy(staging.Data, message.Data, static_cast<std::size_t>(length));
    staging.Length = length;
    staging.Data[length] = '\0';
    return length;
  }

  // The hook may rewrite the message in place; a refusal returns before the staging buffer is
  // touched.
  if (server->OnBeforePacketize != nullptr && !server->OnBeforePacketize(server, client, &message)) {
    return kFrameRefused;
  }
  std::int32_t length = message.Length;
  // A 100-byte message gives framed = 108, so staging needs a capacity of at least 109 for the
  // terminator at index 108.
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
  // The hook sees the framed bytes, header included; a refusal leaves them staged.
  if (server->OnAfterPacketize != nullptr && !server->OnAfterPacketize(server, client, &staging)) {
    return kFrameRefused;
  }
  return static_cast<std::int32_t>(framed);
}

int DePacketize(CTcpServer* server, CSocketClient* client, Buffer* target) {
  NET_ASSERT_LOCK_HELD(server);
  Buffer& received = client->RecvBuffer;
  if (!client->PacketMode) {
    std::int32_t length = received.Length;
    if (target->Capacity <= length) {
      if (length == INT32_MAX || !ResizeBuffer(server, length + 1, target)) return kFrameNoMemory;
    }
    std::memcpy(target->Data, received.Data, static_cast<std::size_t>(length));
    target->Length = length;
    target->Data[length] = '\0';
    // Unframed, the whole receive buffer is one message and is emptied once copied.
    AtomicStore(received.Length, 0);
    return kFrameComplete;
  }

  if (server->OnBeforeDePacketize != nullptr && !server->OnBeforeDePacketize(server, client, &received)) {
    return kFrameRefused;
  }
  std::int32_t length = 0;
  int verdict = FrameVerdict(server, received, &length);
  // An incomplete or malformed packet leaves the receive buffer untouched, so an incomplete one
  // waits for more bytes.
  if (verdict != kFrameComplete) return verdict;
  if (target->Capacity <= length) {
    if (length == INT32_MAX || !ResizeBuffer(server, length + 1, target)) return kFrameNoMemory;
  }
  std::memcpy(target->Data, received.Data + kHeaderSize, static_cast<std::size_t>(length));
  target->Length = length;
  target->Data[length] = '\0';
  // Bytes past this packet begin the next one: with 120 buffered and a length of 100, the last 12
  // move to the front, and memmove is used because the two ranges may overlap.
  std::int32_t rest = received.Length - kHeaderSize - length;
  if (rest > 0) std::memmove(received.Data, received.Data + kHeaderSize + length, static_cast<std::size_t>(rest));
  AtomicStore(received.Length, rest);
  // This refusal comes after the packet has already been taken from the receive buffer.
  if (server->OnAfterDePacketize != nullptr && !server->OnAfterDePacketize(server, client, target)) {
    return kFrameRefused;
  }
  return kFrameComplete;
}
