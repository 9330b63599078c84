// Keys and mouse, the cursor, and the screen's facts. Pictures of the
// screen are taken outside Wine (ImageMagick's import on the X display):
// Wine's own screen reads miss the text that its X driver draws.
#include <cstdio>
#include <map>

#include "driver.h"

namespace {

// The window that has the keyboard focus in window's thread, or window.
HWND FocusOf(HWND window) {
  GUITHREADINFO info = {};
  info.cbSize = sizeof(info);
  if (GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &info) &&
      info.hwndFocus != nullptr) {
    return info.hwndFocus;
  }
  return window;
}

void MoveMouse(int x, int y) {
  const int width = GetSystemMetrics(SM_CXSCREEN);
  const int height = GetSystemMetrics(SM_CYSCREEN);
  INPUT input = {};
  input.type = INPUT_MOUSE;
  input.mi.dx = static_cast<LONG>((x * 65535LL + width / 2) / (width - 1));
  input.mi.dy = static_cast<LONG>((y * 65535LL + height / 2) / (height - 1));
  input.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
  SendInput(1, &input, sizeof(input));
  SetCursorPos(x, y);
}

void MouseButton(DWORD flags) {
  INPUT input = {};
  input.type = INPUT_MOUSE;
  input.mi.dwFlags = flags;
  SendInput(1, &input, sizeof(input));
}

}  // namespace

// key window|tray esc|enter|space|tab|alt-f4|VK: posts the key to the focus of
// the window's thread, as the keyboard would deliver it.
int VerbKey(const Args& args) {
  if (args.size() < 3) return 2;
  HWND window = ResolveWindow(args[1]);
  const std::map<std::string, UINT> names = {
      {"esc", VK_ESCAPE}, {"enter", VK_RETURN}, {"space", VK_SPACE}, {"tab", VK_TAB},
      {"alt-f4", VK_F4}, {"up", VK_UP}, {"down", VK_DOWN}};
  const auto named = names.find(args[2]);
  const UINT key = named != names.end() ? named->second : static_cast<UINT>(ParseNumber(args[2]));
  const bool alt = args[2] == "alt-f4";
  HWND target = FocusOf(window);
  const UINT scan = MapVirtualKeyA(key, MAPVK_VK_TO_VSC);
  const LPARAM down = 1 | (static_cast<LPARAM>(scan) << 16) | (alt ? (1L << 29) : 0);
  const LPARAM up = down | (1L << 30) | (1L << 31);
  const UINT downMessage = alt ? WM_SYSKEYDOWN : WM_KEYDOWN;
  const UINT upMessage = alt ? WM_SYSKEYUP : WM_KEYUP;
  const BOOL ok = PostMessageA(target, downMessage, key, down) &&
                  PostMessageA(target, upMessage, key, up);
  std::printf("key=%u target=%s posted=%d\n", key, HandleText(target).c_str(), ok ? 1 : 0);
  return ok ? 0 : 1;
}

// mouse-move x y
int VerbMouseMove(const Args& args) {
  if (args.size() < 3) return 2;
  MoveMouse(static_cast<int>(ParseNumber(args[1])), static_cast<int>(ParseNumber(args[2])));
  POINT at = {};
  GetCursorPos(&at);
  std::printf("x=%ld y=%ld\n", at.x, at.y);
  return 0;
}

// mouse-click x y [left|right]: move there, press and release.
int VerbMouseClick(const Args& args) {
  if (args.size() < 3) return 2;
  const bool right = args.size() > 3 && args[3] == "right";
  MoveMouse(static_cast<int>(ParseNumber(args[1])), static_cast<int>(ParseNumber(args[2])));
  MouseButton(right ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_LEFTDOWN);
  MouseButton(right ? MOUSEEVENTF_RIGHTUP : MOUSEEVENTF_LEFTUP);
  std::printf("clicked=1\n");
  return 0;
}

// mouse-down x y / mouse-up x y: the left button alone, at a place.
int VerbMouseDown(const Args& args) {
  if (args.size() < 3) return 2;
  MoveMouse(static_cast<int>(ParseNumber(args[1])), static_cast<int>(ParseNumber(args[2])));
  MouseButton(MOUSEEVENTF_LEFTDOWN);
  std::printf("down=1\n");
  return 0;
}

int VerbMouseUp(const Args& args) {
  if (args.size() < 3) return 2;
  MoveMouse(static_cast<int>(ParseNumber(args[1])), static_cast<int>(ParseNumber(args[2])));
  MouseButton(MOUSEEVENTF_LEFTUP);
  std::printf("up=1\n");
  return 0;
}

// cursor: where the cursor is and which one is shown.
int VerbCursor(const Args&) {
  CURSORINFO info = {};
  info.cbSize = sizeof(info);
  const BOOL ok = GetCursorInfo(&info);
  std::printf("x=%ld y=%ld handle=%s shown=%d\n", info.ptScreenPos.x, info.ptScreenPos.y,
              HandleText(reinterpret_cast<HWND>(info.hCursor)).c_str(),
              (info.flags & CURSOR_SHOWING) ? 1 : 0);
  return ok ? 0 : 1;
}

// screen: the facts CenterWindow works from.
int VerbScreen(const Args&) {
  POINT cursor = {};
  GetCursorPos(&cursor);
  HMONITOR monitor = MonitorFromPoint(cursor, MONITOR_DEFAULTTONEAREST);
  MONITORINFO info = {};
  info.cbSize = sizeof(info);
  GetMonitorInfoA(monitor, &info);
  std::printf("cx=%d cy=%d caption=%d cursor_x=%ld cursor_y=%ld monitor=%ld,%ld,%ld,%ld "
              "work=%ld,%ld,%ld,%ld btnface=0x%06lx\n",
              GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN),
              GetSystemMetrics(SM_CYCAPTION), cursor.x, cursor.y, info.rcMonitor.left,
              info.rcMonitor.top, info.rcMonitor.right, info.rcMonitor.bottom,
              info.rcWork.left, info.rcWork.top, info.rcWork.right, info.rcWork.bottom,
              static_cast<unsigned long>(GetSysColor(COLOR_BTNFACE)));
  return 0;
}

namespace {

// The click catcher's window: it ends the message loop on the first
// left-button release that reaches it (quit code 0), or when its time is up
// (quit code 1); it never takes the foreground.
LRESULT CALLBACK CatcherProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_LBUTTONUP:
      PostQuitMessage(0);
      return 0;
    case WM_TIMER:
      PostQuitMessage(1);
      return 0;
    case WM_MOUSEACTIVATE:
      return MA_NOACTIVATE;
    default:
      return DefWindowProcA(window, message, wParam, lParam);
  }
}

}  // namespace

// catch-click window x y w h timeout-ms: a plain window at that place, shown
// without taking the foreground, for a test to click "somewhere else" while
// window's thread tracks a menu. The menu ends on the press and leaves it,
// and the release after it, in its thread's input queue, where Wine drops
// them for a window of another thread's input when that thread next looks at
// its mouse input. So the catcher's thread shares window's input: the click
// comes to the catcher, and its release reaching the catcher says that no
// part of the click is left over for the next menu. Prints ready=1 once it
// shows, then caught=1 when a left-button release has reached it, or
// caught=0 when the time is up.
int VerbCatchClick(const Args& args) {
  if (args.size() < 7) return 2;
  const DWORD owner = GetWindowThreadProcessId(ResolveWindow(args[1]), nullptr);
  if (owner == 0) return 1;
  const HINSTANCE instance = GetModuleHandleA(nullptr);
  WNDCLASSA windowClass = {};
  windowClass.lpfnWndProc = CatcherProc;
  windowClass.hInstance = instance;
  windowClass.hCursor = LoadCursorA(nullptr, MAKEINTRESOURCEA(32512));  // IDC_ARROW
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  windowClass.lpszClassName = "WindriverClickCatcher";
  RegisterClassA(&windowClass);
  HWND window = CreateWindowExA(WS_EX_TOPMOST | WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW,
                                windowClass.lpszClassName, "click catcher", WS_POPUP,
                                static_cast<int>(ParseNumber(args[2])),
                                static_cast<int>(ParseNumber(args[3])),
                                static_cast<int>(ParseNumber(args[4])),
                                static_cast<int>(ParseNumber(args[5])), nullptr, nullptr,
                                instance, nullptr);
  if (window == nullptr) return 1;
  if (!AttachThreadInput(GetCurrentThreadId(), owner, TRUE)) {
    DestroyWindow(window);
    return 1;
  }
  ShowWindow(window, SW_SHOWNOACTIVATE);
  UpdateWindow(window);
  SetTimer(window, 1, static_cast<UINT>(ParseNumber(args[6])), nullptr);
  std::printf("ready=1 hwnd=%s\n", HandleText(window).c_str());
  std::fflush(stdout);
  MSG message;
  while (GetMessageA(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
  DestroyWindow(window);
  AttachThreadInput(GetCurrentThreadId(), owner, FALSE);
  const bool caught = message.wParam == 0;
  std::printf("caught=%d\n", caught ? 1 : 0);
  return caught ? 0 : 1;
}
