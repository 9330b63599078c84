// The native program end to end: the real binary on a free loopback port,
// in a private configuration and runtime folder, asked with raw sockets and
// the Debian finger client, steered with real signals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "sys/clock.h"
#include "sys/host.h"
#include "sys/socket.h"
#include "tests/e2e/program_run.h"
#include "tests/support/test_support.h"
#include "tools/hostile/server_stats.h"

namespace test {
namespace {

namespace fs = std::filesystem;

// The whole answer to a query when every switch is off, as in the tests that write no settings
// file.
const std::string kBanner = "Brisavel Tarnwick version 1.0.0.1\r\n";
const char kProgram[] = TARNWICK_PROGRAM;

// Sends one request over IPv4 loopback and returns every byte up to the server's close. A failed
// connect returns a text no server answer contains, so the comparison fails with a clear value.
std::string Ask(int port, const std::string& request) {
  LoopbackClient client;
  if (!client.Connect(port)) return "<no connection>";
  client.Send(request);
  return client.ReadToClose();
}

// The same as Ask, over IPv6 loopback.
std::string Ask6(int port, const std::string& request) {
  LoopbackClient client;
  if (!client.Connect6(port)) return "<no connection>";
  client.Send(request);
  return client.ReadToClose();
}

std::string ReadWhole(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A listening socket that keeps a port busy for as long as it lives.
class BusyPort {
 public:
  explicit BusyPort(int port, bool loopbackOnly = true) {
    socket_ = SysTcpSocket();
    std::uint32_t address = 0;
    if (loopbackOnly) SysParseIPv4("127.0.0.1", &address);
    if (socket_ != kSysInvalidSocket && SysBind(socket_, address, port) && SysListen(socket_)) {
      port_ = port;
    }
  }
  ~BusyPort() { Release(); }
  bool Held() const { return port_ != 0; }
  // Closes the socket and frees the port while the object still lives. Held still reports the
  // earlier result.
  void Release() {
    if (socket_ != kSysInvalidSocket) SysCloseSocket(socket_);
    socket_ = kSysInvalidSocket;
  }

 private:
  SysSocket socket_ = kSysInvalidSocket;
  int port_ = 0;
};

class NativeProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own random folder. Its config and runtime subfolders reach the program
    // through the XDG variables, which keeps the program's files apart from the user's files and
    // from other runs.
    folder_ = fs::temp_directory_path() / ("tarnwick-e2e-" + std::to_string(std::random_device{}()));
    fs::create_directories(folder_ / "config");
    fs::create_directories(folder_ / "runtime");
    fs::permissions(folder_ / "runtime", fs::perms::owner_all);
    // The per-user settings file the program reads when no --config is given.
    settingsFile_ = folder_ / "config" / "Brisavel" / "Tarnwick.conf";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // The environment given to every run: the config and runtime folders inside the test's folder.
  std::vector<std::string> Environment() const {
    return {"XDG_CONFIG_HOME=" + (folder_ / "config").string(),
            "XDG_RUNTIME_DIR=" + (folder_ / "runtime").string()};
  }
  void WriteSettings(const std::string& text) {
    fs::create_directories(settingsFile_.parent_path());
    std::ofstream(settingsFile_, std::ios::binary | std::ios::trunc) << text;
  }

  // Starts the program on a free port and waits for its start line; returns
  // the port, or 0 (after recording a failure).
  int StartServing(ProgramRun& run, const std::string& label, const std::vector<std::string>& more = {}) {
    // Three fresh ports are tried, because another process can bind the port FreePort returned
    // before the program does. A start failure other than Bind failed ends the loop at once, since
    // another port would not help.
    for (int attempt = 0; attempt < 3; ++attempt) {
      const int port = FreePort();
      std::vector<std::string> arguments{"--port", std::to_string(port)};
      arguments.insert(arguments.end(), more.begin(), more.end());
      if (!run.Start(kProgram, arguments, Environment(), folder_.string(), label)) {
        break;
      }
      const std::string started = "serves Finger on port " + std::to_string(port);
      // The start line names the port, so seeing it means the program is listening there.
      if (run.WaitForOutput(started, 20000)) return port;
      // Waits for the failed program to end, so its standard error is complete before it is
      // searched.
      run.WaitExit(20000);
      // Another process took the free port in between: try another.
      if (run.Errors().find("Bind failed") == std::string::npos) break;
    }
    ADD_FAILURE() << "the program did not start: " << run.Errors();
    return 0;
  }

  fs::path folder_;
  fs::path settingsFile_;
};

TEST_F(NativeProgramTest, AnswersRawRequestsAndEndsWithZeroOnSigterm) {
  // Only the hit count is on. The first query gets 1, and each later query gets one more.
  WriteSettings("HitCount=1\n");
  ProgramRun run;
  const int port = StartServing(run, "server");
  ASSERT_NE(port, 0);
  EXPECT_NE(run.Output().find("Tarnwick 1.0.0.1 serves Finger on port " + std::to_string(port)),
            std::string::npos);

  // /W asks for the long form, which echoes the query. An empty line gets the hit count alone.
  EXPECT_EQ(Ask(port, "/W alice\r\n"), "Query: alice\r\nHitCount: 1\r\n");
  EXPECT_EQ(Ask(port, "\r\n"), "HitCount: 2\r\n");

  ASSERT_TRUE(run.Signal(SIGTERM));
  ASSERT_TRUE(run.WaitExit(30000));
  EXPECT_EQ(run.ExitCode(), 0);
  EXPECT_EQ(run.Errors(), "");
  // The headless program never writes its settings back.
  EXPECT_EQ(ReadWhole(settingsFile_), "HitCount=1\n");
}

// Runs a shell command line, bounded by `timeout`; what it wrote.
std::string Shell(const std::string& command) {
  // The exit code is not checked; timeout keeps a hanging client from stopping the test. The
  // command is wrapped in single quotes, so it must not contain one itself.
  int exitCode = 0;
  return RunCommand("timeout 20 sh -c '" + command + "'", &exitCode);
}

TEST_F(NativeProgramTest, ShellClientsThatHalfCloseGetTheirAnswers) {
  if (!fs::exists("/usr/bin/nc") || !fs::exists("/usr/bin/socat")) {
    GTEST_SKIP() << "netcat-openbsd and socat are not installed (scripts/setup installs them)";
  }
  ProgramRun run;
  const int port = StartServing(run, "server");
  ASSERT_NE(port, 0);
  const std::string at = " 127.0.0.1 " + std::to_string(port);
  // nc -N shuts down its sending side when its input ends, and nc -q 2 waits two seconds after its
  // input ends. A request without a line end is answered once the client half-closes. /W alone or
  // an empty line gets the banner, and no bytes at all get no answer.
  const struct {
    std::string Command;
    std::string Answer;
  } cases[] = {
      {"printf \"/W alice\\r\\n\" | nc -N" + at, "Query: alice\r\n"},
      {"printf \"/W bob\\r\\n\" | nc -q 2" + at, "Query: bob\r\n"},
      {"printf \"/W carol\\n\" | socat - TCP:127.0.0.1:" + std::to_string(port), "Query: carol\r\n"},
      {"printf \"/W dave\" | nc -N" + at, "Query: dave\r\n"},
      {"printf \"\\r\\n\" | nc -N" + at, kBanner},
      {"printf \"/W\" | nc -N" + at, kBanner},
      {"printf \"\" | nc -N" + at, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Command);
    EXPECT_EQ(Shell(c.Command), c.Answer);
  }
  // A program that sends its request and calls shutdown(SHUT_WR).
  LoopbackClient erin;
  ASSERT_TRUE(erin.Connect(port));
  ASSERT_TRUE(erin.Send("/W erin\r\n"));
  // The same half-close from the test's own socket, without any outside tool.
  erin.ShutdownSend();
  EXPECT_EQ(erin.ReadToClose(), "Query: erin\r\n");

  ASSERT_TRUE(run.Signal(SIGTERM));
  ASSERT_TRUE(run.WaitExit(30000));
  EXPECT_EQ(run.ExitCode(), 0);
}

TEST_F(NativeProgramTest, SilentConnectionsFromOneAddressDoNotKeepAnotherOut) {
  ProgramRun run;
  const int port = StartServing(run, "server");
  ASSERT_NE(port, 0);
  // Ten silent connections, all from 127.0.0.1. The next one from the same address is expected to
  // be refused with error 5 and closed.
  std::vector<LoopbackClient> silent(10);
  for (LoopbackClient& client : silent) ASSERT_TRUE(client.Connect(port));
  // Each silent connection is taken into a slot before the user comes.
  LoopbackClient last;
  ASSERT_TRUE(last.Connect(port));
  ASSERT_TRUE(WaitFor([&] { return run.Errors().find("error 5: Accept failed: Too many clients.") != std::string::npos; },
                      20000))
      << run.Errors();
  EXPECT_TRUE(last.WaitClosed());

  LoopbackClient user;
  if (!user.ConnectFrom("127.0.0.2", port)) GTEST_SKIP() << "this system cannot bind a client to 127.0.0.2";
  ASSERT_TRUE(user.Send("/W frank\r\n"));
  EXPECT_EQ(user.ReadToClose(), "Query: frank\r\n");
  // The log says why a silent one went.
  EXPECT_TRUE(WaitFor(
      [&] {
        return run.Errors().find("error 33: Connection closed: its slot was freed for another connection. "
                                 "[client 127.0.0.1:") != std::string::npos;
      },
      20000))
      << run.Errors();

  ASSERT_TRUE(run.Signal(SIGTERM));
  ASSERT_TRUE(run.WaitExit(30000));
  EXPECT_EQ(run.ExitCode(), 0);
}

TEST_F(NativeProgramTest, SigintEndsItWhileAClientWaits) {
  ProgramRun run;
  const int port = StartServing(run, "server");
  ASSERT_NE(port, 0);
  LoopbackClient silent;
  ASSERT_TRUE(silent.Connect(port));
  // An answered query shows the accept loop has run, so the silent connection made before it has
  // already been accepted.
  EXPECT_EQ(Ask(port, "\r\n"), kBanner);  // the server has accepted by now

  ASSERT_TRUE(run.Signal(SIGINT));
  ASSERT_TRUE(run.WaitExit(30000));
  EXPECT_EQ(run.ExitCode(), 0);
  // The waiting client gets no answer, only the close.
  EXPECT_EQ(silent.ReadToClose(), "");
  // A wait of 0: the close must already be seen.
  EXPECT_TRUE(silent.WaitClosed(0));
  // The program never creates the settings file, not even on exit.
  EXPECT_FALSE(fs::exists(settingsFile_));
}

TEST_F(NativeProgramTest, SighupRereadsTheSettingsFile) {
  ProgramRun run;
  const int port = StartServing(run, "server");
  ASSERT_NE(port, 0);
  EXPECT_EQ(Ask(port, "\r\n"), kBanner);

  const std::string settings = "MachineName=1\nnonsense\n";
  // Written after the start, so only SIGHUP can bring it in. The unreadable second line checks
  // that a reload prints warnings too.
  WriteSettings(settings);
  ASSERT_TRUE(run.Signal(SIGHUP));
  ASSERT_TRUE(run.WaitForOutput("tarnwick: settings re-read", 20000)) << run.Errors();

  char computer[1024];
  // The Machine line carries the host name as SysComputerName gives it.
  ASSERT_TRUE(SysComputerName(computer, sizeof computer));
  EXPECT_EQ(Ask(port, "/W bob\r\n"), std::string("Query: bob\r\nMachine: ") + computer + "\r\n");
  EXPECT_NE(run.Errors().find("tarnwick: warning: " + settingsFile_.string() +
                              ":2: expected Name=value; line skipped"),
            std::string::npos)
      << run.Errors();

  // Switched off again by the next reload.
  WriteSettings("MachineName=0\n");
  ASSERT_TRUE(run.Signal(SIGHUP));
  // Retried until the reload has taken effect. Waiting for the re-read line would not work here,
  // because the line from the first reload is already in the output.
  ASSERT_TRUE(WaitFor([&] { return Ask(port, "\r\n") == kBanner; }, 20000));

  ASSERT_TRUE(run.Signal(SIGTERM));
  ASSERT_TRUE(run.WaitExit(30000));
  EXPECT_EQ(run.ExitCode(), 0);
  // The settings file stays as the test wrote it.
  EXPECT_EQ(ReadWhole(settingsFile_), "MachineName=0\n");
}

// One port over both families, answered alike.
TEST_F(NativeProgramTest, AnswersOverIPv6AsOverIPv4) {
  WriteSettings("HitCount=1\n");
  ProgramRun run;
  const int port = StartServing(run, "server");
  ASSERT_NE(port, 0);
  // One hit count serves both families: the IPv6 query gets 1 and the IPv4 query after it gets 2.
  EXPECT_EQ(Ask6(port, "/W alice\r\n"), "Query: alice\r\nHitCount: 1\r\n");
  EXPECT_EQ(Ask(port, "/W alice\r\n"), "Query: alice\r\nHitCount: 2\r\n");
  ASSERT_TRUE(run.Signal(SIGTERM));
  ASSERT_TRUE(run.WaitExit(30000));
  EXPECT_EQ(run.ExitCode(), 0);
  EXPECT_EQ(run.Errors(), "");  // nothing said about IPv6 where it is there
}

// A system without IPv6 (the kernel refuses IPv6 sockets): IPv4 alone,
// said in one line on standard error.
TEST_F(NativeProgramTest, WithoutIPv6ItServesIPv4AloneAndSaysSo) {
  ProgramRun run;
  const int port = FreePort();
  // The program is started through WITHOUT_IPV6, with its path and arguments after it. There is no
  // retry here, so a port taken in between fails the test.
  ASSERT_TRUE(run.Start(WITHOUT_IPV6, {kProgram, "--port", std::to_string(port)}, Environment(),
                        folder_.string(), "server"));
  ASSERT_TRUE(run.WaitForOutput("serves Finger on port " + std::to_string(port), 20000)) << run.Errors();
  EXPECT_EQ(Ask(port, "\r\n"), kBanner);
  // Nothing listens on ::1, so the IPv6 connect fails.
  EXPECT_EQ(Ask6(port, "\r\n"), "<no connection>");
  ASSERT_TRUE(run.Signal(SIGTERM));
  ASSERT_TRUE(run.WaitExit(30000));
  EXPECT_EQ(run.ExitCode(), 0);
  EXPECT_EQ(run.Errors(), "tarnwick: no IPv6 on this system; serving IPv4 alone\n");
}

// The lines of a log file, each cut into its fields after the time.
std::vector<std::string> LogLines(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream text(ReadWhole(path));
  std::string line;
  while (std::getline(text, line)) lines.push_back(line.size() > 25 ? line.substr(25) : line);
  return lines;
}

// True once the file has at least n lines. A missing file reads as empty, so this also waits for
// the file to appear.
bool WaitLogLines(const fs::path& path, std::size_t n) {
  return WaitFor([&] { return LogLines(path).size() >= n; }, 20000);
}

// The address and port field of each line is checked apart: the port is the
// client's own.
std::string WithoutPort(const std::string& line) {
  const std::size_t space = line.find(' ');
  const std::size_t next = line.find(' ', space + 1);
  if (space == std::string::npos || next == std::string::npos) return line;
  return line.substr(0, space) + line.substr(next);
}

TEST_F(NativeProgramTest, QueryLogFromTheOptionOrTheSettingsFileAndReopenedOnSighup) {
  const fs::path fromSettings = folder_ / "settings.log";
  const fs::path fromOption = folder_ / "option.log";
  // The settings file names a log as well, to show that --log takes its place.
  WriteSettings("LogFile=" + fromSettings.string() + "\n");
  // Started as root the server serves as nobody, who must be able to make
  // the new file after the move.
  fs::permissions(folder_, fs::perms::all);
  {
    // The option wins.
    ProgramRun run;
    const int port = StartServing(run, "option", {"--log", fromOption.string()});
    ASSERT_NE(port, 0);
    // The first query comes over IPv6, so its log line gives ::1 as the address.
    EXPECT_EQ(Ask6(port, "/W alice\r\n"), "Query: alice\r\n");
    ASSERT_TRUE(WaitLogLines(fromOption, 1));
    // logrotate moves the file and sends SIGHUP: the next line starts a new one.
    fs::rename(fromOption, folder_ / "option.log.1");
    // The move came first, so after SIGHUP the next line has to go to a new file at the old name,
    // not to the moved one.
    ASSERT_TRUE(run.Signal(SIGHUP));
    ASSERT_TRUE(run.WaitForOutput("tarnwick: settings re-read", 20000)) << run.Errors();
    EXPECT_EQ(Ask(port, "\r\n"), kBanner);
    ASSERT_TRUE(WaitLogLines(fromOption, 1));
    ASSERT_TRUE(run.Signal(SIGTERM));
    ASSERT_TRUE(run.WaitExit(30000));
    EXPECT_EQ(run.ExitCode(), 0);
    EXPECT_EQ(run.Errors(), "");
    const std::vector<std::string> moved = LogLines(folder_ / "option.log.1");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(WithoutPort(moved[0]), "::1 \"/W alice\" answered Query");
    const std::vector<std::string> fresh = LogLines(fromOption);
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(WithoutPort(fresh[0]), "127.0.0.1 \"\" answered banner");
    // The log named in the settings is never made while --log is given.
    EXPECT_FALSE(fs::exists(fromSettings));
  }
  {
    // Without the option the settings file names the log.
    ProgramRun run;
    const int port = StartServing(run, "settings");
    ASSERT_NE(port, 0);
    LoopbackClient early;
    // A connection closed without a request still gets a line saying it closed before a byte.
    ASSERT_TRUE(early.Connect(port));
    early.Close();
    ASSERT_TRUE(WaitLogLines(fromSettings, 1));
    ASSERT_TRUE(run.Signal(SIGTERM));
    ASSERT_TRUE(run.WaitExit(30000));
    EXPECT_EQ(run.Errors(), "");
    const std::vector<std::string> lines = LogLines(fromSettings);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(WithoutPort(lines[0]), "127.0.0.1 \"\" closed before a byte");
  }
}

// The hostile tool's floods, resets and crowd: one line per connection the
// server accepted (its hit count) or refused (error 5 on stderr), none for
// a failed accept or a retry.
TEST_F(NativeProgramTest, HostileClientsLeaveOneLogLinePerConnection) {
  WriteSettings("HitCount=1\n");
  const fs::path log = folder_ / "query.log";
  ProgramRun run;
  const int port = StartServing(run, "server", {"--log", log.string()});
  ASSERT_NE(port, 0);
  ProgramRun hostile;
  // The hostile tool runs its probes, flood, resets and crowd against this server and is bounded
  // to 300 seconds. The test waits up to 400 seconds for it.
  ASSERT_TRUE(hostile.Start(HOSTILE,
                            {"--port", std::to_string(port), "--quick", "--only", "probes,flood,resets,crowd",
                             "--switches", "h", "--max-seconds", "300"},
                            Environment(), folder_.string(), "hostile"));
  ASSERT_TRUE(hostile.WaitExit(400000)) << hostile.Output();
  // Every scenario ran to its verdict. The verdicts themselves (a reset's
  // slot freed in time for the next client, say) depend on how busy the
  // machine is and are the hostile tests' to assert (tests/faults); here
  // the count of lines is what is checked.
  EXPECT_TRUE(hostile.ExitCode() == 0 || hostile.ExitCode() == 1) << hostile.Output();
  for (const char* verdict : {"== probes:", "== flood:", "== resets:", "== crowd:"}) {
    EXPECT_NE(hostile.Output().find(verdict), std::string::npos) << verdict << "\n" << hostile.Output();
  }
  // The last connection's hit count is the number the server accepted.
  const std::string last = Ask(port, "\r\n");
  ASSERT_EQ(last.compare(0, 10, "HitCount: "), 0) << last;
  const int accepted = std::stoi(last.substr(10));
  ASSERT_TRUE(run.Signal(SIGTERM));
  ASSERT_TRUE(run.WaitExit(30000));
  EXPECT_EQ(run.ExitCode(), 0);
  int refused = 0;
  // Counts the error 5 lines on standard error, one per refused connection. Each search starts one
  // character past the last match.
  for (std::size_t at = run.Errors().find("error 5:"); at != std::string::npos;
       at = run.Errors().find("error 5:", at + 1)) {
    ++refused;
  }
  EXPECT_GT(refused, 0) << "the crowd was refused nothing";
  const std::vector<std::string> lines = LogLines(log);
  EXPECT_EQ(lines.size(), std::size_t(accepted + refused)) << accepted << " accepted, " << refused << " refused";
  int refusedLines = 0;
  // Refused connections are logged too, each with refused, table full, one for each error 5.
  for (const std::string& line : lines) refusedLines += line.find("\" refused, table full") != std::string::npos;
  EXPECT_EQ(refusedLines, refused);
}

TEST_F(NativeProgramTest, QueryLogOnStandardOutput) {
  ProgramRun run;
  const int port = StartServing(run, "server", {"--log", "-"});
  ASSERT_NE(port, 0);
  EXPECT_EQ(Ask6(port, "/W bob\r\n"), "Query: bob\r\n");
  EXPECT_TRUE(run.WaitForOutput(" \"/W bob\" answered Query\n", 20000)) << run.Output();
  // A wait of 0: the line is already there. The Z right before the address shows that the time is
  // written in UTC.
  EXPECT_TRUE(run.WaitForOutput("Z ::1 ", 0)) << run.Output();
  ASSERT_TRUE(run.Signal(SIGTERM));
  ASSERT_TRUE(run.WaitExit(30000));
  EXPECT_EQ(run.ExitCode(), 0);
}

TEST_F(NativeProgramTest, AQueryLogThatCannotBeOpenedEndsTheStart) {
  // A log that cannot be opened ends the program with exit code 1 before it serves. The error
  // names the path and gives the system's reason.
  const fs::path path = folder_ / "no-such-folder" / "query.log";
  ProgramRun run;
  ASSERT_TRUE(run.Start(kProgram, {"--port", std::to_string(FreePort()), "--log", path.string()}, Environment(),
                        folder_.string(), "server"));
  ASSERT_TRUE(run.WaitExit(30000));
  EXPECT_EQ(run.ExitCode(), 1);
  EXPECT_EQ(run.Errors(), "tarnwick: cannot open the query log " + path.string() + ": No such file or directory\n");
  EXPECT_EQ(run.Output(), "");
}

TEST_F(NativeProgramTest, SecondInstanceIsRefusedAndTheFirstServesOn) {
  ProgramRun first;
  const int port = StartServing(first, "first");
  ASSERT_NE(port, 0);

  ProgramRun second;
  // The second run shares the first's config and runtime folders. It is refused with exit code 0
  // even though it asks for a different port.
  ASSERT_TRUE(second.Start(kProgram, {"--port", std::to_string(FreePort())}, Environment(),
                           folder_.string(), "second"));
  ASSERT_TRUE(second.WaitExit(30000));
  EXPECT_EQ(second.ExitCode(), 0);
  EXPECT_EQ(second.Errors(), "Only one instance can run at a time!\n");
  EXPECT_EQ(second.Output(), "");
  EXPECT_EQ(Ask(port, "/W alice\r\n"), "Query: alice\r\n");

  // Once the first has ended, a new instance starts.
  ASSERT_TRUE(first.Signal(SIGTERM));
  ASSERT_TRUE(first.WaitExit(30000));
  // Once the first has exited, a third run with the same folders starts normally.
  ProgramRun third;
  const int thirdPort = StartServing(third, "third");
  ASSERT_NE(thirdPort, 0);
  EXPECT_EQ(Ask(thirdPort, "\r\n"), kBanner);
}

TEST_F(NativeProgramTest, RestartsOnTheSamePortRightAfterServing) {
  ProgramRun first;
  const int port = StartServing(first, "first");
  ASSERT_NE(port, 0);
  // The server closes first, which leaves its side of the connection in
  // TIME_WAIT for a while.
  EXPECT_EQ(Ask(port, "\r\n"), kBanner);
  ASSERT_TRUE(first.Signal(SIGTERM));
  ASSERT_TRUE(first.WaitExit(30000));

  ProgramRun again;
  // There is no retry loop: the program must bind the same port at once.
  ASSERT_TRUE(again.Start(kProgram, {"--port", std::to_string(port)}, Environment(), folder_.string(),
                          "again"));
  ASSERT_TRUE(again.WaitForOutput("serves Finger on port " + std::to_string(port), 20000))
      << again.Errors();
  EXPECT_EQ(Ask(port, "\r\n"), kBanner);
}

TEST_F(NativeProgramTest, BusyPortGivesAClearErrorAndNonZeroExit) {
  int port = 0;
  BusyPort* holder = nullptr;
  // Up to five ports are tried, since a free port can be taken before BusyPort binds it. holder
  // stays null only if every try failed. It lives on the heap so it can be released exactly when
  // the program has ended.
  for (int attempt = 0; attempt < 5 && holder == nullptr; ++attempt) {
    port = FreePort();
    holder = new BusyPort(port);
    if (!holder->Held()) {
      delete holder;
      holder = nullptr;
    }
  }
  ASSERT_NE(holder, nullptr);

  ProgramRun run;
  ASSERT_TRUE(run.Start(kProgram, {"--port", std::to_string(port)}, Environment(), folder_.string(),
                        "server"));
  ASSERT_TRUE(run.WaitExit(30000));
  // The port is freed only after the program has exited, so the program never had a chance to bind
  // it.
  delete holder;
  EXPECT_EQ(run.ExitCode(), 1);
  EXPECT_EQ(run.Errors(),
            "tarnwick: error 17: Bind failed. Port already in use? (Address already in use)\n"
            "tarnwick: cannot serve Finger on port " + std::to_string(port) + "\n");
  EXPECT_EQ(run.Output(), "");
}

TEST_F(NativeProgramTest, PrivilegedPortAsNormalUserIsExplained) {
  // The lowest port an ordinary user may bind. If it is 79 or less, binding 79 succeeds and there
  // is nothing to explain. An empty read, when the file cannot be read, does not skip the test.
  const std::string lowest = ReadWhole("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  if (!lowest.empty() && std::atoi(lowest.c_str()) <= 79) {
    GTEST_SKIP() << "this system lets every user bind port 79 (ip_unprivileged_port_start "
                 << lowest << ")";
  }
  // As root the program runs under the user "nobody"; its folders must be
  // open to that user.
  const int user = geteuid() == 0 ? 65534 : -1;
  const fs::path open = folder_ / "open";
  fs::create_directories(open / "config");
  fs::create_directories(open / "runtime");
  for (const fs::path& p : {folder_, open, open / "config", open / "runtime"}) {
    // Every permission on each folder, so the user the program switches to can use them.
    fs::permissions(p, fs::perms::all);
  }
  ProgramRun run;
  ASSERT_TRUE(run.Start(kProgram, {"--port", "79"},
                        {"XDG_CONFIG_HOME=" + (open / "config").string(),
                         "XDG_RUNTIME_DIR=" + (open / "runtime").string()},
                        open.string(), "server", user));
  ASSERT_TRUE(run.WaitExit(30000));
  // An exit code of 125 or more is taken to mean the program could not run at all as that user, so
  // the test is skipped rather than failed.
  if (run.ExitCode() >= 125) {
    GTEST_SKIP() << "the user nobody cannot run " << kProgram << " (exit code " << run.ExitCode()
                 << ")";
  }
  EXPECT_EQ(run.ExitCode(), 1);
  EXPECT_NE(run.Errors().find("tarnwick: error 17: Bind failed. Port already in use? "
                              "(Permission denied)\n"),
            std::string::npos)
      << run.Errors();
  EXPECT_NE(run.Errors().find("need root or CAP_NET_BIND_SERVICE"), std::string::npos)
      << run.Errors();
}

TEST_F(NativeProgramTest, ConfigFileIsReadInsteadOfTheUsersAndReReadOnSighup) {
  // The per-user file turns MachineName on. If it were read, the answer would carry a Machine
  // line.
  WriteSettings("MachineName=1\n");  // the per-user file, which --config replaces
  const fs::path chosen = folder_ / "chosen.conf";
  std::ofstream(chosen, std::ios::trunc) << "# chosen\nHitCount=1\n";
  fs::permissions(chosen, fs::perms::owner_read | fs::perms::owner_write |
                              fs::perms::group_read | fs::perms::others_read);
  ProgramRun run;
  int port = 0;
  // As in StartServing, three ports are tried, but here a failed start is retried whatever its
  // reason.
  for (int attempt = 0; attempt < 3 && port == 0; ++attempt) {
    const int candidate = FreePort();
    ASSERT_TRUE(run.Start(kProgram, {"--config", chosen.string(), "--port", std::to_string(candidate)},
                          Environment(), folder_.string(), "server"));
    if (run.WaitForOutput("serves Finger on port " + std::to_string(candidate), 20000)) {
      port = candidate;
    } else {
      run.WaitExit(20000);
    }
  }
  ASSERT_NE(port, 0) << run.Errors();
  // The start output tells how to reload the chosen file.
  EXPECT_NE(run.Output().find("re-read " + chosen.string() + " with SIGHUP"), std::string::npos)
      << run.Output();
  EXPECT_EQ(Ask(port, "\r\n"), "HitCount: 1\r\n");

  // The new content has no switch on, so after the reload the empty query gets the banner. The
  // bogus line checks that warnings come from the chosen file.
  std::ofstream(chosen, std::ios::trunc) << "UTCDate=0\nbogus\n";
  ASSERT_TRUE(run.Signal(SIGHUP));
  ASSERT_TRUE(run.WaitForOutput("tarnwick: settings re-read", 20000)) << run.Errors();
  EXPECT_EQ(Ask(port, "\r\n"), kBanner);
  EXPECT_NE(run.Errors().find("tarnwick: warning: " + chosen.string() +
                              ":2: expected Name=value; line skipped"),
            std::string::npos)
      << run.Errors();

  ASSERT_TRUE(run.Signal(SIGTERM));
  ASSERT_TRUE(run.WaitExit(30000));
  EXPECT_EQ(run.ExitCode(), 0);
  // The per-user file was neither used nor rewritten.
  EXPECT_EQ(ReadWhole(settingsFile_), "MachineName=1\n");
}

// The Uid, Gid and Groups lines of a process's status, without trailing blanks.
std::string Credentials(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line, found;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) == 0 || line.rfind("Gid:", 0) == 0 || line.rfind("Groups:", 0) == 0) {
      // Cuts the trailing blanks so the comparison does not depend on them. A line of blanks alone
      // becomes empty, because npos plus 1 is 0.
      found += line.substr(0, line.find_last_not_of(" ") + 1) + "\n";
    }
  }
  return found;
}

TEST_F(NativeProgramTest, StartedAsRootItServesAsTheNamedUserWithoutGroups) {
  if (geteuid() != 0) GTEST_SKIP() << "only a program started as root switches users";
  // The second run starts with supplementary groups (given by setpriv), which
  // the program must not keep.
  if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv (util-linux) is not installed";
  WriteSettings("UserName=1\n");
  // Runs twice. With no --user it serves as nobody. With --user daemon it is started through
  // setpriv with supplementary groups 4 and 27, so the check shows the groups are dropped.
  for (const std::string& name : {std::string(), std::string("daemon")}) {
    SCOPED_TRACE(name.empty() ? "default user" : name);
    std::vector<std::string> arguments;
    if (!name.empty()) arguments = {"--user", name};
    ProgramRun run;
    int port = 0;
    for (int attempt = 0; attempt < 3 && port == 0; ++attempt) {
      const int candidate = FreePort();
      std::vector<std::string> withPort = arguments;
      withPort.insert(withPort.end(), {"--port", std::to_string(candidate)});
      if (name.empty()) {
        ASSERT_TRUE(run.Start(kProgram, withPort, Environment(), folder_.string(), "server"));
      } else {
        // setpriv comes first, with its --groups option and the program path; the program's own
        // options follow.
        withPort.insert(withPort.begin(), {"--groups", "4,27", kProgram});
        ASSERT_TRUE(run.Start("/usr/bin/setpriv", withPort, Environment(), folder_.string(),
                              "server"));
      }
      if (run.WaitForOutput("serves Finger on port " + std::to_string(candidate), 20000)) {
        port = candidate;
      } else {
        run.WaitExit(20000);
      }
    }
    ASSERT_NE(port, 0) << run.Errors();
    const std::string expected = name.empty() ? "nobody" : name;
    EXPECT_EQ(Ask(port, "\r\n"), "Username: " + expected + "\r\n");
    const int id = name.empty() ? 65534 : 1;  // Debian's nobody/nogroup and daemon/daemon
    // Uid and Gid each list four ids, real, effective, saved and file-system, all expected to
    // match. Groups is expected to be empty.
    const std::string ids = std::to_string(id) + "\t" + std::to_string(id) + "\t" +
                            std::to_string(id) + "\t" + std::to_string(id) + "\n";
    EXPECT_EQ(Credentials(run.Pid()), "Uid:\t" + ids + "Gid:\t" + ids + "Groups:\t\n");
    ASSERT_TRUE(run.Signal(SIGTERM));
    ASSERT_TRUE(run.WaitExit(30000));
    EXPECT_EQ(run.ExitCode(), 0);
  }
}

TEST_F(NativeProgramTest, AUserSwitchThatCannotHappenRefusesToServe) {
  if (geteuid() != 0) GTEST_SKIP() << "only a program started as root switches users";
  struct Case {
    std::string Label;
    std::vector<std::string> Command;  // the program and its arguments
    std::string Errors;
  };
  // One port for every case. Each run must end leaving the port free, which the probe at the end
  // of the loop checks.
  const int port = FreePort();
  const std::vector<std::string> serve = {"--port", std::to_string(port)};
  std::vector<Case> cases = {
      {"unknown user", {kProgram, "--user", "no-such-user-here"},
       "tarnwick: no user named no-such-user-here to serve as\n"},
  };
  // Root without the right to change groups: setgroups fails for real.
  if (fs::exists("/usr/bin/setpriv")) {
    // Without setgid in the bounding and inheritable sets, root's setgroups call fails with
    // Operation not permitted.
    cases.push_back({"no CAP_SETGID",
                     {"/usr/bin/setpriv", "--bounding-set=-setgid", "--inh-caps=-setgid", kProgram},
                     "tarnwick: cannot switch to the user nobody: setgroups failed "
                     "(Operation not permitted)\n"});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.Label);
    // Command[0] is the program to start. The rest are its arguments, and the serve arguments are
    // added after them.
    std::vector<std::string> arguments(c.Command.begin() + 1, c.Command.end());
    arguments.insert(arguments.end(), serve.begin(), serve.end());
    ProgramRun run;
    ASSERT_TRUE(run.Start(c.Command[0], arguments, Environment(), folder_.string(), "server"));
    ASSERT_TRUE(run.WaitExit(30000));
    EXPECT_EQ(run.ExitCode(), 1);
    EXPECT_EQ(run.Errors(), c.Errors);
    EXPECT_EQ(run.Output(), "");
    // Nothing is left listening on the port.
    BusyPort probe(port);
    // The bind succeeds only if the program left nothing on the port.
    EXPECT_TRUE(probe.Held());
  }
}

struct OptionCase {
  std::vector<std::string> Arguments;
  int ExitCode;
  std::string Output;  // expected at the start of standard output
  std::string Errors;  // expected at the start of standard error
};

TEST_F(NativeProgramTest, CommandLineOptions) {
  // Help and version go to standard output with exit code 0. Errors go to standard error as
  // tarnwick: and the message, with exit code 2. Where the usage follows an error, its start is
  // checked too.
  const OptionCase cases[] = {
      {{"--help"}, 0,
       "Usage: tarnwick [--port N] [--config FILE] [--user NAME] [--log FILE] [--help] [--version]\n", ""},
      {{"--log"}, 2, "", "tarnwick: --log needs a file name (or - for standard output)\nUsage: tarnwick"},
      {{"--log="}, 2, "", "tarnwick: --log needs a file name (or - for standard output)\n"},
      {{"--version"}, 0, "Tarnwick 1.0.0.1\n", ""},
      {{"--port"}, 2, "", "tarnwick: --port needs a port number\nUsage: tarnwick"},
      {{"--port", "0"}, 2, "", "tarnwick: not a port from 1 to 65535: 0\n"},
      {{"--port=70000"}, 2, "", "tarnwick: not a port from 1 to 65535: 70000\n"},
      {{"--port", "7x"}, 2, "", "tarnwick: not a port from 1 to 65535: 7x\n"},
      {{"--verbose"}, 2, "", "tarnwick: unknown option: --verbose\n"},
      {{"--config"}, 2, "", "tarnwick: --config needs a file name\nUsage: tarnwick"},
      {{"--user="}, 2, "", "tarnwick: --user needs a user name\n"},
  };
  int index = 0;
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(c.Arguments[0]);
    ProgramRun run;
    // index gives each run a label of its own.
    ASSERT_TRUE(run.Start(kProgram, c.Arguments, Environment(), folder_.string(),
                          "options" + std::to_string(index++)));
    ASSERT_TRUE(run.WaitExit(30000));
    EXPECT_EQ(run.ExitCode(), c.ExitCode);
    // Only the start of each stream is compared, and an empty expectation requires the stream to
    // be empty.
    EXPECT_EQ(run.Output().substr(0, c.Output.size()), c.Output);
    if (c.Output.empty()) {
      EXPECT_EQ(run.Output(), "");
    }
    EXPECT_EQ(run.Errors().substr(0, c.Errors.size()), c.Errors);
    if (c.Errors.empty()) {
      EXPECT_EQ(run.Errors(), "");
    }
  }
}

TEST_F(NativeProgramTest, DebianFingerClientOnPort79) {
  // The client cannot be given another port, so the test needs root to bind port 79.
  if (geteuid() != 0) GTEST_SKIP() << "port 79 needs root; the finger client knows no other port";
  if (!fs::exists("/usr/bin/finger")) GTEST_SKIP() << "the Debian finger client is not installed";
  {
    // A probe on every address checks that port 79 is free. The block ends before the program
    // starts, which releases the port.
    BusyPort probe(79, false);
    if (!probe.Held()) GTEST_SKIP() << "port 79 is in use by another program";
  }
  WriteSettings("UserName=1\n");
  ProgramRun run;
  ASSERT_TRUE(run.Start(kProgram, {"--port", "79"}, Environment(), folder_.string(), "server"));
  if (!run.WaitForOutput("serves Finger on port 79", 20000)) {
    run.WaitExit(20000);
    if (run.Errors().find("Bind failed") != std::string::npos) {
      GTEST_SKIP() << "another program took port 79 meanwhile: " << run.Errors();
    }
    FAIL() << run.Errors();
  }

  // Started as root, it serves as nobody.
  const std::string user = "nobody";
  int status = -1;
  const std::string verbose = RunCommand("timeout 60 finger -l alice@127.0.0.1", &status);
  EXPECT_EQ(status, 0) << verbose;
  EXPECT_NE(verbose.find("Query: alice"), std::string::npos) << verbose;
  EXPECT_NE(verbose.find("Username: " + user), std::string::npos) << verbose;

  // Without -l and a name no Query line comes back, but UserName=1 still gives the Username line.
  const std::string plain = RunCommand("timeout 60 finger @127.0.0.1", &status);
  EXPECT_EQ(status, 0) << plain;
  EXPECT_EQ(plain.find("Query:"), std::string::npos) << plain;
  EXPECT_NE(plain.find("Username: " + user), std::string::npos) << plain;

  ASSERT_TRUE(run.Signal(SIGTERM));
  ASSERT_TRUE(run.WaitExit(30000));
  EXPECT_EQ(run.ExitCode(), 0);
}


// Counts the newline characters, which is the number of complete lines.
int Lines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

// The server out of descriptors (its limit lowered to leave room for two
// more) with connections waiting: every accept fails, and the log shows
// the failure about once a second with its count instead of once a try.
TEST_F(NativeProgramTest, OutOfDescriptorsARepeatedErrorIsLoggedOnceASecond) {
  ProgramRun run;
  // It serves as the test's own user, so the test may change its limit.
  const int port = StartServing(run, "server", {"--user", getpwuid(geteuid())->pw_name});
  ASSERT_NE(port, 0);
  // LimitLeavingRoom works out the limit for the process with 2 as its argument. The result must
  // be above 2 for the test to mean anything.
  const int limit = hostile::LimitLeavingRoom(run.Pid(), 2);
  ASSERT_GT(limit, 2);
  rlimit saved{};
  // The current limits are saved, so they can be put back before the end.
  ASSERT_EQ(prlimit(run.Pid(), RLIMIT_NOFILE, nullptr, &saved), 0);
  rlimit lowered = saved;
  // Only the soft limit is lowered and the hard limit stays, so raising it again later needs no
  // privilege.
  lowered.rlim_cur = static_cast<rlim_t>(limit);
  ASSERT_EQ(prlimit(run.Pid(), RLIMIT_NOFILE, &lowered, nullptr), 0);

  std::vector<std::unique_ptr<LoopbackClient>> clients;
  // Eight connections wait to be accepted, so every accept keeps failing and the same error
  // repeats.
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<LoopbackClient>());
    ASSERT_TRUE(clients.back()->Connect(port));
  }
  const std::string failed = "tarnwick: error 3: Accept failed: Socket error. (Too many open files)";
  ASSERT_TRUE(WaitFor([&] { return run.Errors().find(failed) != std::string::npos; }, 20000)) << run.Errors();
  const int before = Lines(run.Errors());
  const std::uint32_t start = SysTickCount();
  SysSleep(2500);
  // SysTickCount is 32 bits. The unsigned subtraction still gives the right elapsed time across a
  // wrap.
  const std::uint32_t elapsed = SysTickCount() - start;
  // One line a second at most, and one more for a window cut mid-second.
  EXPECT_LE(Lines(run.Errors()) - before, static_cast<int>(elapsed / 1000) + 2)
      << "in " << elapsed << " ms:\n" << run.Errors().substr(0, 2000);
  EXPECT_NE(run.Errors().find(" times since last shown]"), std::string::npos) << run.Errors().substr(0, 2000);

  // The limit is restored and the eight clients are closed before the next query.
  ASSERT_EQ(prlimit(run.Pid(), RLIMIT_NOFILE, &saved, nullptr), 0);
  clients.clear();
  // Descriptors back: it serves again.
  const std::string answer = Ask(port, "\r\n");
  // Any answer ending in CRLF counts; its content is not the point here.
  EXPECT_TRUE(answer.size() > 2 && answer.compare(answer.size() - 2, 2, "\r\n") == 0) << answer;
  ASSERT_TRUE(run.Signal(SIGTERM));
  ASSERT_TRUE(run.WaitExit(20000));
  EXPECT_EQ(run.ExitCode(), 0);
}

}  // namespace
}  // namespace test
