// The Finger handler over real loopback connections to a real engine.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "finger/finger_config.h"
#include "finger/finger_handler.h"
#include "net/atomic_field.h"
#include "net/tcp_server.h"
#include "res/identity.h"
#include "sys/clock.h"
#include "sys/fault.h"
#include "sys/host.h"
#include "sys/lock.h"
#include "tests/support/test_support.h"

namespace test {
namespace {

const std::string kBanner = "Brisavel Tarnwick version 1.0.0.1\r\n";

// The switches the service is handed, as the program hands it Settings.
FingerSwitches Switches{};

void SetAllSwitches(bool machine, bool user, bool local, bool utc, bool hits) {
  FingerSetSwitch(Switches.MachineName, machine);
  FingerSetSwitch(Switches.UserName, user);
  FingerSetSwitch(Switches.LocalDate, local);
  FingerSetSwitch(Switches.UTCDate, utc);
  FingerSetSwitch(Switches.HitCount, hits);
}

class FingerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SysFaultClearAll();
    FingerConfig = {&Switches, TARNWICK_MAKER, TARNWICK_APP_NAME, TARNWICK_APP_VERSION};
    SetAllSwitches(false, false, false, false, false);
    FingerRequestTries = 6000;
    ASSERT_TRUE(Initialize(&server_));
    server_.ClientThread = FingerClientThread;
    server_.PacketMode = false;
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      const int port = FreePort();
      if (Start(&server_, port)) port_ = port;
    }
    ASSERT_NE(port_, 0) << "no free port";
  }

  void TearDown() override {
    SysFaultClearAll();
    Stop(&server_, true);
    Destroy(&server_);
    FingerRequestTries = 6000;
    SetAllSwitches(false, false, false, false, false);
  }

  // Sends the pieces as separate writes (a short pause between them makes
  // each its own segment) and returns everything the server sent.
  std::string Ask(const std::vector<std::string>& pieces, int pauseMs = 0) {
    LoopbackClient client;
    EXPECT_TRUE(client.Connect(port_));
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0 && pauseMs > 0) SysSleep(pauseMs);
      EXPECT_TRUE(client.Send(pieces[i]));
    }
    return client.ReadToClose();
  }
  std::string Ask(const std::string& request) { return Ask(std::vector<std::string>{request}); }

  SysSystemTime LastStamp() {
    SysLockEnter(server_.ServerLock);
    const SysSystemTime stamp = LastConnectionTime;
    SysLockLeave(server_.ServerLock);
    return stamp;
  }
  void ClearStamp() {
    SysLockEnter(server_.ServerLock);
    LastConnectionTime = SysSystemTime{};
    SysLockLeave(server_.ServerLock);
  }
  bool WaitNoConnections(int ms = 10000) {
    return WaitFor([&] { return AtomicLoad(server_.CurrentConnections) == 0; }, ms);
  }

  CTcpServer server_{};
  int port_ = 0;
};

struct AnswerCase {
  const char* Name;
  std::string Request;
  std::string Answer;
};

TEST_F(FingerTest, AnswersEachRequestAsTabled) {
  const std::string longQuery(1100, 'q');
  const AnswerCase cases[] = {
      {"CR LF only", "\r\n", kBanner},
      {"query", "/W alice\r\n", "Query: alice\r\n"},
      {"lower-case switch", "/w alice\r\n", "Query: alice\r\n"},
      {"no space", "/Walice\r\n", "Query: alice\r\n"},
      {"tab", "/W\talice\r\n", "Query: alice\r\n"},
      {"text before the switch", "bob /W alice\r\n", "Query: alice\r\n"},
      {"switch inside a word", "x/Walice\r\n", "Query: alice\r\n"},
      {"no switch", "alice\r\n", kBanner},
      {"bare switch", "/W\r\n", kBanner},
      {"switch and spaces", "/W   \r\n", kBanner},
      {"W slash", "W/ alice\r\n", kBanner},
      {"backslash W", "\\W alice\r\n", kBanner},
      {"two switches", "/W alice /W bob\r\n", "Query: alice /W bob\r\n"},
      {"1100-byte query", "/W " + longQuery + "\r\n", "Query: " + longQuery.substr(0, 1024) + "\r\n"},
      {"trailing blanks", "/W alice \t \r\n", "Query: alice \t \r\n"},
      {"zero byte", std::string("/W ali\0ce\r\n", 11), "Query: ali\r\n"},
      {"query on the next line", "/W\r\nalice\r\n", "Query: alice\r\n"},
      {"LF only", "/W alice\n", "Query: alice\r\n"},
      {"only the first line", "/W alice\r\n/W bob\r\n", "Query: alice\r\n"},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Ask(c.Request), c.Answer);
  }
}

TEST_F(FingerTest, BareSwitchWithoutLineEndGetsTheBanner) {
  // Without a line end the request is gathered for a second, then answered.
  EXPECT_EQ(Ask("/W"), kBanner);
}

TEST_F(FingerTest, FirstConnectionCountsOneHit) {
  SetAllSwitches(false, false, false, false, true);
  EXPECT_EQ(Ask("\r\n"), "HitCount: 1\r\n");
  EXPECT_EQ(Ask("/W alice\r\n"), "Query: alice\r\nHitCount: 2\r\n");
}

// "<label>: <time> <date>\r\n" for a moment between before and after: the
// date is the short date of one of them, the time is one of their times or
// at least has the same shape (digits in the same places).
void ExpectStampLine(const std::string& line, const std::string& label, const SysSystemTime& before,
                     const SysSystemTime& after) {
  auto shape = [](std::string text) {
    for (char& c : text) {
      if (c >= '0' && c <= '9') c = '9';
    }
    return text;
  };
  char timeBefore[128], timeAfter[128], dateBefore[128], dateAfter[128];
  ASSERT_TRUE(SysFormatTime(before, timeBefore, 128));
  ASSERT_TRUE(SysFormatTime(after, timeAfter, 128));
  ASSERT_TRUE(SysFormatDate(before, dateBefore, 128));
  ASSERT_TRUE(SysFormatDate(after, dateAfter, 128));

  const std::string prefix = label + ": ";
  ASSERT_GE(line.size(), prefix.size() + 2) << line;
  ASSERT_EQ(line.substr(0, prefix.size()), prefix) << line;
  ASSERT_EQ(line.substr(line.size() - 2), "\r\n") << line;
  const std::string stamp = line.substr(prefix.size(), line.size() - prefix.size() - 2);
  std::string time;
  for (const std::string& date : {std::string(dateBefore), std::string(dateAfter)}) {
    const std::string tail = " " + date;
    if (stamp.size() > tail.size() && stamp.compare(stamp.size() - tail.size(), tail.size(), tail) == 0) {
      time = stamp.substr(0, stamp.size() - tail.size());
    }
  }
  ASSERT_FALSE(time.empty()) << "no date " << dateBefore << " in " << line;
  EXPECT_TRUE(time == timeBefore || time == timeAfter || shape(time) == shape(timeBefore))
      << "time " << time << " next to " << timeBefore;
}

TEST_F(FingerTest, EachSwitchOnItsOwnGivesItsLine) {
  char computer[1024];
  char user[1024];
  ASSERT_TRUE(SysComputerName(computer, sizeof computer));
  ASSERT_TRUE(SysUserName(user, sizeof user));

  SetAllSwitches(true, false, false, false, false);
  EXPECT_EQ(Ask("\r\n"), std::string("Machine: ") + computer + "\r\n");

  SetAllSwitches(false, true, false, false, false);
  EXPECT_EQ(Ask("\r\n"), std::string("Username: ") + user + "\r\n");

  SysSystemTime before{}, after{};
  SetAllSwitches(false, false, true, false, false);
  SysGetLocalTime(&before);
  std::string answer = Ask("\r\n");
  SysGetLocalTime(&after);
  ExpectStampLine(answer, "LocalTime", before, after);

  SetAllSwitches(false, false, false, true, false);
  SysGetUtcTime(&before);
  answer = Ask("\r\n");
  SysGetUtcTime(&after);
  ExpectStampLine(answer, "UTC", before, after);

  SetAllSwitches(false, false, false, false, true);
  EXPECT_EQ(Ask("\r\n"), "HitCount: 5\r\n");
}

TEST_F(FingerTest, AllLinesComeInTheirOrder) {
  SetAllSwitches(true, true, true, true, true);
  const std::string answer = Ask("/W alice\r\n");
  std::vector<std::string> labels;
  std::size_t start = 0;
  while (start < answer.size()) {
    const std::size_t end = answer.find("\r\n", start);
    ASSERT_NE(end, std::string::npos) << answer;
    const std::string line = answer.substr(start, end - start);
    labels.push_back(line.substr(0, line.find(':')));
    start = end + 2;
  }
  const std::vector<std::string> expected = {"Query", "Machine", "Username", "LocalTime", "UTC", "HitCount"};
  EXPECT_EQ(labels, expected) << answer;
  EXPECT_EQ(answer.substr(answer.size() - 15), "\r\nHitCount: 1\r\n");
}

TEST_F(FingerTest, RequestInSeveralWritesIsGatheredToItsLineEnd) {
  // As the Debian finger client writes "finger -l alice@host".
  EXPECT_EQ(Ask({"/W ", "alice", "\r\n"}, 50), "Query: alice\r\n");
  EXPECT_EQ(Ask({"/", "W", " al", "ice\n"}, 50), "Query: alice\r\n");
  // Pieces without a line end: answered once 1026 bytes are held.
  const std::string a600(600, 'a');
  EXPECT_EQ(Ask({"/W " + a600, a600}, 50), "Query: " + std::string(1024, 'a') + "\r\n");
}

TEST_F(FingerTest, RequestWithoutLineEndIsAnsweredAfterTheWindow) {
  LoopbackClient client;
  ASSERT_TRUE(client.Connect(port_));
  ASSERT_TRUE(client.Send("/W alice"));
  // The client keeps its side open; the answer comes from what was taken.
  EXPECT_EQ(client.ReadToClose(), "Query: alice\r\n");
}

TEST_F(FingerTest, EndOfTheClientsStreamEndsItsRequest) {
  // As `printf ... | nc -N` and every client that half-closes after its
  // request: the end of the stream ends the request, the answer still comes.
  const AnswerCase cases[] = {
      {"query with CR LF", "/W alice\r\n", "Query: alice\r\n"},
      {"query without line end", "/W dave", "Query: dave\r\n"},
      {"LF only", "/W carol\n", "Query: carol\r\n"},
      {"empty line", "\r\n", kBanner},
      {"only the switch", "/W", kBanner},
      {"one byte", "x", kBanner},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.Name);
    LoopbackClient client;
    ASSERT_TRUE(client.Connect(port_));
    ASSERT_TRUE(client.Send(c.Request));
    client.ShutdownSend();
    EXPECT_EQ(client.ReadToClose(), c.Answer);
    EXPECT_TRUE(client.WaitClosed(0));
  }
  // In pieces, the last one without a line end, then the end.
  LoopbackClient client;
  ASSERT_TRUE(client.Connect(port_));
  ASSERT_TRUE(client.Send("/W "));
  SysSleep(20);  // a separate segment; the answer is the same either way
  ASSERT_TRUE(client.Send("erin"));
  client.ShutdownSend();
  EXPECT_EQ(client.ReadToClose(), "Query: erin\r\n");
}

TEST_F(FingerTest, StreamEndedBeforeAnyByteIsClosedAtOnce) {
  // A port scanner's probe: the slot is freed at once, long before the
  // silent client's minute, and nothing is sent.
  for (int i = 0; i < 12; ++i) {  // more than the ten slots
    SCOPED_TRACE(i);
    LoopbackClient client;
    ASSERT_TRUE(client.Connect(port_));
    client.ShutdownSend();
    EXPECT_EQ(client.ReadToClose(), "");
    EXPECT_TRUE(client.WaitClosed(0));
  }
  EXPECT_TRUE(WaitNoConnections());
  EXPECT_EQ(Ask("/W bob\r\n"), "Query: bob\r\n");
}

TEST_F(FingerTest, SilentClientGetsNothingAndIsClosed) {
  FingerRequestTries = 5;
  ClearStamp();
  SysSystemTime before{};
  SysGetLocalTime(&before);
  LoopbackClient client;
  ASSERT_TRUE(client.Connect(port_));
  EXPECT_EQ(client.ReadToClose(), "");
  EXPECT_TRUE(client.WaitClosed(0));
  EXPECT_TRUE(WaitNoConnections());
  const SysSystemTime stamp = LastStamp();
  EXPECT_EQ(stamp.Year, before.Year);
  EXPECT_EQ(stamp.Month, before.Month);
  EXPECT_NE(stamp.Day, 0);
}

TEST_F(FingerTest, ClientThatClosesFirstEndsTheHandler) {
  // With the full 60 s wait in place the handler must notice the close at
  // its next liveness test, well before the wait would run out.
  {
    LoopbackClient client;
    ASSERT_TRUE(client.Connect(port_));
    ASSERT_TRUE(WaitFor([&] { return LastStamp().Year != 0; }));
    client.Close();
  }
  EXPECT_TRUE(WaitNoConnections(20000));
  EXPECT_EQ(Ask("/W bob\r\n"), "Query: bob\r\n");
}

TEST_F(FingerTest, StopEndsAHandlerStillWaiting) {
  LoopbackClient client;
  ASSERT_TRUE(client.Connect(port_));
  ASSERT_TRUE(WaitFor([&] { return AtomicLoad(server_.CurrentConnections) == 1; }));
  EXPECT_TRUE(Stop(&server_, true));
  EXPECT_EQ(client.ReadToClose(), "");
  EXPECT_TRUE(client.WaitClosed(0));
}

struct NoMemoryCase {
  const char* Name;
  std::string Request;
  int Skip;  // heap calls that pass before the one that fails
};

TEST_F(FingerTest, AllocationFailureEndsWithoutAnswer) {
  const NoMemoryCase cases[] = {
      {"response block", "/W alice\r\n", 0},
      {"query line", "/W alice\r\n", 1},
      {"gathered request", "/W alice", 0},
  };
  for (const NoMemoryCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ClearStamp();
    LoopbackClient client;
    ASSERT_TRUE(client.Connect(port_));
    // The handler has begun (its scratch buffer is allocated) when it stamps.
    ASSERT_TRUE(WaitFor([&] { return LastStamp().Year != 0; }));
    SysFaultArm(SysFault::Alloc, c.Skip, 1);
    ASSERT_TRUE(client.Send(c.Request));
    EXPECT_EQ(client.ReadToClose(), "");
    EXPECT_TRUE(client.WaitClosed(0));
    EXPECT_EQ(SysFaultHits(SysFault::Alloc), 1);
    SysFaultClearAll();
    EXPECT_TRUE(WaitNoConnections());
  }
  EXPECT_EQ(Ask("/W carol\r\n"), "Query: carol\r\n");
}

}  // namespace
}  // namespace test
