// Printing window facts, and parsing handles and numbers from arguments.
#include <cstdio>
#include <cstdlib>

#include "driver.h"

// Prints the handle as hex with a 0x prefix, for example 0x1a2b, which ParseHandle reads back
// because base 0 accepts that prefix.
std::string HandleText(HWND window) {
  char text[32];
  std::snprintf(text, sizeof(text), "0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<UINT_PTR>(window)));
  return text;
}

// Base 0 reads "0x..." as hex, a leading 0 as octal, and anything else as decimal; text that is
// not a number gives 0, a null handle.
HWND ParseHandle(const std::string& text) {
  return reinterpret_cast<HWND>(static_cast<UINT_PTR>(std::strtoull(text.c_str(), nullptr, 0)));
}

// The same bases apply, so "010" is 8; no error is reported, and text that is not a number gives
// 0.
long long ParseNumber(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 0); }

// Keeps any text on one output line. Backslash is doubled so that a literal backslash-n in the
// text stays distinct from an escaped newline.
std::string OneLine(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  return out;
}

std::string WindowText(HWND window) {
  char buffer[1024] = {};
  DWORD_PTR copied = 0;
  // The send gives up after 5 s, or at once on a window judged hung, and then yields "", so a
  // stuck window cannot stall the driver. Text longer than the 1024-byte buffer is cut.
  if (!SendMessageTimeoutA(window, WM_GETTEXT, sizeof(buffer), reinterpret_cast<LPARAM>(buffer),
                           SMTO_ABORTIFHUNG, 5000, &copied)) {
    return std::string();
  }
  return std::string(buffer);
}

void PrintWindowFacts(const char* prefix, HWND window) {
  char className[256] = {};
  GetClassNameA(window, className, sizeof(className));
  RECT rect = {};
  GetWindowRect(window, &rect);
  const LONG style = GetWindowLongA(window, GWL_STYLE);
  const LONG exStyle = GetWindowLongA(window, GWL_EXSTYLE);
  const int id = GetDlgCtrlID(window);
  std::string check;
  // The check state is asked for only from child windows of class Button; it is appended to the
  // line as " check=N".
  if ((style & WS_CHILD) && std::string(className) == "Button") {
    DWORD_PTR state = 0;
    SendMessageTimeoutA(window, BM_GETCHECK, 0, 0, SMTO_ABORTIFHUNG, 5000, &state);
    check = " check=" + std::to_string(static_cast<int>(state));
  }
  // The control id is printed only for child windows, and 0 for top-level ones; width and height
  // come from the rectangle's right minus left and bottom minus top.
  std::printf("%s hwnd=%s id=%d class=%s style=0x%08lx exstyle=0x%08lx x=%ld y=%ld w=%ld h=%ld "
              "visible=%d enabled=%d%s text=%s\n",
              prefix, HandleText(window).c_str(), (style & WS_CHILD) ? id : 0, className,
              static_cast<unsigned long>(style), static_cast<unsigned long>(exStyle), rect.left,
              rect.top, rect.right - rect.left, rect.bottom - rect.top,
              IsWindowVisible(window) ? 1 : 0, IsWindowEnabled(window) ? 1 : 0, check.c_str(),
              OneLine(WindowText(window)).c_str());
}
