// Host facts for the POSIX build.
#include "sys/host.h"

#include <locale.h>
#include <time.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

namespace {

bool CopyText(const char* text, char* buffer, std::uint32_t size) {
  if (text == nullptr || buffer == nullptr || size == 0) return false;
  std::size_t length = std::strlen(text);
  if (length == 0 || length + 1 > size) return false;
  std::memcpy(buffer, text, length + 1);
  return true;
}

// The user's LC_TIME locale from the environment, or "C" when it is unset or
// not installed. Made once; never freed.
locale_t TimeLocale() {
  static locale_t locale = [] {
    locale_t l = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0)) l = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
    return l;
  }();
  return locale;
}

// The user database's name for one user id. A looked-up name is kept for
// the process's effective user: a lookup opens and reads the database (five
// system calls for every answer that names the user), and a process's user
// does not change under it; Windows, too, names the user of the logon
// session; a server that drops root after binding its port looks its new
// user up once more. A record is never freed once published (a reader may
// hold it): a newer one keeps it reachable through `previous`.
struct CachedUserName {
  uid_t uid;
  char name[256];
  CachedUserName* previous;
};
std::atomic<CachedUserName*> g_userName{nullptr};

// How long a host fact read from the kernel is taken as current. Every
// answer names the machine and the user, and asking the kernel each time is
// a system call per answer for a fact that almost never changes: a host
// renamed, or a process that changed its user, is seen within this time.
constexpr std::int64_t kRecheckNs = 1000 * 1000 * 1000;

// Now, from the coarse monotonic clock (read without a system call).
std::int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Whether a fact checked at *checkedAt is due for a new look; the thread
// that sees it due first takes the check (the others keep the old value).
bool RecheckDue(std::atomic<std::int64_t>* checkedAt) {
  std::int64_t now = NowNs();
  std::int64_t last = checkedAt->load(std::memory_order_relaxed);
  if (last != 0 && now - last < kRecheckNs) return false;
  return checkedAt->compare_exchange_strong(last, now, std::memory_order_relaxed);
}

// The effective user, as last read.
std::atomic<uid_t> g_euid{0};
std::atomic<std::int64_t> g_euidCheckedAt{0};

uid_t EffectiveUser() {
  if (RecheckDue(&g_euidCheckedAt)) g_euid.store(geteuid(), std::memory_order_release);
  return g_euid.load(std::memory_order_acquire);
}

// The short host name, as last read. A record is never freed once
// published (a reader may hold it); a new one is made only when the name
// has changed, and keeps the one it replaced reachable.
struct CachedHostName {
  char name[256];
  CachedHostName* previous;
};
std::atomic<CachedHostName*> g_hostName{nullptr};
std::atomic<std::int64_t> g_hostCheckedAt{0};

// Reads the short host name from the kernel.
bool ReadHostName(char name[256]) {
  if (gethostname(name, 256) != 0) return false;
  name[255] = '\0';
  char* dot = std::strchr(name, '.');  // the short name, like a NetBIOS name
  if (dot != nullptr) *dot = '\0';
  return true;
}

std::tm ToTm(const SysSystemTime& time) {
  std::tm tm{};
  tm.tm_year = time.Year - 1900;
  tm.tm_mon = time.Month - 1;
  tm.tm_mday = time.Day;
  tm.tm_wday = time.DayOfWeek;
  tm.tm_hour = time.Hour;
  tm.tm_min = time.Minute;
  tm.tm_sec = time.Second;
  tm.tm_isdst = -1;
  return tm;
}

bool Format(const char* format, const SysSystemTime& time, char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return false;
  locale_t locale = TimeLocale();
  if (locale == static_cast<locale_t>(0)) return false;
  std::tm tm = ToTm(time);
  return strftime_l(buffer, static_cast<std::size_t>(size), format, &tm, locale) > 0;
}

}  // namespace

bool SysComputerName(char* buffer, std::uint32_t size) {
  CachedHostName* cached = g_hostName.load(std::memory_order_acquire);
  if (cached != nullptr && !RecheckDue(&g_hostCheckedAt)) return CopyText(cached->name, buffer, size);
  char name[256];
  if (!ReadHostName(name)) {
    g_hostCheckedAt.store(0, std::memory_order_relaxed);  // no answer is kept: ask again next time
    return false;
  }
  if (cached == nullptr || std::strcmp(cached->name, name) != 0) {
    CachedHostName* fresh = new (std::nothrow) CachedHostName;
    if (fresh != nullptr) {
      std::memcpy(fresh->name, name, sizeof fresh->name);
      fresh->previous = cached;
      if (g_hostName.compare_exchange_strong(cached, fresh, std::memory_order_acq_rel)) {
        g_hostCheckedAt.store(NowNs(), std::memory_order_relaxed);
        fresh = nullptr;  // published; a record it replaced stays readable
      }
      delete fresh;
    }
  }
  return CopyText(name, buffer, size);
}

bool SysUserName(char* buffer, std::uint32_t size) {
  uid_t uid = EffectiveUser();
  CachedUserName* cached = g_userName.load(std::memory_order_acquire);
  if (cached != nullptr && cached->uid == uid) return CopyText(cached->name, buffer, size);
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> scratch(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  passwd entry;
  passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, scratch.data(), scratch.size(), &found) == 0 &&
      found != nullptr && found->pw_name != nullptr && found->pw_name[0] != '\0') {
    CachedUserName* fresh = new (std::nothrow) CachedUserName;
    if (fresh != nullptr) {
      fresh->uid = uid;
      fresh->previous = cached;
      if (CopyText(found->pw_name, fresh->name, sizeof fresh->name) &&
          g_userName.compare_exchange_strong(cached, fresh, std::memory_order_acq_rel)) {
        fresh = nullptr;  // published; a record it replaced stays readable
      }
      delete fresh;
    }
    return CopyText(found->pw_name, buffer, size);
  }
  const char* name = std::getenv("USER");
  if (name == nullptr || name[0] == '\0') name = std::getenv("LOGNAME");
  return CopyText(name, buffer, size);
}

bool SysFormatTime(const SysSystemTime& time, char* buffer, int size) {
  return Format("%X", time, buffer, size);
}

bool SysFormatDate(const SysSystemTime& time, char* buffer, int size) {
  return Format("%x", time, buffer, size);
}
