// Finding the tray window and dialogs, reading them, and sending them
// messages.
#include <cstdio>
#include <functional>

#include "driver.h"

namespace {

const char kDefaultName[] = "Tarnwick";

// Both the window class and the title must match: for the name "X" the class is "CTrayIconX" and
// the title is "X". A null result means no such window exists now.
HWND FindTray(const std::string& name) {
  const std::string className = "CTrayIcon" + name;
  return FindWindowA(className.c_str(), name.c_str());
}

// A message number, or the name of a registered message ("TaskbarCreated").
UINT MessageNumber(const std::string& text) {
  // Text that starts with a digit is parsed as a number. Any other text is registered as a message
  // name. Registration gives the same number for the same name in every process, so the target
  // window sees the message it registered itself.
  if (!text.empty() && (text[0] >= '0' && text[0] <= '9')) {
    return static_cast<UINT>(ParseNumber(text));
  }
  return RegisterWindowMessageA(text.c_str());
}

// Polls cond every 20 ms until it holds or timeoutMs has passed.
bool WaitUntil(const std::function<bool()>& cond, DWORD timeoutMs) {
  // The deadline is fixed once, before the first poll. cond is tested before each deadline check,
  // so a condition that already holds succeeds even with a timeout of 0. With 100 ms, cond runs
  // about six times before false is returned.
  const ULONGLONG end = GetTickCount64() + timeoutMs;
  for (;;) {
    if (cond()) return true;
    if (GetTickCount64() >= end) return false;
    Sleep(20);
  }
}

// The default class is the standard dialog class. AnyCaption, not an empty Caption, switches the
// caption test off, so a filter can still require an empty title. A Control of 0 and an empty Text
// each disable their test.
struct DialogFilter {
  std::string ClassName = "#32770";
  std::string Caption;
  bool AnyCaption = true;
  int Control = 0;
  std::string Text;  // a substring of some child's text
};

// Arguments are read as key/value pairs from index from. A later duplicate key overwrites the
// earlier value. --timeout is accepted only when the caller passes a place for it; otherwise it is
// reported as unknown.
bool ParseFilter(const Args& args, size_t from, DialogFilter* filter, DWORD* timeoutMs) {
  for (size_t i = from; i + 1 < args.size(); i += 2) {
    const std::string& key = args[i];
    const std::string& value = args[i + 1];
    if (key == "--caption") {
      filter->Caption = value;
      filter->AnyCaption = false;
    } else if (key == "--class") {
      filter->ClassName = value;
    } else if (key == "--control") {
      filter->Control = static_cast<int>(ParseNumber(value));
    } else if (key == "--text") {
      filter->Text = value;
    } else if (key == "--timeout" && timeoutMs != nullptr) {
      *timeoutMs = static_cast<DWORD>(ParseNumber(value));
    } else {
      std::fprintf(stderr, "windriver: unknown filter %s\n", key.c_str());
      return false;
    }
  }
  // An odd number of remaining arguments means a key lost its value. The loop never reads that
  // key, so the count check rejects it: ["find-dialog", "--caption"] gives (2 - 1) % 2 = 1, so
  // false.
  return (args.size() - from) % 2 == 0;
}

// Only direct children are searched, and the match is a case-sensitive substring. For example,
// "Sav" matches a button reading "Save".
bool ChildHasText(HWND parent, const std::string& text) {
  for (HWND child = GetWindow(parent, GW_CHILD); child != nullptr;
       child = GetWindow(child, GW_HWNDNEXT)) {
    if (WindowText(child).find(text) != std::string::npos) return true;
  }
  return false;
}

// Search travels to the lambda through the LPARAM. The lambda captures nothing, so it converts to
// the plain callback EnumWindows needs.
std::vector<HWND> MatchingDialogs(const DialogFilter& filter) {
  struct Search {
    const DialogFilter* Filter;
    std::vector<HWND> Found;
  } search{&filter, {}};
  EnumWindows(
      [](HWND window, LPARAM param) -> BOOL {
        Search* s = reinterpret_cast<Search*>(param);
        // Class names longer than the buffer are cut off by GetClassNameA, so such a class can
        // never equal a longer filter name.
        char className[256] = {};
        GetClassNameA(window, className, sizeof(className));
        // The class must match exactly and the window must be visible. Hidden dialogs are skipped
        // before the costlier text reads.
        if (s->Filter->ClassName != className || !IsWindowVisible(window)) return TRUE;
        if (!s->Filter->AnyCaption && WindowText(window) != s->Filter->Caption) return TRUE;
        if (s->Filter->Control != 0 && GetDlgItem(window, s->Filter->Control) == nullptr) {
          return TRUE;
        }
        if (!s->Filter->Text.empty() && !ChildHasText(window, s->Filter->Text)) return TRUE;
        s->Found.push_back(window);
        // TRUE is returned on every path, so enumeration covers every top-level window and
        // collects all matches.
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.Found;
}

// The count line is printed even when nothing matched. The exit code is 1 when no dialog matched,
// 0 otherwise.
int PrintDialogs(const std::vector<HWND>& found) {
  for (HWND window : found) PrintWindowFacts("dialog", window);
  std::printf("count=%zu\n", found.size());
  return found.empty() ? 1 : 0;
}

}  // namespace

// The word "tray" finds the tray under the default name. Anything else goes to ParseHandle.
HWND ResolveWindow(const std::string& text) {
  if (text == "tray") return FindTray(kDefaultName);
  return ParseHandle(text);
}

// find-tray [name]
int VerbFindTray(const Args& args) {
  HWND tray = FindTray(args.size() > 1 ? args[1] : kDefaultName);
  if (tray == nullptr) {
    std::printf("tray=none\n");
    return 1;
  }
  PrintWindowFacts("tray", tray);
  return 0;
}

// wait-tray present|absent timeout-ms [name]
int VerbWaitTray(const Args& args) {
  // The verbs share exit codes: 2 for too few or bad arguments, 1 when the condition was not met,
  // 0 on success.
  if (args.size() < 3) return 2;
  // Any word other than "present" waits for absence.
  const bool present = args[1] == "present";
  const std::string name = args.size() > 3 ? args[3] : kDefaultName;
  const bool ok = WaitUntil([&] { return (FindTray(name) != nullptr) == present; },
                            static_cast<DWORD>(ParseNumber(args[2])));
  // The state is looked up again after the wait, so the printed line shows the tray as it is at
  // exit.
  std::printf("tray=%s\n", FindTray(name) != nullptr ? "present" : "absent");
  return ok ? 0 : 1;
}

// post window|tray message|name wparam lparam
int VerbPost(const Args& args) {
  if (args.size() < 5) return 2;
  HWND window = ResolveWindow(args[1]);
  const BOOL ok = PostMessageA(window, MessageNumber(args[2]),
                               static_cast<WPARAM>(ParseNumber(args[3])),
                               static_cast<LPARAM>(ParseNumber(args[4])));
  std::printf("posted=%d window=%s\n", ok ? 1 : 0, HandleText(window).c_str());
  return ok ? 0 : 1;
}

// send window|tray message|name wparam lparam [timeout-ms]: waits for the answer.
int VerbSend(const Args& args) {
  if (args.size() < 5) return 2;
  HWND window = ResolveWindow(args[1]);
  // Without a sixth argument the call waits up to 10000 ms for the target to answer.
  const UINT timeout = args.size() > 5 ? static_cast<UINT>(ParseNumber(args[5])) : 10000;
  DWORD_PTR result = 0;
  const LRESULT ok = SendMessageTimeoutA(window, MessageNumber(args[2]),
                                         static_cast<WPARAM>(ParseNumber(args[3])),
                                         static_cast<LPARAM>(ParseNumber(args[4])),
                                         SMTO_NORMAL, timeout, &result);
  // The error is read only when the send failed; a success prints error=0.
  std::printf("answered=%d result=%lld error=%lu\n", ok ? 1 : 0, static_cast<long long>(result),
              ok ? 0UL : static_cast<unsigned long>(GetLastError()));
  return ok ? 0 : 1;
}

// find-dialog [--caption C] [--class C] [--control ID] [--text T]
int VerbFindDialog(const Args& args) {
  DialogFilter filter;
  // No timeout pointer is passed, so find-dialog rejects --timeout.
  if (!ParseFilter(args, 1, &filter, nullptr)) return 2;
  return PrintDialogs(MatchingDialogs(filter));
}

// wait-dialog [filters] --timeout ms
int VerbWaitDialog(const Args& args) {
  DialogFilter filter;
  DWORD timeout = 10000;
  if (!ParseFilter(args, 1, &filter, &timeout)) return 2;
  // The wait's outcome is ignored. The exit code comes from a fresh search, so a dialog that
  // appears just after the deadline still counts, and one that closes in between gives 1.
  WaitUntil([&] { return !MatchingDialogs(filter).empty(); }, timeout);
  return PrintDialogs(MatchingDialogs(filter));
}

// wait-gone window timeout-ms
int VerbWaitGone(const Args& args) {
  if (args.size() < 3) return 2;
  HWND window = ResolveWindow(args[1]);
  // A null handle counts as gone at once. For example, "tray" when no tray window exists succeeds
  // immediately.
  const bool gone = WaitUntil([&] { return window == nullptr || !IsWindow(window); },
                              static_cast<DWORD>(ParseNumber(args[2])));
  std::printf("gone=%d\n", gone ? 1 : 0);
  return gone ? 0 : 1;
}

// dialog-info window: the window and its children in z-order (template
// order unless one was moved).
int VerbDialogInfo(const Args& args) {
  if (args.size() < 2) return 2;
  HWND window = ResolveWindow(args[1]);
  if (!IsWindow(window)) {
    std::printf("window=none\n");
    return 1;
  }
  PrintWindowFacts("window", window);
  RECT client = {};
  // GetClientRect puts the client origin at 0,0, so right and bottom are the width and height. The
  // screen position of that origin comes from ClientToScreen.
  GetClientRect(window, &client);
  POINT origin = {0, 0};
  ClientToScreen(window, &origin);
  std::printf("client x=%ld y=%ld w=%ld h=%ld\n", origin.x, origin.y, client.right,
              client.bottom);
  HWND owner = GetWindow(window, GW_OWNER);
  std::printf("owner=%s topmost=%d\n", HandleText(owner).c_str(),
              (GetWindowLongA(window, GWL_EXSTYLE) & WS_EX_TOPMOST) ? 1 : 0);
  // Only direct children are listed, in the z-order that GW_HWNDNEXT walks.
  for (HWND child = GetWindow(window, GW_CHILD); child != nullptr;
       child = GetWindow(child, GW_HWNDNEXT)) {
    PrintWindowFacts("control", child);
  }
  return 0;
}

// click window control-id: the button's click, as from the mouse.
int VerbClick(const Args& args) {
  if (args.size() < 3) return 2;
  // The control id is looked up among the window's direct children. A null or unknown window gives
  // no control.
  HWND control = GetDlgItem(ResolveWindow(args[1]), static_cast<int>(ParseNumber(args[2])));
  if (control == nullptr) {
    std::printf("control=none\n");
    return 1;
  }
  DWORD_PTR result = 0;
  const LRESULT ok =
      SendMessageTimeoutA(control, BM_CLICK, 0, 0, SMTO_NORMAL, 10000, &result);
  std::printf("clicked=%d\n", ok ? 1 : 0);
  return ok ? 0 : 1;
}

// focus window: the foreground window and the focus of the window's thread.
int VerbFocus(const Args& args) {
  // Without an argument, the foreground window's thread is examined.
  HWND window = args.size() > 1 ? ResolveWindow(args[1]) : GetForegroundWindow();
  GUITHREADINFO info = {};
  // GetGUIThreadInfo requires cbSize to be set before the call.
  info.cbSize = sizeof(info);
  const DWORD thread = GetWindowThreadProcessId(window, nullptr);
  const BOOL ok = GetGUIThreadInfo(thread, &info);
  std::printf("foreground=%s active=%s focus=%s capture=%s menuowner=%s inmenu=%d ok=%d\n",
              HandleText(GetForegroundWindow()).c_str(), HandleText(info.hwndActive).c_str(),
              HandleText(info.hwndFocus).c_str(), HandleText(info.hwndCapture).c_str(),
              HandleText(info.hwndMenuOwner).c_str(),
              (info.flags & GUI_INMENUMODE) ? 1 : 0, ok ? 1 : 0);
  return ok ? 0 : 1;
}

// menu-window: visible pop-up menus (class #32768) and, where the system
// lets another process read them, their items.
int VerbMenuWindow(const Args& args) {
  int count = 0;
  // A null parent makes FindWindowExA walk top-level windows of the menu class, each call
  // continuing after the previous match.
  for (HWND menu = FindWindowExA(nullptr, nullptr, "#32768", nullptr); menu != nullptr;
       menu = FindWindowExA(nullptr, menu, "#32768", nullptr)) {
    if (!IsWindowVisible(menu)) continue;
    ++count;
    PrintWindowFacts("menu", menu);
    DWORD_PTR handle = 0;
    // SMTO_ABORTIFHUNG gives up early on a hung owner. If the send fails, handle stays 0 and the
    // item count prints as -1.
    SendMessageTimeoutA(menu, 0x01E1 /* MN_GETHMENU */, 0, 0, SMTO_ABORTIFHUNG, 5000, &handle);
    HMENU items = reinterpret_cast<HMENU>(handle);
    // GetMenuItemCount also returns -1 on failure, so the loop is skipped in both cases.
    const int n = items != nullptr ? GetMenuItemCount(items) : -1;
    std::printf("items=%d\n", n);
    for (int i = 0; i < n; ++i) {
      char text[256] = {};
      GetMenuStringA(items, i, text, sizeof(text), MF_BYPOSITION);
      std::printf("item pos=%d id=%u state=0x%x text=%s\n", i, GetMenuItemID(items, i),
                  GetMenuState(items, i, MF_BYPOSITION), OneLine(text).c_str());
    }
  }
  std::printf("count=%d\n", count);
  return count > 0 ? 0 : 1;
}

// message-boxes [caption]: visible message boxes (their text has id 0xFFFF).
int VerbMessageBoxes(const Args& args) {
  DialogFilter filter;
  // Requiring control 0xFFFF, on top of the default dialog class, narrows the search to message
  // boxes.
  filter.Control = 0xFFFF;
  if (args.size() > 1) {
    filter.Caption = args[1];
    filter.AnyCaption = false;
  }
  const std::vector<HWND> found = MatchingDialogs(filter);
  for (HWND box : found) {
    std::printf("msgbox hwnd=%s topmost=%d text=%s\n", HandleText(box).c_str(),
                (GetWindowLongA(box, GWL_EXSTYLE) & WS_EX_TOPMOST) ? 1 : 0,
                OneLine(WindowText(box)).c_str());
    std::printf("message text=%s\n", OneLine(WindowText(GetDlgItem(box, 0xFFFF))).c_str());
    for (HWND child = GetWindow(box, GW_CHILD); child != nullptr;
         child = GetWindow(child, GW_HWNDNEXT)) {
      char className[64] = {};
      GetClassNameA(child, className, sizeof(className));
      const LONG style = GetWindowLongA(child, GWL_STYLE);
      // Only visible buttons are listed. A static child is reported as an icon only when its style
      // type is SS_ICON.
      if (std::string(className) == "Button" && IsWindowVisible(child)) {
        std::printf("button id=%d text=%s\n", GetDlgCtrlID(child),
                    OneLine(WindowText(child)).c_str());
      } else if (std::string(className) == "Static" && (style & SS_TYPEMASK) == SS_ICON) {
        std::printf("icon id=%d\n", GetDlgCtrlID(child));
      }
    }
  }
  std::printf("count=%zu\n", found.size());
  return found.empty() ? 1 : 0;
}

// top-windows: every top-level window, for finding one's way around.
int VerbTopWindows(const Args&) {
  // Hidden windows are listed too; only this verb skips the visibility test.
  EnumWindows(
      [](HWND window, LPARAM) -> BOOL {
        PrintWindowFacts("top", window);
        return TRUE;
      },
      0);
  return 0;
}
