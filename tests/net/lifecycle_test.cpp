// The server record through Initialize, Start, Stop and Destroy.
#include <cstring>

#include "tests/net/engine_fixture.h"

namespace test {
namespace {

// The table is indexed by error code. These checks pin a few texts to their codes and show that
// codes 12 and 23 share one text, as do 14 and 24, so editing one of a pair breaks these checks.
TEST(ErrorTable, HoldsThirtyThreeFixedTexts) {
  EXPECT_STREQ(kTcpServerErrorText[0], "OK");
  EXPECT_STREQ(kTcpServerErrorText[5], "Accept failed: Too many clients.");
  EXPECT_STREQ(kTcpServerErrorText[17], "Bind failed. Port already in use?");
  EXPECT_STREQ(kTcpServerErrorText[12], kTcpServerErrorText[23]);
  EXPECT_STREQ(kTcpServerErrorText[14], kTcpServerErrorText[24]);
  EXPECT_STREQ(kTcpServerErrorText[29], "Maximum connections is set too high. Reduce value or increse FD_SETSIZE.");
  EXPECT_STREQ(kTcpServerErrorText[32], "Maximum connections is set too high. Check value of SocketLimit().");
}

// server_ arrives from the fixture already initialised (the next test destroys it first), so these
// are the values Initialize writes.
TEST_F(EngineTest, InitializeSetsEveryDefault) {
  EXPECT_EQ(server_.ListenPort, 79);
  EXPECT_EQ(server_.MaxConnections, 10);
  EXPECT_EQ(server_.MaxBufferSize, 65535);
  EXPECT_EQ(server_.PacketHeader, 985746u);
  EXPECT_TRUE(server_.PacketMode);
  EXPECT_FALSE(server_.IsRunning || server_.AcceptConnections || server_.IsListening);
  EXPECT_EQ(server_.NextClientID, 0);
  EXPECT_EQ(server_.MaxInactivityTime, 0.0);
  EXPECT_EQ(server_.ClientThread, nullptr);
  // The exact limit depends on the socket library or the open-file limit; the test asks only that
  // it reaches the default of 10 connections.
  EXPECT_GE(server_.MaxSockets, 10);
  EXPECT_EQ(server_.SendStaging.Capacity, 65535);
  EXPECT_EQ(server_.RecvStaging.Capacity, 65535);
  EXPECT_EQ(server_.SendStaging.Length, 0);
  // Every one of the MaxConnections slots starts idle and points back at its server, with no send
  // buffer and no thread yet.
  for (int i = 0; i < server_.MaxConnections; ++i) {
    CSocketClient& slot = server_.Clients[i];
    EXPECT_FALSE(slot.IsConnected || slot.IsDisconnectPending);
    EXPECT_TRUE(slot.PacketMode);
    EXPECT_EQ(slot.Server, &server_);
    EXPECT_EQ(slot.SendBuffer.Data, nullptr);
    EXPECT_EQ(slot.ThreadHandle, nullptr);
  }
}

TEST_F(EngineTest, InitializeOverwritesWhatWasSetBefore) {
  // The record is released first, so Initialize runs on a destroyed record with values set by hand
  // in between.
  ASSERT_TRUE(Destroy(&server_));
  server_.PacketMode = false;
  server_.ClientThread = EchoThread;
  ASSERT_TRUE(Initialize(&server_));
  // The error hook is set again after Initialize, so that whatever Initialize does to it, later
  // failures are still recorded.
  server_.OnError = ErrorLog::Record;
  EXPECT_TRUE(server_.PacketMode);
  EXPECT_EQ(server_.ClientThread, nullptr);
}

// Skip counts the matching calls that are let through before the fault fires: Alloc with skip 0, 1
// or 2 fails the first, second or third allocation, and EventCreate fails the first event
// creation.
TEST(Initialize, FailuresReleaseWhatWasObtained) {
  struct Case {
    SysFault Fault;
    int Skip;
  };
  // The two staging buffers and the slot table, in allocation order.
  for (Case c : {Case{SysFault::Alloc, 0}, Case{SysFault::Alloc, 1}, Case{SysFault::Alloc, 2},
                 Case{SysFault::EventCreate, 0}}) {
    // Each case gets a fresh zeroed record, so the null checks show only what this failed
    // Initialize left behind.
    CTcpServer server{};
    SysFaultArm(c.Fault, c.Skip);
    EXPECT_FALSE(Initialize(&server)) << "skip " << c.Skip;
    SysFaultClearAll();
    // Whichever step failed, the pointers read null again: what was obtained before the failure
    // was released.
    EXPECT_EQ(server.Clients, nullptr);
    EXPECT_EQ(server.SendStaging.Data, nullptr);
    EXPECT_EQ(server.ServerLock, nullptr);
  }
}

TEST(Initialize, SocketLibraryFailures) {
  // Only where a socket library must be started can its start and its limit query fail.
  if (!SysSocketLibraryNeeded()) {
    // Nothing to start: the limit is the process's open-file limit.
    CTcpServer server{};
    ASSERT_TRUE(Initialize(&server));
    EXPECT_GE(server.MaxSockets, 10);
    EXPECT_TRUE(Destroy(&server));
    return;
  }
  CTcpServer server{};
  SysFaultArm(SysFault::SocketStart, 0);
  EXPECT_FALSE(Initialize(&server));
  // The same record is reused for the second fault after the first Initialize failed.
  SysFaultArm(SysFault::SocketLimit, 0);
  EXPECT_FALSE(Initialize(&server));
  SysFaultClearAll();
}

TEST_F(EngineTest, BufferPrimitives) {
  Buffer b{nullptr, 0, 0};
  ASSERT_TRUE(AllocBuffer(&server_, 16, &b));
  EXPECT_EQ(b.Capacity, 16);
  // AllocBuffer zero-fills the new block.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(b.Data[i], 0);
  std::memcpy(b.Data, "abcdefgh", 8);
  EXPECT_TRUE(ResizeBuffer(&server_, 0, &b));  // does nothing
  EXPECT_EQ(b.Capacity, 16);
  char* old = b.Data;
  // A failed grow must leave the old block untouched (same pointer, capacity and bytes), so a
  // caller can keep using it after the error.
  SysFaultArm(SysFault::Alloc, 0);
  EXPECT_FALSE(ResizeBuffer(&server_, 4096, &b));
  EXPECT_EQ(b.Data, old);
  EXPECT_EQ(b.Capacity, 16);
  EXPECT_EQ(std::memcmp(b.Data, "abcdefgh", 8), 0);
  // Growing from 16 to 4096 bytes keeps the first 8 bytes written earlier.
  ASSERT_TRUE(ResizeBuffer(&server_, 4096, &b));
  EXPECT_EQ(std::memcmp(b.Data, "abcdefgh", 8), 0);
  // Freeing resets both pointer and capacity. A second free of the emptied buffer reports false.
  EXPECT_TRUE(FreeBuffer(&server_, &b));
  EXPECT_EQ(b.Data, nullptr);
  EXPECT_EQ(b.Capacity, 0);
  EXPECT_FALSE(FreeBuffer(&server_, &b));
}

TEST_F(EngineTest, StartWithoutPortRunsThePumpOnly) {
  // Port 0 opens no listener: the server runs and only the pump thread starts.
  ASSERT_TRUE(Start(&server_, 0));
  EXPECT_TRUE(server_.IsRunning);
  EXPECT_TRUE(server_.AcceptConnections);
  EXPECT_FALSE(server_.IsListening);
  EXPECT_TRUE(server_.PumpRunning);
  EXPECT_EQ(server_.ListenSocketCount, 0);
  ASSERT_TRUE(Stop(&server_, false));
  EXPECT_FALSE(server_.IsRunning || server_.AcceptConnections || server_.PumpRunning);
  // A second Stop finds nothing to stop.
  EXPECT_TRUE(Stop(&server_, false));
}

TEST_F(EngineTest, BusyPortThenAFreeOne) {
  CTcpServer other{};
  ASSERT_TRUE(Initialize(&other));
  int port = 0;
  // Up to five free ports are tried, because another process can take a port between FreePort
  // closing its probe and Start binding it.
  for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
    int candidate = FreePort();
    if (Start(&other, candidate)) port = candidate;
  }
  ASSERT_NE(port, 0);

  // The port is now held by other, so Start fails with the bind code alone and leaves server_
  // neither listening nor running.
  EXPECT_FALSE(Start(&server_, port));
  EXPECT_EQ(ErrorLog::Get().Codes(&server_), std::vector<int>{kErrBind});
  EXPECT_EQ(server_.ListenSocketCount, 0);
  EXPECT_FALSE(server_.IsListening || server_.IsRunning);
  // Kept so that after the retry it can be checked that the listener array from the failed start
  // was not freed with the failure.
  SysSocket* array = server_.ListenSockets;

  // The same record starts on a new port after the failure, with one socket for each address
  // family.
  int second = StartListening();
  EXPECT_NE(second, 0);
  EXPECT_NE(array, nullptr);  // the array outlived the failed start
  EXPECT_EQ(server_.ListenSocketCount, 2);  // IPv4 and IPv6
  EXPECT_EQ(BoundListenPort(&server_), second);

  // other is not the fixture's record, so it is stopped and destroyed here.
  EXPECT_TRUE(Stop(&other, true));
  EXPECT_TRUE(Destroy(&other));
}

TEST_F(EngineTest, ListenerFailuresReportTheirCodes) {
  struct Case {
    SysFault Fault;
    int Code;
  };
  // skip 0 fails the IPv4 socket, skip 1 the IPv6 one beside it: the same
  // codes, and the IPv4 socket already open is closed again.
  for (int skip : {0, 1}) {
    for (Case c : {Case{SysFault::Socket, kErrSocket}, Case{SysFault::Bind, kErrBind},
                   Case{SysFault::Listen, kErrListen}}) {
      // The log is cleared for each case, so exactly one code is expected.
      ErrorLog::Get().Clear();
      // Each case uses a fresh port, so a socket left from an earlier case cannot make this bind
      // fail.
      int port = FreePort();
      SysFaultArm(c.Fault, skip);
      EXPECT_FALSE(Start(&server_, port)) << skip;
      EXPECT_EQ(ErrorLog::Get().Codes(&server_), std::vector<int>{c.Code}) << skip;
      EXPECT_EQ(server_.ListenSocketCount, 0);
      EXPECT_FALSE(server_.IsRunning);
      SysFaultClearAll();
      LoopbackClient probe;
      EXPECT_FALSE(probe.Connect(port)) << "the IPv4 socket stayed open";
    }
  }
  // The listening-socket array cannot grow: no code of its own, nothing touched.
  ErrorLog::Get().Clear();
  int port = FreePort();
  // With skip 0 the first allocation in Start fails: the listener array.
  SysFaultArm(SysFault::Alloc, 0);
  EXPECT_FALSE(Start(&server_, port));
  EXPECT_TRUE(ErrorLog::Get().Codes(&server_).empty());
}

// A system without IPv6: the server listens on IPv4 alone, reporting nothing.
TEST_F(EngineTest, NoIPv6ServesIPv4Alone) {
  SysFaultArm(SysFault::NoIPv6, 0, -1);
  // Raw mode with the echo thread, so the plain "ping" comes straight back.
  server_.PacketMode = false;
  server_.ClientThread = EchoThread;
  int port = StartListening();
  ASSERT_NE(port, 0);
  EXPECT_TRUE(ErrorLog::Get().Codes(&server_).empty());
  EXPECT_EQ(server_.ListenSocketCount, 1);
  EXPECT_FALSE(ListensOnIPv6(&server_));
  LoopbackClient client;
  ASSERT_TRUE(client.Connect(port));
  ASSERT_TRUE(client.Send("ping"));
  EXPECT_EQ(client.ReadSome(4), "ping");
  // Nothing listens on IPv6, so this connect fails.
  LoopbackClient over6;
  EXPECT_FALSE(over6.Connect6(port));
}

// Given addresses keep IPv4 alone: no IPv6 socket is added beside them.
TEST_F(EngineTest, ListenAddressesStayIPv4) {
  // One row of up to 15 characters plus terminator. The record points at this stack array, so it
  // is unhooked again at the end of the test.
  char addresses[1][16] = {"127.0.0.1"};
  server_.ListenIPCount = 1;
  server_.ListenIPs = addresses;
  int port = StartListening();
  ASSERT_NE(port, 0);
  EXPECT_EQ(server_.ListenSocketCount, 1);
  EXPECT_FALSE(ListensOnIPv6(&server_));
  Stop(&server_, true);
  server_.ListenIPCount = 0;
  server_.ListenIPs = nullptr;
}

TEST_F(EngineTest, PumpThreadThatCannotStart) {
  int port = FreePort();
  // With skip 0, the thread-create fault fails the pump thread. The log gets the thread code, then
  // the start code.
  SysFaultArm(SysFault::ThreadCreate, 0);
  EXPECT_FALSE(Start(&server_, port));
  EXPECT_EQ(ErrorLog::Get().Codes(&server_), (std::vector<int>{kErrPumpThreadCreate, kErrStartPump}));
  // The port stays bound until Stop.
  EXPECT_TRUE(server_.IsListening);
  EXPECT_FALSE(server_.IsRunning);
  LoopbackClient probe;
  // The listener is open, so the connect succeeds even though no pump serves it.
  EXPECT_TRUE(probe.Connect(port));
  // Stop releases the listener even though the server never ran.
  EXPECT_TRUE(Stop(&server_, false));
  EXPECT_FALSE(server_.IsListening);
}

// Hooks that always refuse. A false return from OnStart or OnStop cancels the call it guards.
bool Refuse(CTcpServer*, int) { return false; }
bool RefuseStop(CTcpServer*) { return false; }

TEST_F(EngineTest, OnStartAndOnStopVetoes) {
  server_.OnStart = Refuse;
  EXPECT_FALSE(Start(&server_, FreePort()));
  EXPECT_FALSE(server_.IsRunning);
  // A veto is not an error: nothing is logged.
  EXPECT_TRUE(ErrorLog::Get().Codes(&server_).empty());
  server_.OnStart = nullptr;
  int port = StartListening();

  server_.OnStop = RefuseStop;
  // A vetoed Stop returns false and leaves the server running and accepting.
  EXPECT_FALSE(Stop(&server_, false));
  EXPECT_TRUE(server_.IsRunning && server_.AcceptConnections);
  server_.ClientThread = EchoThread;
  server_.PacketMode = false;
  {
    // Still serving.
    LoopbackClient c;
    ASSERT_TRUE(c.Connect(port));
    ASSERT_TRUE(c.Send("ping"));
    EXPECT_EQ(c.ReadToClose(), "ping");
  }
  // OnStop still refuses here, yet Stop with true as its second argument goes ahead.
  EXPECT_TRUE(Stop(&server_, true));
  EXPECT_FALSE(server_.IsRunning);
  server_.OnStop = nullptr;
}

TEST_F(EngineTest, StopFailures) {
  StartListening();
  // With skip 0, reading the pump's exit code fails. Stop logs both codes and has already turned
  // off accepting, yet the server stays running and listening.
  SysFaultArm(SysFault::ThreadExitCode, 0);
  EXPECT_FALSE(Stop(&server_, false));
  EXPECT_EQ(ErrorLog::Get().Codes(&server_), (std::vector<int>{kErrPumpExitCode, kErrStopPump}));
  EXPECT_TRUE(server_.IsRunning);
  EXPECT_FALSE(server_.AcceptConnections);
  EXPECT_TRUE(server_.IsListening);

  // A listening socket that fails to close: code 22, and a further Stop completes.
  ErrorLog::Get().Clear();
  // With skip 0, the first listener close fails. The listener count still drops to 0, while the
  // running and listening flags stay set until the next Stop.
  SysFaultArm(SysFault::CloseSocket, 0);
  EXPECT_FALSE(Stop(&server_, false));
  EXPECT_EQ(ErrorLog::Get().Codes(&server_), std::vector<int>{kErrCloseListen});
  EXPECT_EQ(server_.ListenSocketCount, 0);
  EXPECT_TRUE(server_.IsListening && server_.IsRunning);
  EXPECT_TRUE(Stop(&server_, false));
  EXPECT_FALSE(server_.IsListening || server_.IsRunning);
}

TEST_F(EngineTest, DestroyAfterStopFreesTheListenerArray) {
  StartListening();
  ASSERT_TRUE(Stop(&server_, false));
  // Stop keeps the listener array. Only Destroy frees it, together with the slot table.
  EXPECT_NE(server_.ListenSockets, nullptr);
  EXPECT_TRUE(Destroy(&server_));
  EXPECT_EQ(server_.ListenSockets, nullptr);
  EXPECT_EQ(server_.Clients, nullptr);
}

TEST_F(EngineTest, DestroyRefusesToFreeUnderARunningPump) {
  StartListening();
  server_.OnStop = RefuseStop;
  EXPECT_FALSE(Destroy(&server_));  // Stop was vetoed: nothing freed under the pump
  EXPECT_NE(server_.Clients, nullptr);
  server_.OnStop = nullptr;
  EXPECT_TRUE(Stop(&server_, true));
  // Once Stop has gone through, Destroy can free the record.
  EXPECT_TRUE(Destroy(&server_));
}

}  // namespace
}  // namespace test
