// fingerbench: escapes, answer checks, options, quantiles, and the load
// loop against small servers on loopback. Counts and bytes only; no timings.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "answer_check.h"
#include "escape.h"
#include "load_loop.h"
#include "options.h"
#include "stats.h"
#include "tools/loopback/target.h"
#include "sys/socket.h"
#include "tests/support/test_support.h"

namespace fb = fingerbench;

namespace {

// Each case pairs an escaped command-line text with the bytes Unescape must produce. The "\\0"
// case uses a one-byte std::string because a C string would stop at the zero byte.
TEST(FingerbenchEscape, UnescapesEveryForm) {
  struct Case {
    const char* text;
    std::string bytes;
  } cases[] = {
      {"\\r\\n", "\r\n"},
      {"/W alice\\r\\n", "/W alice\r\n"},
      {"a\\tb", "a\tb"},
      {"\\0", std::string(1, '\0')},
      {"\\\\", "\\"},
      {"\\x41\\x7e\\xff", "A~\xff"},
      {"5\\*", "5*"},
      {"say \\\"hi\\\"", "say \"hi\""},
      {"plain", "plain"},
  };
  // Both checks run for every case, so one failing form does not hide the others; Unescape's error
  // text is printed when it refuses.
  for (const Case& c : cases) {
    std::string bytes, error;
    EXPECT_TRUE(fb::Unescape(c.text, bytes, error)) << c.text << ": " << error;
    EXPECT_EQ(bytes, c.bytes) << c.text;
  }
}

// The four texts are a lone trailing backslash, \x with one digit, \x with a non-hex digit and an
// unknown escape letter; each must fail and leave an error message.
TEST(FingerbenchEscape, RefusesMalformedEscapes) {
  for (const char* text : {"ends\\", "\\x4", "\\xg1", "\\q"}) {
    std::string bytes, error;
    EXPECT_FALSE(fb::Unescape(text, bytes, error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

// All 256 byte values, zero and the high bytes included, go through Escape and back, so every byte
// needs a printable form that Unescape reads back unchanged.
TEST(FingerbenchEscape, EscapeRoundTripsAllBytes) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  std::string escaped = fb::Escape(all);
  // Printable ASCII is 0x20 through 0x7e; any other char here would mean Escape let a raw control
  // or high byte through.
  for (char c : escaped) EXPECT_TRUE(c >= 0x20 && c < 0x7f);
  std::string back, error;
  ASSERT_TRUE(fb::Unescape(escaped, back, error)) << error;
  EXPECT_EQ(back, all);
  EXPECT_EQ(fb::Escape("Query: a\r\n"), "Query: a\\r\\n");
}

// Builds a line-list check from escaped patterns, and a pattern that does not parse is reported as
// a test failure.
fb::AnswerCheck Lines(std::initializer_list<const char*> patterns) {
  fb::AnswerCheck check;
  for (const char* p : patterns) {
    fb::LinePattern pattern;
    std::string error;
    EXPECT_TRUE(fb::ParseLinePattern(p, pattern, error)) << p << ": " << error;
    check.AddLine(pattern);
  }
  return check;
}

// The three patterns check the first line exactly and the other two by prefix. Each wrong case
// breaks one rule: the exact text, the line endings, the line count or a prefix.
TEST(FingerbenchCheck, LinePatternsAcceptExactAndPrefixLines) {
  fb::AnswerCheck tarnwick = Lines({"Query: alice", "Machine: *", "HitCount: *"});
  struct Case {
    const char* answer;
    bool right;
  } cases[] = {
      {"Query: alice\r\nMachine: vm\r\nHitCount: 7\r\n", true},
      {"Query: alice\r\nMachine: \r\nHitCount: 12345\r\n", true},   // empty rest of a prefix line
      {"Query: alicex\r\nMachine: vm\r\nHitCount: 7\r\n", false},   // exact line differs
      {"Query: alice\r\nMachine: vm\r\nHitCount: 7\r\n\r\n", false},  // blank line after the last
      {"Query: alice\r\nMachine: vm\r\nHitCount: 7", false},        // last line without CR LF
      {"Query: alice\nMachine: vm\r\nHitCount: 7\r\n", false},      // bare LF
      {"Query: alice\r\nMachine: vm\r\n", false},                   // a line missing
      {"Query: alice\r\nUsername: root\r\nHitCount: 7\r\n", false}, // wrong prefix
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tarnwick.Matches(c.answer), c.right) << fb::Escape(c.answer);
  }
  // A trailing zero byte is a byte after the last CR LF, so Matches must refuse it like any other
  // trailing text; the std::string keeps it where a C string literal would drop it.
  std::string zero_after = "Query: alice\r\nMachine: vm\r\nHitCount: 7\r\n";
  EXPECT_TRUE(tarnwick.Matches(zero_after));
  zero_after.push_back('\0');  // a zero byte after the last line
  EXPECT_FALSE(tarnwick.Matches(zero_after));
}

// "5\\*" in C++ is the text 5\*, where one backslash before the star makes it a literal byte, so
// only the line "5*" passes.
TEST(FingerbenchCheck, EscapedStarIsLiteral) {
  fb::AnswerCheck check = Lines({"5\\*"});
  EXPECT_TRUE(check.Matches("5*\r\n"));
  EXPECT_FALSE(check.Matches("5x\r\n"));
  fb::AnswerCheck prefix = Lines({"5\\\\*"});  // backslash, then a prefix star
  EXPECT_TRUE(prefix.Matches("5\\anything\r\n"));
  fb::LinePattern pattern;
  std::string error;
  // The escapes unescape to CR and LF inside one pattern, which ParseLinePattern refuses.
  EXPECT_FALSE(fb::ParseLinePattern("a\\r\\nb", pattern, error));
}

TEST(FingerbenchCheck, ExactAndNone) {
  fb::AnswerCheck none;
  // A default-constructed check is in kNone mode and accepts any answer, even one without CR LF.
  EXPECT_TRUE(none.Matches("anything"));
  fb::AnswerCheck exact;
  exact.SetExact("Brisavel Tarnwick version 1.0.0.1\r\n");
  EXPECT_TRUE(exact.Matches("Brisavel Tarnwick version 1.0.0.1\r\n"));
  // Exact mode compares whole byte strings, so one extra blank line makes the answer wrong.
  EXPECT_FALSE(exact.Matches("Brisavel Tarnwick version 1.0.0.1\r\n\r\n"));
}

// The vector holds only options and the target, with no program name in front, and the tests
// expect ParseOptions to read it as given.
bool Parse(std::vector<const char*> args, fb::BenchOptions& options, std::string& error) {
  return fb::ParseOptions(static_cast<int>(args.size()), args.data(), options, error);
}

TEST(FingerbenchOptions, ParsesAFullCommandLine) {
  fb::BenchOptions o;
  std::string error;
  // One command line mixes short options, --name=value and --name value forms, a repeated
  // --expect-line and a bracketed IPv6 target.
  ASSERT_TRUE(Parse({"-c", "10", "--duration=2.5", "-n", "1000", "-r", "/W alice\\r\\n",
                     "-w", "3", "--gap-ms", "4", "-t", "250", "--expect-line", "Query: alice",
                     "--expect-line", "HitCount: *", "--json", "[::1]:7979"},
                    o, error))
      << error;
  EXPECT_EQ(o.concurrency, 10);
  EXPECT_DOUBLE_EQ(o.duration_s, 2.5);
  EXPECT_EQ(o.count, 1000u);
  // The -r value is stored unescaped: the text \r\n becomes the two bytes CR LF.
  EXPECT_EQ(o.request, "/W alice\r\n");
  EXPECT_EQ(o.writes, 3);
  EXPECT_EQ(o.gap_ms, 4);
  EXPECT_EQ(o.timeout_ms, 250);
  EXPECT_EQ(o.check.mode(), fb::AnswerCheck::Mode::kLines);
  EXPECT_EQ(o.format, fb::OutputFormat::kJson);
  // The brackets of [::1]:7979 are stripped from the host, and the port stays a string.
  EXPECT_EQ(o.host, "::1");
  EXPECT_EQ(o.port, "7979");
}

// The target comes first here, so options may also follow it.
TEST(FingerbenchOptions, DefaultsAndClamps) {
  fb::BenchOptions o;
  std::string error;
  ASSERT_TRUE(Parse({"127.0.0.1:79", "-w", "9"}, o, error)) << error;
  EXPECT_DOUBLE_EQ(o.duration_s, 5.0);  // no bound given: 5 seconds
  // Without -r the request is a bare CR LF.
  EXPECT_EQ(o.request, "\r\n");
  EXPECT_EQ(o.writes, 2);  // never more writes than request bytes
  EXPECT_EQ(o.check.mode(), fb::AnswerCheck::Mode::kNone);
}

// Every list must fail with an error message. The cases cover the target, the ranges of -c, -d and
// -n, an empty or malformed request, both orders of --expect with --expect-line, an unreadable
// expect file, an unknown option and a missing value.
TEST(FingerbenchOptions, RefusesMistakes) {
  std::vector<std::vector<const char*>> bad = {
      {},                                          // no target
      {"127.0.0.1"},                               // no port
      {"127.0.0.1:79", "127.0.0.1:80"},            // two targets
      {"-c", "0", "127.0.0.1:79"},
      {"-c", "1001", "127.0.0.1:79"},
      {"-c", "x", "127.0.0.1:79"},
      {"-d", "-1", "127.0.0.1:79"},
      {"-n", "0", "127.0.0.1:79"},
      {"-r", "", "127.0.0.1:79"},                  // empty request
      {"-r", "\\q", "127.0.0.1:79"},
      {"--expect", "a", "--expect-line", "b", "127.0.0.1:79"},
      {"--expect-line", "b", "--expect", "a", "127.0.0.1:79"},
      {"--expect-file", "/nonexistent/answer", "127.0.0.1:79"},
      {"--bogus", "127.0.0.1:79"},
      {"127.0.0.1:79", "-c"},                      // value missing
  };
  for (const auto& args : bad) {
    fb::BenchOptions o;
    std::string error;
    // The first argument labels the failing case, and the empty list prints "(none)".
    EXPECT_FALSE(Parse(args, o, error)) << (args.empty() ? "(none)" : args[0]);
    EXPECT_FALSE(error.empty());
  }
}

// The test expects nearest-rank quantiles: for 100 sorted samples, p50 is the 50th value, p90 the
// 90th and p99 the 99th.
TEST(FingerbenchStats, NearestRankQuantiles) {
  std::vector<uint64_t> samples;
  // Samples are in nanoseconds, from 100000 down to 1000. The summary, in microseconds, must sort
  // them and divide by 1000; the mean is (1 + 100) / 2 = 50.5.
  for (uint64_t i = 100; i >= 1; --i) samples.push_back(i * 1000);  // 1..100 us, reversed
  fb::LatencySummary s = fb::SummarizeLatency(samples);
  EXPECT_EQ(s.samples, 100u);
  EXPECT_DOUBLE_EQ(s.p50_us, 50);
  EXPECT_DOUBLE_EQ(s.p90_us, 90);
  EXPECT_DOUBLE_EQ(s.p99_us, 99);
  EXPECT_DOUBLE_EQ(s.max_us, 100);
  EXPECT_DOUBLE_EQ(s.mean_us, 50.5);
  std::vector<uint64_t> one = {7000};
  // With one sample, every quantile is that sample.
  s = fb::SummarizeLatency(one);
  EXPECT_DOUBLE_EQ(s.p50_us, 7);
  EXPECT_DOUBLE_EQ(s.p99_us, 7);
  std::vector<uint64_t> none;
  // An empty sample list must give a zero count rather than fail.
  EXPECT_EQ(fb::SummarizeLatency(none).samples, 0u);
}

// A one-thread loopback server for the load loop: it serves `connections`
// connections one after another. Per connection: read until LF (or close)
// when `read_request`, then send `answer` (none when empty) and close, or
// hold the connection until the client closes when `hold`.
class TinyServer {
 public:
  // The constructor starts the serving thread at once, so the port listens before the test starts
  // its load.
  TinyServer(int connections, std::string answer, bool read_request = true, bool hold = false)
      : answer_(std::move(answer)) {
    // LoopbackListener fills port_ with the port it bound.
    listener_ = test::LoopbackListener(&port_);
    EXPECT_NE(listener_, kSysInvalidSocket);
    // Every accept and read is bounded, so the thread ends even when the
    // client stops early.
    SysSetReceiveTimeout(listener_, 10000);
    // The thread reaches answer_, listener_ and requests_ through this, so the server must outlive
    // it; the destructor's join keeps that order.
    thread_ = std::thread([this, connections, read_request, hold] {
      for (int i = 0; i < connections; ++i) {
        char peer[64];
        int peer_port = 0;
        SysSocket s = SysAccept(listener_, peer, &peer_port);
        if (s == kSysInvalidSocket) return;
        SysSetReceiveTimeout(s, 10000);
        std::string request;
        char buffer[256];
        // With neither flag set, the loop is skipped and nothing is read. With hold set, it reads
        // until the client closes or the 10-second time-out, ignoring LF.
        while (read_request || hold) {
          int n = SysRecv(s, buffer, sizeof buffer);
          if (n <= 0) break;
          request.append(buffer, n);
          // The first LF ends the read, but bytes that came after it in the same receive stay in
          // the recorded request.
          if (!hold && request.find('\n') != std::string::npos) break;
        }
        {
          std::lock_guard<std::mutex> guard(mutex_);
          // Each connection records one entry, empty when nothing was read, so requests() holds
          // one entry per served connection.
          requests_.push_back(request);
        }
        // The answer goes out in one send and the close follows at once, so the client sees the
        // answer and then an orderly close.
        if (!answer_.empty()) SysSend(s, answer_.data(), static_cast<int>(answer_.size()));
        SysCloseSocket(s);
      }
    });
  }
  // Joining first keeps the listener open while the thread may still be waiting in its accept.
  ~TinyServer() {
    thread_.join();
    SysCloseSocket(listener_);
  }
  int port() const { return port_; }
  // The requests read so far; call after the load has ended.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
  }

 private:
  std::string answer_;
  SysSocket listener_ = kSysInvalidSocket;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;  // guards requests_
  std::vector<std::string> requests_;
};

fb::BenchResult Load(int port, std::vector<const char*> extra) {
  std::string target = "127.0.0.1:" + std::to_string(port);
  // target is a local string, so its c_str pointer stays valid for the Parse call below.
  extra.push_back(target.c_str());
  fb::BenchOptions options;
  std::string error;
  EXPECT_TRUE(Parse(extra, options, error)) << error;
  loopback::Target t;
  EXPECT_TRUE(loopback::ResolveLoopbackTarget(options.host, options.port, t, error)) << error;
  fb::BenchResult result;
  // A null stop flag leaves only the options' own bounds, here -n or the default duration, to end
  // the run.
  EXPECT_TRUE(fb::RunLoad(options, t, nullptr, result, error)) << error;
  return result;
}

// Four slots share twenty exchanges with a server that accepts exactly twenty connections. Every
// attempt must get the two-line answer that passes both patterns.
TEST(FingerbenchLoad, CountsRightAnswers) {
  TinyServer server(20, "Query: alice\r\nHitCount: 3\r\n");
  fb::BenchResult r = Load(server.port(), {"-c", "4", "-n", "20", "-r", "/W alice\\r\\n",
                                           "--expect-line", "Query: alice",
                                           "--expect-line", "HitCount: *"});
  EXPECT_EQ(r.attempts, 20u);
  EXPECT_EQ(r.ok, 20u);
  EXPECT_EQ(r.errors.Total(), 0u);
  EXPECT_EQ(r.latencies_ns.size(), 20u);
  EXPECT_EQ(r.first_answer, "Query: alice\r\nHitCount: 3\r\n");
  // The answer is 27 bytes: "Query: alice" is 12 bytes and "HitCount: 3" is 11, plus 2 for each CR
  // LF.
  EXPECT_EQ(r.answer_bytes_min, 27u);
  EXPECT_EQ(r.answer_bytes_max, 27u);
  for (const std::string& request : server.requests()) EXPECT_EQ(request, "/W alice\r\n");
}

// The 10-byte request goes out in three writes with 5 ms gaps, with pieces ending at bytes 3, 6
// and 10. The server must still read one whole request per connection.
TEST(FingerbenchLoad, SplitRequestArrivesWhole) {
  TinyServer server(3, "ok\r\n");
  fb::BenchResult r = Load(server.port(), {"-n", "3", "-r", "/W alice\\r\\n", "-w", "3",
                                           "--gap-ms", "5", "--expect", "ok\\r\\n"});
  EXPECT_EQ(r.ok, 3u);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const std::string& request : requests) EXPECT_EQ(request, "/W alice\r\n");
}

// The version line does not start with "Machine: ", so every answer is wrong, and the first wrong
// answer is kept for the report.
TEST(FingerbenchLoad, WrongAnswersAreCountedAndKept) {
  TinyServer server(5, "Brisavel Tarnwick version 1.0.0.1\r\n");
  fb::BenchResult r = Load(server.port(), {"-c", "2", "-n", "5", "--expect-line", "Machine: *"});
  EXPECT_EQ(r.ok, 0u);
  EXPECT_EQ(r.errors.wrong, 5u);
  EXPECT_EQ(r.errors.Total(), 5u);
  EXPECT_TRUE(r.have_wrong);
  EXPECT_EQ(r.first_wrong, "Brisavel Tarnwick version 1.0.0.1\r\n");
}

// The full answer would pass "x*", but with a 10-byte cap only part of it is kept, so it counts as
// wrong. The size statistics still see all 102 bytes.
TEST(FingerbenchLoad, AnswerBeyondTheCapIsWrong) {
  TinyServer server(2, std::string(100, 'x') + "\r\n");
  fb::BenchResult r = Load(server.port(), {"-n", "2", "--answer-cap", "10", "--expect-line", "x*"});
  EXPECT_EQ(r.errors.wrong, 2u);
  EXPECT_EQ(r.answer_bytes_max, 102u);
  EXPECT_EQ(r.first_answer.size(), 10u);
}

// The server reads the request and closes without sending. Each exchange therefore ends with zero
// answer bytes, counts as empty and adds no latency.
TEST(FingerbenchLoad, CloseWithoutAnswerIsEmpty) {
  TinyServer server(3, "");
  fb::BenchResult r = Load(server.port(), {"-n", "3"});
  EXPECT_EQ(r.ok, 0u);
  EXPECT_EQ(r.errors.empty, 3u);
  EXPECT_TRUE(r.latencies_ns.empty());
}

// Nothing listens on a free port, so each of the six attempts is refused, and the two slots keep
// restarting until the count is reached.
TEST(FingerbenchLoad, NoListenerIsRefused) {
  int port = test::FreePort();
  fb::BenchResult r = Load(port, {"-c", "2", "-n", "6"});
  EXPECT_EQ(r.attempts, 6u);
  EXPECT_EQ(r.errors.refused, 6u);
  EXPECT_EQ(r.ok, 0u);
}

// -t 100 bounds the wait for an answer. The client's close after the time-out ends the server's
// read, so the server moves on to the next connection.
TEST(FingerbenchLoad, SilentServerTimesOut) {
  // The server holds each connection until the client gives up.
  TinyServer server(2, "", /*read_request=*/false, /*hold=*/true);
  fb::BenchResult r = Load(server.port(), {"-n", "2", "-t", "100"});
  EXPECT_EQ(r.errors.timeout, 2u);
  EXPECT_EQ(r.ok, 0u);
}

TEST(FingerbenchLoad, TricklingServerIsCutOffAfterFourTimeOuts) {
  // Each byte comes well within the read time-out, so only the bound of the
  // whole exchange can end it.
  int port = 0;
  SysSocket listener = test::LoopbackListener(&port);
  ASSERT_NE(listener, kSysInvalidSocket);
  SysSetReceiveTimeout(listener, 10000);
  std::atomic<int> bytes_sent{0};
  // The thread captures the listener and the counter by reference; both outlive it because it is
  // joined before the listener is closed.
  std::thread server([&] {
    char peer[64];
    int peer_port = 0;
    SysSocket s = SysAccept(listener, peer, &peer_port);
    if (s == kSysInvalidSocket) return;
    // Paced by a 20 ms wait for the client's close, at most 500 rounds.
    SysSetReceiveTimeout(s, 20);
    char buffer[64];
    for (int i = 0; i < 500; ++i) {
      if (SysSend(s, "x", 1) != 1) break;
      ++bytes_sent;
      int n = SysRecv(s, buffer, sizeof buffer);
      // Any result other than zero, such as a receive time-out, leads to the next byte; only the
      // client's close ends the loop early.
      if (n == 0) break;  // the client gave up
    }
    SysCloseSocket(s);
  });
  // With -t 100 and a one-byte request, the exchange's bound is 4 × 100 ms, about twenty of the
  // server's 20 ms rounds. Meanwhile each byte keeps refreshing the 100 ms read deadline.
  fb::BenchResult r = Load(port, {"-n", "1", "-t", "100", "-r", "x"});
  server.join();
  SysCloseSocket(listener);
  EXPECT_EQ(r.errors.timeout, 1u);
  EXPECT_EQ(r.ok, 0u);
  // If each byte's arrival kept the exchange alive, the server would reach its 500-round end
  // first.
  EXPECT_LT(bytes_sent.load(), 500);  // cut off, not ended by the server
}

}  // namespace
