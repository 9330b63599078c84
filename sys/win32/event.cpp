// Events for the Windows build: a signal word in the process, and an
// unnamed kernel event that only a thread which must sleep makes and waits
// on. Setting an event nobody sleeps on (most sets: the pump's cycle
// events, a slot's signal while its thread works) is then no system call,
// and an event nobody ever sleeps on never makes its kernel object; under
// Wine each kernel-object call is a round trip to the wineserver.
//
// A sleeper counts itself in `sleepers` before it looks at the signal one
// last time and sleeps, and a setter sets the signal before it looks at
// `sleepers`: either the sleeper sees the signal or the setter sees the
// sleeper and sets the kernel event. A kernel event set for a sleeper that
// took the signal by that last look stays set; the next sleep then ends at
// once, finds no signal and sleeps again. A sleeper that is terminated
// leaves its count behind: every later set then sets the kernel event,
// which costs a call and nothing else (the kernel event is the only thing
// a sleeper waits in, so its end leaves nothing inconsistent).
//
// A waiter may take the signal and close the event while its setter is
// still inside SysEventSet (the pump's start closes its event as soon as it
// is set): a set counts itself in `setters`, and a close waits until no set
// is under way.
#include "sys/event.h"

#include <windows.h>

#include <new>

#include "sys/fault.h"

struct SysEvent {
  volatile LONG signalled;  // 1 while set; taken by the wait that ends on it (auto-reset)
  volatile LONG sleepers;   // threads between their count and the end of their kernel wait
  volatile LONG setters;    // SysEventSet calls under way
  HANDLE kernel;            // made by the first sleeper; null until then
  bool manualReset;
};

namespace {

// Takes the signal (auto-reset) or sees it (manual-reset).
bool TryTake(SysEvent* event) {
  if (event->manualReset) return InterlockedCompareExchange(&event->signalled, 1, 1) == 1;
  return InterlockedCompareExchange(&event->signalled, 0, 1) == 1;
}

// The kernel event, made on first need. Null when it cannot be made.
HANDLE Kernel(SysEvent* event) {
  HANDLE h = static_cast<HANDLE>(InterlockedCompareExchangePointer(&event->kernel, nullptr, nullptr));
  if (h != nullptr) return h;
  HANDLE made = CreateEventA(nullptr, event->manualReset ? TRUE : FALSE, FALSE, nullptr);
  if (made == nullptr) return nullptr;
  HANDLE before = static_cast<HANDLE>(InterlockedCompareExchangePointer(&event->kernel, made, nullptr));
  if (before == nullptr) return made;
  CloseHandle(made);  // another sleeper made it first
  return before;
}

}  // namespace

SysEvent* SysEventCreate(bool manualReset, const char* label) {
  (void)label;
  if (SysFaultHit(SysFault::EventCreate)) return nullptr;
  SysEvent* event = new (std::nothrow) SysEvent;
  if (event == nullptr) return nullptr;
  event->signalled = 0;
  event->sleepers = 0;
  event->setters = 0;
  event->kernel = nullptr;
  event->manualReset = manualReset;
  return event;
}

bool SysEventSet(SysEvent* event) {
  InterlockedIncrement(&event->setters);
  bool ok = true;
  // A sleeper counted before the signal has made the kernel event.
  if (InterlockedExchange(&event->signalled, 1) == 0 &&
      InterlockedCompareExchange(&event->sleepers, 0, 0) != 0) {
    HANDLE h = static_cast<HANDLE>(InterlockedCompareExchangePointer(&event->kernel, nullptr, nullptr));
    ok = h == nullptr || SetEvent(h) != 0;
  }
  InterlockedDecrement(&event->setters);  // the last touch of the event
  return ok;
}

bool SysEventWait(SysEvent* event, int ms) {
  if (ms > 0 && SysFaultHit(SysFault::WaitAtOnce)) ms = 0;
  if (TryTake(event)) return true;
  if (ms == 0) return false;
  DWORD start = GetTickCount();
  for (;;) {
    DWORD wait = INFINITE;
    if (ms > 0) {
      DWORD elapsed = GetTickCount() - start;
      if (elapsed >= static_cast<DWORD>(ms)) return TryTake(event);
      wait = static_cast<DWORD>(ms) - elapsed;
    }
    HANDLE h = Kernel(event);
    if (h == nullptr) {
      // No kernel object to sleep in (out of handles): look again in a
      // millisecond until the signal or the time-out.
      Sleep(1);
      if (TryTake(event)) return true;
      continue;
    }
    InterlockedIncrement(&event->sleepers);
    if (TryTake(event)) {
      InterlockedDecrement(&event->sleepers);
      return true;
    }
    DWORD result = WaitForSingleObject(h, wait);
    InterlockedDecrement(&event->sleepers);
    if (TryTake(event)) return true;
    if (result == WAIT_FAILED) return false;
  }
}

void SysEventClose(SysEvent* event) {
  if (event == nullptr) return;
  while (InterlockedCompareExchange(&event->setters, 0, 0) != 0) SwitchToThread();
  if (event->kernel != nullptr) CloseHandle(event->kernel);
  delete event;
}
