/*
 * Runs a real engine with the Finger handler on a free loopback port, with the machine, user and
 * hit-count switches on and every reported error code recorded. Ask sends a request as separate
 * writes and reads until the server closes. Expected builds the answer from the names read in
 * SetUp and the server's current id count. WaitAllSlotsFree polls every slot under ServerLock.
 * SetUp clears fault arms and recorded codes; TearDown stops the server and resets the shared
 * switches.
 */
#include "tests/faults/finger_server_fixture.h"

#include <mutex>
#include <utility>

#include "finger/finger_config.h"
#include "finger/finger_handler.h"
#include "net/atomic_field.h"
#include "res/identity.h"
#include "sys/clock.h"
#include "sys/fault.h"
#include "sys/host.h"
#include "sys/lock.h"
#include "tests/support/test_support.h"

namespace test {
namespace {

std::mutex g_errorsLock;  // guards g_errors
std::vector<int> g_errors;
// The switches the service is handed, as the program hands it Settings.
FingerSwitches Switches{};

// The engine calls this from its own threads, hence the lock; only the code is kept, for Errors to
// count.
void RecordError(CTcpServer*, CSocketClient*, int code, const char*) {
  std::lock_guard<std::mutex> hold(g_errorsLock);
  g_errors.push_back(code);
}

}  // namespace

void FingerServerTest::SetUp() {
  SysFaultClearAll();
  {
    std::lock_guard<std::mutex> hold(g_errorsLock);
    g_errors.clear();
  }
  // FingerConfig points at Switches, so the switch settings below decide which lines the handler
  // writes.
  FingerConfig = {&Switches, TARNWICK_MAKER, TARNWICK_APP_NAME, TARNWICK_APP_VERSION};
  FingerSetSwitch(Switches.MachineName, true);
  FingerSetSwitch(Switches.UserName, true);
  FingerSetSwitch(Switches.LocalDate, false);
  FingerSetSwitch(Switches.UTCDate, false);
  FingerSetSwitch(Switches.HitCount, true);
  char name[1024];
  ASSERT_TRUE(SysComputerName(name, sizeof name));
  computer_ = name;
  ASSERT_TRUE(SysUserName(name, sizeof name));
  user_ = name;

  ASSERT_TRUE(Initialize(&server_));
  server_.OnError = RecordError;
  server_.ClientThread = FingerClientThread;
  server_.PacketMode = false;
  // A free port can be taken before Start binds it, so up to five are tried; if all fail, port_
  // stays 0 and the assert ends the test.
  for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
    const int port = FreePort();
    if (Start(&server_, port)) port_ = port;
  }
  ASSERT_NE(port_, 0) << "no free port";
}

void FingerServerTest::TearDown() {
  SysFaultClearAll();
  Stop(&server_, true);
  Destroy(&server_);
  // Switches outlives the test, so it is reset for the next one.
  Switches = FingerSwitches{};
}

std::string FingerServerTest::Ask(const std::vector<std::string>& pieces, int pauseMs) {
  LoopbackClient client;
  if (!client.Connect(port_)) {
    ADD_FAILURE() << "cannot connect";
    return "";
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0 && pauseMs > 0) SysSleep(pauseMs);
    // The reply is still read, since a server that closed early may have answered.
    if (!client.Send(pieces[i])) break;  // the server may have closed already
  }
  return client.ReadToClose();
}

std::string FingerServerTest::Expected(const std::string& query) {
  std::string answer;
  if (!query.empty()) answer += "Query: " + query + "\r\n";
  answer += "Machine: " + computer_ + "\r\n";
  answer += "Username: " + user_ + "\r\n";
  // This reads the count now, so it matches only when called after the exchange it checks and
  // before another connection is accepted.
  answer += "HitCount: " + std::to_string(AtomicLoad(server_.NextClientID)) + "\r\n";
  return answer;
}

bool FingerServerTest::WaitAllSlotsFree(int ms) {
  return WaitFor(
      [&] {
        SysLockEnter(server_.ServerLock);
        bool free = AtomicLoad(server_.CurrentConnections) == 0;
        // The loop stops at the first slot with a flag, thread, event or buffer left over.
        for (int i = 0; free && i < server_.MaxConnections; ++i) {
          const CSocketClient& c = server_.Clients[i];
          free = !c.IsConnected && !c.IsDisconnectPending && !c.IsTearingDown && c.ThreadHandle == nullptr &&
                 c.ThreadStartedEvent == nullptr && c.SendBuffer.Data == nullptr && c.RecvBuffer.Data == nullptr;
        }
        SysLockLeave(server_.ServerLock);
        return free;
      },
      ms);
}

void FingerServerTest::ExpectServing() {
  const std::string answer = Ask("/W bob\r\n");
  EXPECT_EQ(answer, Expected("bob"));
  EXPECT_TRUE(WaitAllSlotsFree());
}

int FingerServerTest::Errors(int code) {
  std::lock_guard<std::mutex> hold(g_errorsLock);
  int n = 0;
  for (int e : g_errors) n += e == code;
  return n;
}

}  // namespace test
