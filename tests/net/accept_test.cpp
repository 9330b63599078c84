// Accepting connections, client slots and client threads.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sys/clock.h"
#include "sys/event.h"
#include "tests/net/engine_fixture.h"
#include "tests/sys/thread_helper.h"

namespace test {
namespace {

std::atomic<int> g_endHooks{0};
std::atomic<int> g_disconnectHooks{0};
void CountEnd(CTcpServer*, CSocketClient*) { ++g_endHooks; }
void CountDisconnect(CTcpServer*, CSocketClient*) { ++g_disconnectHooks; }

// Holds its connection until the client closes or the slot is flagged.
void HoldThread(CTcpServer*, CSocketClient* client, Buffer*) {
  while (IsClientAlive(client) && !HasStreamEnded(client)) WaitForClientData(client, 10);
}

class AcceptTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    g_endHooks = 0;
    g_disconnectHooks = 0;
    server_.PacketMode = false;
    server_.ClientThread = HoldThread;
    port_ = StartListening();
  }
  // Neither a thread handle nor a start event in the slot.
  bool SlotHasNoThread(int slot) {
    return Locked([&] {
      return server_.Clients[slot].ThreadHandle == nullptr && server_.Clients[slot].ThreadStartedEvent == nullptr;
    });
  }
  // Opens n held connections.
  std::vector<std::unique_ptr<LoopbackClient>> Open(int n) {
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < n; ++i) {
      clients.push_back(std::make_unique<LoopbackClient>());
      EXPECT_TRUE(clients.back()->Connect(port_));
      EXPECT_TRUE(WaitConnections(i + 1)) << i;
    }
    return clients;
  }
  int port_ = 0;
};

TEST_F(AcceptTest, TenConnectionsThenAnEleventhIsRefused) {
  auto clients = Open(10);
  EXPECT_EQ(AtomicLoad(server_.NextClientID), 10);
  SysLockEnter(server_.ServerLock);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(server_.Clients[i].ClientID, i);
    EXPECT_EQ(server_.Clients[i].SlotIndex, i);
    EXPECT_STREQ(server_.Clients[i].PeerAddress, "127.0.0.1");
    EXPECT_GT(server_.Clients[i].PeerPort, 0);
  }
  SysLockLeave(server_.ServerLock);
  LoopbackClient eleventh;
  ASSERT_TRUE(eleventh.Connect(port_));
  EXPECT_TRUE(eleventh.WaitClosed());
  EXPECT_TRUE(WaitFor([&] { return Errors(kErrAcceptTooMany) == 1; }));
  EXPECT_EQ(AtomicLoad(server_.NextClientID), 10);
  EXPECT_EQ(Connections(), 10);
}

// Listening on any address: one port over both families, both sharing the
// ten slots, each slot naming its peer in its own family's text.
TEST_F(AcceptTest, AnyAddressServesIPv4AndIPv6OnOnePort) {
  ASSERT_TRUE(ListensOnIPv6(&server_));
  EXPECT_EQ(server_.ListenSocketCount, 2);
  std::vector<std::unique_ptr<LoopbackClient>> clients;
  for (int i = 0; i < 10; ++i) {
    clients.push_back(std::make_unique<LoopbackClient>());
    ASSERT_TRUE(i % 2 == 0 ? clients.back()->Connect(port_) : clients.back()->Connect6(port_)) << i;
    ASSERT_TRUE(WaitConnections(i + 1)) << i;
  }
  SysLockEnter(server_.ServerLock);
  for (int i = 0; i < 10; ++i) {
    EXPECT_STREQ(server_.Clients[i].PeerAddress, i % 2 == 0 ? "127.0.0.1" : "::1") << i;
    EXPECT_GT(server_.Clients[i].PeerPort, 0);
  }
  SysLockLeave(server_.ServerLock);
  // The table is full for either family.
  LoopbackClient over6;
  ASSERT_TRUE(over6.Connect6(port_));
  EXPECT_TRUE(over6.WaitClosed());
  EXPECT_TRUE(WaitFor([&] { return Errors(kErrAcceptTooMany) == 1; }));
  EXPECT_EQ(Connections(), 10);
}

// A refused connection is reported with its peer's address and port.
TEST_F(AcceptTest, ARefusalNamesThePeer) {
  static std::atomic<int> refusedPort{0};
  static char refusedAddress[64];
  refusedPort = 0;
  server_.OnError = [](CTcpServer* server, CSocketClient* client, int code, const char* message) {
    ErrorLog::Record(server, client, code, message);
    if (code != kErrAcceptTooMany || client == nullptr) return;
    EXPECT_EQ(client->SlotIndex, -1);
    EXPECT_FALSE(IsClientAlive(client));
    std::memcpy(refusedAddress, client->PeerAddress, sizeof refusedAddress);
    refusedPort = client->PeerPort;
  };
  auto clients = Open(10);
  LoopbackClient refused;
  ASSERT_TRUE(refused.Connect6(port_));
  EXPECT_TRUE(refused.WaitClosed());
  ASSERT_TRUE(WaitFor([&] { return refusedPort.load() != 0; }));
  EXPECT_STREQ(refusedAddress, "::1");
}

TEST_F(AcceptTest, LowestFreeSlotFirstAndNeverAClosingOne) {
  auto clients = Open(3);
  // Slot 1 is Closing while the pump has not torn it down yet: hold the
  // lock so the pump cannot, and check the slot search skips it.
  SysLockEnter(server_.ServerLock);
  FlagDisconnect(&server_.Clients[1]);
  std::int32_t index = -1;
  CSocketClient* slot = GetFreeClientSlot(&server_, &index);
  EXPECT_EQ(index, 3);
  EXPECT_EQ(slot, &server_.Clients[3]);
  SysLockLeave(server_.ServerLock);
  EXPECT_TRUE(WaitConnections(2));
  // Slot 1 is free again and is the next one handed out.
  LoopbackClient next;
  ASSERT_TRUE(next.Connect(port_));
  EXPECT_TRUE(WaitConnections(3));
  EXPECT_TRUE(AtomicLoad(server_.Clients[1].IsConnected));
  EXPECT_EQ(Locked([&] { return server_.Clients[1].ClientID; }), 3);
}

bool RejectAccept(CTcpServer*, CSocketClient*) { return false; }

TEST_F(AcceptTest, RefusedAcceptsStillUseAnId) {
  struct Case {
    bool Filter;  // OnAccept refuses; otherwise OnInitializeClient does
    int Code;
  };
  // The refusal's report names the peer, as every refusal's does.
  static std::atomic<int> refusedPort{0};
  static char refusedAddress[64];
  server_.OnError = [](CTcpServer* server, CSocketClient* client, int code, const char* message) {
    if ((code == kErrAcceptFilter || code == kErrAcceptInitClient) && client != nullptr) {
      EXPECT_EQ(client->SlotIndex, -1);
      std::memcpy(refusedAddress, client->PeerAddress, sizeof refusedAddress);
      refusedPort = client->PeerPort;  // the address is read once this is seen
    }
    ErrorLog::Record(server, client, code, message);
  };
  for (Case c : {Case{true, kErrAcceptFilter}, Case{false, kErrAcceptInitClient}}) {
    refusedPort = 0;
    int before = AtomicLoad(server_.NextClientID);
    (c.Filter ? server_.OnAccept : server_.OnInitializeClient) = RejectAccept;
    LoopbackClient client;
    ASSERT_TRUE(client.Connect(port_));
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_TRUE(WaitFor([&] { return Errors(c.Code) == 1; }));
    ASSERT_TRUE(WaitFor([&] { return refusedPort.load() != 0; }));
    EXPECT_STREQ(refusedAddress, "127.0.0.1");
    EXPECT_EQ(AtomicLoad(server_.NextClientID), before + 1);
    EXPECT_EQ(Connections(), 0);
    EXPECT_FALSE(server_.Clients[0].IsConnected);
    EXPECT_EQ(server_.Clients[0].SendBuffer.Data, nullptr);
    server_.OnAccept = nullptr;
    server_.OnInitializeClient = nullptr;
  }
}

TEST_F(AcceptTest, SocketFailuresOfAccept) {
  struct Case {
    SysFault Fault;
    int Code;
  };
  for (Case c : {Case{SysFault::Accept, kErrAcceptSocket}, Case{SysFault::AcceptAborted, kErrAcceptPreDisconnect}}) {
    SysFaultArm(c.Fault, 0);
    LoopbackClient client;
    ASSERT_TRUE(client.Connect(port_));
    EXPECT_TRUE(WaitFor([&] { return Errors(c.Code) == 1; }));
    // The connection stays queued and is accepted in a later cycle.
    EXPECT_TRUE(WaitConnections(1));
    EXPECT_EQ(AtomicLoad(server_.NextClientID), c.Fault == SysFault::Accept ? 1 : 2);
    client.Close();
    EXPECT_TRUE(WaitConnections(0));
  }
}

TEST_F(AcceptTest, NoClientThreadMeansNoThread) {
  server_.ClientThread = nullptr;
  server_.OnEndClientThread = CountEnd;
  LoopbackClient client;
  ASSERT_TRUE(client.Connect(port_));
  ASSERT_TRUE(WaitConnections(1));
  EXPECT_TRUE(SlotHasNoThread(0));
  client.Close();
  EXPECT_TRUE(WaitConnections(0));
  EXPECT_EQ(g_endHooks, 0);
}

TEST_F(AcceptTest, ClientThreadThatCannotStart) {
  for (SysFault fault : {SysFault::ThreadCreate, SysFault::EventCreate}) {
    ErrorLog::Get().Clear();
    SysFaultArm(fault, 0);
    LoopbackClient client;
    ASSERT_TRUE(client.Connect(port_));
    EXPECT_TRUE(WaitFor([&] { return Errors(kErrClientThreadCreate) == 1; }));
    // Alive and counted, without a thread, until the peer goes.
    EXPECT_EQ(Connections(), 1);
    EXPECT_TRUE(SlotHasNoThread(0));
    client.Close();
    EXPECT_TRUE(WaitConnections(0));
  }
}

std::atomic<int> g_procedureCalls{0};
void CountingThread(CTcpServer*, CSocketClient*, Buffer*) { ++g_procedureCalls; }

TEST_F(AcceptTest, ScratchBufferThatCannotBeHad) {
  g_procedureCalls = 0;
  server_.ClientThread = CountingThread;
  // The accept allocates the send and receive buffers; the third heap call
  // is the client thread's scratch buffer.
  SysFaultArm(SysFault::Alloc, 2);
  LoopbackClient client;
  ASSERT_TRUE(client.Connect(port_));
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_EQ(Errors(kErrMemory), 1);
  EXPECT_EQ(g_procedureCalls, 0);
  EXPECT_TRUE(WaitConnections(0));
}

std::atomic<int> g_flaggedReturns{0};
// Returns after its connection was flagged from outside.
void ReturnAfterFlag(CTcpServer*, CSocketClient* client, Buffer*) {
  while (IsClientAlive(client)) WaitForClientData(client, 10);
  ++g_flaggedReturns;
}

TEST_F(AcceptTest, ProcedureEndingLeadsToOneDisconnection) {
  server_.OnDisconnect = CountDisconnect;
  server_.OnEndClientThread = CountEnd;
  server_.ClientThread = CountingThread;  // returns at once, connection alive
  LoopbackClient a;
  ASSERT_TRUE(a.Connect(port_));
  EXPECT_TRUE(a.WaitClosed());
  EXPECT_TRUE(WaitFor([] { return g_disconnectHooks == 1; }));
  EXPECT_EQ(g_endHooks, 1);

  g_flaggedReturns = 0;
  server_.ClientThread = ReturnAfterFlag;
  LoopbackClient b;
  ASSERT_TRUE(b.Connect(port_));
  ASSERT_TRUE(WaitConnections(1));
  EXPECT_TRUE(RequestDisconnect(&server_.Clients[0]));
  EXPECT_FALSE(RequestDisconnect(&server_.Clients[0]));  // once only
  EXPECT_TRUE(b.WaitClosed());
  EXPECT_TRUE(WaitConnections(0));
  EXPECT_EQ(g_flaggedReturns, 1);
  EXPECT_TRUE(WaitFor([] { return g_disconnectHooks == 2; }));
  EXPECT_FALSE(RequestDisconnect(&server_.Clients[0]));  // a free slot
}

SysEvent* g_release = nullptr;
// Never looks at its connection: only the release event ends it.
void HungThread(CTcpServer*, CSocketClient*, Buffer*) { SysEventWait(g_release, 60000); }

TEST_F(AcceptTest, HungThreadIsEndedAfterThePollLimit) {
  g_release = SysEventCreate(true, "release");
  server_.EndThreadPollLimit = 20;  // 200 ms instead of 100 s
  server_.OnEndClientThread = CountEnd;
  server_.ClientThread = HungThread;
  LoopbackClient client;
  ASSERT_TRUE(client.Connect(port_));
  ASSERT_TRUE(WaitConnections(1));
  RequestDisconnect(&server_.Clients[0]);
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_TRUE(WaitConnections(0));
  EXPECT_EQ(Errors(kErrThreadDeadlock), 1);
  EXPECT_EQ(Errors(kErrClientExitCode), 0);
  EXPECT_EQ(g_endHooks, 1);
  // The slot serves again.
  server_.ClientThread = EchoThread;
  LoopbackClient again;
  ASSERT_TRUE(again.Connect(port_));
  ASSERT_TRUE(again.Send("x"));
  EXPECT_EQ(again.ReadToClose(), "x");
  SysEventClose(g_release);
}

// A hung thread that wants ServerLock: it tries for it without end (a try
// never makes it a waiter of the lock), holds it only for an instant, but
// once it gets it after someone else held it, it keeps it 50 ms. Ending it
// the old way (letting go of the lock, then terminating it) hands it the
// lock in the gap and kills it owning it. It never looks at its connection.
std::atomic<bool> g_stopGrabbing{false};
void LockGrabbingThread(CTcpServer* server, CSocketClient*, Buffer*) {
  std::uint32_t lastSleep = SysTickCount();
  bool contended = false;
  while (!g_stopGrabbing) {
    if (SysLockTryEnter(server->ServerLock)) {
      if (contended) SysSleep(50);
      SysLockLeave(server->ServerLock);
      contended = false;
    } else {
      contended = true;
    }
    // A busy loop, so the lock is taken within microseconds of its release
    // (a yield could hand the processor away for milliseconds); every 20 ms
    // a real sleep, where POSIX can cancel the thread.
    if (SysTickCount() - lastSleep >= 20) {
      SysSleep(1);
      lastSleep = SysTickCount();
    }
  }
}

TEST_F(AcceptTest, HungThreadThatWantsTheLockIsEndedWithoutTakingItAlong) {
  server_.EndThreadPollLimit = 3;
  server_.OnEndClientThread = CountEnd;
  server_.ClientThread = LockGrabbingThread;
  // The gap is hit only when the thread runs at that instant: ten in turn.
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    g_stopGrabbing = false;
    LoopbackClient client;
    ASSERT_TRUE(client.Connect(port_));
    ASSERT_TRUE(WaitConnections(1));
    RequestDisconnect(&server_.Clients[0]);
    if (!WaitConnections(0, 30000)) {
      // The pump is stuck on a lock its dead owner will never release:
      // nothing can be stopped or torn down any more.
      std::fprintf(stderr, "round %d: the pump never freed the slot: ServerLock died with the thread\n", round);
      std::fflush(stderr);
      std::_Exit(1);
    }
    g_stopGrabbing = true;  // in case the thread ended some other way
    EXPECT_TRUE(client.WaitClosed());
  }
  EXPECT_EQ(Errors(kErrThreadDeadlock), kRounds);
  EXPECT_EQ(g_endHooks, kRounds);
  // The lock still works for everyone: the pump accepts and serves again.
  server_.ClientThread = EchoThread;
  LoopbackClient again;
  ASSERT_TRUE(again.Connect(port_));
  ASSERT_TRUE(again.Send("x"));
  EXPECT_EQ(again.ReadToClose(), "x");
}

TEST_F(AcceptTest, UnreadableExitCodeNeverFreesUnderTheThread) {
  g_release = SysEventCreate(true, "release");
  server_.OnEndClientThread = CountEnd;
  server_.ClientThread = HungThread;
  LoopbackClient client;
  ASSERT_TRUE(client.Connect(port_));
  ASSERT_TRUE(WaitConnections(1));
  SysFaultArm(SysFault::ThreadExitCode, 0);
  RequestDisconnect(&server_.Clients[0]);
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_TRUE(WaitConnections(0));
  EXPECT_EQ(Errors(kErrClientExitCode), 1);
  EXPECT_EQ(g_endHooks, 1);
  // The slot keeps its buffers and is not handed out while its thread may run.
  EXPECT_NE(server_.Clients[0].RecvBuffer.Data, nullptr);
  LoopbackClient next;
  ASSERT_TRUE(next.Connect(port_));
  ASSERT_TRUE(WaitConnections(1));
  EXPECT_TRUE(AtomicLoad(server_.Clients[1].IsConnected));
  // Once the thread ends, Destroy releases everything.
  SysEventSet(g_release);
  next.Close();
  EXPECT_TRUE(Stop(&server_, true));
  EXPECT_TRUE(Destroy(&server_));
  SysEventClose(g_release);
}

TEST_F(AcceptTest, StopClosesEveryConnection) {
  server_.OnDisconnect = CountDisconnect;
  auto clients = Open(4);
  EXPECT_TRUE(Stop(&server_, false));
  EXPECT_EQ(Connections(), 0);
  EXPECT_EQ(g_disconnectHooks, 4);
  for (auto& c : clients) EXPECT_TRUE(c->WaitClosed());
}

TEST_F(AcceptTest, DestroyWhileServing) {
  auto clients = Open(3);
  EXPECT_TRUE(Destroy(&server_));
  for (auto& c : clients) EXPECT_TRUE(c->WaitClosed());
}

// The pump reads a socket with ServerLock let go: Destroy, tearing the same
// slots down from the main thread, must wait for it (the sanitizer builds
// see a close under a read, or a read of a freed slot).
TEST_F(AcceptTest, DestroyWhileTheClientsStillSend) {
  auto clients = Open(3);
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<test::Runner>> senders;
  for (auto& c : clients) {
    LoopbackClient* client = c.get();
    senders.push_back(test::Runner::Start([client, &stop]() -> unsigned {
      const std::string chunk(512, 'x');
      for (int i = 0; i < 4000 && !stop && client->Send(chunk); ++i) {
      }
      return 0;
    }));
  }
  ASSERT_TRUE(test::WaitFor([&] { return Locked([&] { return server_.Clients[2].RecvBuffer.Length > 0; }); },
                            10000));
  EXPECT_TRUE(Destroy(&server_));
  stop = true;
  senders.clear();  // each waits for its thread's end
  for (auto& c : clients) EXPECT_TRUE(c->WaitClosed());
}

TEST_F(AcceptTest, NotAcceptingLeavesConnectionsQueued) {
  AtomicStore(server_.AcceptConnections, false);
  LoopbackClient client;
  ASSERT_TRUE(client.Connect(port_));  // completes in the backlog
  // The listener stays readable, yet a cycle that accepted nothing waits
  // (1 ms at most) instead of spinning: at most one cycle per millisecond,
  // with room to spare. A spinning pump makes thousands.
  const std::uint32_t cycles = AtomicLoad(server_.PumpCycles);
  const std::uint32_t start = SysTickCount();
  SysSleep(200);
  const std::uint32_t elapsed = SysTickCount() - start;
  EXPECT_LE(AtomicLoad(server_.PumpCycles) - cycles, 2 * elapsed + 20) << "in " << elapsed << " ms";
  EXPECT_EQ(Connections(), 0);
  EXPECT_TRUE(ErrorLog::Get().Codes(&server_).empty());
  AtomicStore(server_.AcceptConnections, true);
  WakePump(&server_);
  EXPECT_TRUE(WaitConnections(1));
}

}  // namespace
}  // namespace test
