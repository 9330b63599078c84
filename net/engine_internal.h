// The engine's own operations: what the pump, accept and tear-down do, and
// the primitives they share. Only net/, tests and fuzz targets include this
// header; a handler and the program use net/tcp_server.h.
//
// The files of net/ form stages, each calling only the stages before it:
//
//   errors, lock rules        errors.cpp (the texts), lock_rules.cpp
//   server record, buffers    buffers.cpp <- server_record.cpp (the error
//                             report, the pump waker, the release)
//   client slot               client_slot.cpp
//   exchange, accept,         framing.cpp <- exchange.cpp, client_data.cpp;
//   tear-down                 accept.cpp; teardown.cpp
//   pump                      pump.cpp
//   lifecycle                 listen.cpp <- lifecycle.cpp
//
// A lower stage that must reach an upper one goes through a primitive of its
// own stage: it wakes the pump with WakePump and reports with ReportError,
// and never calls the pump or the lifecycle.
#pragma once
#include <cstdint>

#include "net/lock_rules.h"
#include "net/tcp_server.h"

// --- Server record and buffers ----------------------------------------------------
// Reports a failure through OnError with the fixed text of its code. Any thread.
void ReportError(CTcpServer* server, CSocketClient* client, int code);
// Heap primitives of the engine; each heap call is made under MemoryLock.
// Any thread; the caller owns the buffer (or holds ServerLock for a slot's).
bool AllocBuffer(CTcpServer* server, std::int32_t size, Buffer* buffer);
bool ResizeBuffer(CTcpServer* server, std::int32_t size, Buffer* buffer);
bool FreeBuffer(CTcpServer* server, Buffer* buffer);
// Frees the staging buffers, the slot table, the events and the locks
// (whatever of them exists). Main thread, with no pump or client thread left.
void ReleaseServerRecord(CTcpServer* server);
// Ends the pump's current wait so it starts a cycle at once. Any thread.
void WakePump(CTcpServer* server);

// --- Client slot ------------------------------------------------------------------
// Caller holds ServerLock or owns the slot exclusively.
void ResetClientSlot(CTcpServer* server, CSocketClient* client);
// Sets IsDisconnectPending and wakes the slot's thread and (unless
// wakePump is false, for a caller that wakes it after letting the lock go)
// the pump. ServerLock held.
void FlagDisconnect(CSocketClient* client, bool wakePump = true);
// The lowest slot that is neither connected nor closing, reset, with its
// index in *slotIndex; null when none. Pump thread, ServerLock held.
CSocketClient* GetFreeClientSlot(CTcpServer* server, std::int32_t* slotIndex);

// --- Who holds the slots (client slot stage) -----------------------------------------
// The key a peer's slots are counted under: an IPv4 address as it stands
// (also when written IPv4-mapped), an IPv6 address as its /64 prefix
// ("2001:db8:0:1::/64"). Any thread.
void PeerShareKey(const char* address, char key[64]);
enum class RoomVerdict {
  TableFull,  // refuse the newcomer as the table is full (kErrAcceptTooMany)
  FairShare,  // refuse it: its address holds the most slots, at least half
  Evict,      // close *victim and give the newcomer its slot
};
// What a full table does with a newcomer from newcomerAddress under the
// server's MakeRoomForNewcomer and FairShareUnderPressure. Pump thread,
// ServerLock held.
RoomVerdict ChooseRoomForNewcomer(CTcpServer* server, const char* newcomerAddress, CSocketClient** victim);

// --- Data exchange and framing ----------------------------------------------------
// Framing results.
enum : int {
  kFrameComplete = 1,     // raw mode, a complete packet, or data taken
  kFrameIncomplete = 2,   // the first packet is not complete yet
  kFrameBadHeader = -2,
  kFrameBadLength = -3,   // zero, negative, or a payload longer than MaxBufferSize
  kFrameNoMemory = -4,
  kFrameRefused = -5,
};
// The verdict on the slot's first received packet. ServerLock held.
int CheckPacketHeader(CTcpServer* server, CSocketClient* client);
// Stages the slot's message in SendStaging, framed or raw. Pump thread,
// ServerLock held.
int Packetize(CTcpServer* server, CSocketClient* client);
// Moves the first packet (or all raw bytes) of RecvBuffer into target.
// Client thread, ServerLock held (inside GetClientData).
int DePacketize(CTcpServer* server, CSocketClient* client, Buffer* target);
// Marks the start and the end of the pump's use of a slot's socket with
// ServerLock let go (PumpIo). BeginPumpIo refuses a slot that is being torn
// down. Pump thread, ServerLock held.
bool BeginPumpIo(CSocketClient* client);
void EndPumpIo(CSocketClient* client);
// Reads what the socket holds into RecvBuffer. Pump thread, ServerLock held
// once: it is let go for the recv itself.
bool ReceiveFromClient(CTcpServer* server, CSocketClient* client);
// The same for a connection just accepted, whose request often came with
// it: reads what is already waiting and never waits itself; a socket with
// nothing yet is left to select. Pump thread, ServerLock held once (let go
// for the recv).
bool ReceiveIfWaiting(CTcpServer* server, CSocketClient* client);
// Sends the pending message. Pump thread, ServerLock held once: it is let go
// for the send itself.
bool SendToClient(CTcpServer* server, CSocketClient* client);

// --- Accepting connections and client threads -------------------------------------
// The most connections one pump turn takes from a listener's backlog.
constexpr int kAcceptsPerCycle = 64;
// Slots placed in one accept turn whose threads were made suspended: the
// pump reads what came with each connection and resumes its thread once it
// has let ServerLock go, so the thread finds its request waiting and the
// lock free. Pump thread.
struct HeldThreads {
  CSocketClient* Slots[kAcceptsPerCycle];
  bool Readable[kAcceptsPerCycle];  // select has seen the slot's socket readable
  bool Polled[kAcceptsPerCycle];    // select has looked at the slot's socket
  int Count;
};
// Accepts one connection into a free slot, or refuses it. When a full table
// makes room for it, the newcomer waits in server->Newcomer and its
// victim, flagged and reported, in server->NewcomerVictim: the pump ends the
// victim (DisconnectClient) and then calls AdmitNewcomer. Returns whether
// the connection was placed (or waits for its room); *taken, when given, says
// whether a connection came off the backlog at all (placed or refused), which
// a failed accept (out of descriptors) or a paused server does not. Given
// held (with room left in it), a placed connection's thread is made
// suspended and its slot added there for the caller to resume with
// ResumeHeldThreads. Pump thread, ServerLock held once (let go for the
// accept itself).
bool AcceptConnection(CTcpServer* server, SysSocket listener, bool* taken = nullptr, HeldThreads* held = nullptr);
// Gives the waiting newcomer the slot its victim left (or refuses it with
// kErrAcceptTooMany when the slot is still taken); held as for
// AcceptConnection. Pump thread, ServerLock held.
bool AdmitNewcomer(CTcpServer* server, HeldThreads* held = nullptr);
// Pump thread, ServerLock held.
bool InitializeClient(CTcpServer* server, CSocketClient* client);
// Pump thread, ServerLock held. Without resume the thread is made suspended.
bool StartClientThread(CTcpServer* server, CSocketClient* client, bool resume = true);
// Reads what came with each held connection and resumes its thread, then
// empties held. Pump thread, ServerLock not held.
void ResumeHeldThreads(CTcpServer* server, HeldThreads* held);
// The first code of every client thread; its start record is its slot.
unsigned ClientThreadEntry(void* client);

// --- Tearing connections down ------------------------------------------------------
// Waits for the slot's thread to end (ending it after EndThreadPollLimit
// polls). Pump or main thread, ServerLock not held.
bool EndClientThread(CTcpServer* server, CSocketClient* client);
// Ends the slot's thread, closes its socket and frees the slot. Pump or main
// thread, ServerLock not held; one thread per slot at a time.
bool DisconnectClient(CTcpServer* server, CSocketClient* client);

// --- Pump thread ---------------------------------------------------------------------
unsigned TcpPump(void* server);
// Main thread (Start).
bool StartTcpPump(CTcpServer* server);
// Main thread (Stop), ServerLock not held: the pump may need it to finish a
// tear-down before it can end.
bool StopTcpPump(CTcpServer* server);

// --- Listening sockets (lifecycle) ---------------------------------------------------
// Main thread.
bool OpenListenSocket(CTcpServer* server, std::int32_t port);
// Main thread.
bool CloseListenSocket(CTcpServer* server);
