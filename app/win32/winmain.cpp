// The Windows program: WinMain and its main sequence Run. Single instance,
// the server engine on port 79 with the Finger handler, the tray's message
// loop, and the switches written back at the end (by the instance that ran;
// a refused second instance writes nothing). Everything here runs on the
// main thread.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/finger_setup.h"
#include "app/identity.h"
#include "app/settings.h"
#include "app/win32/single_instance.h"
#include "finger/finger_handler.h"
#include "finger/query_log.h"
#include "net/tcp_server.h"
#include "res/resource.h"
#include "ui/finger_server.h"
#include "ui/tray_icon.h"

CTcpServer FingerServer;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitEngineFailed = 1;
constexpr int kExitNoTrayWindow = 1;

// The port the program serves: the engine's default ListenPort, named here
// for a report made before Initialize has set it.
constexpr int kFingerPort = 79;

// The first message the engine reported after Initialize; a fixed text of
// the engine's table. Atomic: the pump and client threads report too.
std::atomic<const char*> StartFailureMessage{nullptr};

// The program's OnError: keeps the first message and hands the report to the
// query log; shows nothing.
// Any thread.
void KeepFirstFailure(CTcpServer*, CSocketClient* client, int code, const char* message) {
  const char* none = nullptr;
  StartFailureMessage.compare_exchange_strong(none, message);
  QueryLogEngineReport(client, code);
}

// Tells the user that the query log named in the registry cannot be opened;
// the program serves on without it. Main thread.
void ShowLogFailure(const char* path, const char* reason) {
  char text[1024];
  std::snprintf(text, sizeof(text),
                "%s cannot open its query log\r\n%s\r\n\r\n%s.\r\n\r\nIt serves without a log.", AppName, path,
                reason);
  MessageBoxA(nullptr, text, AppName, MB_OK | MB_ICONWARNING | MB_SETFOREGROUND);
}

// Shows the text it is given (and frees it) on a thread of its own.
DWORD WINAPI ShowLogWriteFailureBox(void* text) {
  MessageBoxA(nullptr, static_cast<char*>(text), AppName, MB_OK | MB_ICONWARNING | MB_SETFOREGROUND);
  std::free(text);
  return 0;
}

// The query log's first failed write. Runs on the handler thread that met
// it, which must not wait for the user: the box gets a thread of its own.
void ReportLogWriteFailure(const char* path, const char* reason) {
  char* text = static_cast<char*>(std::malloc(1024));
  if (text == nullptr) return;
  std::snprintf(text, 1024, "%s cannot write its query log\r\n%s\r\n\r\n%s.\r\n\r\nLines that cannot be written are counted.",
                AppName, path, reason);
  HANDLE thread = CreateThread(nullptr, 0, ShowLogWriteFailureBox, text, 0, nullptr);
  if (thread == nullptr) {
    std::free(text);
    return;
  }
  CloseHandle(thread);
}

// Opens the query log the registry names (LogFile), if any. Main thread.
void OpenQueryLog() {
  const std::string path = StoredLogFile();
  if (path.empty()) return;
  char reason[256] = {0};
  OnQueryLogWriteFailure = ReportLogWriteFailure;
  if (!QueryLogOpen(path.c_str(), reason, sizeof reason)) ShowLogFailure(path.c_str(), reason);
}

// Tells the user why the server cannot run on `port`. Main thread.
void ShowEngineFailure(int port, const char* reason) {
  char text[512];
  std::snprintf(text, sizeof(text), "%s cannot serve Finger on TCP port %d.\r\n\r\n%s", AppName,
                port, reason);
  MessageBoxA(nullptr, text, AppName, MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

// Tells the user that the tray window could not be made, when a box can be
// shown at all (without a display MessageBoxA fails at once). Main thread.
void ShowTrayFailure(DWORD error) {
  char text[512];
  std::snprintf(text, sizeof(text),
                "%s cannot show its icon in the notification area: its window could not be "
                "created (error %lu).\r\n\r\nThe server has been stopped.",
                AppName, static_cast<unsigned long>(error));
  MessageBoxA(nullptr, text, AppName, MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

// The tray's item menu, in its order. Main thread.
HMENU BuildItemMenu() {
  HMENU menu = CreateMenu();
  AppendMenuA(menu, MF_STRING, IDM_DETAILS, "&Details");
  AppendMenuA(menu, MF_STRING, IDM_CANCEL, "Ca&ncel");
  AppendMenuA(menu, MF_SEPARATOR, 0, "");
  AppendMenuA(menu, MF_STRING, IDM_SHUTDOWN, "&Shutdown");
  return menu;
}

}  // namespace

// Runs the engine and the tray until Shutdown. Returns 0 after a normal run,
// 1 when the engine could not be initialised or started, or when the tray
// window could not be made (the user has been told why where a box can be
// shown; the engine is stopped again).
int Run() {
  OpenQueryLog();
  const bool initialized = Initialize(&FingerServer);
  FingerServer.ClientThread = FingerClientThread;
  if (!initialized) {
    // Initialize reports only to the handler it installs itself, so its
    // reason cannot be known here; it may fail before it sets ListenPort.
    ShowEngineFailure(kFingerPort, "The socket server engine could not be initialised.");
    QueryLogClose();
    return kExitEngineFailed;
  }
  FingerServer.PacketMode = false;
  // On an open network silent connections must not keep users out.
  FingerServer.MakeRoomForNewcomer = true;
  FingerServer.FairShareUnderPressure = true;

  // Set before any engine thread exists; it stays for the run and only
  // remembers the first message, so the engine stays silent while serving.
  FingerServer.OnError = KeepFirstFailure;
  if (!Start(&FingerServer, FingerServer.ListenPort)) {
    const char* reason = StartFailureMessage.load();
    ShowEngineFailure(FingerServer.ListenPort,
                      reason != nullptr ? reason : "The server could not be started.");
    QueryLogClose();
    return kExitEngineFailed;
  }

  HMENU itemMenu = BuildItemMenu();
  if (!RunTrayIcon(itemMenu)) {
    // No window means no icon, no menu and no Shutdown: stop serving rather
    // than run on with no way to end the program.
    const DWORD error = GetLastError();
    DestroyMenu(itemMenu);
    Stop(&FingerServer, true);
    Destroy(&FingerServer);
    QueryLogClose();
    ShowTrayFailure(error);
    return kExitNoTrayWindow;
  }

  Stop(&FingerServer, true);
  Destroy(&FingerServer);
  QueryLogClose();
  return kExitOk;
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  AppInstance = instance;
  LoadIdentityStrings();
  // A refused instance leaves before it reads the switches: it has nothing
  // of its own to write back, and writing what it read would undo changes
  // the running instance saves meanwhile.
  InstanceClaim claim = ClaimSingleInstance(AppName);
  if (claim.Refused) {
    MessageBoxA(nullptr, "Only one instance can run at a time!", AppName,
                MB_SYSTEMMODAL | MB_ICONINFORMATION);
    return kExitOk;
  }
  ConnectFingerService();
  LoadSettings();
  const int result = Run();
  SaveSettings();
  // Held through the save, so a next instance reads what this one wrote.
  ReleaseInstance(&claim);
  return result;
}
