// Unnamed kernel events for the Windows build. A SysEvent* is the event's HANDLE.
#include "sys/event.h"

#include <windows.h>

#include "sys/fault.h"

namespace {
HANDLE H(SysEvent* event) { return reinterpret_cast<HANDLE>(event); }
}  // namespace

SysEvent* SysEventCreate(bool manualReset, const char* label) {
  if (SysFaultHit(SysFault::EventCreate)) return nullptr;
  return reinterpret_cast<SysEvent*>(CreateEventA(nullptr, manualReset ? TRUE : FALSE, FALSE, nullptr));
}

bool SysEventSet(SysEvent* event) { return SetEvent(H(event)) != 0; }

bool SysEventWait(SysEvent* event, int ms) {
  if (ms > 0 && SysFaultHit(SysFault::WaitAtOnce)) ms = 0;
  return WaitForSingleObject(H(event), ms < 0 ? INFINITE : static_cast<DWORD>(ms)) == WAIT_OBJECT_0;
}

void SysEventClose(SysEvent* event) {
  if (event != nullptr) CloseHandle(H(event));
}
