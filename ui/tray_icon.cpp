// The tray icon's hidden window, its registration with the shell, the
// context menu and the main thread's message loop.
#include "ui/tray_icon.h"

#include <cstdio>
#include <cstring>

#include "app/identity.h"
#include "res/resource.h"

CTrayIcon TrayIconProperties;

namespace {

const char kPropertyName[] = "ClassProperties";

// Fills the record's icon registration: message, icon and tip. Main thread.
void FillNotifyIconData(CTrayIcon* record) {
  NOTIFYICONDATAA* data = &record->NotifyIconData;
  std::memset(data, 0, sizeof(*data));
  data->cbSize = sizeof(NOTIFYICONDATAA);
  data->hWnd = record->Window;
  data->uID = 0;
  data->uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  data->uCallbackMessage = TrayNotifyMessage;
  data->hIcon = LoadIconA(static_cast<HINSTANCE>(AppInstance), MAKEINTRESOURCEA(IDI_TARNWICK));
  std::snprintf(data->szTip, sizeof(data->szTip), "%s", AppName);
}

// Shows the item menu at the cursor; a chosen item arrives afterwards as
// WM_COMMAND. Main thread.
void ShowContextMenu(CTrayIcon* record, HWND window) {
  POINT cursor = {};
  GetCursorPos(&cursor);
  SetForegroundWindow(window);
  TrackPopupMenuEx(record ? record->Menu : nullptr, TPM_RIGHTBUTTON, cursor.x, cursor.y, window,
                   nullptr);
  PostMessageA(window, WM_NULL, 0, 0);
}

}  // namespace

LRESULT CALLBACK TrayWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  CTrayIcon* record = static_cast<CTrayIcon*>(GetPropA(window, kPropertyName));
  if (message == TrayNotifyMessage && lParam == WM_RBUTTONUP) {
    ShowContextMenu(record, window);
  } else if (message == WM_DESTROY) {
    RemovePropA(window, kPropertyName);
    PostQuitMessage(0);
  } else if (message == WM_CLOSE) {
    DestroyWindow(window);
  }
  if (record != nullptr) {
    if (message == record->TaskbarCreatedMessage) {
      Shell_NotifyIconA(NIM_ADD, &record->NotifyIconData);
    }
    record->CommandHandler(record, window, message, wParam, lParam);
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

bool RunTrayIcon(HMENU itemMenu) {
  CTrayIcon* record = &TrayIconProperties;
  char className[255];
  std::snprintf(className, sizeof(className), "CTrayIcon%s", AppName);
  record->Instance = GetModuleHandleA(nullptr);
  record->TaskbarCreatedMessage = RegisterWindowMessageA("TaskbarCreated");
  record->CommandHandler = OnTrayCommand;

  WNDCLASSA windowClass = {};
  windowClass.style = CS_VREDRAW | CS_HREDRAW | CS_DBLCLKS;
  windowClass.lpfnWndProc = TrayWindowProc;
  windowClass.hInstance = record->Instance;
  windowClass.hIcon = LoadIconA(nullptr, MAKEINTRESOURCEA(32517));  // IDI_WINLOGO
  windowClass.hCursor = LoadCursorA(nullptr, MAKEINTRESOURCEA(32512));  // IDC_ARROW
  windowClass.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
  windowClass.lpszClassName = className;
  if (RegisterClassA(&windowClass) == 0) return false;

  record->Window = CreateWindowExA(0, className, AppName, WS_POPUP | WS_SYSMENU, 0, 0, 0, 0,
                                   nullptr, nullptr, record->Instance, nullptr);
  if (record->Window == nullptr) {
    const DWORD error = GetLastError();
    UnregisterClassA(className, record->Instance);
    SetLastError(error);
    return false;
  }
  SetPropA(record->Window, kPropertyName, record);

  FillNotifyIconData(record);
  Shell_NotifyIconA(NIM_ADD, &record->NotifyIconData);

  // The item menu hangs in a wrapper that is never shown; the context menu
  // is the item menu itself.
  HMENU wrapper = CreateMenu();
  InsertMenuA(wrapper, 0, MF_BYPOSITION | MF_POPUP, reinterpret_cast<UINT_PTR>(itemMenu),
              "invisible menu");
  record->Menu = itemMenu;

  record->CommandHandler(record, record->Window, TrayStartMessage, 0, 0);

  MSG message;
  while (GetMessageA(&message, nullptr, 0, 0) != 0) {
    if (!(IsWindow(record->Window) && IsDialogMessageA(record->Window, &message))) {
      TranslateMessage(&message);
      DispatchMessageA(&message);
    }
    Sleep(1);  // the loop's fixed pause after every message
  }

  UnregisterClassA(className, record->Instance);
  Shell_NotifyIconA(NIM_DELETE, &record->NotifyIconData);
  return true;
}
