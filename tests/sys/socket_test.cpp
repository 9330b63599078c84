// Sockets, socket sets and select of the OS layer, over loopback.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sys/clock.h"
#include "sys/socket.h"
#include "sys/socket_set.h"
#include "tests/sys/thread_helper.h"
#include "tests/support/test_support.h"

namespace {

// Upper bound, in milliseconds, for waits that should end; the tests fail rather than hang when it
// runs out.
constexpr int kLong = 10000;

std::uint32_t Loopback() {
  std::uint32_t a = 0;
  EXPECT_TRUE(SysParseIPv4("127.0.0.1", &a));
  return a;
}

// A listening socket on 127.0.0.1 and an ephemeral port.
struct Listener {
  // Binding port 0 lets the system choose a free port, read back through SysLocalPort; the
  // destructor closes the socket.
  SysSocket s = kSysInvalidSocket;
  int port = 0;
  Listener() {
    s = SysTcpSocket();
    EXPECT_NE(s, kSysInvalidSocket);
    EXPECT_TRUE(SysBind(s, Loopback(), 0));
    EXPECT_TRUE(SysListen(s));
    port = SysLocalPort(s);
    EXPECT_GT(port, 0);
  }
  ~Listener() { SysCloseSocket(s); }
};

// Select on one socket in one role; whether it came back ready.
enum class Role { Read, Write, Error };
// SysSelect reduces the set to its ready sockets, so its result must equal the set's count; with
// one socket the answer is true only when that count is 1 and the socket left is this one.
bool Ready(SysSocket s, Role role, int timeoutMs) {
  SysSocketSet set;
  SysSetClear(&set);
  SysSetAdd(&set, s);
  int n = SysSelect(role == Role::Read ? &set : nullptr, role == Role::Write ? &set : nullptr,
                    role == Role::Error ? &set : nullptr, timeoutMs);
  EXPECT_GE(n, 0);
  EXPECT_EQ(n, set.Count);
  return n == 1 && SysSetHas(&set, s);
}

// Accepts the connection pending on the listener.
SysSocket AcceptOne(const Listener& l) {
  // Waiting for readability first keeps the accept from blocking; the peer must be the loopback
  // address the client connected from.
  EXPECT_TRUE(Ready(l.s, Role::Read, kLong));
  char peer[64];
  int peerPort = 0;
  SysSocket s = SysAccept(l.s, peer, &peerPort);
  EXPECT_NE(s, kSysInvalidSocket);
  EXPECT_NE(s, kSysAbortedSocket);
  EXPECT_STREQ(peer, "127.0.0.1");
  EXPECT_GT(peerPort, 0);
  return s;
}

// Gathers bytes until count have arrived, the peer closes or fails, or a wait of kLong passes; a
// short result means one of the latter.
std::string RecvExactly(SysSocket s, std::size_t count) {
  std::string got;
  char buffer[256];
  while (got.size() < count && Ready(s, Role::Read, kLong)) {
    int n = SysRecv(s, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

TEST(SysSocketSet, HoldsSixtyFourDistinctEntries) {
  SysSocketSet set;
  SysSetClear(&set);
  EXPECT_EQ(set.Count, 0);
  // Socket values 100 to 163 are never opened: the set only stores handles, so any values fill its
  // 64 slots.
  for (SysSocket s = 100; s < 100 + kSysSocketSetSize; ++s) SysSetAdd(&set, s);
  EXPECT_EQ(set.Count, 64);
  SysSetAdd(&set, 500);  // the 65th is not added
  EXPECT_EQ(set.Count, 64);
  EXPECT_FALSE(SysSetHas(&set, 500));
  EXPECT_TRUE(SysSetHas(&set, 163));

  SysSetClear(&set);
  SysSetAdd(&set, 7);
  SysSetAdd(&set, 7);  // duplicates are ignored
  SysSetAdd(&set, 8);
  EXPECT_EQ(set.Count, 2);
  EXPECT_TRUE(SysSetHas(&set, 7));
  EXPECT_FALSE(SysSetHas(&set, 9));
}

TEST(SysSocket, ParsesDottedIPv4) {
  struct Case {
    const char* text;
    bool valid;
    unsigned char bytes[4];
  } cases[] = {
      {"127.0.0.1", true, {127, 0, 0, 1}},
      {"0.0.0.0", true, {0, 0, 0, 0}},
      {"255.255.255.255", true, {255, 255, 255, 255}},
      {"10.1.2.3", true, {10, 1, 2, 3}},
      {"", false, {}},
      {"localhost", false, {}},
      {"256.0.0.1", false, {}},
      {"1.2.3.4.5", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::uint32_t a = 0;
    ASSERT_EQ(SysParseIPv4(c.text, &a), c.valid);
    if (c.valid) {
      // The parsed address is stored in network order, so its bytes in memory read in the dotted
      // order.
      EXPECT_EQ(std::memcmp(&a, c.bytes, 4), 0);  // network order
    }
  }
}

TEST(SysSocket, LibraryStartReportsALimitAndStops) {
  int maxSockets = 0;
  ASSERT_TRUE(SysSocketLibraryStart(&maxSockets));
  EXPECT_GE(maxSockets, 10);
  EXPECT_TRUE(SysSocketLibraryStop());
}

TEST(SysSocket, AcceptReceiveSendAndPeerCloseOverLoopback) {
  Listener l;
  // A zero timeout only polls.
  EXPECT_FALSE(Ready(l.s, Role::Read, 0));  // nothing pending yet
  test::LoopbackClient client;
  ASSERT_TRUE(client.Connect(l.port));
  SysSocket s = AcceptOne(l);

  // A fresh connection is writable at once but has nothing to read and no error.
  EXPECT_TRUE(Ready(s, Role::Write, kLong));
  EXPECT_FALSE(Ready(s, Role::Read, 0));
  EXPECT_FALSE(Ready(s, Role::Error, 0));
  ASSERT_TRUE(client.Send("hello"));
  EXPECT_EQ(RecvExactly(s, 5), "hello");

  const char answer[] = "world\r\n";
  EXPECT_EQ(SysSend(s, answer, 7), 7);
  EXPECT_EQ(client.ReadSome(7), "world\r\n");

  client.Close();
  // After the client's close, select reports the socket readable and recv returns 0 for the end of
  // the stream.
  ASSERT_TRUE(Ready(s, Role::Read, kLong));  // end of stream reads as readable
  char b[8];
  EXPECT_EQ(SysRecv(s, b, sizeof b), 0);
  SysShutdownBoth(s);
  EXPECT_TRUE(SysCloseSocket(s));
}

TEST(SysSocket, ReceiveIfWaitingNeverWaits) {
  Listener l;
  test::LoopbackClient client;
  ASSERT_TRUE(client.Connect(l.port));
  SysSocket s = AcceptOne(l);
  char b[16];
  EXPECT_EQ(SysRecvIfWaiting(s, b, sizeof b), -1);  // nothing yet: back at once
  EXPECT_EQ(SysLastSocketError(), SysSocketError::WouldBlock);
  ASSERT_TRUE(client.Send("hi\r\n"));
  ASSERT_TRUE(Ready(s, Role::Read, kLong));
#ifdef _WIN32
  // Windows leaves waiting bytes to select; they are still there for recv.
  EXPECT_EQ(SysRecvIfWaiting(s, b, sizeof b), -1);
  EXPECT_EQ(SysLastSocketError(), SysSocketError::WouldBlock);
  EXPECT_EQ(RecvExactly(s, 4), "hi\r\n");
#else
  // Here the waiting bytes are read directly, and after the client closes the same call returns 0.
  EXPECT_EQ(SysRecvIfWaiting(s, b, sizeof b), 4);
  EXPECT_EQ(std::string(b, 4), "hi\r\n");
  client.Close();
  ASSERT_TRUE(Ready(s, Role::Read, kLong));
  EXPECT_EQ(SysRecvIfWaiting(s, b, sizeof b), 0);  // the peer's close
#endif
  SysShutdownBoth(s);
  EXPECT_TRUE(SysCloseSocket(s));
}

TEST(SysSocket, ServerCloseAndResetReachTheClient) {
  Listener l;
  test::LoopbackClient orderly, reset;
  ASSERT_TRUE(orderly.Connect(l.port));
  SysSocket a = AcceptOne(l);
  ASSERT_TRUE(reset.Connect(l.port));
  SysSocket b = AcceptOne(l);

  // Shutting down after the send lets the bytes out before the orderly end, so the client reads
  // bye and then the close.
  SysSend(a, "bye", 3);
  SysShutdownBoth(a);
  SysCloseSocket(a);
  EXPECT_EQ(orderly.ReadToClose(kLong), "bye");

  // The abortive close resets the connection; WaitClosed accepts a reset as well as an end of
  // stream.
  SysAbortiveClose(b);
  EXPECT_TRUE(reset.WaitClosed(kLong));
}

TEST(SysSocket, PeerResetFailsTheReceive) {
  Listener l;
  test::LoopbackClient client;
  ASSERT_TRUE(client.Connect(l.port));
  SysSocket s = AcceptOne(l);
  client.Reset();
  ASSERT_TRUE(Ready(s, Role::Read, kLong));
  // Linux and Windows fail the receive (connection reset); Wine reports the
  // end of the stream instead. Either way the connection reads as gone.
  char b[8];
  int n = SysRecv(s, b, sizeof b);
  EXPECT_LE(n, 0);
  if (n < 0) {
    EXPECT_EQ(SysLastSocketError(), SysSocketError::Other);
  }
  SysCloseSocket(s);
}

TEST(SysSocket, BindingAPortInUseFails) {
  Listener l;
  SysSocket s = SysTcpSocket();
  // The listener still holds its port, so a second bind to that port on the same address fails.
  EXPECT_FALSE(SysBind(s, Loopback(), l.port));
  SysCloseSocket(s);
}

TEST(SysSelect, ReducesEachSetToItsReadySockets) {
  Listener l;
  test::LoopbackClient c1, c2;
  ASSERT_TRUE(c1.Connect(l.port));
  SysSocket s1 = AcceptOne(l);
  ASSERT_TRUE(c2.Connect(l.port));
  SysSocket s2 = AcceptOne(l);
  ASSERT_TRUE(c2.Send("x"));
  // Waiting for the byte to arrive first keeps the combined select below from racing the send.
  ASSERT_TRUE(Ready(s2, Role::Read, kLong));

  SysSocketSet read, write, error;
  SysSetClear(&read);
  SysSetClear(&write);
  SysSetClear(&error);
  for (SysSocket s : {l.s, s1, s2}) {
    SysSetAdd(&read, s);
    SysSetAdd(&error, s);
  }
  SysSetAdd(&write, s1);
  // The listener has no pending connection and s1 no data, so only s2 stays in the read set and s1
  // in the write set: 2 ready entries, none in error.
  int n = SysSelect(&read, &write, &error, 1000);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(read.Count, 1);
  EXPECT_TRUE(SysSetHas(&read, s2));
  EXPECT_EQ(write.Count, 1);
  EXPECT_TRUE(SysSetHas(&write, s1));
  EXPECT_EQ(error.Count, 0);
  SysCloseSocket(s1);
  SysCloseSocket(s2);
}

TEST(SysSelect, TimesOutWithEmptySetsAndFailsOnAClosedSocket) {
  Listener l;
  SysSocketSet read;
  SysSetClear(&read);
  SysSetAdd(&read, l.s);
  // A timed-out select returns 0 and empties the set.
  EXPECT_EQ(SysSelect(&read, nullptr, nullptr, 20), 0);
  EXPECT_EQ(read.Count, 0);

  SysSocket closed = SysTcpSocket();
  SysCloseSocket(closed);
  SysSetClear(&read);
  SysSetAdd(&read, closed);
  // A handle that has already been closed makes select fail with -1.
  EXPECT_EQ(SysSelect(&read, nullptr, nullptr, 0), -1);

  SysSetClear(&read);  // nothing to watch at all
  // Both an empty set and no sets at all return -1, not the 0 of a timeout.
  EXPECT_EQ(SysSelect(&read, nullptr, nullptr, 20), -1);
  EXPECT_EQ(SysSelect(nullptr, nullptr, nullptr, 20), -1);
}

TEST(SysSelect, AWakeEndsAnUnboundedWait) {
  Listener l;
  SysWaker* waker = SysWakerCreate();
  ASSERT_NE(waker, nullptr);
  auto r = test::Runner::Start([waker]() -> unsigned {
    SysSleep(20);
    SysWake(waker);
    return 0;
  });
  SysSocketSet read;
  SysSetClear(&read);
  SysSetAdd(&read, l.s);
  // A timeout of -1 waits without bound; only the runner's wake after 20 ms ends it, returning 0
  // with the set emptied.
  EXPECT_EQ(SysSelect(&read, nullptr, nullptr, -1, waker), 0);  // only the wake ends it
  EXPECT_EQ(read.Count, 0);

  // Readiness of the sockets is still reported beside a pending wake.
  SysWake(waker);
  SysWake(waker);
  test::LoopbackClient client;
  ASSERT_TRUE(client.Connect(l.port));
  ASSERT_TRUE(Ready(l.s, Role::Read, kLong));
  SysSetClear(&read);
  SysSetAdd(&read, l.s);
  // The wake does not count in the result: with the listener ready, select returns 1 for it alone.
  EXPECT_EQ(SysSelect(&read, nullptr, nullptr, kLong, waker), 1);
  EXPECT_TRUE(SysSetHas(&read, l.s));

  // Wakes coalesce, and the drain that takes them leaves none behind: a wake
  // after it still ends the next wait, long before that wait's bound.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto waking = test::Runner::Start([waker]() -> unsigned {
      SysSleep(20);
      SysWake(waker);
      SysWake(waker);
      return 0;
    });
    std::uint32_t start = SysTickCount();
    // Two wakes from the runner end this wait; its bound is 40 seconds, four times kLong, and the
    // check below allows only half of that.
    EXPECT_EQ(SysSelect(nullptr, nullptr, nullptr, 4 * kLong, waker), 0);
    // Unsigned subtraction of tick counts gives the elapsed time even if the counter wraps in
    // between.
    EXPECT_LT(SysTickCount() - start, static_cast<std::uint32_t>(2 * kLong));
    // The waking thread must end before the next round, so its wakes land only in this round's
    // wait.
    ASSERT_TRUE(SysThreadWaitEnded(waking->thread(), kLong));
  }
  SysWakerClose(waker);
}

}  // namespace
