// A real engine on a loopback port, with its reported errors recorded.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/atomic_field.h"
#include "net/engine_internal.h"
#include "sys/fault.h"
#include "tests/support/test_support.h"

namespace test {

// Every OnError report of every fixture server, by server.
struct ErrorLog {
  std::mutex Lock;  // guards Entries
  std::vector<std::pair<CTcpServer*, int>> Entries;

  static ErrorLog& Get() {
    static ErrorLog log;
    return log;
  }
  static void Record(CTcpServer* server, CSocketClient*, int code, const char* message) {
    EXPECT_STREQ(message, kTcpServerErrorText[code]);
    ErrorLog& log = Get();
    std::lock_guard<std::mutex> hold(log.Lock);
    log.Entries.emplace_back(server, code);
  }
  int Count(CTcpServer* server, int code) {
    std::lock_guard<std::mutex> hold(Lock);
    int n = 0;
    for (auto& e : Entries) n += e.first == server && e.second == code;
    return n;
  }
  std::vector<int> Codes(CTcpServer* server) {
    std::lock_guard<std::mutex> hold(Lock);
    std::vector<int> codes;
    for (auto& e : Entries) {
      if (e.first == server) codes.push_back(e.second);
    }
    return codes;
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(Lock);
    Entries.clear();
  }
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SysFaultClearAll();
    ErrorLog::Get().Clear();
    ASSERT_TRUE(Initialize(&server_));
    server_.OnError = ErrorLog::Record;
  }
  void TearDown() override {
    SysFaultClearAll();
    if (server_.ServerLock != nullptr) {
      Stop(&server_, true);
      EXPECT_TRUE(Destroy(&server_));
    }
  }

  // Starts listening on a free loopback port; returns it.
  int StartListening() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      int port = FreePort();
      if (Start(&server_, port)) return port;
    }
    ADD_FAILURE() << "no free port";
    return 0;
  }
  // Runs f under ServerLock: slot fields that the pump rewrites are read so.
  template <typename F>
  auto Locked(F f) {
    SysLockEnter(server_.ServerLock);
    auto result = f();
    SysLockLeave(server_.ServerLock);
    return result;
  }
  int Errors(int code) { return ErrorLog::Get().Count(&server_, code); }
  int Connections() { return AtomicLoad(server_.CurrentConnections); }
  bool WaitConnections(int n, int ms = 10000) {
    return WaitFor([&] { return Connections() == n; }, ms);
  }

  CTcpServer server_{};
};

// Echo: waits up to 10 s for bytes, sends them back, waits until sent.
inline void EchoThread(CTcpServer*, CSocketClient* client, Buffer* scratch) {
  for (int i = 0; i < 1000; ++i) {
    if (!IsClientAlive(client)) return;
    if (GetClientData(client, scratch)) {
      SendClientData(client, scratch->Data, scratch->Length);
      WaitUntilSent(client);
      return;
    }
    WaitForClientData(client, 10);
  }
}

}  // namespace test
