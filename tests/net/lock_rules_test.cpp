// The engine's lock rules, checked at run time (builds with
// TARNWICK_LOCK_CHECKS): a call that breaks its function's ServerLock rule
// ends the program at once, naming the function and the rule, instead of
// polling to a limit (DisconnectClient under ServerLock waited 100 s for a
// thread that needed the lock) or racing.
#include <gtest/gtest.h>

#include <functional>

#include "net/engine_internal.h"
#include "sys/lock.h"

namespace test {
namespace {

// An initialised engine that was never started: no thread of its own, so a
// death test may fork safely.
class LockRulesDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Initialize(&server_)); }
  void TearDown() override { EXPECT_TRUE(Destroy(&server_)); }
  CTcpServer server_{};
};

struct Rule {
  const char* Function;
  bool MustHold;
  std::function<void(CTcpServer*)> Call;
};

TEST_F(LockRulesDeathTest, DisconnectClientUnderServerLockEndsAtOnce) {
  CSocketClient* client = &server_.Clients[0];
  EXPECT_DEATH(
      {
        SysLockEnter(server_.ServerLock);
        DisconnectClient(&server_, client);
      },
      "DisconnectClient: ServerLock must not be held by the calling thread");
  // The same call without the lock is allowed: the free slot is left as it is.
  EXPECT_TRUE(DisconnectClient(&server_, client));
  EXPECT_FALSE(SysLockHeldByCaller(server_.ServerLock));
}

TEST_F(LockRulesDeathTest, EveryBrokenRuleEndsAtOnce) {
  Buffer target{nullptr, 0, 0};
  const char text[] = "x";
  const Rule rules[] = {
      // Pump and client-thread work on a slot: ServerLock held.
      {"FlagDisconnect", true, [](CTcpServer* s) { FlagDisconnect(&s->Clients[0]); }},
      {"GetFreeClientSlot", true, [](CTcpServer* s) { std::int32_t i = 0; GetFreeClientSlot(s, &i); }},
      {"CheckPacketHeader", true, [](CTcpServer* s) { CheckPacketHeader(s, &s->Clients[0]); }},
      {"Packetize", true, [](CTcpServer* s) { Packetize(s, &s->Clients[0]); }},
      {"DePacketize", true, [&](CTcpServer* s) { DePacketize(s, &s->Clients[0], &target); }},
      {"ReceiveFromClient", true, [](CTcpServer* s) { ReceiveFromClient(s, &s->Clients[0]); }},
      {"SendToClient", true, [](CTcpServer* s) { SendToClient(s, &s->Clients[0]); }},
      {"ReceiveIfWaiting", true, [](CTcpServer* s) { ReceiveIfWaiting(s, &s->Clients[0]); }},
      {"AcceptConnection", true, [](CTcpServer* s) { AcceptConnection(s, kSysInvalidSocket); }},
      {"InitializeClient", true, [](CTcpServer* s) { InitializeClient(s, &s->Clients[0]); }},
      {"StartClientThread", true, [](CTcpServer* s) { StartClientThread(s, &s->Clients[0]); }},
      // Waits that need the pump or a client thread to take ServerLock: not held.
      {"EndClientThread", false, [](CTcpServer* s) { EndClientThread(s, &s->Clients[0]); }},
      {"DisconnectClient", false, [](CTcpServer* s) { DisconnectClient(s, &s->Clients[0]); }},
      {"SendClientData", false, [&](CTcpServer* s) { SendClientData(&s->Clients[0], text, 1); }},
      {"WaitUntilSent", false, [](CTcpServer* s) { WaitUntilSent(&s->Clients[0]); }},
      {"WaitForClientData", false, [](CTcpServer* s) { WaitForClientData(&s->Clients[0], 1); }},
      // The pump resumes a turn's new threads with the lock let go.
      {"ResumeHeldThreads", false, [](CTcpServer* s) {
         HeldThreads held;
         held.Count = 0;
         ResumeHeldThreads(s, &held);
       }},
      {"StopTcpPump", false, [](CTcpServer* s) { StopTcpPump(s); }},
      {"Stop", false, [](CTcpServer* s) { Stop(s, true); }},
      {"Destroy", false, [](CTcpServer* s) { Destroy(s); }},
  };
  for (const Rule& rule : rules) {
    SCOPED_TRACE(rule.Function);
    const std::string message = std::string(rule.Function) + ": ServerLock " +
                                (rule.MustHold ? "must be held" : "must not be held") + " by the calling thread";
    EXPECT_DEATH(
        {
          if (!rule.MustHold) SysLockEnter(server_.ServerLock);
          rule.Call(&server_);
        },
        message);
  }
}

}  // namespace
}  // namespace test
