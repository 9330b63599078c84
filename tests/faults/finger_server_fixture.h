// A real engine serving Finger on a loopback port, for the fault and
// hostile-client tests: requests with their expected answers, and the check
// that a connection left nothing behind.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/tcp_server.h"

namespace test {

class FingerServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Sends the pieces as separate writes, pauseMs apart, and returns all the
  // server sent until it closed (or 10 s passed).
  std::string Ask(const std::vector<std::string>& pieces, int pauseMs = 0);
  std::string Ask(const std::string& request) { return Ask(std::vector<std::string>{request}); }

  // The answer to a request whose query text is `query` ("" for none), with
  // the switches this fixture turns on (machine, user, hit count) and the
  // hit count the server has now.
  std::string Expected(const std::string& query);

  // True once no connection is left and every slot is back to its empty
  // state: no buffers, no thread, no flags.
  bool WaitAllSlotsFree(int ms = 20000);

  // A good request after whatever a test did: it must be answered right.
  void ExpectServing();

  int Errors(int code);

  CTcpServer server_{};
  int port_ = 0;
  std::string computer_;
  std::string user_;
};

}  // namespace test
