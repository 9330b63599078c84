// The native headless Tarnwick: the program's sequence with the tray's
// message loop replaced by waiting for SIGINT or SIGTERM. Everything here
// runs on the main thread.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/finger_setup.h"
#include "app/identity.h"
#include "app/posix/error_report.h"
#include "app/posix/file_store.h"
#include "app/posix/instance_lock.h"
#include "app/posix/options.h"
#include "app/posix/program_signals.h"
#include "app/posix/user_switch.h"
#include "app/settings.h"
#include "finger/finger_handler.h"
#include "finger/query_log.h"
#include "net/tcp_server.h"
#include "sys/lock.h"

namespace {

// Exit codes.
constexpr int kExitOk = 0;
constexpr int kExitEngineFailed = 1;
constexpr int kExitUsage = 2;

// The engine's one record, with static storage duration.
CTcpServer g_server;

constexpr int kReasonSize = 256;

// Every engine report on stderr, and the query log's share of them.
void ReportEngineError(CTcpServer* server, CSocketClient* client, int code, const char* message) {
  PrintEngineError(server, client, code, message);
  QueryLogEngineReport(client, code);
}

// The first failed write of the query log; later ones are counted.
void ReportLogWriteFailure(const char* path, const char* reason) {
  std::fprintf(stderr, "tarnwick: cannot write the query log %s (%s); lines that cannot be written are counted\n",
               path, reason);
}

void ExplainStartFailure(int port) {
  std::fprintf(stderr, "tarnwick: cannot serve Finger on port %d\n", port);
  if (LastBindErrno() == EACCES && port < 1024) {
    std::fprintf(stderr,
                 "tarnwick: ports below 1024 need root or CAP_NET_BIND_SERVICE; "
                 "as a normal user try --port 7979\n");
  }
}

// Serves until SIGINT or SIGTERM. Returns the exit code.
int Run(int port, const UserSwitch& user, const std::string& logPath) {
  InstanceLock lock;
  const InstanceLockResult guard = AcquireInstanceLock(&lock);
  if (guard == InstanceLockResult::Refused) {
    std::fputs("Only one instance can run at a time!\n", stderr);
    return kExitOk;
  }
  if (guard == InstanceLockResult::Failed) {
    std::fprintf(stderr, "tarnwick: warning: no single-instance lock at %s (%s)\n",
                 lock.Path.c_str(), std::strerror(errno));
  }

  if (!logPath.empty()) {
    char reason[kReasonSize] = {0};
    OnQueryLogWriteFailure = ReportLogWriteFailure;
    if (!QueryLogOpen(logPath.c_str(), reason, kReasonSize)) {
      std::fprintf(stderr, "tarnwick: cannot open the query log %s: %s\n", logPath.c_str(), reason);
      ReleaseInstanceLock(&lock);
      return kExitEngineFailed;
    }
  }

  const bool ready = Initialize(&g_server);
  g_server.ClientThread = FingerClientThread;
  if (!ready) {
    std::fputs("tarnwick: the socket server engine could not be initialised\n", stderr);
    QueryLogClose();
    ReleaseInstanceLock(&lock);
    return kExitEngineFailed;
  }
  g_server.OnError = ReportEngineError;
  g_server.PacketMode = false;
  // On an open network silent connections must not keep users out.
  g_server.MakeRoomForNewcomer = true;
  g_server.FairShareUnderPressure = true;
  g_server.ListenPort = port;
  // The pump accepts only with ServerLock held: holding it from before the
  // start until the user switch is done means no connection is taken, and
  // no byte served, while the process still runs as root.
  SysLockEnter(g_server.ServerLock);
  if (!Start(&g_server, g_server.ListenPort)) {
    SysLockLeave(g_server.ServerLock);
    ExplainStartFailure(port);
    QueryLogClose();
    ReleaseInstanceLock(&lock);
    return kExitEngineFailed;
  }
  std::string refusal;
  if (!SwitchUser(user, &refusal)) {
    // The pump waits for the lock still held here: ending the process at
    // once is the only way out that serves nothing with root's rights.
    std::fprintf(stderr, "tarnwick: %s\n", refusal.c_str());
    std::fflush(stderr);
    std::_Exit(kExitEngineFailed);
  }
  SysLockLeave(g_server.ServerLock);

  if (!ListensOnIPv6(&g_server)) std::fputs("tarnwick: no IPv6 on this system; serving IPv4 alone\n", stderr);
  std::printf("%s %s serves Finger on port %d; stop it with Ctrl+C or SIGTERM, "
              "re-read %s with SIGHUP.\n",
              AppName, AppVersion, port, SettingsFilePath().c_str());
  std::fflush(stdout);

  int number = 0;
  while (WaitForProgramSignal(&number) == ProgramSignal::Reload) {
    LoadSettings();
    char reason[kReasonSize] = {0};
    if (!QueryLogReopen(reason, kReasonSize)) {
      std::fprintf(stderr, "tarnwick: cannot reopen the query log %s (%s); writing on to the old file\n",
                   logPath.c_str(), reason);
    }
    std::printf("tarnwick: settings re-read\n");
    std::fflush(stdout);
  }

  Stop(&g_server, true);
  Destroy(&g_server);
  QueryLogClose();
  if (QueryLogLostLines() > 0) {
    std::fprintf(stderr, "tarnwick: %lld lines of the query log could not be written\n",
                 static_cast<long long>(QueryLogLostLines()));
  }
  FlushEngineErrors();
  ReleaseInstanceLock(&lock);
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  AppInstance = nullptr;
  LoadIdentityStrings();
  ConnectFingerService();

  const ProgramOptions options = ParseOptions(argc, argv);
  if (!options.Error.empty()) {
    std::fprintf(stderr, "tarnwick: %s\n", options.Error.c_str());
    PrintUsage(stderr);
    return kExitUsage;
  }
  if (options.Help) {
    PrintUsage(stdout);
    return kExitOk;
  }
  if (options.Version) {
    std::printf("%s %s\n%s\n", AppName, AppVersion, AppCopyright);
    return kExitOk;
  }

  if (!options.ConfigFile.empty()) UseSettingsFile(options.ConfigFile);
  // The account is looked up while no other thread exists.
  UserSwitch user;
  std::string problem;
  if (!PrepareUserSwitch(options.User, &user, &problem)) {
    std::fprintf(stderr, "tarnwick: %s\n", problem.c_str());
    return kExitEngineFailed;
  }

  // Before any thread exists, so every thread inherits the mask.
  if (!BlockProgramSignals()) {
    std::fputs("tarnwick: cannot set up signal handling\n", stderr);
    return kExitEngineFailed;
  }
  LoadSettings();
  // The option wins over the settings file's LogFile.
  const std::string logPath = options.LogPath.empty() ? StoredLogFile() : options.LogPath;
  // The headless program has no dialog to change the switches, so it never
  // writes the settings file back.
  return Run(options.Port, user, logPath);
}
