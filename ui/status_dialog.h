// The status and settings dialog (resource 102): statistics refreshed every
// second, the five response switches as check boxes, "About" in its system
// menu. Main thread only.
#pragma once
#include <windows.h>

// The open status dialog; null when none is open. Main thread.
extern HWND StatusDialogWindow;

// The dialog procedure of resource 102, run modally with no owner. Main thread.
INT_PTR CALLBACK StatusDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
