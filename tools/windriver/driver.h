// windriver: a small console program that drives Tarnwick.exe's windows from
// outside for the end-to-end tests. Each verb prints facts as "key=value"
// lines on stdout and returns 0 on success, 1 when the thing looked for is
// not there (or the action failed), 2 on a usage error.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

using Args = std::vector<std::string>;

// Output helpers (output.cpp).
std::string HandleText(HWND window);
HWND ParseHandle(const std::string& text);
long long ParseNumber(const std::string& text);
// Text with CR, LF, TAB and backslash escaped, so it stays on one line.
std::string OneLine(const std::string& text);
// WM_GETTEXT through the owning thread, bounded by a 5 s time-out.
std::string WindowText(HWND window);
void PrintWindowFacts(const char* prefix, HWND window);

// Windows (windows.cpp).
// "tray" names the tray window; anything else is a handle.
HWND ResolveWindow(const std::string& text);
int VerbFindTray(const Args& args);
int VerbWaitTray(const Args& args);
int VerbPost(const Args& args);
int VerbSend(const Args& args);
int VerbFindDialog(const Args& args);
int VerbWaitDialog(const Args& args);
int VerbWaitGone(const Args& args);
int VerbDialogInfo(const Args& args);
int VerbClick(const Args& args);
int VerbFocus(const Args& args);
int VerbMenuWindow(const Args& args);
int VerbMessageBoxes(const Args& args);
int VerbTopWindows(const Args& args);

// Input and screen facts (input.cpp).
int VerbKey(const Args& args);
int VerbMouseMove(const Args& args);
int VerbMouseClick(const Args& args);
int VerbMouseDown(const Args& args);
int VerbMouseUp(const Args& args);
int VerbCatchClick(const Args& args);
int VerbCursor(const Args& args);
int VerbScreen(const Args& args);

// Notification area, registry, locale (system.cpp).
int VerbNotifyQuery(const Args& args);
int VerbNotifyDelete(const Args& args);
int VerbRegistry(const Args& args);
int VerbFormatTime(const Args& args);
int VerbRecordUrl(const Args& args);

// A program held at its creation of a named mutex (held_start.cpp).
int VerbStartHeld(const Args& args);
int VerbReleaseHeld(const Args& args);
int VerbHeldExit(const Args& args);

// A program file's resources (resources.cpp).
int VerbResources(const Args& args);
