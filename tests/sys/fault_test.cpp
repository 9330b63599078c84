// The fault seam, and every fault point firing at its call.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "sys/event.h"
#include "sys/fault.h"
#include "sys/memory.h"
#include "sys/socket.h"
#include "sys/socket_set.h"
#include "sys/thread.h"
#include "tests/support/test_support.h"

namespace {

// Upper bound, in milliseconds, for waits that are expected to end: the client read and the thread
// end below.
constexpr int kLong = 10000;

// Every test starts and ends with no point armed, so a fault left armed by one test, even one that
// stops early, cannot fire in the next.
class SysFaultTest : public ::testing::Test {
 protected:
  void SetUp() override { SysFaultClearAll(); }
  void TearDown() override { SysFaultClearAll(); }
};

std::uint32_t Loopback() {
  std::uint32_t a = 0;
  SysParseIPv4("127.0.0.1", &a);
  return a;
}

TEST_F(SysFaultTest, SkipsThenFailsTheGivenNumberOfCalls) {
  EXPECT_FALSE(SysFaultHit(SysFault::Alloc));  // nothing armed
  // Two skipped calls, then two failing ones: hits 1 and 2 pass, 3 and 4 fail, 5 and 6 pass again,
  // and SysFaultHits counts only the two failures.
  SysFaultArm(SysFault::Alloc, 2, 2);
  bool seen[6];
  for (bool& s : seen) s = SysFaultHit(SysFault::Alloc);
  bool expected[6] = {false, false, true, true, false, false};
  EXPECT_EQ(std::memcmp(seen, expected, sizeof seen), 0);
  EXPECT_EQ(SysFaultHits(SysFault::Alloc), 2);
  EXPECT_FALSE(SysFaultHit(SysFault::Recv));  // other points stay quiet

  // A count of -1 fails every call without end, and arming again sets the failure count back to
  // zero.
  SysFaultArm(SysFault::Alloc, 0, -1);  // re-arming restarts the count
  EXPECT_EQ(SysFaultHits(SysFault::Alloc), 0);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(SysFaultHit(SysFault::Alloc));
  EXPECT_EQ(SysFaultHits(SysFault::Alloc), 5);
  SysFaultClearAll();
  EXPECT_FALSE(SysFaultHit(SysFault::Alloc));
}

TEST_F(SysFaultTest, AllocFailsAndReallocKeepsTheOldBlock) {
  // A count of one fails just the next allocation; the retry right after it succeeds and must come
  // back zeroed.
  SysFaultArm(SysFault::Alloc, 0, 1);
  EXPECT_EQ(SysAllocZero(16), nullptr);
  char* block = static_cast<char*>(SysAllocZero(16));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(block[i], 0);
  std::memcpy(block, "abcdefghijklmno", 16);
  SysFaultArm(SysFault::Alloc, 0, 1);
  // A failing SysRealloc returns null and leaves the old block allocated with its contents, so the
  // same pointer can be grown again.
  EXPECT_EQ(SysRealloc(block, 4096), nullptr);
  EXPECT_STREQ(block, "abcdefghijklmno");  // untouched
  char* grown = static_cast<char*>(SysRealloc(block, 4096));
  ASSERT_NE(grown, nullptr);
  EXPECT_STREQ(grown, "abcdefghijklmno");
  SysFree(grown);
  SysFree(nullptr);
}

TEST_F(SysFaultTest, SocketLibraryPoints) {
  int maxSockets = 0;
  // Armed with two arguments, a point fails only its next call, as the retries of Bind and Listen
  // below show; SocketLimit lets the start succeed but reports a limit of 9, below the 10 the
  // socket tests expect.
  SysFaultArm(SysFault::SocketStart, 0);
  EXPECT_FALSE(SysSocketLibraryStart(&maxSockets));
  SysFaultArm(SysFault::SocketLimit, 0);
  ASSERT_TRUE(SysSocketLibraryStart(&maxSockets));
  EXPECT_EQ(maxSockets, 9);
  SysFaultArm(SysFault::SocketStop, 0);
  EXPECT_FALSE(SysSocketLibraryStop());
  // The library was really released above; on Windows start it once more so
  // the helpers' own start stays balanced.
  ASSERT_TRUE(SysSocketLibraryStart(&maxSockets));
  EXPECT_TRUE(SysSocketLibraryStop());
}

TEST_F(SysFaultTest, ListenerPoints) {
  SysFaultArm(SysFault::Socket, 0);
  EXPECT_EQ(SysTcpSocket(), kSysInvalidSocket);
  EXPECT_EQ(SysLastSocketError(), SysSocketError::Other);

  SysSocket s = SysTcpSocket();
  ASSERT_NE(s, kSysInvalidSocket);
  SysFaultArm(SysFault::Bind, 0);
  EXPECT_FALSE(SysBind(s, Loopback(), 0));
  ASSERT_TRUE(SysBind(s, Loopback(), 0));
  SysFaultArm(SysFault::Listen, 0);
  EXPECT_FALSE(SysListen(s));
  ASSERT_TRUE(SysListen(s));

  SysFaultArm(SysFault::Select, 0);
  SysSocketSet read;
  SysSetClear(&read);
  SysSetAdd(&read, s);
  EXPECT_EQ(SysSelect(&read, nullptr, nullptr, 0), -1);

  test::LoopbackClient client;
  ASSERT_TRUE(client.Connect(SysLocalPort(s)));
  char peer[64];
  int port = 0;
  // Neither accept fault takes the pending connection off the queue: the plain accept after them
  // still gets it.
  SysFaultArm(SysFault::Accept, 0);
  EXPECT_EQ(SysAccept(s, peer, &port), kSysInvalidSocket);
  SysFaultArm(SysFault::AcceptAborted, 0);
  EXPECT_EQ(SysAccept(s, peer, &port), kSysAbortedSocket);
  SysSocket accepted = SysAccept(s, peer, &port);  // the connection still waits
  EXPECT_NE(accepted, kSysInvalidSocket);
  EXPECT_NE(accepted, kSysAbortedSocket);
  SysCloseSocket(accepted);

  SysFaultArm(SysFault::CloseSocket, 0);
  // The close reports failure, yet the handle is gone: its local port reads as 0.
  EXPECT_FALSE(SysCloseSocket(s));
  EXPECT_EQ(SysLocalPort(s), 0);  // closed all the same
}

TEST_F(SysFaultTest, DataPoints) {
  SysSocket l = SysTcpSocket();
  ASSERT_TRUE(SysBind(l, Loopback(), 0));
  ASSERT_TRUE(SysListen(l));
  test::LoopbackClient client;
  ASSERT_TRUE(client.Connect(SysLocalPort(l)));
  char peer[64];
  int port = 0;
  SysSocket s = SysAccept(l, peer, &port);
  ASSERT_NE(s, kSysInvalidSocket);

  // Each plain send fault paired with the error code SysLastSocketError must report after it.
  struct Case {
    SysFault point;
    SysSocketError error;
  } sendCases[] = {
      {SysFault::Send, SysSocketError::Other},
      {SysFault::SendNoBufs, SysSocketError::NoBuffers},
      {SysFault::SendWouldBlock, SysSocketError::WouldBlock},
  };
  for (const Case& c : sendCases) {
    SCOPED_TRACE(static_cast<int>(c.point));
    SysFaultArm(c.point, 0);
    EXPECT_EQ(SysSend(s, "abc", 3), -1);
    EXPECT_EQ(SysLastSocketError(), c.error);
    // Re-arming restarts the count, so each point shows exactly one hit.
    EXPECT_EQ(SysFaultHits(c.point), 1);
  }
  // Partial sends for two calls: 10 bytes send 5, and 1 byte still sends 1; the client then gets
  // 01234Z, so the rest of the first buffer does not go out.
  SysFaultArm(SysFault::SendPartial, 0, 2);
  EXPECT_EQ(SysSend(s, "0123456789", 10), 5);
  EXPECT_EQ(SysSend(s, "Z", 1), 1);  // at least one byte
  EXPECT_EQ(client.ReadSome(6, kLong), "01234Z");  // only those went out

  ASSERT_TRUE(client.Send("ping"));
  // A failing receive leaves the four bytes the client sent in the socket for the next call.
  SysFaultArm(SysFault::Recv, 0);
  char b[16];
  EXPECT_EQ(SysRecv(s, b, sizeof b), -1);
  EXPECT_EQ(SysLastSocketError(), SysSocketError::Other);
  EXPECT_EQ(SysRecv(s, b, 4), 4);  // the bytes are still there
  EXPECT_EQ(std::memcmp(b, "ping", 4), 0);
  SysCloseSocket(s);
  SysCloseSocket(l);
}

// Thread procedure whose exit code 5 is read back after the injected exit-code failure.
unsigned ReturnFive(void*) { return 5; }

TEST_F(SysFaultTest, ThreadAndEventPoints) {
  SysFaultArm(SysFault::EventCreate, 0);
  EXPECT_EQ(SysEventCreate(false, "e"), nullptr);
  SysEvent* e = SysEventCreate(false, "e");
  EXPECT_NE(e, nullptr);
  SysEventClose(e);

  // A failed create returns null; the next call gives a suspended thread that runs only once
  // resumed.
  SysFaultArm(SysFault::ThreadCreate, 0);
  EXPECT_EQ(SysThreadCreateSuspended(ReturnFive, nullptr), nullptr);
  SysThread* t = SysThreadCreateSuspended(ReturnFive, nullptr);
  ASSERT_NE(t, nullptr);
  SysThreadResume(t);
  ASSERT_TRUE(SysThreadWaitEnded(t, kLong));
  unsigned code = 0;
  SysFaultArm(SysFault::ThreadExitCode, 0);
  EXPECT_FALSE(SysThreadGetExitCode(t, &code));
  EXPECT_TRUE(SysThreadGetExitCode(t, &code));
  EXPECT_EQ(code, 5u);
  SysThreadClose(t);
}

}  // namespace
