// Accepting connections, client threads, and tearing connections down.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/atomic_field.h"
#include "net/tcp_server.h"
#include "sys/clock.h"
#include "sys/memory.h"

namespace {

// Closes a refused connection and gives its slot back. Pump thread,
// ServerLock held.
void RefuseClient(CTcpServer* server, CSocketClient* client, int code) {
  SysShutdownBoth(client->Socket);
  SysCloseSocket(client->Socket);
  FreeBuffer(server, &client->SendBuffer);
  FreeBuffer(server, &client->RecvBuffer);
  ResetClientSlot(server, client);
  ReportError(server, client, code);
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

}  // namespace

CSocketClient* GetFreeClientSlot(CTcpServer* server, std::int32_t* slotIndex) {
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

bool AcceptConnection(CTcpServer* server, SysSocket listener) {
  if (!AtomicLoad(server->AcceptConnections)) return false;

  char peerAddress[64] = {0};
  int peerPort = 0;
  SysSocket s = SysAccept(listener, peerAddress, &peerPort);
  if (s == kSysInvalidSocket) {
    ReportError(server, nullptr, kErrAcceptSocket);
    return false;
  }
  if (s == kSysAbortedSocket) {
    ReportError(server, nullptr, kErrAcceptPreDisconnect);
    return false;
  }
  if (AtomicLoad(server->CurrentConnections) >= server->MaxConnections) {
    SysShutdownBoth(s);
    SysCloseSocket(s);
    ReportError(server, nullptr, kErrAcceptTooMany);
    return false;
  }
  std::int32_t index = 0;
  CSocketClient* client = GetFreeClientSlot(server, &index);
  if (client == nullptr) {
    SysShutdownBoth(s);
    SysCloseSocket(s);
    ReportError(server, nullptr, kErrAcceptNoResources);
    return false;
  }

  client->SlotIndex = index;
  AtomicStore(client->IsDisconnectPending, false);
  AtomicStore(client->Socket, s);
  client->ClientID = AtomicLoad(server->NextClientID);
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
  return StartClientThread(server, client);
}

bool InitializeClient(CTcpServer* server, CSocketClient* client) {
  if (server->OnInitializeClient != nullptr && !server->OnInitializeClient(server, client)) return false;
  AtomicStore(client->SendBuffer.Length, 0);
  if (!AllocBuffer(server, 1024, &client->SendBuffer)) return false;
  AtomicStore(client->RecvBuffer.Length, 0);
  return AllocBuffer(server, 1024, &client->RecvBuffer);
}

bool StartClientThread(CTcpServer* server, CSocketClient* client) {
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
  SysThreadResume(client->ThreadHandle);
  return true;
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
  if (IsClientAlive(client)) RequestDisconnect(client);
  return 0;
}

bool EndClientThread(CTcpServer* server, CSocketClient* client) {
  SysThread* thread = client->ThreadHandle;
  if (thread == nullptr) return true;
  if (client->ThreadStartedEvent != nullptr) SysEventSet(client->ThreadStartedEvent);

  bool result = false;
  unsigned code = 0;
  bool readable = SysThreadGetExitCode(thread, &code);
  int polls = 0;
  while (readable) {
    // Once the thread has ended nobody can be kept from the lock by waiting
    // for it, so the lock is then taken outright.
    bool locked = SysLockTryEnter(server->ServerLock);
    if (!locked && code != kSysStillActive) {
      SysLockEnter(server->ServerLock);
      locked = true;
    }
    if (locked) {
      if (code != kSysStillActive) {
        if (server->OnEndClientThread != nullptr) server->OnEndClientThread(server, client);
        SysLockLeave(server->ServerLock);
        result = true;
        break;
      }
      if (polls >= server->EndThreadPollLimit) {
        // The lock is let go while the thread is ended: a thread that is
        // waiting for it could otherwise never reach its end.
        SysLockLeave(server->ServerLock);
        SysThreadTerminate(thread, 1);
        SysLockEnter(server->ServerLock);
        ReportError(server, client, kErrThreadDeadlock);
        if (server->OnEndClientThread != nullptr) server->OnEndClientThread(server, client);
        SysLockLeave(server->ServerLock);
        result = false;
        break;
      }
      if (polls == 0) SysThreadSetPriority(thread, SysPriority::AboveNormal);
      SysLockLeave(server->ServerLock);
      ++polls;
    }
    SysThreadWaitEnded(thread, 10);  // one poll: at most 10 ms, less once it ends
    readable = SysThreadGetExitCode(thread, &code);
  }
  if (!readable) {
    // The thread may still be running: its handle is kept so whoever frees
    // the slot's buffers can wait for its end first.
    ReportError(server, client, kErrClientExitCode);
    if (server->OnEndClientThread != nullptr) server->OnEndClientThread(server, client);
    return false;
  }
  SysThreadClose(thread);
  if (client->ThreadStartedEvent != nullptr) SysEventClose(client->ThreadStartedEvent);
  client->ThreadHandle = nullptr;
  client->ThreadStartedEvent = nullptr;
  return result;
}

bool DisconnectClient(CTcpServer* server, CSocketClient* client) {
  // Claim the slot: the pump and Destroy never tear one slot down together.
  SysLockEnter(server->ServerLock);
  if (client->IsTearingDown) {
    SysLockLeave(server->ServerLock);
    return true;
  }
  client->IsTearingDown = true;
  SysLockLeave(server->ServerLock);

  EndClientThread(server, client);
  bool threadMayRun = client->ThreadHandle != nullptr;

  SysLockEnter(server->ServerLock);
  AtomicStore(client->IsDisconnectPending, false);
  if (!AtomicLoad(client->IsConnected)) {
    client->IsTearingDown = false;
    SysLockLeave(server->ServerLock);
    return true;
  }
  AtomicStore(client->IsConnected, false);
  AtomicAdd(server->CurrentConnections, -1);
  SysShutdownBoth(client->Socket);
  SysCloseSocket(client->Socket);
  if (server->OnDisconnect != nullptr) server->OnDisconnect(server, client);
  if (threadMayRun) {
    // The connection is gone, but its thread may still use the buffers: the
    // slot stays Closing (never handed out) until Destroy has seen the
    // thread end.
    AtomicStore(client->IsDisconnectPending, true);
    SysLockLeave(server->ServerLock);
    SysEventSet(server->SlotFreed);
    return true;
  }
  FreeBuffer(server, &client->SendBuffer);
  FreeBuffer(server, &client->RecvBuffer);
  ResetClientSlot(server, client);
  SysLockLeave(server->ServerLock);
  SysEventSet(server->SlotFreed);
  return true;
}
