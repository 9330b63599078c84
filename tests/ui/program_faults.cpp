// TarnwickFaults.exe: the Windows program built from the same objects as
// Tarnwick.exe, plus this file, which makes one start-up step fail before
// WinMain runs. The environment variable TARNWICK_FAULT names the step:
//   engine-init  the socket library cannot start, so Initialize fails
//                (the engine's own fault seam)
//   tray-class   the tray window's class is registered already, so the
//                program's RegisterClassA fails for real
//   tray-window  a CBT hook of the main thread refuses the tray window, so
//                the program's CreateWindowExA fails for real
// Without the variable it is the plain program.
#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "sys/fault.h"

namespace {

// The tray window's class name for the program name "Tarnwick".
const char kTrayClass[] = "CTrayIconTarnwick";

HHOOK RefusingHook = nullptr;

// Main thread (the hook is the main thread's own).
LRESULT CALLBACK RefuseTrayWindow(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HCBT_CREATEWND) {
    char name[64] = {};
    GetClassNameA(reinterpret_cast<HWND>(wParam), name, sizeof name);
    if (std::strcmp(name, kTrayClass) == 0) return 1;  // refused
  }
  return CallNextHookEx(RefusingHook, code, wParam, lParam);
}

// Runs on the main thread before WinMain, as static initialisation.
struct ArmFault {
  ArmFault() {
    const char* fault = std::getenv("TARNWICK_FAULT");
    if (fault == nullptr) return;
    if (std::strcmp(fault, "engine-init") == 0) {
      SysFaultArm(SysFault::SocketStart, 0, -1);
    } else if (std::strcmp(fault, "tray-class") == 0) {
      WNDCLASSA taken = {};
      taken.lpfnWndProc = DefWindowProcA;
      taken.hInstance = GetModuleHandleA(nullptr);
      taken.lpszClassName = kTrayClass;
      RegisterClassA(&taken);
    } else if (std::strcmp(fault, "tray-window") == 0) {
      RefusingHook = SetWindowsHookExA(WH_CBT, RefuseTrayWindow, nullptr, GetCurrentThreadId());
    }
  }
};
ArmFault Armed;

}  // namespace
