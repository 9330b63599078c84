// Who holds the slots: the address key a peer is counted under, and the
// choice a full table makes for a newcomer (refuse it, or close a silent
// connection to make room for it).
#include <cstdio>
#include <cstring>

#include "net/atomic_field.h"
#include "net/engine_internal.h"
#include "sys/clock.h"
#include "sys/socket_set.h"

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads up to `most` groups of an IPv6 text piece ("1:2:3"); false on
// anything else. A dotted IPv4 tail counts as two groups.
bool ReadGroups(const char* text, std::size_t length, unsigned groups[8], int* count, int most) {
  *count = 0;
  std::size_t i = 0;
  while (i < length) {
    if (*count >= most) return false;
    std::size_t end = i;
    while (end < length && text[end] != ':') ++end;
    if (std::memchr(text + i, '.', end - i) != nullptr) {
      // An IPv4 tail: it is the host part, the /64 never reaches it.
      if (end != length || *count + 2 > most) return false;
      groups[(*count)++] = 0;
      groups[(*count)++] = 0;
      return true;
    }
    if (end == i || end - i > 4) return false;
    unsigned value = 0;
    for (std::size_t k = i; k < end; ++k) {
      int digit = HexDigit(text[k]);
      if (digit < 0) return false;
      value = value * 16 + unsigned(digit);
    }
    groups[(*count)++] = value;
    i = end + 1;
    if (end + 1 == length && text[end] == ':') return false;  // a trailing ':'
  }
  return true;
}

}  // namespace

void PeerShareKey(const char* address, char key[64]) {
  std::size_t length = strnlen(address, 63);
  const char* colon = static_cast<const char*>(std::memchr(address, ':', length));
  if (colon == nullptr) {  // IPv4: the whole address
    std::memcpy(key, address, length);
    key[length] = '\0';
    return;
  }
  // An IPv4-mapped IPv6 address is the IPv4 peer it stands for.
  static const char kMapped[] = "::ffff:";
  if (length > sizeof kMapped - 1 && std::strncmp(address, kMapped, sizeof kMapped - 1) == 0 &&
      std::strchr(address + sizeof kMapped - 1, ':') == nullptr) {
    std::size_t rest = length - (sizeof kMapped - 1);
    std::memcpy(key, address + sizeof kMapped - 1, rest);
    key[rest] = '\0';
    return;
  }
  // IPv6: its /64 prefix, written in full so that every spelling of one
  // prefix gives one key. A zone ("%eth0") is not part of the address.
  const char* zone = static_cast<const char*>(std::memchr(address, '%', length));
  if (zone != nullptr) length = std::size_t(zone - address);
  unsigned head[8] = {0}, tail[8] = {0}, full[8] = {0};
  int headCount = 0, tailCount = 0;
  const char* gap = std::strstr(address, "::");
  bool ok;
  if (gap != nullptr && gap < address + length) {
    std::size_t headLength = std::size_t(gap - address);
    ok = ReadGroups(address, headLength, head, &headCount, 7) &&
         ReadGroups(gap + 2, length - headLength - 2, tail, &tailCount, 7 - headCount);
  } else {
    ok = ReadGroups(address, length, head, &headCount, 8) && headCount == 8;
  }
  if (!ok) {  // not an address this parser knows: counted as it stands
    std::memcpy(key, address, length);
    key[length] = '\0';
    return;
  }
  for (int i = 0; i < headCount; ++i) full[i] = head[i];
  for (int i = 0; i < tailCount; ++i) full[8 - tailCount + i] = tail[i];
  std::snprintf(key, 64, "%x:%x:%x:%x::/64", full[0], full[1], full[2], full[3]);
}

RoomVerdict ChooseRoomForNewcomer(CTcpServer* server, const char* newcomerAddress, CSocketClient** victim) {
  NET_ASSERT_LOCK_HELD(server);
  *victim = nullptr;
  if (!server->MakeRoomForNewcomer && !server->FairShareUnderPressure) return RoomVerdict::TableFull;

  // The live connections' keys and how many slots each key holds.
  const int slots = server->MaxConnections;
  char keys[kSysSocketSetSize][64];
  if (slots > kSysSocketSetSize) return RoomVerdict::TableFull;  // the pump watches no more
  int held[kSysSocketSetSize] = {0};
  bool live[kSysSocketSetSize] = {false};
  for (int i = 0; i < slots; ++i) {
    CSocketClient* client = &server->Clients[i];
    live[i] = AtomicLoad(client->IsConnected) && !AtomicLoad(client->IsDisconnectPending) &&
              !client->IsTearingDown;
    if (!live[i]) continue;
    PeerShareKey(client->PeerAddress, keys[i]);
  }
  int most = 0;
  for (int i = 0; i < slots; ++i) {
    if (!live[i]) continue;
    for (int j = 0; j < slots; ++j) {
      if (live[j] && std::strcmp(keys[i], keys[j]) == 0) ++held[i];
    }
    if (held[i] > most) most = held[i];
  }

  if (server->FairShareUnderPressure) {
    char newcomer[64];
    PeerShareKey(newcomerAddress, newcomer);
    int mine = 0;
    for (int i = 0; i < slots; ++i) {
      if (live[i] && std::strcmp(keys[i], newcomer) == 0) ++mine;
    }
    if (mine > 0 && mine == most && 2 * mine >= slots) return RoomVerdict::FairShare;
  }
  if (!server->MakeRoomForNewcomer) return RoomVerdict::TableFull;

  // A connection whose bytes wait in its socket has spoken, even when the
  // pump has not read them yet (one accepted in this very cycle).
  SysSocketSet waiting;
  SysSetClear(&waiting);
  for (int i = 0; i < slots; ++i) {
    CSocketClient* client = &server->Clients[i];
    if (live[i] && !client->HasSpoken) SysSetAdd(&waiting, client->Socket);
  }
  if (SysSelect(&waiting, nullptr, nullptr, 0) < 0) SysSetClear(&waiting);

  // The connection that never spoke and has been silent longest, from the
  // address holding the most slots (a fuller address first, then age).
  const std::uint32_t now = SysTickCount();
  int best = -1;
  std::uint32_t bestAge = 0;
  for (int i = 0; i < slots; ++i) {
    CSocketClient* client = &server->Clients[i];
    if (!live[i] || client->HasSpoken || AtomicLoad(client->StreamEnded)) continue;
    if (SysSetHas(&waiting, client->Socket)) continue;
    std::uint32_t age = now - client->AcceptedTick;
    if (age < std::uint32_t(server->EvictMinSilentMs)) continue;
    if (best < 0 || held[i] > held[best] || (held[i] == held[best] && age > bestAge)) {
      best = i;
      bestAge = age;
    }
  }
  if (best < 0) return RoomVerdict::TableFull;
  *victim = &server->Clients[best];
  return RoomVerdict::Evict;
}
