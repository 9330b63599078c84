// The client slot: liveness test, reset, disconnection flag and request, and
// the search for a free slot.
#include <cstring>

#include "net/atomic_field.h"
#include "net/engine_internal.h"
#include "sys/clock.h"

bool IsClientAlive(CSocketClient* client) {
  SysLock* lock = client->Server->ServerLock;
  SysLockEnter(lock);
  bool alive = AtomicLoad(client->IsConnected) && !AtomicLoad(client->IsDisconnectPending);
  SysLockLeave(lock);
  return alive;
}

bool HasStreamEnded(CSocketClient* client) { return AtomicLoad(client->StreamEnded); }

void ResetClientSlot(CTcpServer* server, CSocketClient* client) {
  // Fields read without the lock by other threads are cleared atomically.
  AtomicStore(client->IsConnected, false);
  AtomicStore(client->IsDisconnectPending, false);
  std::memset(client->PeerAddress, 0, sizeof client->PeerAddress);
  client->PeerPort = 0;
  AtomicStore(client->ClientID, 0);
  client->SlotIndex = 0;
  client->SendBuffer.Data = nullptr;
  AtomicStore(client->SendBuffer.Length, 0);
  client->SendBuffer.Capacity = 0;
  client->RecvBuffer.Data = nullptr;
  AtomicStore(client->RecvBuffer.Length, 0);
  client->RecvBuffer.Capacity = 0;
  AtomicStore(client->Socket, SysSocket(0));
  client->ThreadHandle = nullptr;
  client->ThreadStartedEvent = nullptr;
  client->PacketMode = server->PacketMode;
  if (client->Server != server) client->Server = server;  // set once; read without the lock
  client->LastActivity = SysTimeSeconds();
  client->IsTearingDown = false;
  AtomicStore(client->StreamEnded, false);
  client->HasSpoken = false;
  client->PumpIo = false;
  client->AcceptedTick = SysTickCount();
  // Signal belongs to the table and survives the reset.
}

// Flags the connection and wakes whatever its thread waits for, and the
// pump through its waker (unless the caller wakes it after letting the lock go).
void FlagDisconnect(CSocketClient* client, bool wakePump) {
  NET_ASSERT_LOCK_HELD(client->Server);
  AtomicStore(client->IsDisconnectPending, true);
  if (client->Signal != nullptr) SysEventSet(client->Signal);
  if (wakePump) WakePump(client->Server);
}

bool RequestDisconnect(CSocketClient* client) {
  SysLock* lock = client->Server->ServerLock;
  SysLockEnter(lock);
  bool flagged = IsClientAlive(client);
  if (flagged) FlagDisconnect(client, false);
  SysLockLeave(lock);
  // Woken after the lock is let go, the pump does not wait for it to tear down.
  if (flagged) WakePump(client->Server);
  return flagged;
}

CSocketClient* GetFreeClientSlot(CTcpServer* server, std::int32_t* slotIndex) {
  NET_ASSERT_LOCK_HELD(server);
  if (server->MaxConnections <= 0) return nullptr;
  for (int i = 0; i < server->MaxConnections; ++i) {
    CSocketClient* client = &server->Clients[i];
    if (!AtomicLoad(client->IsConnected) && !AtomicLoad(client->IsDisconnectPending)) {
      ResetClientSlot(server, client);
      *slotIndex = i;
      return client;
    }
  }
  return nullptr;
}
