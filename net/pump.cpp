// The pump thread: watches every socket with select, accepts, moves bytes
// between sockets and slot buffers, and tears down flagged connections.
#include <cstdio>
#include <cstdlib>

#include "net/atomic_field.h"
#include "net/engine_internal.h"
#include "sys/clock.h"

namespace {

constexpr int kSelectTimeoutMs = 1000;

// An event label in the form "TAG->tick->random"; the events themselves are
// unnamed, the label only helps debugging.
SysEvent* CreateLabelledEvent(bool manualReset, const char* tag) {
  char label[64];
  std::snprintf(label, sizeof label, "%s->%d->%d", tag, static_cast<int>(SysTickCount()), std::rand());
  return SysEventCreate(manualReset, label);
}

// Leaves the loop while nothing is watched: no listening socket and no
// connection. Returns false when StopPump was seen.
bool WaitForSomethingToWatch(CTcpServer* server) {
  while (AtomicLoad(server->CurrentConnections) == 0) {
    if (AtomicLoad(server->StopPump)) return false;
    SysSelect(nullptr, nullptr, nullptr, 1, server->PumpWaker);
  }
  return !AtomicLoad(server->StopPump);
}

// Whether a connection waits in the listener's backlog. The same look tells
// which connections of this turn already hold their request (held->Readable),
// so their threads find it read when they start. Pump thread, ServerLock
// not held.
bool BacklogWaiting(SysSocket listener, HeldThreads* held) {
  SysSocketSet ready;
  SysSetClear(&ready);
  SysSetAdd(&ready, listener);
  for (int i = 0; i < held->Count; ++i) {
    if (!held->Readable[i]) SysSetAdd(&ready, AtomicLoad(held->Slots[i]->Socket));
  }
  int found = SysSelect(&ready, nullptr, nullptr, 0);
  if (found < 0) return false;
  for (int i = 0; i < held->Count; ++i) held->Polled[i] = true;
  if (found == 0) return false;
  for (int i = 0; i < held->Count; ++i) {
    if (SysSetHas(&ready, AtomicLoad(held->Slots[i]->Socket))) held->Readable[i] = true;
  }
  return SysSetHas(&ready, listener);
}

// Accepts what waits in the listener's backlog, up to kAcceptsPerCycle, so a
// user queued behind a crowd is reached within the cycle instead of one
// select per connection. A newcomer for whom room is being made waits while
// the pump ends its victim (with the lock let go, as every tear-down is made)
// and then takes the freed slot. The threads of the connections placed wait
// in held, suspended. Returns whether a connection was placed.
// Pump thread, ServerLock held (once).
bool DrainBacklog(CTcpServer* server, SysSocket listener, HeldThreads* held) {
  NET_ASSERT_LOCK_HELD(server);
  bool placed = false;
  for (int n = 0; n < kAcceptsPerCycle; ++n) {
    if (n > 0) {
      // The look at the backlog is a system call: made with the lock let go.
      SysLockLeave(server->ServerLock);
      bool waiting = BacklogWaiting(listener, held);
      SysLockEnter(server->ServerLock);
      if (!waiting) break;
    }
    // Into a full table only one newcomer a turn: the slots' turn comes
    // first, and a connection that reset or ended meanwhile frees its slot
    // there instead of a waiting user being refused for it.
    if (n > 0 && AtomicLoad(server->CurrentConnections) >= server->MaxConnections) break;
    bool taken = false;
    if (AcceptConnection(server, listener, &taken, held)) placed = true;
    CSocketClient* victim = server->NewcomerVictim;
    if (victim != nullptr) {
      SysLockLeave(server->ServerLock);
      // The victim may be a connection of this turn: its thread runs before
      // its tear-down waits for it to end.
      ResumeHeldThreads(server, held);
      DisconnectClient(server, victim);
      SysLockEnter(server->ServerLock);
      AdmitNewcomer(server, held);
    }
    // A failed accept (out of descriptors) leaves the backlog as it was:
    // trying again in this turn would only repeat its report.
    if (!taken || !AtomicLoad(server->AcceptConnections)) break;
  }
  return placed;
}

// Tells the slot's thread (and whoever waits for the pump) that bytes moved.
// Called after ServerLock is let go: a thread woken while the pump still
// held it would only wake to wait for the lock. Pump thread.
void SignalMoved(CTcpServer* server, CSocketClient* client) {
  SysEventSet(server->PumpCycled);
  SysEventSet(client->Signal);
}

// One slot's turn. Returns whether anything moved. Pump thread.
bool ServeSlot(CTcpServer* server, CSocketClient* client, SysSocket watched, std::int32_t watchedId,
               SysSocketSet* read, SysSocketSet* write, SysSocketSet* error) {
  bool progress = false;
  // A slot whose socket select did not report has nothing for this turn but
  // the idle check: the lock is not taken for it.
  bool ready = SysSetHas(read, watched) || SysSetHas(write, watched) || SysSetHas(error, watched);
  if ((ready || server->MaxInactivityTime > 0) && SysLockTryEnter(server->ServerLock)) {
    // The connection must still be the one that select looked at: a socket
    // number closed and handed out again in this cycle's accepts is not.
    if (AtomicLoad(client->Socket) == watched && client->ClientID == watchedId &&
        AtomicLoad(client->IsConnected)) {
      if (SysSetHas(read, watched) && ReceiveFromClient(server, client)) progress = true;
      if (SysSetHas(write, watched) && SendToClient(server, client)) progress = true;
      if (SysSetHas(error, watched)) RequestDisconnect(client);
      if (server->MaxInactivityTime > 0) {
        double idle = static_cast<double>(SysTimeSeconds() - client->LastActivity);
        if (idle > server->MaxInactivityTime) {
          RequestDisconnect(client);
          ReportError(server, client, kErrInactivity);
        }
      }
    }
    SysLockLeave(server->ServerLock);
    if (progress) SignalMoved(server, client);
  }
  if (AtomicLoad(client->IsDisconnectPending) && AtomicLoad(client->IsConnected)) {
    DisconnectClient(server, client);
    progress = true;
  }
  return progress;
}

}  // namespace

unsigned TcpPump(void* argument) {
  CTcpServer* server = static_cast<CTcpServer*>(argument);
  AtomicStore(server->StopPump, false);
  AtomicStore(server->PumpRunning, true);
  SysEventSet(server->PumpStartedEvent);

  SysSocketSet read, write, error;
  SysSocket watched[kSysSocketSetSize];
  std::int32_t watchedId[kSysSocketSetSize];
  while (!AtomicLoad(server->StopPump)) {
    SysSetClear(&read);
    SysSetClear(&write);
    SysSetClear(&error);

    bool listening = AtomicLoad(server->IsListening);
    if (listening) {
      for (int i = 0; i < server->ListenSocketCount; ++i) {
        SysSetAdd(&read, server->ListenSockets[i]);
        SysSetAdd(&error, server->ListenSockets[i]);
      }
    } else if (!WaitForSomethingToWatch(server)) {
      return 0;  // PumpRunning stays set; StopTcpPump clears it
    }

    // Client sockets. A socket goes into the write set only while a message
    // waits for it: an idle connection is always writable and would keep
    // select from ever blocking.
    int slots = server->MaxConnections < kSysSocketSetSize ? server->MaxConnections : kSysSocketSetSize;
    bool anyClient = AtomicLoad(server->CurrentConnections) > 0;
    for (int i = 0; i < slots; ++i) {
      CSocketClient* client = &server->Clients[i];
      watched[i] = kSysInvalidSocket;
      if (!anyClient || !AtomicLoad(client->IsConnected)) continue;
      watched[i] = AtomicLoad(client->Socket);
      watchedId[i] = AtomicLoad(client->ClientID);
      // A socket whose stream has ended would be readable for ever.
      if (!AtomicLoad(client->StreamEnded)) SysSetAdd(&read, watched[i]);
      SysSetAdd(&error, watched[i]);
      if (AtomicLoad(client->SendBuffer.Length) > 0) SysSetAdd(&write, watched[i]);
    }

    // The 1 s time-out only matters for the idle check: without an idle
    // limit every event that needs the pump (a connection, bytes, a message
    // to send, a flag, a stop) ends the wait by itself.
    int timeout = server->MaxInactivityTime > 0 ? kSelectTimeoutMs : -1;
    int ready = SysSelect(&read, &write, &error, timeout, server->PumpWaker);
    if (ready < 0) {
      ReportError(server, nullptr, kErrSelect);
      return 1;  // the pump ends; PumpRunning stays set
    }

    bool progress = false;
    if (listening) {
      for (int i = 0; i < server->ListenSocketCount; ++i) {
        if (!SysSetHas(&read, server->ListenSockets[i])) continue;
        if (!SysLockTryEnter(server->ServerLock)) continue;  // stays queued until the next cycle
        // Only a connection that was taken is progress. A readable listener
        // that yields nothing (out of descriptors, or AcceptConnections off
        // during Start and Stop) stays readable: counted as progress it
        // would make the pump spin and report a failed accept each turn.
        HeldThreads held;
        held.Count = 0;
        if (DrainBacklog(server, server->ListenSockets[i], &held)) progress = true;
        SysLockLeave(server->ServerLock);
        ResumeHeldThreads(server, &held);
      }
    }

    if (anyClient || AtomicLoad(server->CurrentConnections) > 0) {
      for (int i = 0; i < slots; ++i) {
        CSocketClient* client = &server->Clients[i];
        if (!AtomicLoad(client->IsConnected)) continue;
        // A slot filled by this cycle's accept was not watched: it gets no
        // reads or writes yet, but a flag set meanwhile is still honoured.
        progress |= ServeSlot(server, client, watched[i], watchedId[i], &read, &write, &error);
      }
    }

    // A cycle that found sockets ready but could move nothing (a busy lock,
    // a framed client held back) waits for a client thread's signal, at
    // most 1 ms, so such a cycle never spins.
    if (ready > 0 && !progress) SysEventWait(server->CyclePump, 1);
    AtomicStore(server->PumpCycles, AtomicLoad(server->PumpCycles) + 1u);
  }
  AtomicStore(server->PumpRunning, false);
  return 0;
}

bool StartTcpPump(CTcpServer* server) {
  // The pump's two events live as long as the server: every client thread
  // of every run may signal them, so they are made once and closed by Destroy.
  if (server->PumpCycled == nullptr) server->PumpCycled = CreateLabelledEvent(false, "PumpCycled");
  if (server->CyclePump == nullptr) server->CyclePump = CreateLabelledEvent(false, "CyclePump");
  server->PumpStartedEvent = CreateLabelledEvent(true, "TP");
  if (server->PumpCycled == nullptr || server->CyclePump == nullptr || server->PumpStartedEvent == nullptr) {
    if (server->PumpStartedEvent != nullptr) SysEventClose(server->PumpStartedEvent);
    server->PumpStartedEvent = nullptr;
    ReportError(server, nullptr, kErrPumpThreadCreate);
    return false;
  }
  server->PumpThread = SysThreadCreateSuspended(TcpPump, server);
  if (server->PumpThread == nullptr) {
    SysEventClose(server->PumpStartedEvent);
    server->PumpStartedEvent = nullptr;
    ReportError(server, nullptr, kErrPumpThreadCreate);
    return false;
  }
  SysThreadSetPriority(server->PumpThread, SysPriority::AboveNormal);
  SysThreadResume(server->PumpThread);
  SysEventWait(server->PumpStartedEvent, -1);
  SysEventClose(server->PumpStartedEvent);
  server->PumpStartedEvent = nullptr;
  return true;
}

bool StopTcpPump(CTcpServer* server) {
  NET_ASSERT_LOCK_NOT_HELD(server);
  // A pump that left its loop by itself has cleared PumpRunning but still
  // has a handle to close.
  if (!AtomicLoad(server->PumpRunning) && server->PumpThread == nullptr) return true;
  AtomicStore(server->StopPump, true);
  WakePump(server);  // ends the current select at once instead of at its time-out
  unsigned code = 0;
  for (;;) {
    if (!SysThreadGetExitCode(server->PumpThread, &code)) {
      ReportError(server, nullptr, kErrPumpExitCode);
      return false;
    }
    if (code != kSysStillActive) break;
    SysThreadWaitEnded(server->PumpThread, 1);
  }
  SysThreadClose(server->PumpThread);
  server->PumpThread = nullptr;
  AtomicStore(server->PumpRunning, false);
  return true;
}
