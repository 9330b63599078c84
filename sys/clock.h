// Sleep, tick count and wall clock.
#pragma once
#include <cstdint>

// Calendar time in the form of Windows' SYSTEMTIME.
struct SysSystemTime {
  std::uint16_t Year;
  std::uint16_t Month;
  std::uint16_t DayOfWeek;
  std::uint16_t Day;
  std::uint16_t Hour;
  std::uint16_t Minute;
  std::uint16_t Second;
  std::uint16_t Milliseconds;
};

void SysSleep(int ms);
// Milliseconds since the system started (wraps after 49.7 days).
std::uint32_t SysTickCount();
// Whole seconds since 1970-01-01 UTC.
std::int64_t SysTimeSeconds();
void SysGetLocalTime(SysSystemTime* out);
void SysGetUtcTime(SysSystemTime* out);
