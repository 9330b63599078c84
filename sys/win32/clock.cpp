// Sleep, tick count and wall clock for the Windows build.
#include "sys/clock.h"

#include <windows.h>

#include <ctime>

namespace {

// Copies each field into the program's own time record, so callers never handle SYSTEMTIME; the
// local and UTC readings both go through it.
void Copy(const SYSTEMTIME& st, SysSystemTime* out) {
  out->Year = st.wYear;
  out->Month = st.wMonth;
  out->DayOfWeek = st.wDayOfWeek;
  out->Day = st.wDay;
  out->Hour = st.wHour;
  out->Minute = st.wMinute;
  out->Second = st.wSecond;
  out->Milliseconds = st.wMilliseconds;
}

}  // namespace

// A negative duration becomes Sleep(0), which gives up the rest of the time slice instead of
// wrapping to a huge DWORD wait.
void SysSleep(int ms) { Sleep(ms < 0 ? 0 : static_cast<DWORD>(ms)); }

// Milliseconds since system start in 32 bits; it wraps after about 49.7 days, so compare ticks by
// unsigned subtraction.
std::uint32_t SysTickCount() { return GetTickCount(); }

std::int64_t SysTimeSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

void SysGetLocalTime(SysSystemTime* out) {
  SYSTEMTIME st;
  GetLocalTime(&st);
  Copy(st, out);
}

void SysGetUtcTime(SysSystemTime* out) {
  SYSTEMTIME st;
  GetSystemTime(&st);
  Copy(st, out);
}
