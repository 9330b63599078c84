// Host facts for the Windows build.
#include "sys/host.h"

#include <windows.h>

#include <cstring>

namespace {

// The caller's buffer gets the text with its NUL only when it fits: a 5-character name needs size
// 6. A null buffer or an empty name also fails.
bool CopyText(const char* text, char* buffer, std::uint32_t size) {
  std::size_t length = std::strlen(text);
  if (buffer == nullptr || length == 0 || length + 1 > size) return false;
  std::memcpy(buffer, text, length + 1);
  return true;
}

// Maps the program's time record back to SYSTEMTIME field by field, the reverse of the copy in the
// clock code, so the system formatters can read it.
SYSTEMTIME ToSystemTime(const SysSystemTime& time) {
  SYSTEMTIME st;
  st.wYear = time.Year;
  st.wMonth = time.Month;
  st.wDayOfWeek = time.DayOfWeek;
  st.wDay = time.Day;
  st.wHour = time.Hour;
  st.wMinute = time.Minute;
  st.wSecond = time.Second;
  st.wMilliseconds = time.Milliseconds;
  return st;
}

}  // namespace

bool SysComputerName(char* buffer, std::uint32_t size) {
  char name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD length = sizeof name;
  // length goes in as the buffer size and comes back as the character count; only the
  // NUL-terminated name is used here.
  if (!GetComputerNameA(name, &length)) return false;
  return CopyText(name, buffer, size);
}

bool SysUserName(char* buffer, std::uint32_t size) {
  char name[257];  // UNLEN + 1
  DWORD length = sizeof name;
  if (!GetUserNameA(name, &length)) return false;
  return CopyText(name, buffer, size);
}

// Uses the user's locale. It fails on a null buffer, a size of 0 or less, or when the text does
// not fit, because GetTimeFormatA then returns 0.
bool SysFormatTime(const SysSystemTime& time, char* buffer, int size) {
  SYSTEMTIME st = ToSystemTime(time);
  return buffer != nullptr && size > 0 &&
         GetTimeFormatA(LOCALE_USER_DEFAULT, 0, &st, nullptr, buffer, size) > 0;
}

bool SysFormatDate(const SysSystemTime& time, char* buffer, int size) {
  SYSTEMTIME st = ToSystemTime(time);
  return buffer != nullptr && size > 0 &&
         GetDateFormatA(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &st, nullptr, buffer, size) > 0;
}
