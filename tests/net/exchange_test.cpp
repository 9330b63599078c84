// Moving bytes: raw and framed exchange, back-pressure, one message in flight.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "sys/clock.h"
#include "sys/event.h"
#include "tests/net/engine_fixture.h"

namespace test {
namespace {

std::string Frame(const std::string& payload, std::uint32_t header = 985746) {
  std::string f(8, '\0');
  for (int i = 0; i < 4; ++i) f[i] = static_cast<char>(header >> (8 * i));
  std::uint32_t n = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) f[4 + i] = static_cast<char>(n >> (8 * i));
  return f + payload;
}

// What framed client threads took, in order.
struct Taken {
  std::mutex Lock;  // guards Messages
  std::vector<std::string> Messages;
  void Add(const Buffer& b) {
    EXPECT_EQ(b.Data[b.Length], '\0');
    std::lock_guard<std::mutex> hold(Lock);
    Messages.emplace_back(b.Data, b.Length);
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> hold(Lock);
    return Messages;
  }
} g_taken;

// Takes every message until the connection ends, answering each with "ok".
void CollectThread(CTcpServer*, CSocketClient* client, Buffer* scratch) {
  while (IsClientAlive(client)) {
    if (GetClientData(client, scratch)) {
      g_taken.Add(*scratch);
      SendClientData(client, "ok", 2);
      WaitUntilSent(client);
    } else if (HasStreamEnded(client)) {
      return;  // everything sent has been taken
    } else {
      WaitForClientData(client, 10);
    }
  }
}

std::atomic<bool> g_hold{false};
// Takes nothing while g_hold is set, then collects.
void SlowCollectThread(CTcpServer* server, CSocketClient* client, Buffer* scratch) {
  while (g_hold && IsClientAlive(client)) SysSleep(5);
  CollectThread(server, client, scratch);
}

class ExchangeTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    std::lock_guard<std::mutex> hold(g_taken.Lock);
    g_taken.Messages.clear();
  }
  int port_ = 0;
};

TEST_F(ExchangeTest, RawBytesInSeveralSegmentsAreHandedOverTogether) {
  server_.PacketMode = false;
  server_.ClientThread = EchoThread;
  port_ = StartListening();
  LoopbackClient c;
  ASSERT_TRUE(c.Connect(port_));
  // Hold the lock so the client thread cannot take anything yet.
  ASSERT_TRUE(WaitConnections(1));
  SysLockEnter(server_.ServerLock);
  ASSERT_TRUE(c.Send("abc"));
  ASSERT_TRUE(c.Send("def"));
  SysSleep(20);
  SysLockLeave(server_.ServerLock);
  // Both segments had arrived by the thread's next poll: taken in one piece.
  EXPECT_EQ(c.ReadToClose(), "abcdef");
}

TEST_F(ExchangeTest, RawMessageLeavesAsExactlyItsBytes) {
  server_.PacketMode = false;
  server_.ClientThread = EchoThread;
  port_ = StartListening();
  LoopbackClient c;
  ASSERT_TRUE(c.Connect(port_));
  std::string payload(3000, 'x');
  payload[1500] = '\0';
  ASSERT_TRUE(c.Send(payload));
  std::string echoed = c.ReadToClose();
  EXPECT_EQ(echoed.size() % 3000, 0u);  // no trailing zero byte sent
  EXPECT_EQ(echoed.substr(0, 3000), payload);
}

TEST_F(ExchangeTest, FramedPacketsAreTakenWholeAndInOrder) {
  server_.ClientThread = CollectThread;
  port_ = StartListening();
  LoopbackClient c;
  ASSERT_TRUE(c.Connect(port_));
  // The documented example: header, length 5, five payload bytes, in pieces.
  std::string example = std::string("\x92\x0A\x0F\x00", 4) + std::string("\x05\x00\x00\x00", 4) + "hello";
  ASSERT_EQ(example, Frame("hello"));
  ASSERT_TRUE(c.Send(example.substr(0, 3)));
  SysSleep(30);
  ASSERT_TRUE(c.Send(example.substr(3, 6)));
  SysSleep(30);
  EXPECT_TRUE(g_taken.Get().empty());  // not complete yet
  ASSERT_TRUE(c.Send(example.substr(9)));
  EXPECT_EQ(c.ReadSome(10), std::string("\x92\x0A\x0F\x00\x02\x00\x00\x00ok", 10));
  // Two packets in one write come out one per call, in order.
  ASSERT_TRUE(c.Send(Frame("first") + Frame(std::string("sec\0nd", 6))));
  std::string answers = c.ReadSome(20);
  EXPECT_EQ(answers, Frame("ok") + Frame("ok"));
  EXPECT_EQ(g_taken.Get(), (std::vector<std::string>{"hello", "first", std::string("sec\0nd", 6)}));
  EXPECT_TRUE(ErrorLog::Get().Codes(&server_).empty());
}

TEST_F(ExchangeTest, MalformedFirstPacketIsReportedOnceEightBytesAreBuffered) {
  server_.ClientThread = CollectThread;
  port_ = StartListening();
  struct Case {
    std::string Bytes;
    const char* What;
  };
  for (const Case& c : {Case{Frame("abc", 0x12345678), "header"}, Case{Frame("").substr(0, 8), "zero length"},
                        Case{std::string("\x92\x0A\x0F\x00\xFF\xFF\xFF\xFF", 8), "negative length"}}) {
    ErrorLog::Get().Clear();
    LoopbackClient client;
    ASSERT_TRUE(client.Connect(port_));
    ASSERT_TRUE(client.Send(c.Bytes.substr(0, 7)));
    SysSleep(30);
    EXPECT_EQ(Errors(kErrMalformedPacket), 0) << c.What;
    EXPECT_TRUE(client.IsOpen());
    ASSERT_TRUE(client.Send(c.Bytes.substr(7)));
    EXPECT_TRUE(client.WaitClosed()) << c.What;
    EXPECT_EQ(Errors(kErrMalformedPacket), 1) << c.What;
    EXPECT_TRUE(WaitConnections(0));
  }
}

std::string Header(std::uint32_t length) {
  std::string h = Frame("").substr(0, 4);
  for (int i = 0; i < 4; ++i) h += static_cast<char>(length >> (8 * i));
  return h;
}

// A length no buffer of MaxBufferSize could take is malformed at once: the
// bytes after it are never buffered waiting for the rest (2 GiB per slot).
TEST_F(ExchangeTest, LengthPastMaxBufferSizeIsMalformed) {
  server_.ClientThread = CollectThread;
  port_ = StartListening();
  for (std::uint32_t length : {0x7FFFFFFFu, static_cast<std::uint32_t>(server_.MaxBufferSize) + 1}) {
    ErrorLog::Get().Clear();
    LoopbackClient c;
    ASSERT_TRUE(c.Connect(port_));
    ASSERT_TRUE(c.Send(Header(length) + std::string(1000, 'z')));
    EXPECT_TRUE(c.WaitClosed()) << length;
    EXPECT_EQ(Errors(kErrMalformedPacket), 1) << length;
    EXPECT_TRUE(WaitConnections(0));
  }
  EXPECT_TRUE(g_taken.Get().empty());
  // The longest packet that fits is still taken.
  ErrorLog::Get().Clear();
  LoopbackClient c;
  ASSERT_TRUE(c.Connect(port_));
  const std::string largest(static_cast<std::size_t>(server_.MaxBufferSize), 'L');
  ASSERT_TRUE(c.Send(Frame(largest)));
  ASSERT_TRUE(WaitFor([&] { return g_taken.Get().size() == 1; }));
  EXPECT_EQ(g_taken.Get()[0], largest);
  EXPECT_TRUE(ErrorLog::Get().Codes(&server_).empty());
}

TEST_F(ExchangeTest, FramedBackPressureStopsReadingUntilPacketsAreTaken) {
  g_hold = true;
  server_.ClientThread = SlowCollectThread;
  port_ = StartListening();
  LoopbackClient c;
  ASSERT_TRUE(c.Connect(port_));
  // 40 packets of 4000 bytes: far more than 65535 bytes.
  std::string stream;
  for (int i = 0; i < 40; ++i) stream += Frame(std::string(4000, static_cast<char>('a' + i % 26)));
  ASSERT_TRUE(c.Send(stream));
  SysSleep(200);
  std::int32_t held = AtomicLoad(server_.Clients[0].RecvBuffer.Length);
  EXPECT_GT(held, server_.MaxBufferSize);
  EXPECT_LT(held, static_cast<std::int32_t>(stream.size()));  // the rest waits in the socket
  g_hold = false;
  ASSERT_TRUE(WaitFor([&] { return g_taken.Get().size() == 40; }));
  auto messages = g_taken.Get();
  for (int i = 0; i < 40; ++i) EXPECT_EQ(messages[i], std::string(4000, static_cast<char>('a' + i % 26)));
}

// Places two messages back to back: the second waits for the first.
std::atomic<int> g_secondTry{-1};
void TwoMessagesThread(CTcpServer*, CSocketClient* client, Buffer*) {
  SysLockEnter(client->Server->ServerLock);  // keep the pump from sending
  bool first = TrySendClientData(client, "one", 3);
  g_secondTry = TrySendClientData(client, "two", 3) ? 1 : 0;
  SysLockLeave(client->Server->ServerLock);
  EXPECT_TRUE(first);
  EXPECT_TRUE(SendClientData(client, "two", 3));
  EXPECT_TRUE(WaitUntilSent(client));
  EXPECT_TRUE(WaitUntilSent(client));  // nothing pending: true at once
}

TEST_F(ExchangeTest, OneMessageInFlight) {
  server_.PacketMode = false;
  server_.ClientThread = TwoMessagesThread;
  port_ = StartListening();
  LoopbackClient c;
  ASSERT_TRUE(c.Connect(port_));
  EXPECT_EQ(c.ReadToClose(), "onetwo");
  EXPECT_EQ(g_secondTry, 0);
}

// Places its message with TrySendClientData alone, then waits for the
// release without calling anything that would wake the pump.
SysEvent* g_release = nullptr;
void TryOnlyThread(CTcpServer*, CSocketClient* client, Buffer*) {
  // Let the pump settle in select, which without an idle limit has no
  // time-out: only a wake-up or a socket event ends it.
  SysSleep(100);
  while (!TrySendClientData(client, "placed", 6)) SysSleep(1);
  SysEventWait(g_release, 30000);
}

TEST_F(ExchangeTest, MessagePlacedByTrySendAloneIsSentPromptly) {
  g_release = SysEventCreate(true, "release");
  server_.PacketMode = false;
  server_.MaxInactivityTime = 0;
  server_.ClientThread = TryOnlyThread;
  port_ = StartListening();
  LoopbackClient c;
  ASSERT_TRUE(c.Connect(port_));
  // Before, the message stayed in SendBuffer until some unrelated event.
  EXPECT_EQ(c.ReadSome(6, 10000), "placed");
  SysEventSet(g_release);
  EXPECT_TRUE(c.WaitClosed());
  // The slot is freed only after its thread has ended: then nobody waits
  // on the event any more.
  EXPECT_TRUE(WaitConnections(0));
  SysEventClose(g_release);
}

// A negative length is refused at once; before, SendClientData retried it
// until the connection ended.
std::atomic<int> g_negativeSend{-1};
void NegativeLengthThread(CTcpServer*, CSocketClient* client, Buffer*) {
  g_negativeSend = SendClientData(client, "x", -1) ? 1 : 0;
  g_negativeSend += TrySendClientData(client, "x", -5) ? 10 : 0;
  EXPECT_TRUE(IsClientAlive(client));
  EXPECT_TRUE(SendClientData(client, "after", 5));
  WaitUntilSent(client);
}

TEST_F(ExchangeTest, NegativeLengthIsRefusedAtOnce) {
  g_negativeSend = -1;
  server_.PacketMode = false;
  server_.ClientThread = NegativeLengthThread;
  port_ = StartListening();
  LoopbackClient c;
  ASSERT_TRUE(c.Connect(port_));
  EXPECT_TRUE(WaitFor([] { return g_negativeSend >= 0; }, 10000));
  EXPECT_EQ(g_negativeSend, 0);
  EXPECT_EQ(c.ReadToClose(), "after");
}

std::atomic<int> g_deadSend{-1};
void SendAfterCloseThread(CTcpServer*, CSocketClient* client, Buffer*) {
  while (IsClientAlive(client) && !HasStreamEnded(client)) WaitForClientData(client, 10);
  // Where the reset arrives as the end of the stream (Wine), the connection
  // lives on until a send meets the reset: send until one has (bounded).
  for (int i = 0; i < 100 && IsClientAlive(client); ++i) {
    SendClientData(client, "x", 1);
    WaitUntilSent(client);
  }
  // What was pending when the send met the reset stays; "late" is not placed.
  const std::int32_t pending = AtomicLoad(client->SendBuffer.Length);
  g_deadSend = SendClientData(client, "late", 4) ? 1 : 0;
  EXPECT_EQ(AtomicLoad(client->SendBuffer.Length), pending);
}

TEST_F(ExchangeTest, SendingToAGoneClientFails) {
  server_.PacketMode = false;
  server_.ClientThread = SendAfterCloseThread;
  port_ = StartListening();
  {
    // A reset, not the end of the stream: that would leave the slot alive.
    LoopbackClient c;
    ASSERT_TRUE(c.Connect(port_));
    ASSERT_TRUE(WaitConnections(1));
    c.Reset();
  }
  EXPECT_TRUE(WaitConnections(0));
  EXPECT_EQ(g_deadSend, 0);
}

// Answers "got:" and what came once the peer has ended its stream (at most
// 10 s), after checking that the connection is still alive then.
std::atomic<int> g_aliveAtEnd{-1};
void AnswerAtEndThread(CTcpServer*, CSocketClient* client, Buffer* scratch) {
  std::string got;
  for (int i = 0; i < 1000 && IsClientAlive(client); ++i) {
    bool ended = HasStreamEnded(client);
    SysLockEnter(client->Server->ServerLock);
    if (GetClientData(client, scratch)) got.append(scratch->Data, std::size_t(scratch->Length));
    SysLockLeave(client->Server->ServerLock);
    if (ended) break;
    WaitForClientData(client, 10);
  }
  g_aliveAtEnd = IsClientAlive(client) ? 1 : 0;
  const std::string answer = "got:" + got;
  SendClientData(client, answer.data(), std::int32_t(answer.size()));
  WaitUntilSent(client);
}

TEST_F(ExchangeTest, EndOfStreamKeepsTheConnectionForItsAnswer) {
  server_.PacketMode = false;
  server_.ClientThread = AnswerAtEndThread;
  port_ = StartListening();
  for (const std::string request : {"abc", "", "/W dave\r\n"}) {
    SCOPED_TRACE(request);
    g_aliveAtEnd = -1;
    LoopbackClient c;
    ASSERT_TRUE(c.Connect(port_));
    if (!request.empty()) ASSERT_TRUE(c.Send(request));
    c.ShutdownSend();
    EXPECT_EQ(c.ReadToClose(), "got:" + request);
    EXPECT_EQ(g_aliveAtEnd, 1);
    EXPECT_TRUE(WaitConnections(0));
  }
  EXPECT_TRUE(ErrorLog::Get().Codes(&server_).empty());
}

TEST_F(ExchangeTest, EndOfStreamClosesASlotWithoutAThread) {
  server_.PacketMode = false;
  server_.ClientThread = nullptr;
  port_ = StartListening();
  LoopbackClient c;
  ASSERT_TRUE(c.Connect(port_));
  ASSERT_TRUE(c.Send("nobody answers"));
  ASSERT_TRUE(WaitConnections(1));
  c.ShutdownSend();
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_TRUE(WaitConnections(0));
}

std::atomic<bool> g_gate{false};
// Echoes its request once g_gate opens.
void GatedEchoThread(CTcpServer*, CSocketClient* client, Buffer* scratch) {
  while (IsClientAlive(client) && !GetClientData(client, scratch)) {
    if (HasStreamEnded(client)) return;
    WaitForClientData(client, 10);
  }
  while (IsClientAlive(client) && !g_gate) SysSleep(1);
  SendClientData(client, scratch->Data, scratch->Length);
  WaitUntilSent(client);
}

TEST_F(ExchangeTest, SendFailures) {
  server_.PacketMode = false;
  server_.ClientThread = GatedEchoThread;
  port_ = StartListening();
  struct Case {
    SysFault Fault;
    int Reports;  // how many code 11 reports
    bool Delivered;
  };
  for (Case c : {Case{SysFault::SendPartial, 1, false}, Case{SysFault::SendNoBufs, 1, false},
                 Case{SysFault::Send, 0, false}, Case{SysFault::SendWouldBlock, 0, true}}) {
    ErrorLog::Get().Clear();
    LoopbackClient client;
    g_gate = false;
    ASSERT_TRUE(client.Connect(port_));
    ASSERT_TRUE(client.Send("0123456789"));
    SysFaultArm(c.Fault, 0);  // armed after the client's own send
    g_gate = true;
    std::string got = client.ReadToClose();
    EXPECT_EQ(Errors(kErrBufferFull), c.Reports) << static_cast<int>(c.Fault);
    if (c.Delivered) {
      EXPECT_EQ(got, "0123456789");  // sent whole in a later cycle
    } else {
      EXPECT_NE(got, "0123456789");  // the rest is never sent
    }
    EXPECT_TRUE(WaitConnections(0));
  }
}

TEST_F(ExchangeTest, ReceiveBufferThatCannotGrowClosesTheConnection) {
  server_.PacketMode = false;
  server_.ClientThread = nullptr;  // nothing takes the bytes: RecvBuffer must grow
  port_ = StartListening();
  LoopbackClient c;
  ASSERT_TRUE(c.Connect(port_));
  ASSERT_TRUE(WaitConnections(1));
  SysFaultArm(SysFault::Alloc, 0, -1);
  ASSERT_TRUE(c.Send(std::string(5000, 'q')));
  EXPECT_TRUE(c.WaitClosed());
  SysFaultClearAll();
  EXPECT_TRUE(WaitConnections(0));
}

TEST_F(ExchangeTest, IdleConnectionsExpire) {
  server_.PacketMode = false;
  server_.ClientThread = nullptr;
  server_.MaxInactivityTime = 1;
  port_ = StartListening();
  LoopbackClient c;
  ASSERT_TRUE(c.Connect(port_));
  EXPECT_TRUE(c.WaitClosed(10000));
  EXPECT_EQ(Errors(kErrInactivity), 1);
}

TEST_F(ExchangeTest, ASlotTakesThePacketModeOfItsAccept) {
  server_.ClientThread = nullptr;
  port_ = StartListening();
  LoopbackClient framed;
  ASSERT_TRUE(framed.Connect(port_));
  ASSERT_TRUE(WaitConnections(1));
  server_.PacketMode = false;
  LoopbackClient raw;
  ASSERT_TRUE(raw.Connect(port_));
  ASSERT_TRUE(WaitConnections(2));
  EXPECT_TRUE(Locked([&] { return server_.Clients[0].PacketMode; }));
  EXPECT_FALSE(Locked([&] { return server_.Clients[1].PacketMode; }));
}

}  // namespace
}  // namespace test
