// Fuzz target: the engine's framing over arbitrary RecvBuffer contents.
//
// Input: one byte of options, then the bytes a connection has received.
//   bit 0  the slot is framed (PacketMode); otherwise raw
//   bit 1  OnBeforeDePacketize refuses
//   bit 2  OnAfterDePacketize refuses
//   bit 3  the first heap call of the take fails (the target cannot grow)
//   bit 4  the target starts small (16 bytes) instead of the 1024 of a
//          client thread's scratch buffer
// Every verdict of CheckPacketHeader and DePacketize is compared with a
// plain reading of the packet format; GetClientData is then run over the
// same bytes, and Packetize's output must come back through DePacketize as
// the message it framed. No sockets: the server is initialised and one slot
// is filled by hand.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "net/atomic_field.h"
#include "net/engine_internal.h"
#include "sys/fault.h"
#include "sys/lock.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

constexpr std::uint32_t kHeader = 985746;
// The engine's default MaxBufferSize: no payload longer than it is taken.
constexpr std::int64_t kMaxBufferSize = 65535;

// A plain reading of the first packet of bytes: its verdict and payload.
struct FirstPacket {
  int Verdict;
  std::string_view Payload;
};

std::uint32_t LittleEndian(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return v;
}

FirstPacket ReadFirstPacket(std::string_view bytes) {
  if (bytes.size() < 8) return {kFrameIncomplete, {}};
  if (LittleEndian(bytes, 0) != kHeader) return {kFrameBadHeader, {}};
  const std::int64_t length = static_cast<std::int32_t>(LittleEndian(bytes, 4));
  if (length <= 0 || length > kMaxBufferSize) return {kFrameBadLength, {}};
  if (static_cast<std::int64_t>(bytes.size()) < 8 + length) return {kFrameIncomplete, {}};
  return {kFrameComplete, bytes.substr(8, static_cast<std::size_t>(length))};
}

// Views, not copies: a long input is taken packet by packet, and copying
// the rest at every step would cost more than the code under test.
std::string_view Contents(const Buffer& buffer) {
  return std::string_view(buffer.Data, static_cast<std::size_t>(buffer.Length));
}

// The errors OnError reported for the slot under test.
std::vector<int> g_errors;
void RecordError(CTcpServer*, CSocketClient*, int code, const char*) { g_errors.push_back(code); }
bool Refuse(CTcpServer*, CSocketClient*, Buffer*) { return false; }

CTcpServer* Server() {
  static CTcpServer server{};
  static bool ready = [] {
    if (!Initialize(&server)) return false;
    server.OnError = RecordError;
    return server.MaxBufferSize == kMaxBufferSize;
  }();
  FUZZ_CHECK(ready);
  return &server;
}

// A connected slot that has received `bytes`: the buffer as ReceiveFromClient
// leaves it (grown to exactly the need plus one once past its 1024 bytes).
// Only a sending slot gets its SendBuffer: taking never touches it, and
// every heap call costs the fuzzer executions.
void FillSlot(CTcpServer* server, CSocketClient* client, bool framed, const std::string& bytes,
              bool sends = false) {
  ResetClientSlot(server, client);
  client->PacketMode = framed;
  AtomicStore(client->IsConnected, true);
  if (sends) FUZZ_CHECK(AllocBuffer(server, 1024, &client->SendBuffer));
  FUZZ_CHECK(AllocBuffer(server, 1024, &client->RecvBuffer));
  const std::int32_t length = static_cast<std::int32_t>(bytes.size());
  if (length >= client->RecvBuffer.Capacity) FUZZ_CHECK(ResizeBuffer(server, length + 1, &client->RecvBuffer));
  if (length > 0) std::memcpy(client->RecvBuffer.Data, bytes.data(), bytes.size());
  AtomicStore(client->RecvBuffer.Length, length);
}

void EmptySlot(CTcpServer* server, CSocketClient* client) {
  FreeBuffer(server, &client->SendBuffer);
  FreeBuffer(server, &client->RecvBuffer);
  ResetClientSlot(server, client);
}

// DePacketize as GetClientData calls it: with ServerLock held.
int TakeLocked(CTcpServer* server, CSocketClient* client, Buffer* target) {
  SysLockEnter(server->ServerLock);
  const int result = DePacketize(server, client, target);
  SysLockLeave(server->ServerLock);
  return result;
}

int CheckLocked(CTcpServer* server, CSocketClient* client) {
  SysLockEnter(server->ServerLock);
  const int result = CheckPacketHeader(server, client);
  SysLockLeave(server->ServerLock);
  return result;
}

// Direct takes with the hooks and the heap fault the options ask for.
void TakeDirectly(CTcpServer* server, std::uint8_t options, const std::string& received) {
  const bool framed = options & 1;
  const bool refuseBefore = options & 2;
  const bool refuseAfter = options & 4;
  const bool failGrowth = options & 8;
  CSocketClient client{};
  FillSlot(server, &client, framed, received);
  Buffer target{nullptr, 0, 0};
  FUZZ_CHECK(AllocBuffer(server, (options & 16) ? 16 : 1024, &target));
  server->OnBeforeDePacketize = refuseBefore ? Refuse : nullptr;
  server->OnAfterDePacketize = refuseAfter ? Refuse : nullptr;

  std::string_view rest = received;
  for (std::size_t round = 0; round <= received.size() / 9 + 1; ++round) {
    const FirstPacket expected = framed ? ReadFirstPacket(rest) : FirstPacket{kFrameComplete, rest};
    FUZZ_CHECK(CheckLocked(server, &client) == (framed ? expected.Verdict : kFrameComplete));
    FUZZ_CHECK(Contents(client.RecvBuffer) == rest);

    const char* oldData = target.Data;
    const std::int32_t oldCapacity = target.Capacity;
    const bool needsGrowth = expected.Verdict == kFrameComplete &&
                             target.Capacity <= static_cast<std::int32_t>(expected.Payload.size());
    const bool faulted = failGrowth && round == 0;
    if (faulted) SysFaultArm(SysFault::Alloc, 0, 1);
    const int result = TakeLocked(server, &client, &target);
    const int hits = faulted ? SysFaultHits(SysFault::Alloc) : 0;
    if (faulted) SysFaultClearAll();

    if (framed && refuseBefore) {
      FUZZ_CHECK(result == kFrameRefused);
      FUZZ_CHECK(Contents(client.RecvBuffer) == rest);
      break;
    }
    if (expected.Verdict != kFrameComplete) {
      FUZZ_CHECK(result == expected.Verdict);
      FUZZ_CHECK(Contents(client.RecvBuffer) == rest);
      break;
    }
    if (faulted && needsGrowth) {
      FUZZ_CHECK(hits == 1);
      FUZZ_CHECK(result == kFrameNoMemory);
      FUZZ_CHECK(target.Data == oldData && target.Capacity == oldCapacity);
      FUZZ_CHECK(Contents(client.RecvBuffer) == rest);
      break;
    }
    FUZZ_CHECK(hits == 0);
    FUZZ_CHECK(result == ((framed && refuseAfter) ? kFrameRefused : kFrameComplete));
    FUZZ_CHECK(Contents(target) == expected.Payload);
    FUZZ_CHECK(target.Capacity > target.Length && target.Data[target.Length] == '\0');
    rest = framed ? rest.substr(8 + expected.Payload.size()) : std::string_view();
    FUZZ_CHECK(Contents(client.RecvBuffer) == rest);
    if (rest.empty()) break;
  }
  server->OnBeforeDePacketize = nullptr;
  server->OnAfterDePacketize = nullptr;
  FreeBuffer(server, &target);
  EmptySlot(server, &client);
}

// The client thread's view: GetClientData hands over the packets in order,
// then reports a malformed first packet once and flags the slot.
void TakeAsClientThread(CTcpServer* server, bool framed, const std::string& received) {
  CSocketClient client{};
  FillSlot(server, &client, framed, received);
  Buffer target{nullptr, 0, 0};
  FUZZ_CHECK(AllocBuffer(server, 1024, &target));
  g_errors.clear();

  std::string_view rest = received;
  for (std::size_t round = 0; round <= received.size() / 9 + 1; ++round) {
    const FirstPacket expected = framed ? ReadFirstPacket(rest) : FirstPacket{kFrameComplete, rest};
    const bool taken = GetClientData(&client, &target);
    if (rest.empty() || expected.Verdict == kFrameIncomplete) {
      FUZZ_CHECK(!taken && target.Length == 0);
      FUZZ_CHECK(!AtomicLoad(client.IsDisconnectPending) && g_errors.empty());
      break;
    }
    if (expected.Verdict != kFrameComplete) {
      FUZZ_CHECK(!taken && AtomicLoad(client.IsDisconnectPending));
      FUZZ_CHECK(g_errors == std::vector<int>{kErrMalformedPacket});
      break;
    }
    FUZZ_CHECK(taken);
    FUZZ_CHECK(Contents(target) == expected.Payload && target.Data[target.Length] == '\0');
    rest = framed ? rest.substr(8 + expected.Payload.size()) : std::string_view();
    FUZZ_CHECK(Contents(client.RecvBuffer) == rest);
  }
  FreeBuffer(server, &target);
  EmptySlot(server, &client);
}

// A message framed by Packetize is taken back whole by DePacketize; a raw
// one goes out as exactly its bytes.
void RoundTrip(CTcpServer* server, bool framed, const std::string& message) {
  if (message.empty()) return;  // the pump never frames an empty SendBuffer
  CSocketClient sender{};
  FillSlot(server, &sender, framed, "", true);
  const std::int32_t length = static_cast<std::int32_t>(message.size());
  if (length >= sender.SendBuffer.Capacity) FUZZ_CHECK(ResizeBuffer(server, length + 1, &sender.SendBuffer));
  std::memcpy(sender.SendBuffer.Data, message.data(), message.size());
  AtomicStore(sender.SendBuffer.Length, length);

  SysLockEnter(server->ServerLock);
  const int staged = Packetize(server, &sender);
  const std::string wire = staged > 0 ? std::string(Contents(server->SendStaging)) : std::string();
  SysLockLeave(server->ServerLock);
  FUZZ_CHECK(staged == length + (framed ? 8 : 0));
  FUZZ_CHECK(static_cast<int>(wire.size()) == staged);
  FUZZ_CHECK(server->SendStaging.Capacity > staged && server->SendStaging.Data[staged] == '\0');
  EmptySlot(server, &sender);
  if (!framed) {
    FUZZ_CHECK(wire == message);
    return;
  }

  CSocketClient receiver{};
  FillSlot(server, &receiver, true, wire);
  Buffer target{nullptr, 0, 0};
  FUZZ_CHECK(AllocBuffer(server, 1024, &target));
  FUZZ_CHECK(CheckLocked(server, &receiver) == kFrameComplete);
  FUZZ_CHECK(TakeLocked(server, &receiver, &target) == kFrameComplete);
  FUZZ_CHECK(Contents(target) == message);
  FUZZ_CHECK(receiver.RecvBuffer.Length == 0);
  FreeBuffer(server, &target);
  EmptySlot(server, &receiver);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  CTcpServer* server = Server();
  const std::uint8_t options = data[0];
  const std::string received(reinterpret_cast<const char*>(data) + 1, size - 1);
  TakeDirectly(server, options, received);
  TakeAsClientThread(server, options & 1, received);
  RoundTrip(server, options & 1, received);
  return 0;
}
