// The socket server engine as its users see it: the CTcpServer record, its
// client slots, the hooks, and the operations the program and a client
// thread call. The pump's own operations are in net/engine_internal.h, which
// only net/, tests and fuzz targets include.
//
//   main thread   Initialize -> Start -> ... -> Stop -> Destroy
//   TcpPump       the only thread that calls select/accept/recv/send; it
//                 accepts, moves bytes between sockets and slot buffers, flags
//                 broken and idle connections and tears down flagged ones
//   client thread one per connection, runs ClientThread(server, client,
//                 scratch); exchanges bytes with the pump through its slot's
//                 RecvBuffer/SendBuffer and wakes it through CyclePump
//
// Locks: ServerLock (recursive, try-able) guards the slot table, each slot's
// flags and buffers, CurrentConnections, NextClientID and the pump's per-slot
// work. MemoryLock is innermost and held only around one heap call.
// Order: ServerLock, then MemoryLock, never the reverse.
//
// Fields that another thread reads without the lock (the slot flags, buffer
// lengths, counters and pump flags) are read and written with the relaxed
// atomic accessors of net/atomic_field.h.
#pragma once
#include <cstdint>

#include "net/buffer.h"
#include "net/errors.h"
#include "sys/event.h"
#include "sys/lock.h"
#include "sys/socket.h"
#include "sys/socket_set.h"
#include "sys/thread.h"

struct CTcpServer;
struct CSocketClient;

// Hooks: null means "not installed", which acts as a hook that returned true.
using AcceptHook = bool (*)(CTcpServer* server, CSocketClient* client);
using BufferHook = bool (*)(CTcpServer* server, CSocketClient* client, Buffer* buffer);
using BeginThreadHook = void (*)(CTcpServer* server, CSocketClient* client, SysThread* thread);
using ClientHook = void (*)(CTcpServer* server, CSocketClient* client);
// client: the slot concerned; for a connection refused before it had a slot
// (codes 5 and 6) a record on the reporting thread's stack that holds only
// PeerAddress, PeerPort and Server (SlotIndex and ClientID -1, not
// connected), valid during the call; null when no connection is concerned.
using ErrorHook = void (*)(CTcpServer* server, CSocketClient* client, int code, const char* message);
using StartHook = bool (*)(CTcpServer* server, int port);
using StopHook = bool (*)(CTcpServer* server);
// The routine every client thread runs; scratch is an empty 1024-byte Buffer
// that the engine frees after the call.
using ClientThreadProc = void (*)(CTcpServer* server, CSocketClient* client, Buffer* scratch);

// One connection slot (client slot record).
struct CSocketClient {
  bool IsConnected;          // guarded by ServerLock; atomic reads elsewhere
  bool IsDisconnectPending;  // guarded by ServerLock; atomic reads elsewhere
  bool PacketMode;           // the server's PacketMode when the slot was reset
  char PeerAddress[64];
  std::int32_t PeerPort;
  std::int32_t ClientID;     // written by the pump under ServerLock; atomic reads elsewhere
  std::int32_t SlotIndex;
  Buffer SendBuffer;         // guarded by ServerLock; Length read atomically
  Buffer RecvBuffer;         // guarded by ServerLock; Length read atomically
  SysSocket Socket;
  SysThread* ThreadHandle;
  SysEvent* ThreadStartedEvent;
  std::int64_t LastActivity;  // seconds since 1970; guarded by ServerLock
  CTcpServer* Server;
  // Set under ServerLock by the thread that has begun tearing this slot
  // down, so the pump and Destroy never end one thread or close one socket
  // twice. Cleared by the reset at the end of the tear-down.
  bool IsTearingDown;
  // Signalled by the pump whenever something this slot's thread may wait
  // for happened: bytes arrived, the pending message left, the slot was
  // flagged. Belongs to the table, not to one connection: a reset keeps it.
  SysEvent* Signal;
  // Set by the pump when the peer ended its stream (recv returned 0): no
  // more bytes will come, but the connection lives on until its answer has
  // left. The pump no longer reads such a socket. Guarded by ServerLock;
  // atomic reads elsewhere.
  bool StreamEnded;
  // Set by the pump when the first byte arrived. Only a connection that has
  // never spoken may be closed to make room for a newcomer. Guarded by
  // ServerLock.
  bool HasSpoken;
  // SysTickCount() when the connection was accepted. Guarded by ServerLock.
  std::uint32_t AcceptedTick;
  // Set by the pump while it uses the slot's socket with ServerLock let go
  // (a recv, a send, or a new connection waiting for its thread's start).
  // A tear-down from another thread (Destroy while serving) waits for it to
  // clear before it touches the thread or the socket; the pump starts no
  // such use on a slot that is being torn down. Guarded by ServerLock.
  bool PumpIo;
};

struct CTcpServer {
  AcceptHook OnAccept;
  AcceptHook OnInitializeClient;
  BufferHook OnAfterDePacketize;
  BufferHook OnAfterPacketize;
  BufferHook OnBeforeDePacketize;
  BufferHook OnBeforePacketize;
  BeginThreadHook OnBeginClientThread;
  ClientHook OnDisconnect;
  ClientHook OnEndClientThread;
  ErrorHook OnError;
  BufferHook OnRecv;
  BufferHook OnSend;
  StartHook OnStart;
  StopHook OnStop;
  bool IsRunning;
  bool AcceptConnections;    // atomic: read by the pump
  std::int32_t ListenPort;
  SysEvent* PumpCycled;      // auto-reset; the pump signals progress
  SysEvent* CyclePump;       // auto-reset; wakes the pump's end-of-cycle wait
  std::int32_t ListenIPCount;
  char (*ListenIPs)[16];
  CSocketClient* Clients;
  std::int32_t MaxBufferSize;
  std::uint32_t PacketHeader;
  std::int32_t CurrentConnections;  // guarded by ServerLock; atomic reads elsewhere
  std::int32_t MaxConnections;
  std::int32_t NextClientID;        // guarded by ServerLock; atomic reads elsewhere
  std::int32_t MaxSockets;
  double MaxInactivityTime;
  Buffer SendStaging;        // pump only (filled under ServerLock, sent with it let go)
  Buffer RecvStaging;        // pump only (filled with ServerLock let go, taken under it)
  std::int32_t ListenSocketCount;
  SysSocket* ListenSockets;
  bool IsListening;          // atomic: read by the pump
  bool PacketMode;
  bool StopPump;             // atomic: set by StopTcpPump, read by the pump
  bool PumpRunning;          // atomic: set by the pump, cleared by it or StopTcpPump
  SysEvent* PumpStartedEvent;
  SysThread* PumpThread;
  SysLock* ServerLock;
  SysLock* MemoryLock;
  ClientThreadProc ClientThread;

  // How many 10 ms polls EndClientThread makes before it terminates a hung
  // client thread (10000, that is 100 s). Tests may lower it after Initialize.
  std::int32_t EndThreadPollLimit;
  // Wakes the pump out of select when a client thread has news for it.
  SysWaker* PumpWaker;
  // Auto-reset; signalled by DisconnectClient each time a slot is freed, so
  // Stop's wait for the connections to go ends as soon as they have.
  SysEvent* SlotFreed;

  // Behaviour under pressure, off after Initialize (a full table then
  // refuses every newcomer with kErrAcceptTooMany); a program turns them on
  // before Start.
  // Make room for a newcomer: when no slot is free, the connection that has
  // never sent a byte and has been silent longest, taken from the peer
  // address holding the most slots, is closed (kErrEvictedForNewcomer) and
  // the newcomer takes its slot.
  bool MakeRoomForNewcomer;
  // Fair share under pressure: when no slot is free, a newcomer whose
  // address already holds the most slots, and at least half of them, is
  // refused with kErrAcceptTooMany.
  bool FairShareUnderPressure;
  // How long a silent connection is safe from being closed for a newcomer.
  std::int32_t EvictMinSilentMs;
  // A newcomer accepted while its room is being made: the pump ends the
  // evicted connection and then gives the newcomer its slot. Pump thread,
  // under ServerLock.
  SysSocket Newcomer;
  char NewcomerAddress[64];
  std::int32_t NewcomerPort;
  CSocketClient* NewcomerVictim;
  // How many cycles the pump has run since Initialize (wrapping); atomic:
  // written by the pump, read by tests and tools that bound its activity.
  std::uint32_t PumpCycles;
};

// The number of client slots Initialize allocates.
constexpr int kDefaultMaxConnections = 10;
// How long Initialize makes a silent connection safe from being closed for
// a newcomer (EvictMinSilentMs).
constexpr int kDefaultEvictMinSilentMs = 0;

// --- The program's operations (main thread) -----------------------------------
// Prepares the record: hooks cleared, defaults set, locks, staging buffers,
// slot table and events made. Main thread, before any other call.
bool Initialize(CTcpServer* server);
// Opens the listening sockets (port > 0) and starts the pump: one per
// ListenIPs entry, or with ListenIPCount 0 the IPv4 and the IPv6 wildcard
// (IPv4 alone on a system without IPv6). Main thread.
bool Start(CTcpServer* server, std::int32_t port);
// Flags every connection, waits for them to go, stops the pump and closes the
// listening sockets. Main thread, ServerLock not held.
bool Stop(CTcpServer* server, bool force);
// Stops a running server and frees everything Initialize made; false (and
// nothing freed) while a thread may still use it. Main thread, ServerLock not held.
bool Destroy(CTcpServer* server);
// The port the first listening socket is bound to (after Start with a port
// the system chose); 0 when not listening. Main thread.
std::int32_t BoundListenPort(CTcpServer* server);
// Whether the server also listens on IPv6: after a Start on any address
// (ListenIPCount 0) on a system that has IPv6. Main thread.
bool ListensOnIPv6(CTcpServer* server);

// --- The handler's operations (client thread) ---------------------------------
// Any thread; takes ServerLock (recursive, so it may be held).
bool IsClientAlive(CSocketClient* client);
// Whether the peer has ended its stream (half-closed): the bytes already in
// RecvBuffer are all that will come. The connection stays alive for its
// answer, so a handler that waits for bytes ends its wait on this too
// (WaitForClientData then returns at once). Any thread; no lock.
bool HasStreamEnded(CSocketClient* client);
// Flags the connection for the pump to close. Any thread; takes ServerLock
// (recursive, so it may be held).
bool RequestDisconnect(CSocketClient* client);
// Takes the received bytes (raw) or the first complete packet (framed) into
// target. Client thread; never blocks (it only tries ServerLock), so it may
// be called with ServerLock held.
bool GetClientData(CSocketClient* client, Buffer* target);
// Places a message for the pump to send when none is pending. Client thread;
// never blocks (it only tries ServerLock).
bool TrySendClientData(CSocketClient* client, const void* data, std::int32_t length);
// Client thread, ServerLock not held: waits until the message is placed or
// the client is gone.
bool SendClientData(CSocketClient* client, const void* data, std::int32_t length);
// Client thread, ServerLock not held: waits until the pending message has
// left or the client is gone.
bool WaitUntilSent(CSocketClient* client);
// Client thread, ServerLock not held: waits at most ms for received bytes for
// this client; true when bytes are waiting in RecvBuffer. Returns early,
// false, when the client stops being alive or its peer has ended its stream.
bool WaitForClientData(CSocketClient* client, int ms);
