// Out of descriptors with connections waiting: the pump waits instead of
// spinning. The descriptor table of this test process is really filled.
// Native only (the Windows build has no descriptor limit).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "sys/clock.h"
#include "tests/net/engine_fixture.h"

namespace test {
namespace {

// Fills the descriptor table under a soft limit lowered to what is open now
// plus a little; gives everything back when it goes.
class FullDescriptorTable {
 public:
  FullDescriptorTable() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(HighestOpen() + 16);
    if (lowered.rlim_cur > saved_.rlim_cur) lowered.rlim_cur = saved_.rlim_cur;
    lowered_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    for (int i = 0; i < 100000; ++i) {
      int fd = fcntl(0, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) break;
      held_.push_back(fd);
    }
    full_ = fcntl(0, F_DUPFD_CLOEXEC, 0) < 0;
  }
  ~FullDescriptorTable() {
    for (int fd : held_) close(fd);
    if (lowered_) setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool Full() const { return lowered_ && full_; }

 private:
  static int HighestOpen() {
    int highest = 0;
    for (int fd = 0; fd < 4096; ++fd) {
      if (fcntl(fd, F_GETFD) >= 0) highest = fd;
    }
    return highest;
  }
  rlimit saved_{};
  bool lowered_ = false;
  bool full_ = false;
  std::vector<int> held_;
};

TEST_F(EngineTest, OutOfDescriptorsThePumpWaitsInsteadOfSpinning) {
  server_.PacketMode = false;
  server_.ClientThread = nullptr;  // accepted connections just stay
  const int port = StartListening();
  // The pump cannot accept while the lock is held: the clients wait in the
  // listener's queue until the table is full.
  SysLockEnter(server_.ServerLock);
  std::vector<std::unique_ptr<LoopbackClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<LoopbackClient>());
    ASSERT_TRUE(clients.back()->Connect(port));
  }
  {
    FullDescriptorTable table;
    SysLockLeave(server_.ServerLock);
    ASSERT_TRUE(table.Full());
    ASSERT_TRUE(WaitFor([&] { return Errors(kErrAcceptSocket) > 0; }));
    // Every cycle fails its accept and the listener stays readable. A cycle
    // that accepted nothing waits up to 1 ms, so at most about one cycle
    // (and one report) per millisecond; a spinning pump makes thousands.
    const std::uint32_t cycles = AtomicLoad(server_.PumpCycles);
    const int reports = Errors(kErrAcceptSocket);
    const std::uint32_t start = SysTickCount();
    SysSleep(300);
    const std::uint32_t elapsed = SysTickCount() - start;
    const std::uint32_t ran = AtomicLoad(server_.PumpCycles) - cycles;
    EXPECT_LE(ran, 2 * elapsed + 20) << "cycles in " << elapsed << " ms";
    EXPECT_LE(static_cast<std::uint32_t>(Errors(kErrAcceptSocket) - reports), ran + 1);
    EXPECT_EQ(Connections(), 0);
  }
  // Descriptors back: the waiting connections are accepted.
  WakePump(&server_);
  EXPECT_TRUE(WaitConnections(3));
}

}  // namespace
}  // namespace test
