// The query log's close when its writer is stuck in a write: a pipe that
// nobody reads fills, as a dead disk or a hung network share would hold a
// write, and the program must still be able to end. POSIX only: the test
// needs a pipe in the file system.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "finger/query_log.h"
#include "net/tcp_server.h"
#include "tests/support/test_support.h"
#include "tests/sys/thread_helper.h"

namespace test {
namespace {

// Reads what waits in the pipe; returns how many bytes it took.
int Drain(int fd) {
  char buffer[65536];
  int total = 0;
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return total;
    total += static_cast<int>(n);
  }
}

TEST(QueryLogClose, AWriterStuckInAWriteDoesNotHoldTheProgramsEnd) {
  char dir[] = "/tmp/tarnwick-stuck-log-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/log";
  const std::string file = std::string(dir) + "/next.log";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // there, but reads only when told
  ASSERT_GE(reader, 0);
  const int capacity = fcntl(reader, F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);

  char reason[256] = {0};
  ASSERT_TRUE(QueryLogOpen(fifo.c_str(), reason, sizeof reason)) << reason;
  // Refusals go through the writer thread; once the pipe is full its write
  // blocks.
  CSocketClient peer{};
  std::strcpy(peer.PeerAddress, "127.0.0.1");
  peer.PeerPort = 4079;
  peer.SlotIndex = -1;
  peer.ClientID = -1;
  ASSERT_TRUE(WaitFor(
      [&] {
        for (int i = 0; i < 64; ++i) QueryLogEngineReport(&peer, kErrAcceptTooMany);
        int waiting = 0;
        // Full: less room left than one line needs.
        return ioctl(reader, FIONREAD, &waiting) == 0 && waiting > capacity - 192;
      },
      20000));

  std::atomic<bool> closed{false};
  auto closer = Runner::Start([&]() -> unsigned {
    QueryLogClose();
    closed = true;
    return 0;
  });
  const bool closedInTime = WaitFor([&] { return closed.load(); }, 30000);
  EXPECT_TRUE(closedInTime) << "the close waited for the stuck write";
  if (!closedInTime) {
    WaitFor([&] { Drain(reader); return closed.load(); }, 30000);
  }
  EXPECT_FALSE(QueryLogActive());

  // While the writer is still stuck, an open says why.
  if (closedInTime) {
    EXPECT_FALSE(QueryLogOpen(file.c_str(), reason, sizeof reason));
    EXPECT_STREQ(reason, "the last log's writer is still stuck in a write");
  }
  // Once the pipe is read the writer ends, and the next open starts afresh.
  EXPECT_TRUE(WaitFor(
      [&] {
        Drain(reader);
        return QueryLogOpen(file.c_str(), reason, sizeof reason);
      },
      30000))
      << reason;
  EXPECT_TRUE(QueryLogActive());
  QueryLogClose();
  EXPECT_FALSE(QueryLogActive());

  close(reader);
  unlink(fifo.c_str());
  unlink(file.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace test
