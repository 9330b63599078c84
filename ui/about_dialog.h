// The About box (resource 101) with its web-site link, and the routine that
// centres a window on the monitor under the mouse cursor. Main thread only.
#pragma once
#include <windows.h>

// What the About box shows; built by the caller, valid until ShowAbout returns.
struct AboutInfo {
  const char* BuildDate;
  const char* BuildTime;
  const char* Copyright;
  const char* Version;
  const char* Name;
  HICON Icon;
  HWND Owner;  // disabled while the box is open; null: the active window
};

// Runs the About box modally; returns true once it has closed. Main thread.
bool ShowAbout(const AboutInfo* info);
// The dialog procedure of resource 101. Main thread.
INT_PTR CALLBACK AboutDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
// Moves a top-level window to the centre of the monitor under the cursor,
// half a caption height above the exact centre. Main thread.
void CenterWindow(HWND window);
