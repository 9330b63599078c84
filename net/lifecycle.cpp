// The server's life on the main thread: Initialize, Start, Stop, Destroy.
#include <cstdlib>

#include "net/atomic_field.h"
#include "net/engine_internal.h"
#include "sys/clock.h"
#include "sys/memory.h"

namespace {

void IgnoreError(CTcpServer*, CSocketClient*, int, const char*) {}

// Releases the socket library on a failed Initialize; main thread.
void ReleaseLibrary(CTcpServer* server) {
  if (SysSocketLibraryNeeded() && !SysSocketLibraryStop()) ReportError(server, nullptr, kErrCleanup);
}

}  // namespace

bool Initialize(CTcpServer* server) {
  std::srand(SysTickCount());
  server->IsRunning = false;
  server->ListenIPCount = 0;
  server->ListenIPs = nullptr;
  server->ListenSocketCount = 0;
  server->ListenSockets = nullptr;

  server->OnAccept = nullptr;
  server->OnInitializeClient = nullptr;
  server->OnAfterDePacketize = nullptr;
  server->OnAfterPacketize = nullptr;
  server->OnBeforeDePacketize = nullptr;
  server->OnBeforePacketize = nullptr;
  server->OnBeginClientThread = nullptr;
  server->OnDisconnect = nullptr;
  server->OnEndClientThread = nullptr;
  server->OnRecv = nullptr;
  server->OnSend = nullptr;
  server->OnStart = nullptr;
  server->OnStop = nullptr;
  server->OnError = IgnoreError;

  int maxSockets = 0;
  if (!SysSocketLibraryStart(&maxSockets)) {
    ReportError(server, nullptr, kErrStartup);
    return false;
  }
  server->MaxSockets = maxSockets;
  if (server->MaxSockets < kDefaultMaxConnections) {
    ReleaseLibrary(server);
    ReportError(server, nullptr, kErrSocketLimit);
    return false;
  }

  server->MaxInactivityTime = 0.0;
  server->ClientThread = nullptr;
  server->ListenPort = 79;
  server->MaxConnections = kDefaultMaxConnections;
  AtomicStore(server->CurrentConnections, 0);
  AtomicStore(server->NextClientID, 0);
  server->MaxBufferSize = 65535;
  server->PacketHeader = 985746;
  AtomicStore(server->IsListening, false);
  AtomicStore(server->AcceptConnections, false);
  server->PacketMode = true;
  server->EndThreadPollLimit = 10000;
  server->MakeRoomForNewcomer = false;
  server->FairShareUnderPressure = false;
  server->EvictMinSilentMs = kDefaultEvictMinSilentMs;
  server->Newcomer = kSysInvalidSocket;
  server->NewcomerVictim = nullptr;
  server->PumpCycled = nullptr;
  server->CyclePump = nullptr;

  server->ServerLock = SysLockCreate();
  server->MemoryLock = SysLockCreate();
  server->SendStaging = Buffer{nullptr, 0, 0};
  server->RecvStaging = Buffer{nullptr, 0, 0};
  server->Clients = nullptr;
  server->PumpWaker = nullptr;
  server->SlotFreed = nullptr;
  AtomicStore(server->PumpCycles, 0u);

  bool ready = server->ServerLock != nullptr && server->MemoryLock != nullptr &&
               AllocBuffer(server, server->MaxBufferSize, &server->SendStaging) &&
               AllocBuffer(server, server->MaxBufferSize, &server->RecvStaging);
  if (ready) {
    SysLockEnter(server->MemoryLock);
    server->Clients = static_cast<CSocketClient*>(
        SysAllocZero(sizeof(CSocketClient) * static_cast<std::size_t>(server->MaxConnections)));
    SysLockLeave(server->MemoryLock);
    ready = server->Clients != nullptr;
  }
  if (ready) {
    server->PumpWaker = SysWakerCreate();
    server->SlotFreed = SysEventCreate(false, "SlotFreed");
    ready = server->PumpWaker != nullptr && server->SlotFreed != nullptr;
    for (int i = 0; ready && i < server->MaxConnections; ++i) {
      server->Clients[i].Signal = SysEventCreate(false, "ClientSignal");
      ready = server->Clients[i].Signal != nullptr;
    }
  }
  if (!ready) {
    ReleaseServerRecord(server);
    ReleaseLibrary(server);
    return false;
  }
  for (int i = 0; i < server->MaxConnections; ++i) {
    ResetClientSlot(server, &server->Clients[i]);
  }
  return true;
}

bool Start(CTcpServer* server, std::int32_t port) {
  if (server->OnStart != nullptr && !server->OnStart(server, port)) return false;
  server->ListenPort = port;
  if (port > 0) {
    if (!OpenListenSocket(server, port)) {
      CloseListenSocket(server);
      return false;
    }
    AtomicStore(server->IsListening, true);
  }
  if (!StartTcpPump(server)) {
    ReportError(server, nullptr, kErrStartPump);
    return false;
  }
  server->IsRunning = true;
  AtomicStore(server->AcceptConnections, true);
  return true;
}

bool Stop(CTcpServer* server, bool force) {
  NET_ASSERT_LOCK_NOT_HELD(server);
  if (server->OnStop != nullptr && !server->OnStop(server) && !force) return false;
  AtomicStore(server->AcceptConnections, false);

  if (AtomicLoad(server->CurrentConnections) > 0) {
    for (int i = 0; i < server->MaxConnections; ++i) {
      SysLockEnter(server->ServerLock);
      CSocketClient* client = &server->Clients[i];
      if (IsClientAlive(client)) RequestDisconnect(client);
      SysLockLeave(server->ServerLock);
    }
    // Up to 5000 checks, each waiting at most 1 ms for a slot to be freed.
    for (int i = 0; i < 5000; ++i) {
      SysLockEnter(server->ServerLock);
      int current = AtomicLoad(server->CurrentConnections);
      SysLockLeave(server->ServerLock);
      if (current == 0) break;
      SysEventWait(server->SlotFreed, 1);
    }
  }

  if (!StopTcpPump(server)) {
    ReportError(server, nullptr, kErrStopPump);
    return false;
  }
  if (AtomicLoad(server->IsListening)) {
    if (!CloseListenSocket(server)) {
      ReportError(server, nullptr, kErrCloseListen);
      return false;
    }
    AtomicStore(server->IsListening, false);
  }
  server->IsRunning = false;
  return true;
}

namespace {

// Ends what is left in the slots once the pump has gone: connections that
// outlived Stop's wait, and slots whose thread could not be observed.
// Returns false when a thread is still running, so nothing may be freed.
bool FinishRemainingSlots(CTcpServer* server) {
  bool allEnded = true;
  for (int i = 0; i < server->MaxConnections; ++i) {
    CSocketClient* client = &server->Clients[i];
    if (AtomicLoad(client->IsConnected) && !client->IsTearingDown) {
      DisconnectClient(server, client);
    }
    if (client->ThreadHandle == nullptr) continue;
    // A slot whose thread could not be observed: wait for it within the
    // same bound as a hung thread, then release what it used.
    if (!SysThreadWaitEnded(client->ThreadHandle,
                            server->EndThreadPollLimit > 0 ? server->EndThreadPollLimit * 10 : 0)) {
      allEnded = false;
      continue;
    }
    SysThreadClose(client->ThreadHandle);
    if (client->ThreadStartedEvent != nullptr) SysEventClose(client->ThreadStartedEvent);
    FreeBuffer(server, &client->SendBuffer);
    FreeBuffer(server, &client->RecvBuffer);
    ResetClientSlot(server, client);
  }
  return allEnded;
}

}  // namespace

bool Destroy(CTcpServer* server) {
  NET_ASSERT_LOCK_NOT_HELD(server);
  if (server->IsRunning) {
    if (AtomicLoad(server->CurrentConnections) > 0) {
      for (int i = 0; i < server->MaxConnections; ++i) {
        CSocketClient* client = &server->Clients[i];
        SysLockEnter(server->ServerLock);
        bool alive = IsClientAlive(client);
        SysLockLeave(server->ServerLock);
        if (!alive) continue;
        // Flag it first so its thread sees the end and returns, instead of
        // being waited for until the poll limit.
        RequestDisconnect(client);
        DisconnectClient(server, client);
      }
    }
    Stop(server, false);
  }
  server->IsRunning = false;

  // Nothing is freed under a pump that still runs (a vetoed or failed Stop)
  // or under a client thread that has not ended: that memory is left behind
  // and Destroy answers false.
  bool pumpGone = server->PumpThread == nullptr;
  bool slotsDone = pumpGone && server->Clients != nullptr ? FinishRemainingSlots(server) : pumpGone;
  if (!pumpGone || !slotsDone) return false;

  if (server->ListenIPCount > 0 && server->ListenIPs != nullptr) {
    SysLockEnter(server->MemoryLock);
    SysFree(server->ListenIPs);
    SysLockLeave(server->MemoryLock);
  }
  server->ListenIPCount = 0;
  server->ListenIPs = nullptr;
  if (server->ListenSockets != nullptr) {
    CloseListenSocket(server);
    SysLockEnter(server->MemoryLock);
    SysFree(server->ListenSockets);
    SysLockLeave(server->MemoryLock);
    server->ListenSockets = nullptr;
  }
  ReleaseServerRecord(server);

  if (SysSocketLibraryNeeded() && !SysSocketLibraryStop()) {
    ReportError(server, nullptr, kErrCleanup);
    return false;
  }
  return true;
}
