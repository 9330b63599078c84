// The notification area, the registry, the user's time formats, and the
// stand-in web browser.
#include "driver.h"

#include <shellapi.h>

#include <cstdio>
#include <cstring>

namespace {

HWND TrayOrHandle(const std::string& text) {
  // "tray" is looked up as a top-level window by class and title; if none exists the handle is
  // null.
  if (text == "tray") return FindWindowA("CTrayIconTarnwick", "Tarnwick");
  return ParseHandle(text);
}

// Zero-filled so every field not set here is zero. The icon is named by the pair of owner window
// and uID 0.
NOTIFYICONDATAA IconRecord(HWND owner) {
  NOTIFYICONDATAA data;
  std::memset(&data, 0, sizeof(data));
  data.cbSize = sizeof(data);
  data.hWnd = owner;
  data.uID = 0;
  return data;
}

// "HKCU\path" or "HKLM\path"; a path without a hive is under HKCU.
HKEY SplitKey(const std::string& full, std::string* path) {
  // rfind at position 0 is a prefix test; both prefixes are 5 characters long. "HKCU\Software\X"
  // and "Software\X" both give "Software\X" under HKEY_CURRENT_USER.
  if (full.rfind("HKLM\\", 0) == 0) {
    *path = full.substr(5);
    return HKEY_LOCAL_MACHINE;
  }
  *path = full.rfind("HKCU\\", 0) == 0 ? full.substr(5) : full;
  return HKEY_CURRENT_USER;
}

const char* TypeName(DWORD type) {
  switch (type) {
    case REG_DWORD: return "dword";
    case REG_SZ: return "sz";
    case REG_BINARY: return "binary";
    case REG_QWORD: return "qword";
    default: return "other";
  }
}

}  // namespace

// notify-query window|tray: whether the shell holds an icon (window, 0).
int VerbNotifyQuery(const Args& args) {
  if (args.size() < 2) return 2;
  NOTIFYICONDATAA data = IconRecord(TrayOrHandle(args[1]));
  // uFlags is zero, so no field of the icon is changed; success of the call is taken to mean the
  // shell holds the icon.
  const BOOL exists = Shell_NotifyIconA(NIM_MODIFY, &data);
  std::printf("icon=%d\n", exists ? 1 : 0);
  return 0;
}

// notify-delete window|tray: takes the icon (window, 0) away, as a shell
// that lost it would.
int VerbNotifyDelete(const Args& args) {
  if (args.size() < 2) return 2;
  NOTIFYICONDATAA data = IconRecord(TrayOrHandle(args[1]));
  const BOOL ok = Shell_NotifyIconA(NIM_DELETE, &data);
  std::printf("deleted=%d\n", ok ? 1 : 0);
  return ok ? 0 : 1;
}

// reg KEY exists | create | delete-key | get NAME | delete NAME
//     | set NAME dword NUMBER | set NAME sz TEXT
int VerbRegistry(const Args& args) {
  if (args.size() < 3) return 2;
  std::string path;
  const HKEY hive = SplitKey(args[1], &path);
  const std::string& op = args[2];
  HKEY key = nullptr;
  if (op == "exists") {
    const LONG rc = RegOpenKeyExA(hive, path.c_str(), 0, KEY_READ, &key);
    if (rc == ERROR_SUCCESS) RegCloseKey(key);
    std::printf("exists=%d\n", rc == ERROR_SUCCESS ? 1 : 0);
    return 0;
  }
  if (op == "create") {
    const LONG rc = RegCreateKeyExA(hive, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                                    nullptr);
    if (rc == ERROR_SUCCESS) RegCloseKey(key);
    std::printf("created=%d\n", rc == ERROR_SUCCESS ? 1 : 0);
    return rc == ERROR_SUCCESS ? 0 : 1;
  }
  if (op == "delete-key") {
    // Removes the key with everything beneath it. A key that was not there still returns 0, while
    // printing deleted=0.
    const LONG rc = RegDeleteTreeA(hive, path.c_str());
    std::printf("deleted=%d\n", rc == ERROR_SUCCESS ? 1 : 0);
    return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND ? 0 : 1;
  }
  // The remaining operations need NAME; "@" stands for the key's default value, passed as a null
  // name.
  if (args.size() < 4) return 2;
  const std::string& name = args[3];
  const char* valueName = name == "@" ? nullptr : name.c_str();
  if (op == "get") {
    if (RegOpenKeyExA(hive, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
      std::printf("value=nokey\n");
      return 1;
    }
    BYTE data[1024] = {};
    // The size passed is one less than the zero-filled buffer, so a string filling it still ends
    // in a zero. A larger value fails the query and prints value=missing.
    DWORD size = sizeof(data) - 1;
    DWORD type = 0;
    const LONG rc = RegQueryValueExA(key, valueName, nullptr, &type, data, &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) {
      std::printf("value=missing\n");
      return 1;
    }
    // A dword is decoded only when exactly 4 bytes came back; other sizes fall through to the
    // generic line.
    if (type == REG_DWORD && size == 4) {
      DWORD number = 0;
      std::memcpy(&number, data, 4);
      std::printf("value=present type=dword data=%lu\n", static_cast<unsigned long>(number));
    } else if (type == REG_SZ) {
      std::printf("value=present type=sz text=%s\n", OneLine(reinterpret_cast<char*>(data)).c_str());
    } else {
      std::printf("value=present type=%s size=%lu\n", TypeName(type),
                  static_cast<unsigned long>(size));
    }
    return 0;
  }
  if (op == "delete") {
    if (RegOpenKeyExA(hive, path.c_str(), 0, KEY_WRITE, &key) != ERROR_SUCCESS) return 1;
    const LONG rc = RegDeleteValueA(key, valueName);
    RegCloseKey(key);
    std::printf("deleted=%d\n", rc == ERROR_SUCCESS ? 1 : 0);
    return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND ? 0 : 1;
  }
  // "set" with fewer than six words falls through to return 2. Any type word other than "dword" is
  // written as a string.
  if (op == "set" && args.size() >= 6) {
    if (RegCreateKeyExA(hive, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
      return 1;
    }
    LONG rc;
    if (args[4] == "dword") {
      const DWORD number = static_cast<DWORD>(ParseNumber(args[5]));
      rc = RegSetValueExA(key, valueName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4);
    } else {
      rc = RegSetValueExA(key, valueName, 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(args[5].c_str()),
                          static_cast<DWORD>(args[5].size() + 1));
    }
    RegCloseKey(key);
    std::printf("set=%d\n", rc == ERROR_SUCCESS ? 1 : 0);
    return rc == ERROR_SUCCESS ? 0 : 1;
  }
  return 2;
}

// format-time SECONDS...: each Unix time as the status dialog shows a
// connection time: the user's time format, a blank, the short date format.
int VerbFormatTime(const Args& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    const long long seconds = ParseNumber(args[i]);
    ULARGE_INTEGER ticks;
    // FILETIME counts 100-ns ticks from an epoch 11644473600 seconds before the Unix one. For
    // example, 0 seconds becomes 11644473600 × 10000000 = 116444736000000000 ticks.
    ticks.QuadPart = (static_cast<ULONGLONG>(seconds) + 11644473600ULL) * 10000000ULL;
    FILETIME utc = {ticks.LowPart, ticks.HighPart};
    FILETIME local;
    SYSTEMTIME when;
    // Converted to local time before formatting, so the output follows the machine's time zone as
    // well as the user's formats.
    FileTimeToLocalFileTime(&utc, &local);
    FileTimeToSystemTime(&local, &when);
    char time[128] = {};
    char date[128] = {};
    GetTimeFormatA(LOCALE_USER_DEFAULT, 0, &when, nullptr, time, sizeof(time));
    GetDateFormatA(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &when, nullptr, date, sizeof(date));
    std::printf("at=%lld text=%s %s\n", seconds, time, date);
  }
  return 0;
}

// record-url FILE URL: the test's stand-in for a web browser; appends the
// address it was asked to open to FILE.
int VerbRecordUrl(const Args& args) {
  if (args.size() < 3) return 2;
  // Append mode in binary, so each call adds exactly one line ending in a bare newline and keeps
  // earlier lines.
  FILE* file = std::fopen(args[1].c_str(), "ab");
  if (file == nullptr) return 1;
  std::fprintf(file, "%s\n", args[2].c_str());
  // fclose flushes the line, so a write that fails only at that point still yields 1.
  return std::fclose(file) == 0 ? 0 : 1;
}
