// The server record: buffers, error reporting and Initialize.
#include <cstdlib>
#include <cstring>

#include "net/atomic_field.h"
#include "net/tcp_server.h"
#include "sys/clock.h"
#include "sys/memory.h"

namespace {

void IgnoreError(CTcpServer*, CSocketClient*, int, const char*) {}

// Releases the socket library on a failed Initialize; main thread.
void ReleaseLibrary(CTcpServer* server) {
  // Does nothing when no platform library is needed; a failed stop of the library goes through
  // ReportError as kErrCleanup.
  if (SysSocketLibraryNeeded() && !SysSocketLibraryStop()) ReportError(server, nullptr, kErrCleanup);
}

}  // namespace

void ReportError(CTcpServer* server, CSocketClient* client, int code) {
  // A missing hook or a code outside 0..kErrErrorCount-1 drops the report, so the message table is
  // never indexed out of range.
  if (server->OnError == nullptr || code < 0 || code >= kErrErrorCount) return;
  server->OnError(server, client, code, kTcpServerErrorText[code]);
}

bool AllocBuffer(CTcpServer* server, std::int32_t size, Buffer* buffer) {
  SysLockEnter(server->MemoryLock);
  // A size of zero or less still gets a 1-byte zeroed block, while Capacity keeps the size asked
  // for: size 0 gives a valid Data and Capacity 0.
  char* block = static_cast<char*>(SysAllocZero(size > 0 ? static_cast<std::size_t>(size) : 1));
  SysLockLeave(server->MemoryLock);
  buffer->Capacity = size;
  buffer->Data = block;
  // On failure the buffer is left as Data null and Capacity 0.
  if (block == nullptr) buffer->Capacity = 0;
  return block != nullptr;
}

bool ResizeBuffer(CTcpServer* server, std::int32_t size, Buffer* buffer) {
  // A size of zero or less keeps the current block and counts as success; a failed reallocation
  // also leaves the buffer as it was.
  if (size <= 0) return true;
  SysLockEnter(server->MemoryLock);
  char* block = static_cast<char*>(SysRealloc(buffer->Data, static_cast<std::size_t>(size)));
  SysLockLeave(server->MemoryLock);
  if (block == nullptr) return false;
  buffer->Data = block;
  buffer->Capacity = size;
  return true;
}

bool FreeBuffer(CTcpServer* server, Buffer* buffer) {
  // The result tells whether a block was freed; the fields are cleared either way, so freeing
  // twice is harmless.
  bool freed = buffer->Data != nullptr;
  if (freed) {
    SysLockEnter(server->MemoryLock);
    SysFree(buffer->Data);
    SysLockLeave(server->MemoryLock);
  }
  buffer->Data = nullptr;
  // Length is stored atomically because other threads read it without the lock.
  AtomicStore(buffer->Length, 0);
  buffer->Capacity = 0;
  return freed;
}

bool Initialize(CTcpServer* server) {
  // Seeds the C random generator from the tick count, once per Initialize.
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
  // The no-op handler is installed here, so failures reported during Initialize reach no program
  // hook.
  server->OnError = IgnoreError;

  int maxSockets = 0;
  if (!SysSocketLibraryStart(&maxSockets)) {
    ReportError(server, nullptr, kErrStartup);
    return false;
  }
  server->MaxSockets = maxSockets;
  // The platform must allow at least as many sockets as the default slot count; otherwise the
  // library is released again.
  if (server->MaxSockets < kDefaultMaxConnections) {
    ReleaseLibrary(server);
    ReportError(server, nullptr, 32);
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
  server->PumpCycled = nullptr;
  server->CyclePump = nullptr;

  server->ServerLock = SysLockCreate();
  server->MemoryLock = SysLockCreate();
  // Every resource field is nulled before anything is made, so ReleaseServerRecord can tell made
  // parts from unmade ones after a partial failure.
  server->SendStaging = Buffer{nullptr, 0, 0};
  server->RecvStaging = Buffer{nullptr, 0, 0};
  server->Clients = nullptr;
  server->PumpWaker = nullptr;
  server->SlotFreed = nullptr;

  // The locks are checked first because AllocBuffer takes MemoryLock; the && chain stops at the
  // first failure.
  bool ready = server->ServerLock != nullptr && server->MemoryLock != nullptr &&
               AllocBuffer(server, server->MaxBufferSize, &server->SendStaging) &&
               AllocBuffer(server, server->MaxBufferSize, &server->RecvStaging);
  if (ready) {
    SysLockEnter(server->MemoryLock);
    // Zeroed memory leaves each slot's Signal null, so a release after a failed event creation
    // closes only the events already made.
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
  // Slots are reset only after all their Signals exist, since a reset keeps the Signal.
  for (int i = 0; i < server->MaxConnections; ++i) {
    ResetClientSlot(server, &server->Clients[i]);
  }
  return true;
}

void ReleaseServerRecord(CTcpServer* server) {
  // A null MemoryLock means no buffer or slot table was allocated, and the frees below need that
  // lock.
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
  // The locks are destroyed last because the frees above still take MemoryLock.
  if (server->ServerLock != nullptr) SysLockDestroy(server->ServerLock);
  if (server->MemoryLock != nullptr) SysLockDestroy(server->MemoryLock);
  server->ServerLock = nullptr;
  server->MemoryLock = nullptr;
}
