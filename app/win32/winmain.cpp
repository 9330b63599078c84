// The Windows program: WinMain and its main sequence Run. Single instance,
// the server engine on port 79 with the Finger handler, the tray's message
// loop, and the switches written back at the end. Everything here runs on
// the main thread.
#include <windows.h>

#include <atomic>
#include <cstdio>

#include "app/finger_setup.h"
#include "app/identity.h"
#include "app/settings.h"
#include "finger/finger_handler.h"
#include "net/tcp_server.h"
#include "res/resource.h"
#include "ui/finger_server.h"
#include "ui/tray_icon.h"

CTcpServer FingerServer;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitEngineFailed = 1;

// The first message the engine reported after Initialize; a fixed text of
// the engine's table. Atomic: the pump and client threads report too.
std::atomic<const char*> StartFailureMessage{nullptr};

// The program's OnError: keeps the first message, shows and logs nothing.
// Any thread.
void KeepFirstFailure(CTcpServer*, CSocketClient*, int, const char* message) {
  const char* none = nullptr;
  StartFailureMessage.compare_exchange_strong(none, message);
}

// Tells the user why the server cannot run. Main thread.
void ShowEngineFailure(const char* reason) {
  char text[512];
  std::snprintf(text, sizeof(text), "%s cannot serve Finger on TCP port %d.\r\n\r\n%s", AppName,
                static_cast<int>(FingerServer.ListenPort), reason);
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

// Returns 0 after a normal run or a refused second instance, 1 when the
// engine could not be initialised or started (the user has been told why).
int Run() {
  HANDLE other = OpenMutexA(SYNCHRONIZE, FALSE, AppName);
  if (other != nullptr) {
    MessageBoxA(nullptr, "Only one instance can run at a time!", AppName,
                MB_SYSTEMMODAL | MB_ICONINFORMATION);
    CloseHandle(other);
    return kExitOk;
  }
  HANDLE instanceMutex = CreateMutexA(nullptr, FALSE, AppName);

  const bool initialized = Initialize(&FingerServer);
  FingerServer.ClientThread = FingerClientThread;
  if (!initialized) {
    // Initialize reports only to the handler it installs itself, so its
    // reason cannot be known here.
    ShowEngineFailure("The socket server engine could not be initialised.");
    CloseHandle(instanceMutex);
    return kExitEngineFailed;
  }
  FingerServer.PacketMode = false;

  // Set before any engine thread exists; it stays for the run and only
  // remembers the first message, so the engine stays silent while serving.
  FingerServer.OnError = KeepFirstFailure;
  if (!Start(&FingerServer, FingerServer.ListenPort)) {
    const char* reason = StartFailureMessage.load();
    ShowEngineFailure(reason != nullptr ? reason : "The server could not be started.");
    CloseHandle(instanceMutex);
    return kExitEngineFailed;
  }

  RunTrayIcon(BuildItemMenu());

  Stop(&FingerServer, true);
  Destroy(&FingerServer);
  CloseHandle(instanceMutex);
  return kExitOk;
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  AppInstance = instance;
  LoadIdentityStrings();
  ConnectFingerService();
  LoadSettings();
  const int result = Run();
  SaveSettings();
  return result;
}
