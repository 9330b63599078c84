// The server record's shared primitives: the one report every failure goes
// through and the waker that ends the pump's wait (every stage above may
// call them; they only read the record and signal), and the release of what
// Initialize made.
#include "net/engine_internal.h"
#include "sys/event.h"
#include "sys/lock.h"
#include "sys/memory.h"
#include "sys/socket_set.h"

void ReportError(CTcpServer* server, CSocketClient* client, int code) {
  if (server->OnError == nullptr || code < 0 || code >= kErrErrorCount) return;
  server->OnError(server, client, code, kTcpServerErrorText[code]);
}

void WakePump(CTcpServer* server) {
  if (server->CyclePump != nullptr) SysEventSet(server->CyclePump);
  if (server->PumpWaker != nullptr) SysWake(server->PumpWaker);
}

void ReleaseServerRecord(CTcpServer* server) {
  if (server->MemoryLock != nullptr) {
    FreeBuffer(server, &server->SendStaging);
    FreeBuffer(server, &server->RecvStaging);
    if (server->Clients != nullptr) {
      for (int i = 0; i < server->MaxConnections; ++i) {
        if (server->Clients[i].Signal != nullptr) SysEventClose(server->Clients[i].Signal);
      }
      SysLockEnter(server->MemoryLock);
      SysFree(server->Clients);
      SysLockLeave(server->MemoryLock);
    }
  }
  server->Clients = nullptr;
  if (server->PumpWaker != nullptr) SysWakerClose(server->PumpWaker);
  if (server->SlotFreed != nullptr) SysEventClose(server->SlotFreed);
  if (server->PumpCycled != nullptr) SysEventClose(server->PumpCycled);
  if (server->CyclePump != nullptr) SysEventClose(server->CyclePump);
  server->PumpWaker = nullptr;
  server->SlotFreed = nullptr;
  server->PumpCycled = nullptr;
  server->CyclePump = nullptr;
  if (server->ServerLock != nullptr) SysLockDestroy(server->ServerLock);
  if (server->MemoryLock != nullptr) SysLockDestroy(server->MemoryLock);
  server->ServerLock = nullptr;
  server->MemoryLock = nullptr;
}
