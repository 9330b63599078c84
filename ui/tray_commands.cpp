// The application's tray handler: the item menu's commands, the double
// click on the icon, and the save at the end of the user's session.
#include <cstring>

#include "app/identity.h"
#include "app/settings.h"
#include "res/resource.h"
#include "ui/finger_server.h"
#include "ui/status_dialog.h"
#include "ui/tray_icon.h"

namespace {

// Brings an open status dialog to the front, or runs a new one modally with
// no owner, so the tray stays live meanwhile. Main thread.
void ShowStatusDialog() {
  if (StatusDialogWindow != nullptr) {
    SetForegroundWindow(StatusDialogWindow);
    SetFocus(StatusDialogWindow);
    return;
  }
  DialogBoxParamA(static_cast<HINSTANCE>(AppInstance), MAKEINTRESOURCEA(IDD_STATUS), nullptr,
                  StatusDialogProc, 0);
}

// Destroys the tray window (which posts the quit message) and removes the
// icon at once. Main thread.
void Shutdown(CTrayIcon* record) {
  NOTIFYICONDATAA data;
  std::memset(&data, 0, sizeof(data));
  data.cbSize = sizeof(NOTIFYICONDATAA);
  data.hWnd = record->Window;
  data.uID = 0;
  SendMessageA(record->Window, WM_CLOSE, 0, 0);
  record->Window = nullptr;
  record->Menu = nullptr;
  Shell_NotifyIconA(NIM_DELETE, &data);
}

// The session is ending: the system may end the process as soon as this
// message has been answered, so the end of WinMain may never run. Stop the
// engine (connections are asked to close) and write the switches now. A
// later Shutdown finds the engine stopped and saves again. Main thread.
void SaveForEndOfSession() {
  Stop(&FingerServer, true);
  SaveSettings();
}

}  // namespace

std::int32_t OnTrayCommand(CTrayIcon* record, HWND window, UINT message, WPARAM wParam,
                           LPARAM lParam) {
  switch (message) {
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case IDM_SHUTDOWN:
          Shutdown(record);
          break;
        case IDM_DETAILS:
          ShowStatusDialog();
          break;
        default:  // IDM_CANCEL and anything else: the menu has closed
          break;
      }
      break;
    case TrayNotifyMessage:
      if (static_cast<std::uint32_t>(lParam) == WM_LBUTTONDBLCLK) {
        ShowStatusDialog();
      }
      break;
    case WM_ENDSESSION:
      if (wParam != 0) {
        SaveForEndOfSession();
      }
      break;
    default:  // TrayStartMessage, single clicks, WM_DESTROY, TaskbarCreated
      break;
  }
  return 0;
}
