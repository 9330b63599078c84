// The tray-icon component: a hidden top-level window that owns one icon in
// the notification area, shows the item menu on a right click, hands every
// message of the window to the application's handler and runs the main
// thread's message loop. Main thread only; no lock.
#pragma once
#include <windows.h>
#include <shellapi.h>

#include <cstddef>
#include <cstdint>

// The shell's notifications for mouse activity over the icon.
constexpr UINT TrayNotifyMessage = 1569;  // 0x621
// Given once to the handler, directly, when the loop is about to start.
constexpr UINT TrayStartMessage = 1680;  // 0x690

struct CTrayIcon;
// The application's handler: (record, tray window, message, wParam, lParam).
// Its result is ignored.
using TrayCommandProc = std::int32_t (*)(CTrayIcon* record, HWND window, UINT message,
                                         WPARAM wParam, LPARAM lParam);

struct CTrayIcon {
  HINSTANCE Instance;
  TrayCommandProc CommandHandler;
  NOTIFYICONDATAA NotifyIconData;
  UINT TaskbarCreatedMessage;
  HWND Window;  // null after Shutdown
  HMENU Menu;   // the item menu; null after Shutdown
};

// cbSize is the full ANSI structure of this build, through the item GUID and
// the balloon icon handle: 508 bytes in a 32-bit build, 528 in a 64-bit one.
static_assert(offsetof(NOTIFYICONDATAA, hBalloonIcon) + sizeof(HICON) <= sizeof(NOTIFYICONDATAA),
              "NOTIFYICONDATAA must reach the balloon icon");
static_assert(sizeof(void*) != 8 || sizeof(NOTIFYICONDATAA) == 528,
              "the 64-bit NOTIFYICONDATAA is 528 bytes");

// The one record; its address is the window property "ClassProperties".
extern CTrayIcon TrayIconProperties;

// Sets up the window and the icon, runs the message loop until WM_QUIT and
// tears down; true then. False at once, with the thread's last error set and
// no loop run, when the window class cannot be registered or the window
// cannot be created (without a window there is no icon and no Shutdown).
// Main thread.
bool RunTrayIcon(HMENU itemMenu);
// The tray window's procedure. Main thread.
LRESULT CALLBACK TrayWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// The application's handler: Details, Shutdown, the double click, and the
// save at the end of the user's session. Main thread.
std::int32_t OnTrayCommand(CTrayIcon* record, HWND window, UINT message, WPARAM wParam,
                           LPARAM lParam);
