// Every heap call the engine and the Finger handler make during one exchange
// failing in turn: the connection ends without an answer or with the right
// one, never a wrong or partial one; the slot is freed; the server goes on
// serving. Under the asan preset LeakSanitizer checks that nothing leaked.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sys/fault.h"
#include "tests/faults/finger_server_fixture.h"

namespace test {
namespace {

struct Exchange {
  const char* Name;
  std::vector<std::string> Pieces;
  int PauseMs;
  std::string Query;  // the query the answer echoes
};

// Past every heap call of one exchange (it makes about a dozen).
constexpr int kMaxCalls = 200;

class AllocFaultTest : public FingerServerTest {};

TEST_F(AllocFaultTest, EveryHeapCallOfAnExchangeFailingInTurn) {
  const std::string longQuery(3000, 'x');
  const Exchange exchanges[] = {
      {"short request", {"/W alice\r\n"}, 0, "alice"},
      // Grows the receive buffer, the request and the answer past 1024 bytes.
      {"long request", {"/W " + longQuery + "\r\n"}, 0, longQuery.substr(0, 1024)},
      // Gathered in pieces, as the Debian finger client writes it.
      {"request in pieces", {"/W ", "carol", "\r\n"}, 30, "carol"},
  };
  for (const Exchange& exchange : exchanges) {
    int faultless = -1;
    int answered = 0;
    int silent = 0;
    for (int skip = 0; skip < kMaxCalls && faultless < 0; ++skip) {
      SCOPED_TRACE(std::string(exchange.Name) + ", heap call " + std::to_string(skip) + " fails");
      SysFaultArm(SysFault::Alloc, skip, 1);
      const std::string answer = Ask(exchange.Pieces, exchange.PauseMs);
      const int hits = SysFaultHits(SysFault::Alloc);
      SysFaultClearAll();

      ASSERT_TRUE(WaitAllSlotsFree());
      if (hits == 0) {
        faultless = skip;
        EXPECT_EQ(answer, Expected(exchange.Query));
      } else {
        EXPECT_EQ(hits, 1);
        EXPECT_TRUE(answer.empty() || answer == Expected(exchange.Query)) << answer;
        (answer.empty() ? silent : answered) += 1;
      }
      ExpectServing();
      if (HasFailure()) return;
    }
    std::printf("%s: %d heap calls, each failing once: %d silent, %d answered\n", exchange.Name, faultless,
                silent, answered);
    EXPECT_GT(faultless, 0) << exchange.Name << ": no exchange ran without a heap call failing";
    // A failed heap call costs the exchange its answer: none is survived by luck.
    EXPECT_EQ(silent, faultless) << exchange.Name;
    EXPECT_EQ(answered, 0) << exchange.Name;
  }
}

}  // namespace
}  // namespace test
