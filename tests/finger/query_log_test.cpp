// The query log: its line format, and its lines for real connections to a
// real engine serving Finger on loopback, over IPv4 and IPv6.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "finger/finger_config.h"
#include "finger/finger_handler.h"
#include "finger/query_log.h"
#include "net/atomic_field.h"
#include "net/tcp_server.h"
#include "res/identity.h"
#include "sys/fault.h"
#include "sys/lock.h"
#include "tests/support/test_support.h"

namespace test {
namespace {

// The third field of the time never shows in the stamp; the others fill its date, time and
// milliseconds in order. The query is logged up to its first line end, escaped, and cut at 1024
// raw bytes. The cut case keeps "/W " plus 1021 bytes, which is 1024. Every byte outside printable
// ASCII, and every quote and backslash, becomes \x with two upper-case hex digits.
TEST(QueryLogLine, FormatsEachCase) {
  const SysSystemTime when{2026, 3, 2, 4, 5, 6, 7, 8};
  const std::string long1500(1500, 'x');
  struct Case {
    const char* Name;
    const char* Address;
    std::string Query;
    QueryOutcome Outcome;
    std::uint32_t Lines;
    std::string Expected;
  };
  // The trailing space parts the stamp from the address that follows it.
  const std::string stamp = "2026-03-04T05:06:07.008Z ";
  const Case cases[] = {
      {"IPv4, answered", "127.0.0.1", "/W root\r\n", QueryOutcome::Answered, kAnswerQuery | kAnswerMachine | kAnswerUTC,
       stamp + "127.0.0.1 79 \"/W root\" answered Query,Machine,UTC\n"},
      {"IPv6, banner", "::1", "\r\n", QueryOutcome::Answered, kAnswerBanner, stamp + "::1 79 \"\" answered banner\n"},
      {"bytes outside printable ASCII, quote, backslash", "::1", std::string("a\x01\x7f\xff\"\\b\0c", 9),
       QueryOutcome::ClosedInRequest, 0,
       stamp + "::1 79 \"a\\x01\\x7F\\xFF\\x22\\x5Cb\\x00c\" closed before the request's line end\n"},
      {"only the first line", "::1", "/W a\r\n/W b\r\n", QueryOutcome::Answered, kAnswerQuery,
       stamp + "::1 79 \"/W a\" answered Query\n"},
      {"cut at 1024 bytes", "::1", "/W " + long1500, QueryOutcome::Answered, kAnswerQuery,
       stamp + "::1 79 \"/W " + long1500.substr(0, 1021) + "\" answered Query\n"},
      {"silent", "127.0.0.1", "", QueryOutcome::ClosedSilent, 0, stamp + "127.0.0.1 79 \"\" closed silent\n"},
      {"before a byte", "127.0.0.1", "", QueryOutcome::ClosedBeforeAByte, 0,
       stamp + "127.0.0.1 79 \"\" closed before a byte\n"},
      {"answer lost", "127.0.0.1", "x\n", QueryOutcome::AnswerLost, 0,
       stamp + "127.0.0.1 79 \"x\" closed before the answer was sent\n"},
      {"memory", "127.0.0.1", "x\n", QueryOutcome::NoMemory, 0, stamp + "127.0.0.1 79 \"x\" not answered, out of memory\n"},
      {"freed", "127.0.0.1", "", QueryOutcome::Freed, 0, stamp + "127.0.0.1 79 \"\" freed for another connection\n"},
      {"table full", "::1", "", QueryOutcome::RefusedTableFull, 0, stamp + "::1 79 \"\" refused, table full\n"},
      {"per address", "::1", "", QueryOutcome::RefusedPerAddress, 0,
       stamp + "::1 79 \"\" refused, too many from one address\n"},
  };
  for (const Case& c : cases) {
    char line[kQueryLogLineMax];
    // The line is compared only up to the returned length, so the test does not rely on a
    // terminating zero.
    const int length = FormatQueryLogLine(line, when, c.Address, 79, c.Query.data(), int(c.Query.size()), c.Outcome,
                                          c.Lines);
    EXPECT_EQ(std::string(line, std::size_t(length)), c.Expected) << c.Name;
  }
  // Every byte escaped, and the longest outcome, still fit.
  const std::string worst(2000, '\x01');
  // The longest address, the widest port, every byte needing an escape and 0x7F setting all seven
  // answer flags together make the longest line the test can build.
  const std::string address(63, 'f');
  char line[kQueryLogLineMax];
  const int length = FormatQueryLogLine(line, when, address.c_str(), 65535, worst.data(), int(worst.size()),
                                        QueryOutcome::Answered, 0x7F);
  EXPECT_LT(length, kQueryLogLineMax);
  // The outcome text from the quote to the line end is 64 bytes, so finding it at length minus 64
  // proves the line ends whole and nothing was cut from the outcome.
  EXPECT_EQ(std::string(line, std::size_t(length)).find("\" answered Query,Machine,Username,LocalTime,UTC,HitCount,banner\n"),
            std::size_t(length) - 64);
}

// Only codes that stand for a connection of their own map to an outcome. Both accept failures
// share RefusedTableFull, and an eviction maps to Freed.
TEST(QueryLogLine, EngineCodesThatAreConnections) {
  QueryOutcome outcome{};
  EXPECT_TRUE(QueryOutcomeOfEngineCode(kErrAcceptTooMany, &outcome));
  EXPECT_EQ(outcome, QueryOutcome::RefusedTableFull);
  EXPECT_TRUE(QueryOutcomeOfEngineCode(kErrAcceptNoResources, &outcome));
  EXPECT_EQ(outcome, QueryOutcome::RefusedTableFull);
  EXPECT_TRUE(QueryOutcomeOfEngineCode(kErrEvictedForNewcomer, &outcome));
  EXPECT_EQ(outcome, QueryOutcome::Freed);
  // Failures that are no connection of their own give no line.
  for (int code : {kErrAcceptSocket, kErrAcceptPreDisconnect, kErrInactivity, kErrSelect, kErrMemory}) {
    EXPECT_FALSE(QueryOutcomeOfEngineCode(code, &outcome)) << code;
  }
}

// FingerConfig holds this object's address, so SetUp can reset the switches after it fills the
// config.
FingerSwitches Switches{};

// The log's write-failure hook appends here, and tests read the vector only while holding this
// lock.
std::mutex g_failureLock;  // guards g_failures
std::vector<std::string> g_failures;
void RecordFailure(const char* path, const char* reason) {
  std::lock_guard<std::mutex> hold(g_failureLock);
  g_failures.push_back(std::string(path) + ": " + reason);
}

// Bytes the pump received, counted by its OnRecv hook (pump, ServerLock held).
std::atomic<int> g_received{0};
// Adds each staged length to g_received. The wait in the reset case compares that total with the
// bytes it sent.
bool CountReceived(CTcpServer*, CSocketClient*, Buffer* staged) {
  g_received += staged->Length;
  return true;
}

// Adapts the engine's error hook to the query log and drops the text argument.
void ReportToLog(CTcpServer*, CSocketClient* client, int code, const char*) { QueryLogEngineReport(client, code); }

// Holds a connection open until the test lets it go.
class QueryLogTest : public ::testing::Test {
 protected:
  // Each test starts with no armed faults, default switches, the full request tries and an empty
  // failure list. Its log path is named after the test, and any leftover file or rotated ".1" copy
  // is removed.
  void SetUp() override {
    SysFaultClearAll();
    FingerConfig = {&Switches, TARNWICK_MAKER, TARNWICK_APP_NAME, TARNWICK_APP_VERSION};
    Switches = FingerSwitches{};
    // At the rate where five tries take 50 ms, 6000 tries take 60 s.
    FingerRequestTries = 6000;
    {
      std::lock_guard<std::mutex> hold(g_failureLock);
      g_failures.clear();
    }
    OnQueryLogWriteFailure = RecordFailure;
    path_ = ::testing::TempDir() + "tarnwick_query_log_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
    std::remove(path_.c_str());
    std::remove((path_ + ".1").c_str());
  }
  // A port from FreePort can be taken before Start binds it, so up to five ports are tried. port_
  // stays 0 if all fail, and the assert then ends the test.
  void StartServer() {
    ASSERT_TRUE(Initialize(&server_));
    server_.ClientThread = FingerClientThread;
    server_.PacketMode = false;
    server_.OnError = ReportToLog;
    server_.OnRecv = CountReceived;
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      const int port = FreePort();
      if (Start(&server_, port)) port_ = port;
    }
    ASSERT_NE(port_, 0) << "no free port";
  }
  // A non-null ServerLock marks a server that StartServer initialized. The server is stopped and
  // destroyed before the log closes. QueryLogClose also runs when no log was opened, as in the
  // test whose path cannot be opened.
  void TearDown() override {
    if (server_.ServerLock != nullptr) {
      Stop(&server_, true);
      Destroy(&server_);
    }
    QueryLogClose();
    FingerRequestTries = 6000;
    OnQueryLogWriteFailure = nullptr;
    std::remove(path_.c_str());
    std::remove((path_ + ".1").c_str());
  }
  // A failed assert returns from this helper only, with the reason text in its message.
  void OpenLog(const std::string& path) {
    char reason[256] = {0};
    ASSERT_TRUE(QueryLogOpen(path.c_str(), reason, sizeof reason)) << reason;
  }
  // Rereads the whole file on each call, in binary mode. getline drops each '\n', and a last line
  // without one still counts.
  static std::vector<std::string> Lines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }
  // Lines are written by the log's writer, not by the handler, so tests poll until at least n
  // lines are there.
  bool WaitLines(std::size_t n, const std::string& path) {
    return WaitFor([&] { return Lines(path).size() >= n; }, 20000);
  }
  // EXPECT rather than ASSERT lets the caller go on. The reply is everything read until the server
  // closes.
  std::string Ask(bool ipv6, const std::string& request) {
    LoopbackClient client;
    EXPECT_TRUE(ipv6 ? client.Connect6(port_) : client.Connect(port_));
    EXPECT_TRUE(client.Send(request));
    return client.ReadToClose();
  }

  CTcpServer server_{};
  int port_ = 0;
  std::string path_;
};

// time, address, port, query, outcome
const char* const kLineShape = R"re(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (\S+) (\d+) "(.*)" (.*)$)re";

struct Parsed {
  std::string Address;
  int Port = 0;
  std::string Query;
  std::string Outcome;
};

// On a line that does not match, the failure is recorded and a default Parsed is returned, with
// port 0 and empty strings. Quotes inside a query are escaped as \x22, so the greedy query group
// cannot run past its closing quote.
Parsed Parse(const std::string& line) {
  std::smatch m;
  Parsed p;
  if (!std::regex_match(line, m, std::regex(kLineShape))) {
    ADD_FAILURE() << "not a log line: " << line;
    return p;
  }
  p.Address = m[1];
  p.Port = std::stoi(m[2]);
  p.Query = m[3];
  p.Outcome = m[4];
  return p;
}

// Each connection waits for its own line before the next begins, so the five lines come in a fixed
// order.
TEST_F(QueryLogTest, ALineForEveryOutcomeOverBothFamilies) {
  OpenLog(path_);
  StartServer();
  // With these two switches on, the answer's flag list reads "Query,Machine,HitCount".
  FingerSetSwitch(Switches.MachineName, true);
  FingerSetSwitch(Switches.HitCount, true);

  EXPECT_NE(Ask(true, "/W root\r\n").find("Query: root\r\n"), std::string::npos);
  ASSERT_TRUE(WaitLines(1, path_));
  FingerSetSwitch(Switches.MachineName, false);
  FingerSetSwitch(Switches.HitCount, false);
  EXPECT_EQ(Ask(false, "\r\n"), "Brisavel Tarnwick version 1.0.0.1\r\n");
  ASSERT_TRUE(WaitLines(2, path_));
  {
    // Connecting and closing without sending a byte gives "closed before a byte".
    LoopbackClient client;
    ASSERT_TRUE(client.Connect6(port_));
    client.Close();
  }
  ASSERT_TRUE(WaitLines(3, path_));
  {
    g_received = 0;
    LoopbackClient client;
    ASSERT_TRUE(client.Connect(port_));
    ASSERT_TRUE(client.Send("/W ro\x01"));
    // The reset comes once the handler has taken the bytes and gathers on:
    // the pump has received them and the slot's buffer is empty again (both
    // read under ServerLock, which the pump holds from receipt to buffer).
    ASSERT_TRUE(WaitFor([&] {
      SysLockEnter(server_.ServerLock);
      // Six is "/W ro" plus the 0x01 byte, so all the sent bytes have reached the pump.
      bool taken = g_received.load() == 6;
      for (int i = 0; i < server_.MaxConnections; ++i) {
        if (server_.Clients[i].IsConnected && server_.Clients[i].RecvBuffer.Length != 0) taken = false;
      }
      SysLockLeave(server_.ServerLock);
      return taken;
    }));
    // A reset with no line end gives "closed before the request's line end". The 0x01 byte is
    // logged as \x01.
    client.Reset();
  }
  ASSERT_TRUE(WaitLines(4, path_));
  FingerRequestTries = 5;  // 50 ms stand for the 60 s of a silent client
  {
    // The client never sends, so the server gives up after the short tries and closes: "closed
    // silent".
    LoopbackClient client;
    ASSERT_TRUE(client.Connect(port_));
    EXPECT_TRUE(client.WaitClosed());
  }
  ASSERT_TRUE(WaitLines(5, path_));

  const std::vector<std::string> lines = Lines(path_);
  // Exactly five lines: no connection may log twice or log an unexpected line.
  ASSERT_EQ(lines.size(), 5u);
  struct Expect {
    const char* Address;
    const char* Query;
    const char* Outcome;
  };
  const Expect expected[] = {
      {"::1", "/W root", "answered Query,Machine,HitCount"},
      {"127.0.0.1", "", "answered banner"},
      {"::1", "", "closed before a byte"},
      {"127.0.0.1", "/W ro\\x01", "closed before the request's line end"},
      {"127.0.0.1", "", "closed silent"},
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Parsed p = Parse(lines[i]);
    EXPECT_EQ(p.Address, expected[i].Address) << lines[i];
    // The port is the peer's own port, which varies, so only its sign is checked.
    EXPECT_GT(p.Port, 0) << lines[i];
    EXPECT_EQ(p.Query, expected[i].Query) << lines[i];
#ifdef _WIN32
    // Wine may hand the reset to recv as the end of the stream: the request
    // then ends there, and its answer finds the connection gone.
    if (i == 3 && p.Outcome == "closed before the answer was sent") continue;
#endif
    EXPECT_EQ(p.Outcome, expected[i].Outcome) << lines[i];
  }
}

// The pump's refusals are written by the log's writer thread, one line each.
TEST_F(QueryLogTest, RefusalsWhenTheTableIsFull) {
  // With ten connections held, the table is full and each further connection is refused with a
  // line of its own.
  OpenLog(path_);
  StartServer();
  std::vector<std::unique_ptr<LoopbackClient>> held;
  for (int i = 0; i < 10; ++i) {
    held.push_back(std::make_unique<LoopbackClient>());
    ASSERT_TRUE(held.back()->Connect(port_));
    // Waiting for the count to reach i + 1 puts each connection in the table before the next one
    // connects.
    ASSERT_TRUE(WaitFor([&] { return AtomicLoad(server_.CurrentConnections) == i + 1; }));
  }
  for (bool ipv6 : {true, false}) {
    LoopbackClient refused;
    ASSERT_TRUE(ipv6 ? refused.Connect6(port_) : refused.Connect(port_));
    EXPECT_TRUE(refused.WaitClosed());
  }
  ASSERT_TRUE(WaitLines(2, path_));
  const std::vector<std::string> lines = Lines(path_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Parse(lines[0]).Address, "::1");
  EXPECT_EQ(Parse(lines[1]).Address, "127.0.0.1");
  for (const std::string& line : lines) EXPECT_EQ(Parse(line).Outcome, "refused, table full") << line;
  held.clear();  // the held ones end when their peers go: one line each
  // Twelve lines: the two refusals plus one for each of the ten held connections.
  ASSERT_TRUE(WaitLines(12, path_));
}

// Handlers writing at once never cut into each other's lines.
TEST_F(QueryLogTest, ConcurrentLinesStayWhole) {
  OpenLog(path_);
  StartServer();
  constexpr int kRounds = 4;
  constexpr int kClients = 8;
  // All eight clients connect before any sends, so their handlers run and log at overlapping
  // times. Even-numbered clients use IPv4 and odd-numbered ones IPv6.
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<LoopbackClient>());
      ASSERT_TRUE(i % 2 ? clients.back()->Connect6(port_) : clients.back()->Connect(port_));
    }
    for (int i = 0; i < kClients; ++i) {
      // "/W " plus 1000 letters is 1003 bytes, under the 1024-byte cut, so each query is logged
      // whole.
      const std::string query = "/W " + std::string(1000, char('a' + i)) + "\r\n";
      ASSERT_TRUE(clients[std::size_t(i)]->Send(query));
    }
    for (auto& c : clients) c->ReadToClose();
  }
  ASSERT_TRUE(WaitLines(std::size_t(kRounds * kClients), path_));
  const std::vector<std::string> lines = Lines(path_);
  ASSERT_EQ(lines.size(), std::size_t(kRounds * kClients));
  for (const std::string& line : lines) {
    const Parsed p = Parse(line);
    ASSERT_EQ(p.Query.size(), 1003u) << line;
    // Letter 3 is the first after "/W ". A line cut into by another would mix letters or change
    // length.
    EXPECT_EQ(p.Query, "/W " + std::string(1000, p.Query[3])) << line;
    EXPECT_EQ(p.Outcome, "answered Query");
  }
}

// After logrotate moved the file, a reopen writes on in a new one.
TEST_F(QueryLogTest, ReopenStartsANewFile) {
  OpenLog(path_);
  StartServer();
  Ask(false, "/W one\r\n");
  ASSERT_TRUE(WaitLines(1, path_));
  // The rename moves the file the way a rotation does. Lines written before the reopen still go to
  // the moved file.
  ASSERT_EQ(std::rename(path_.c_str(), (path_ + ".1").c_str()), 0);
  char reason[256] = {0};
  ASSERT_TRUE(QueryLogReopen(reason, sizeof reason)) << reason;
  Ask(true, "/W two\r\n");
  ASSERT_TRUE(WaitLines(1, path_));
  EXPECT_EQ(Parse(Lines(path_ + ".1").at(0)).Query, "/W one");
  EXPECT_EQ(Parse(Lines(path_).at(0)).Query, "/W two");
  // After the reopen, the moved file gets no further line.
  EXPECT_EQ(Lines(path_ + ".1").size(), 1u);
}

TEST_F(QueryLogTest, APathThatCannotBeOpenedSaysWhy) {
  char reason[256] = {0};
  const std::string path = ::testing::TempDir() + "tarnwick-no-such-folder/query.log";
  // A failed open leaves a non-empty reason and no active log.
  EXPECT_FALSE(QueryLogOpen(path.c_str(), reason, sizeof reason));
  EXPECT_NE(reason[0], '\0');
  EXPECT_FALSE(QueryLogActive());
  // A log that is off writes nothing and needs no closing.
  StartServer();
  EXPECT_EQ(Ask(false, "\r\n"), "Brisavel Tarnwick version 1.0.0.1\r\n");
}

// A device that is always full: every write fails, the first is reported,
// all are counted.
TEST_F(QueryLogTest, FailingWritesAreCountedAndReportedOnce) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no always-full device";
#else
  // Writes to /dev/full always fail. The three asks alternate families, starting with IPv6.
  OpenLog("/dev/full");
  StartServer();
  for (int i = 0; i < 3; ++i) Ask(i % 2 == 0, "/W x\r\n");
  ASSERT_TRUE(WaitFor([] { return QueryLogLostLines() == 3; }));
  std::lock_guard<std::mutex> hold(g_failureLock);
  // The hook fired once for three lost lines, and its message starts with the path and ": ".
  ASSERT_EQ(g_failures.size(), 1u);
  EXPECT_EQ(g_failures[0].find("/dev/full: "), 0u) << g_failures[0];
#endif
}

}  // namespace
}  // namespace test
