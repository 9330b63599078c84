// Start, Stop and Destroy: the server's life on the main thread.
#include "net/atomic_field.h"
#include "net/tcp_server.h"
#include "sys/memory.h"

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
