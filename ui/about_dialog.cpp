// The About box: name, version, build line, copyright line and icon, with a
// web-site label that acts as a link (hand cursor, blue text, opens the
// address on a left-button release); and CenterWindow.
#include "ui/about_dialog.h"

#include <shellapi.h>
#include <windowsx.h>

#include <cstdio>

#include "res/identity.h"
#include "res/resource.h"

namespace {

// Program-wide state of the box; main thread only.
const AboutInfo* CurrentInfo = nullptr;
HMODULE ModuleHandle = nullptr;
HCURSOR HandCursor = nullptr;
COLORREF BackgroundColour = 0;
HWND LinkLabel = nullptr;
// The brush last handed out for the link label; it outlives the box, and
// each new one replaces (and deletes) the previous, so at most one exists.
HBRUSH LinkBrush = nullptr;

constexpr COLORREF kLinkColour = 0x00FF0000;  // COLORREF 0x00BBGGRR: pure blue

// Main thread.
void InitializeAbout(HWND dialog) {
  HandCursor = LoadCursorA(ModuleHandle, MAKEINTRESOURCEA(IDC_HAND_CURSOR));
  BackgroundColour = GetSysColor(COLOR_BTNFACE);
  char caption[255];
  std::snprintf(caption, sizeof(caption), TARNWICK_MAKER " :: %s", CurrentInfo->Name);
  SendMessageA(dialog, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(caption));
  HWND name = GetDlgItem(dialog, IDC_APPNAME);
  HWND version = GetDlgItem(dialog, IDC_APPVERSION);
  HWND build = GetDlgItem(dialog, IDC_BUILDTIMEDATE);
  HWND copyright = GetDlgItem(dialog, IDC_APPCOPYRIGHT);
  HWND icon = GetDlgItem(dialog, IDC_APPICON);
  LinkLabel = GetDlgItem(dialog, IDC_WEBSITE);
  SendMessageA(icon, STM_SETIMAGE, IMAGE_ICON, reinterpret_cast<LPARAM>(CurrentInfo->Icon));
  SendMessageA(name, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(CurrentInfo->Name));
  SendMessageA(version, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(CurrentInfo->Version));
  char buildLine[255];
  std::snprintf(buildLine, sizeof(buildLine), "%s - %s", CurrentInfo->BuildDate,
                CurrentInfo->BuildTime);
  SendMessageA(build, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(buildLine));
  SendMessageA(copyright, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(CurrentInfo->Copyright));
  CenterWindow(dialog);
  SetWindowPos(icon, nullptr, 0, 0, 32, 32, SWP_NOMOVE);
}

// True when a point on the screen lies anywhere in the link label's whole
// rectangle. Main thread.
bool OverLink(POINT place) {
  RECT rect;
  if (LinkLabel == nullptr || !GetWindowRect(LinkLabel, &rect)) {
    return false;
  }
  return PtInRect(&rect, place) != 0;
}

// True when the cursor is over the link now. Main thread.
bool CursorOverLink() {
  POINT cursor;
  return GetCursorPos(&cursor) && OverLink(cursor);
}

// True when a button message of the box happened over the link: decided by
// the place the message carries, not by where the cursor is by the time the
// box reads it (a quick move after the release must not count). Main thread.
bool MessageOverLink(HWND dialog, LPARAM lParam) {
  POINT place = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
  return ClientToScreen(dialog, &place) && OverLink(place);
}

// Paints the link label blue on the button face. Main thread.
INT_PTR LinkColours(HDC dc) {
  DeleteObject(LinkBrush);
  LinkBrush = CreateSolidBrush(BackgroundColour);
  SetTextColor(dc, kLinkColour);
  SetBkColor(dc, BackgroundColour);
  return reinterpret_cast<INT_PTR>(LinkBrush);
}

}  // namespace

bool ShowAbout(const AboutInfo* info) {
  CurrentInfo = info;
  HWND owner = info->Owner != nullptr ? info->Owner : GetActiveWindow();
  ModuleHandle = GetModuleHandleA(nullptr);
  DialogBoxParamA(ModuleHandle, MAKEINTRESOURCEA(IDD_ABOUT), owner, AboutDialogProc, 0);
  return true;
}

INT_PTR CALLBACK AboutDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    InitializeAbout(dialog);
    return TRUE;
  }
  if (CursorOverLink()) {
    SetCursor(HandCursor);
  }
  if (message == WM_LBUTTONUP && MessageOverLink(dialog, lParam)) {
    ShellExecuteA(nullptr, "Open", TARNWICK_WEBSITE_URL, nullptr, nullptr, SW_SHOWNORMAL);
    return FALSE;
  }
  switch (message) {
    case WM_CTLCOLORSTATIC:
      if (reinterpret_cast<HWND>(lParam) == LinkLabel) {
        return LinkColours(reinterpret_cast<HDC>(wParam));
      }
      return FALSE;
    case WM_COMMAND:
      if (wParam == IDC_ABOUT_OK) {
        EndDialog(dialog, 0);
        return TRUE;
      }
      return FALSE;
    case WM_CLOSE:
      EndDialog(dialog, 0);
      return TRUE;
    default:
      return FALSE;
  }
}

void CenterWindow(HWND window) {
  int left = 0;
  int top = 0;
  int width = GetSystemMetrics(SM_CXSCREEN);
  int height = GetSystemMetrics(SM_CYSCREEN);
  POINT cursor;
  if (GetCursorPos(&cursor)) {
    HMONITOR monitor = MonitorFromPoint(cursor, MONITOR_DEFAULTTONEAREST);
    MONITORINFO info = {};
    info.cbSize = sizeof(info);
    if (monitor != nullptr && GetMonitorInfoA(monitor, &info)) {
      left = info.rcMonitor.left;
      top = info.rcMonitor.top;
      width = info.rcMonitor.right - info.rcMonitor.left;
      height = info.rcMonitor.bottom - info.rcMonitor.top;
    }
  }
  RECT rect = {};
  GetWindowRect(window, &rect);
  const int w = rect.right - rect.left;
  const int h = rect.bottom - rect.top;
  const int caption = GetSystemMetrics(SM_CYCAPTION);
  // C++ division of ints rounds toward zero, as the centring requires.
  const int x = left + (width - w) / 2;
  const int y = top + (height - h - caption) / 2;
  SetWindowPos(window, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
}
