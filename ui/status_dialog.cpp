// The status and settings dialog: total connections and the time of the
// last one, refreshed every second under ServerLock; the five response
// switches as check boxes, stored by "Ok" only.
#include "ui/status_dialog.h"

#include <cstdio>

#include "app/identity.h"
#include "app/settings.h"
#include "finger/finger_handler.h"
#include "res/resource.h"
#include "sys/host.h"
#include "ui/about_dialog.h"
#include "ui/build_stamp.h"
#include "ui/finger_server.h"

HWND StatusDialogWindow = nullptr;

namespace {

HWND TotalConnectionsLabel = nullptr;
HWND LastConnectionLabel = nullptr;

struct SwitchBox {
  int Control;
  bool SettingsRecord::*Switch;
};
// The check boxes in the order they are set and read.
const SwitchBox kSwitchBoxes[] = {
    {IDC_SEND_MACHINE_NAME, &SettingsRecord::MachineName},
    {IDC_SEND_USER_NAME, &SettingsRecord::UserName},
    {IDC_SEND_LOCAL_DATE, &SettingsRecord::LocalDate},
    {IDC_SEND_UTC_DATE, &SettingsRecord::UTCDate},
    {IDC_SEND_HIT_COUNT, &SettingsRecord::HitCount},
};

// Main thread.
void InitializeDialog(HWND dialog) {
  StatusDialogWindow = dialog;
  HMENU systemMenu = GetSystemMenu(dialog, FALSE);
  AppendMenuA(systemMenu, MF_SEPARATOR, 0, nullptr);
  AppendMenuA(systemMenu, MF_STRING, IDM_ABOUT, "About");
  SendMessageA(dialog, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(AppName));
  HICON icon = LoadIconA(static_cast<HINSTANCE>(AppInstance), MAKEINTRESOURCEA(IDI_TARNWICK));
  SendMessageA(dialog, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
  TotalConnectionsLabel = GetDlgItem(dialog, IDC_TOTAL_CONNECTIONS);
  LastConnectionLabel = GetDlgItem(dialog, IDC_LAST_CONNECTION);
  for (const SwitchBox& box : kSwitchBoxes) {
    CheckDlgButton(dialog, box.Control, SwitchOn(Settings.*box.Switch) ? 1 : 0);
  }
  SendMessageA(dialog, WM_TIMER, 0, 0);
  SetTimer(dialog, 0, 1000, nullptr);
  CenterWindow(dialog);
}

// Shows the statistics. Main thread; takes ServerLock.
void RefreshStatistics() {
  SysLockEnter(FingerServer.ServerLock);
  const std::int32_t total = FingerServer.NextClientID;
  if (total <= 0) {
    SendMessageA(LastConnectionLabel, WM_SETTEXT, 0, reinterpret_cast<LPARAM>("n/a"));
  } else {
    // The same locale formats as the Finger answer's time lines.
    char time[128];
    char date[128];
    if (SysFormatTime(LastConnectionTime, time, sizeof(time)) &&
        SysFormatDate(LastConnectionTime, date, sizeof(date))) {
      char text[256];
      std::snprintf(text, sizeof(text), "%s %s", time, date);
      SendMessageA(LastConnectionLabel, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text));
    }
  }
  char count[64];
  std::snprintf(count, sizeof(count), "%d", total);
  SendMessageA(TotalConnectionsLabel, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(count));
  SysLockLeave(FingerServer.ServerLock);
}

// Main thread.
void CloseDialog(HWND dialog) {
  StatusDialogWindow = nullptr;
  EndDialog(dialog, 0);
}

// Main thread.
void ShowAboutBox(HWND dialog) {
  AboutInfo info = {};
  info.BuildDate = kBuildDate;
  info.BuildTime = kBuildTime;
  info.Copyright = AppCopyright;
  info.Version = AppVersion;
  info.Name = AppName;
  info.Icon = LoadIconA(static_cast<HINSTANCE>(AppInstance), MAKEINTRESOURCEA(IDI_TARNWICK));
  info.Owner = dialog;
  ShowAbout(&info);
}

}  // namespace

INT_PTR CALLBACK StatusDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG:
      InitializeDialog(dialog);
      return TRUE;
    case WM_TIMER:
      RefreshStatistics();
      return FALSE;
    case WM_COMMAND:
      if (wParam == IDC_STATUS_OK) {
        // Client threads read the switches with SwitchOn while they answer;
        // the stores go through its counterpart SetSwitch (a plain store
        // beside those atomic reads would be a data race).
        for (const SwitchBox& box : kSwitchBoxes) {
          SetSwitch(Settings.*box.Switch, IsDlgButtonChecked(dialog, box.Control) != 0);
        }
        CloseDialog(dialog);
        return TRUE;
      }
      if (wParam == IDC_STATUS_CANCEL) {
        CloseDialog(dialog);
        return TRUE;
      }
      return FALSE;
    case WM_SYSCOMMAND:
      if (LOWORD(wParam) == IDM_ABOUT) {
        ShowAboutBox(dialog);
        return TRUE;
      }
      return FALSE;
    case WM_CLOSE:
      CloseDialog(dialog);
      return TRUE;
    default:
      return FALSE;
  }
}
