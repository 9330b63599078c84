// Accepting connections and starting their client threads.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/atomic_field.h"
#include "net/engine_internal.h"
#include "sys/clock.h"
#include "sys/memory.h"

namespace {

// Closes a connection refused before it had a slot and reports it with a
// record that names the peer alone (SlotIndex -1, never connected), so a hook
// can say whom the server turned away. Pump thread, ServerLock held.
void RefuseUnserved(CTcpServer* server, SysSocket s, const char* peerAddress, int peerPort, int code) {
  NET_ASSERT_LOCK_HELD(server);
  SysShutdownBoth(s);
  SysCloseSocket(s);
  CSocketClient peer{};
  std::memcpy(peer.PeerAddress, peerAddress, sizeof peer.PeerAddress);
  peer.PeerAddress[sizeof peer.PeerAddress - 1] = '\0';
  peer.PeerPort = peerPort;
  peer.ClientID = -1;
  peer.SlotIndex = -1;
  peer.Socket = kSysInvalidSocket;
  peer.Server = server;
  ReportError(server, &peer, code);
}

// Closes a refused connection and gives its slot back. Reported as a
// connection refused before it had a slot, so the report names the peer
// (the slot itself is already reset). Pump thread, ServerLock held.
void RefuseClient(CTcpServer* server, CSocketClient* client, int code) {
  NET_ASSERT_LOCK_HELD(server);
  char peerAddress[64];
  std::memcpy(peerAddress, client->PeerAddress, sizeof peerAddress);
  const int peerPort = client->PeerPort;
  const SysSocket s = client->Socket;
  FreeBuffer(server, &client->SendBuffer);
  FreeBuffer(server, &client->RecvBuffer);
  ResetClientSlot(server, client);
  RefuseUnserved(server, s, peerAddress, peerPort, code);
}

// Frees the scratch buffer when the client thread ends, also when it is
// ended from outside (POSIX cancellation unwinds through here).
struct ScratchGuard {
  CTcpServer* Server;
  Buffer* Scratch;
  ~ScratchGuard() {
    if (Scratch->Data != nullptr) FreeBuffer(Server, Scratch);
  }
};

// Gives an accepted connection a free slot and its thread, or refuses it.
// With room in held the thread is left suspended there. Pump thread,
// ServerLock held.
bool PlaceConnection(CTcpServer* server, SysSocket s, const char* peerAddress, int peerPort, HeldThreads* held) {
  NET_ASSERT_LOCK_HELD(server);
  std::int32_t index = 0;
  CSocketClient* client = GetFreeClientSlot(server, &index);
  if (client == nullptr) {
    RefuseUnserved(server, s, peerAddress, peerPort, kErrAcceptNoResources);
    return false;
  }

  client->SlotIndex = index;
  AtomicStore(client->IsDisconnectPending, false);
  AtomicStore(client->Socket, s);
  AtomicStore(client->ClientID, AtomicLoad(server->NextClientID));
  // Past 2^31 - 1 connections the count wraps as a 32-bit number does,
  // computed unsigned so that the wrap is no signed overflow.
  AtomicStore(server->NextClientID,
              static_cast<std::int32_t>(static_cast<std::uint32_t>(client->ClientID) + 1u));
  client->PeerPort = peerPort;
  std::memcpy(client->PeerAddress, peerAddress, sizeof client->PeerAddress);
  client->PeerAddress[sizeof client->PeerAddress - 1] = '\0';
  AtomicStore(client->IsConnected, true);

  if (!InitializeClient(server, client)) {
    RefuseClient(server, client, kErrAcceptInitClient);
    return false;
  }
  if (server->OnAccept != nullptr && !server->OnAccept(server, client)) {
    RefuseClient(server, client, kErrAcceptFilter);
    return false;
  }
  AtomicAdd(server->CurrentConnections, 1);
  bool hold = held != nullptr && held->Count < kAcceptsPerCycle;
  if (!StartClientThread(server, client, !hold)) return false;
  if (hold && client->ThreadHandle != nullptr) {
    // The pump uses the socket with the lock let go until the thread starts.
    client->PumpIo = true;
    held->Readable[held->Count] = false;
    held->Polled[held->Count] = false;
    held->Slots[held->Count++] = client;
  }
  return true;
}

}  // namespace

bool AcceptConnection(CTcpServer* server, SysSocket listener, bool* taken, HeldThreads* held) {
  NET_ASSERT_LOCK_HELD(server);
  if (taken != nullptr) *taken = false;
  if (!AtomicLoad(server->AcceptConnections)) return false;

  char peerAddress[64] = {0};
  int peerPort = 0;
  // The accept itself is made with the lock let go; only the pump accepts.
  SysLockLeave(server->ServerLock);
  SysSocket s = SysAccept(listener, peerAddress, &peerPort);
  SysLockEnter(server->ServerLock);
  if (s == kSysInvalidSocket) {
    ReportError(server, nullptr, kErrAcceptSocket);
    return false;
  }
  if (taken != nullptr) *taken = true;
  if (s == kSysAbortedSocket) {
    ReportError(server, nullptr, kErrAcceptPreDisconnect);
    return false;
  }
  if (AtomicLoad(server->CurrentConnections) >= server->MaxConnections) {
    CSocketClient* victim = nullptr;
    if (ChooseRoomForNewcomer(server, peerAddress, &victim) == RoomVerdict::Evict) {
      // The victim is closed without an answer, as a silent client is at
      // the end of its wait; the newcomer waits for its slot.
      // Reported before it is flagged, so that whoever hears of the flag
      // (its handler) finds the report already made.
      ReportError(server, victim, kErrEvictedForNewcomer);
      FlagDisconnect(victim);
      server->Newcomer = s;
      std::memcpy(server->NewcomerAddress, peerAddress, sizeof server->NewcomerAddress);
      server->NewcomerAddress[sizeof server->NewcomerAddress - 1] = '\0';
      server->NewcomerPort = peerPort;
      server->NewcomerVictim = victim;
      return true;
    }
    RefuseUnserved(server, s, peerAddress, peerPort, kErrAcceptTooMany);
    return false;
  }
  return PlaceConnection(server, s, peerAddress, peerPort, held);
}

bool AdmitNewcomer(CTcpServer* server, HeldThreads* held) {
  NET_ASSERT_LOCK_HELD(server);
  SysSocket s = server->Newcomer;
  server->Newcomer = kSysInvalidSocket;
  server->NewcomerVictim = nullptr;
  if (s == kSysInvalidSocket) return false;
  if (AtomicLoad(server->CurrentConnections) >= server->MaxConnections) {
    RefuseUnserved(server, s, server->NewcomerAddress, server->NewcomerPort, kErrAcceptTooMany);
    return false;
  }
  return PlaceConnection(server, s, server->NewcomerAddress, server->NewcomerPort, held);
}

bool InitializeClient(CTcpServer* server, CSocketClient* client) {
  NET_ASSERT_LOCK_HELD(server);
  if (server->OnInitializeClient != nullptr && !server->OnInitializeClient(server, client)) return false;
  AtomicStore(client->SendBuffer.Length, 0);
  if (!AllocBuffer(server, 1024, &client->SendBuffer)) return false;
  AtomicStore(client->RecvBuffer.Length, 0);
  return AllocBuffer(server, 1024, &client->RecvBuffer);
}

bool StartClientThread(CTcpServer* server, CSocketClient* client, bool resume) {
  NET_ASSERT_LOCK_HELD(server);
  if (server->ClientThread == nullptr) return true;

  char label[64];
  std::snprintf(label, sizeof label, "CT->%d->%d->%d", client->ClientID, static_cast<int>(SysTickCount()),
                std::rand());
  // A thread without its start event is refused like a failed creation.
  client->ThreadStartedEvent = SysEventCreate(false, label);
  if (client->ThreadStartedEvent == nullptr) {
    ReportError(server, client, kErrClientThreadCreate);
    return false;
  }

  // The thread's start record is its slot, which outlives the thread, so the
  // pump need not wait for the thread to have read it: it goes on serving
  // while the new thread starts.
  client->ThreadHandle = SysThreadCreateSuspended(ClientThreadEntry, client);
  if (client->ThreadHandle == nullptr) {
    SysEventClose(client->ThreadStartedEvent);
    client->ThreadStartedEvent = nullptr;
    ReportError(server, client, kErrClientThreadCreate);
    return false;
  }
  SysThreadSetPriority(client->ThreadHandle, SysPriority::Normal);
  if (resume) SysThreadResume(client->ThreadHandle);
  return true;
}

void ResumeHeldThreads(CTcpServer* server, HeldThreads* held) {
  NET_ASSERT_LOCK_NOT_HELD(server);
  if (held->Count == 0) return;
  // A client usually sends its request right behind its connect: what is
  // already waiting is read before the threads run, so each finds its
  // request without a select cycle or a wait in between. A socket that
  // select saw readable is read outright; one it saw empty is left to the
  // next select; one it never looked at is asked without waiting (where the
  // platform can).
  bool moved = false;
  SysLockEnter(server->ServerLock);
  for (int i = 0; i < held->Count; ++i) {
    CSocketClient* client = held->Slots[i];
    if (AtomicLoad(client->IsConnected) && !AtomicLoad(client->IsDisconnectPending) &&
        (held->Readable[i]  ? ReceiveFromClient(server, client)
         : !held->Polled[i] ? ReceiveIfWaiting(server, client)
                            : false)) {
      moved = true;
    }
    client->PumpIo = true;  // the read's end cleared it: kept until the thread is resumed
  }
  SysLockLeave(server->ServerLock);
  // The slots' threads have not begun to wait: their signal is not needed.
  if (moved) SysEventSet(server->PumpCycled);
  // Resumed with the lock let go, so each finds it free; the slot cannot be
  // torn down meanwhile (PumpIo), so its thread handle stays.
  for (int i = 0; i < held->Count; ++i) SysThreadResume(held->Slots[i]->ThreadHandle);
  SysLockEnter(server->ServerLock);
  for (int i = 0; i < held->Count; ++i) EndPumpIo(held->Slots[i]);  // a waiting tear-down may go on
  SysLockLeave(server->ServerLock);
  held->Count = 0;
}

unsigned ClientThreadEntry(void* slot) {
  CSocketClient* client = static_cast<CSocketClient*>(slot);
  CTcpServer* server = client->Server;
  SysEventSet(client->ThreadStartedEvent);

  if (server->OnBeginClientThread != nullptr) server->OnBeginClientThread(server, client, client->ThreadHandle);

  Buffer scratch{nullptr, 0, 0};
  if (!AllocBuffer(server, 1024, &scratch)) {
    ReportError(server, client, kErrMemory);
  } else {
    ScratchGuard guard{server, &scratch};
    server->ClientThread(server, client, &scratch);
  }
  RequestDisconnect(client);  // flags the connection only while it is alive
  return 0;
}
