// Hostile clients against a real engine serving Finger: scanner probes,
// resets at every step, a flood without a line end, silent clients holding
// every slot while more arrive, a count past its 32-bit range. Each leaves
// the server serving and every slot free. (tools/hostile runs the same kinds
// of client against the native program, bigger and with figures.)
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "finger/finger_handler.h"
#include "net/atomic_field.h"
#include "net/errors.h"
#include "sys/lock.h"
#include "tests/faults/finger_server_fixture.h"
#include "tests/support/test_support.h"

namespace test {
namespace {

class HostileClientTest : public FingerServerTest {
 protected:
  void TearDown() override {
    FingerRequestTries = 6000;
    FingerServerTest::TearDown();
  }
};

struct Probe {
  const char* Name;
  std::string Bytes;
  std::string Query;  // what the answer echoes
};

TEST_F(HostileClientTest, ScannerProbesGetAnAnswerOfTheRightForm) {
  const Probe probes[] = {
      {"HTTP", "GET / HTTP/1.0\r\n\r\n", ""},
      {"RTSP", "OPTIONS / RTSP/1.0\r\n\r\n", ""},
      {"zero line", "0\r\n", ""},
      {"dot line", ".\r\n", ""},
      {"m m m", "m m m m m m m m\r\n", ""},
      {"TLS hello with a switch", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03/w\x00x", 15), "x"},
      {"NULs", std::string(64, '\0'), ""},
      {"NULs around the switch", std::string("\x00/W\x00\x00root\x00\r\n", 12), "root"},
      {"high bytes", "/W \xe9t\xe9\xff\r\n", "\xe9t\xe9\xff"},
      {"8000 bytes without a line end", std::string(8000, 'B'), ""},
  };
  for (const Probe& p : probes) {
    SCOPED_TRACE(p.Name);
    const std::string answer = Ask(p.Bytes);
    EXPECT_EQ(answer, Expected(p.Query));
  }
  EXPECT_TRUE(WaitAllSlotsFree());
}

TEST_F(HostileClientTest, ResetsAtEveryStepFreeTheSlot) {
  enum Step { kAfterConnect, kMidRequest, kAfterRequest, kAfterFirstAnswerByte };
  for (Step step : {kAfterConnect, kMidRequest, kAfterRequest, kAfterFirstAnswerByte}) {
    SCOPED_TRACE(static_cast<int>(step));
    {
      LoopbackClient client;
      ASSERT_TRUE(client.Connect(port_));
      if (step == kMidRequest) {
        ASSERT_TRUE(client.Send("/W al"));
      }
      if (step >= kAfterRequest) {
        ASSERT_TRUE(client.Send("/W alice\r\n"));
      }
      if (step == kAfterFirstAnswerByte) {
        ASSERT_FALSE(client.ReadSome(1).empty());
      }
      client.Reset();
    }
    EXPECT_TRUE(WaitAllSlotsFree());
    ExpectServing();
  }
}

TEST_F(HostileClientTest, HalfClosersAreAnsweredBesideResets) {
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    LoopbackClient resetting;
    LoopbackClient halfClosing;
    ASSERT_TRUE(resetting.Connect(port_));
    ASSERT_TRUE(resetting.Send("/W al"));
    ASSERT_TRUE(halfClosing.Connect(port_));
    ASSERT_TRUE(halfClosing.Send(i % 2 == 0 ? "/W alice\r\n" : "/W alice"));
    halfClosing.ShutdownSend();
    resetting.Reset();
    const std::string answer = halfClosing.ReadToClose();
    EXPECT_EQ(answer, Expected("alice"));
  }
  EXPECT_TRUE(WaitAllSlotsFree());
  ExpectServing();
}

TEST_F(HostileClientTest, SilentCrowdFromOtherAddressesDoesNotKeepAUserOut) {
  // Both programs' setting: room is made for a newcomer, one address keeps
  // to its fair share.
  SysLockEnter(server_.ServerLock);
  server_.MakeRoomForNewcomer = true;
  server_.FairShareUnderPressure = true;
  SysLockLeave(server_.ServerLock);
  {
    LoopbackClient probe;
    if (!probe.ConnectFrom("127.0.0.2", port_)) GTEST_SKIP() << "this system cannot bind a client to 127.0.0.2";
  }
  ASSERT_TRUE(WaitAllSlotsFree());

  // Forty silent connections from 127.0.0.2 to 127.0.0.5, each reopened
  // when the server closes it, until the user is done (at most 60 s).
  std::atomic<bool> done{false};
  std::thread crowd([&] {
    std::vector<LoopbackClient> holders(40);
    for (int round = 0; round < 20000 && !done; ++round) {
      for (std::size_t i = 0; i < holders.size() && !done; ++i) {
        if (holders[i].IsOpen() && !holders[i].WaitClosed(0)) continue;
        const std::string from = "127.0.0." + std::to_string(2 + i % 4);
        holders[i].ConnectFrom(from.c_str(), port_);
      }
    }
  });
  ASSERT_TRUE(WaitFor([&] { return AtomicLoad(server_.CurrentConnections) == server_.MaxConnections; }));
  const std::string head = "Query: carol\r\nMachine: " + computer_ + "\r\nUsername: " + user_ + "\r\nHitCount: ";
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const std::string answer = Ask("/W carol\r\n");
    EXPECT_EQ(answer.substr(0, head.size()), head);
    EXPECT_EQ(answer.substr(answer.size() < 2 ? 0 : answer.size() - 2), "\r\n");
  }
  done = true;
  crowd.join();
  EXPECT_GT(Errors(kErrEvictedForNewcomer), 0);
  EXPECT_TRUE(WaitAllSlotsFree());
  ExpectServing();
}

TEST_F(HostileClientTest, FloodWithoutLineEndIsAnsweredFromItsStartAndClosed) {
  LoopbackClient client;
  ASSERT_TRUE(client.Connect(port_));
  // 8 MB after the switch, written while the answer is read: the server
  // answers from the first bytes it takes and closes, cutting the flood.
  std::thread flood([&] { client.Send("/W " + std::string(8 << 20, 'a')); });
  const std::string answer = client.ReadToClose();
  flood.join();
  EXPECT_EQ(answer, Expected(std::string(1024, 'a')));
  EXPECT_TRUE(WaitAllSlotsFree());
  ExpectServing();
}

TEST_F(HostileClientTest, SilentClientsHoldEverySlotUntilTheirWaitEnds) {
  FingerRequestTries = 200;  // two seconds instead of a minute
  std::vector<LoopbackClient> silent(static_cast<std::size_t>(server_.MaxConnections));
  for (LoopbackClient& client : silent) ASSERT_TRUE(client.Connect(port_));
  ASSERT_TRUE(WaitFor([&] { return AtomicLoad(server_.CurrentConnections) == server_.MaxConnections; }));

  // One more is refused at once: closed without a byte, reported as code 5.
  const int refusedBefore = Errors(kErrAcceptTooMany);
  EXPECT_EQ(Ask("/W eleventh\r\n"), "");
  // The pump reports the refusal right after closing the connection.
  EXPECT_TRUE(WaitFor([&] { return Errors(kErrAcceptTooMany) == refusedBefore + 1; }));

  // The silent ones are closed without a byte when their wait runs out.
  for (LoopbackClient& client : silent) {
    EXPECT_EQ(client.ReadToClose(), "");
    EXPECT_TRUE(client.WaitClosed(0));
  }
  EXPECT_TRUE(WaitAllSlotsFree());
  ExpectServing();
}

TEST_F(HostileClientTest, EverySlotBusyAtOnceIsAnsweredRight) {
  // Ten clients at a time, as many as there are slots, each asking in turn:
  // no request may go unanswered. (Under Wine a take that met the pump
  // holding the lock once cost a try without any wait, and a handler could
  // use up all its tries in milliseconds.)
  constexpr int kRounds = 20;
  std::vector<std::string> answers(static_cast<std::size_t>(server_.MaxConnections) * kRounds);
  std::vector<std::thread> clients;
  for (int c = 0; c < server_.MaxConnections; ++c) {
    clients.emplace_back([&, c] {
      for (int r = 0; r < kRounds; ++r) {
        answers[static_cast<std::size_t>(c * kRounds + r)] = Ask("/W c" + std::to_string(c) + "r" + std::to_string(r) + "\r\n");
      }
    });
  }
  for (std::thread& t : clients) t.join();
  int wrong = 0;
  for (int c = 0; c < server_.MaxConnections; ++c) {
    for (int r = 0; r < kRounds; ++r) {
      const std::string& answer = answers[static_cast<std::size_t>(c * kRounds + r)];
      const std::string query = "Query: c" + std::to_string(c) + "r" + std::to_string(r) + "\r\nMachine: " + computer_;
      if (answer.compare(0, query.size(), query) != 0) {
        ++wrong;
        ADD_FAILURE() << "client " << c << " round " << r << ": \"" << answer << "\"";
      }
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_TRUE(WaitAllSlotsFree());
  ExpectServing();
}

// The stream's bytes in order, and the largest single take.
struct Takes {
  std::atomic<long long> Total{0};
  std::atomic<int> Largest{0};
  std::atomic<bool> InOrder{true};
};
Takes g_takes;
constexpr long long kStreamBytes = 32ll << 20;

char StreamByte(long long at) { return static_cast<char>('a' + at % 26); }

// Takes the stream only once more than MaxBufferSize bytes wait, so the
// pump has every chance to read ahead.
void LateTaker(CTcpServer* server, CSocketClient* client, Buffer* scratch) {
  while (g_takes.Total < kStreamBytes && IsClientAlive(client)) {
    if (!WaitFor([&] { return AtomicLoad(client->RecvBuffer.Length) > server->MaxBufferSize ||
                              g_takes.Total + AtomicLoad(client->RecvBuffer.Length) >= kStreamBytes; },
                 20000)) {
      return;
    }
    if (!GetClientData(client, scratch)) continue;  // the lock was busy
    for (std::int32_t i = 0; i < scratch->Length; i += 4093) {
      if (scratch->Data[i] != StreamByte(g_takes.Total + i)) g_takes.InOrder = false;
    }
    g_takes.Largest = std::max<int>(g_takes.Largest, scratch->Length);
    g_takes.Total += scratch->Length;
  }
}

TEST_F(HostileClientTest, EndlessRawStreamIsBufferedOnlyUpToTheLimit) {
  // Past MaxBufferSize untaken bytes the pump leaves the rest in the
  // socket: a peer streaming without end costs one read beyond the limit.
  g_takes.Total = 0;
  g_takes.Largest = 0;
  g_takes.InOrder = true;
  server_.ClientThread = LateTaker;
  LoopbackClient client;
  ASSERT_TRUE(client.Connect(port_));
  std::string stream(static_cast<std::size_t>(kStreamBytes), '\0');
  for (long long i = 0; i < kStreamBytes; ++i) stream[static_cast<std::size_t>(i)] = StreamByte(i);
  ASSERT_TRUE(client.Send(stream));
  ASSERT_TRUE(WaitFor([&] { return g_takes.Total == kStreamBytes; }, 60000)) << g_takes.Total;
  EXPECT_TRUE(g_takes.InOrder);
  EXPECT_LE(g_takes.Largest, server_.MaxBufferSize + server_.RecvStaging.Capacity);
  client.Close();
  EXPECT_TRUE(WaitAllSlotsFree());
  server_.ClientThread = FingerClientThread;
  ExpectServing();
}

TEST_F(HostileClientTest, CountPastItsRangeWrapsAndServingGoesOn) {
  // After 2^31 - 1 connections the next one takes the last positive id;
  // the count then wraps as a 32-bit number would, and nothing else changes.
  SysLockEnter(server_.ServerLock);
  AtomicStore(server_.NextClientID, INT_MAX);
  SysLockLeave(server_.ServerLock);
  const std::string answer = Ask("/W wrap\r\n");
  EXPECT_EQ(answer, Expected("wrap"));
  EXPECT_NE(answer.find("HitCount: -2147483648\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(WaitAllSlotsFree());
  ExpectServing();
}

}  // namespace
}  // namespace test
