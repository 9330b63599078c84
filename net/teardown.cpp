// Tearing a connection down: ending its client thread, closing its socket
// and giving its slot back.
#include "net/atomic_field.h"
#include "net/engine_internal.h"
#include "sys/event.h"
#include "sys/thread.h"

bool EndClientThread(CTcpServer* server, CSocketClient* client) {
  NET_ASSERT_LOCK_NOT_HELD(server);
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
        // The thread is ended while this thread holds ServerLock, so it
        // cannot die owning it: let go first, and a thread that entered the
        // lock in that gap would keep it for ever, blocking the pump, Stop
        // and the status dialog. (POSIX cancels only outside any lock, and
        // a thread waiting for one stays cancellable, so this cannot
        // deadlock there.) What ending a thread from outside still cannot
        // make safe on Windows: TerminateThread stops it wherever it is, so
        // a thread killed inside the heap, or inside any other lock of the C
        // runtime or the system, leaves that lock held and the next thread
        // to allocate blocks for ever; a thread killed while it waits for
        // ServerLock may leave the lock counting a waiter that is gone.
        // Only the 100 s bound keeps that rare.
        SysThreadTerminate(thread, 1);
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
  NET_ASSERT_LOCK_NOT_HELD(server);
  // Claim the slot: the pump and Destroy never tear one slot down together.
  SysLockEnter(server->ServerLock);
  if (client->IsTearingDown) {
    SysLockLeave(server->ServerLock);
    return true;
  }
  client->IsTearingDown = true;
  // Destroy tears slots down while the pump still serves: it waits until the
  // pump has finished with this socket (the pump starts nothing new on it
  // now, and signals the slot when it is done).
  while (client->PumpIo) {
    SysLockLeave(server->ServerLock);
    SysEventWait(client->Signal, 10);
    SysLockEnter(server->ServerLock);
  }
  SysLockLeave(server->ServerLock);

  EndClientThread(server, client);
  bool threadMayRun = client->ThreadHandle != nullptr;

  // The slot is claimed and its thread has ended: nobody else uses or closes
  // its socket, which is closed before the lock is taken (two system calls
  // fewer under it).
  bool connected = AtomicLoad(client->IsConnected);
  if (connected) {
    SysShutdownBoth(client->Socket);
    SysCloseSocket(client->Socket);
  }

  SysLockEnter(server->ServerLock);
  AtomicStore(client->IsDisconnectPending, false);
  if (!connected) {
    client->IsTearingDown = false;
    SysLockLeave(server->ServerLock);
    return true;
  }
  AtomicStore(client->IsConnected, false);
  AtomicAdd(server->CurrentConnections, -1);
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
