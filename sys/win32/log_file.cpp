// Append-only log files on Windows: opened with FILE_APPEND_DATA alone, so
// every WriteFile goes to the end of the file as one piece.
#include "sys/log_file.h"

#include <windows.h>

#include <cstdio>
#include <new>

// Owns the handle from CreateFileA; only SysLogFileClose closes it.
struct SysLogFile {
  HANDLE Handle;
};

namespace {

// The system's text for an error code, without its line end.
void Reason(DWORD error, char* reason, int size) {
  // With no buffer for the reason, nothing is written and the caller gets only the failure result.
  if (reason == nullptr || size <= 0) return;
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                           reason, DWORD(size), nullptr);
  // Trims the line end, spaces and full stop that system messages end with, so the reason can be
  // placed inside a sentence.
  while (n > 0 && (reason[n - 1] == '\r' || reason[n - 1] == '\n' || reason[n - 1] == ' ' ||
                   reason[n - 1] == '.')) {
    reason[--n] = '\0';
  }
  // When FormatMessageA gives no text, or the text did not fit, the reason falls back to the
  // number, for example "error 5".
  if (n == 0) std::snprintf(reason, std::size_t(size), "error %lu", static_cast<unsigned long>(error));
}

}  // namespace

SysLogFile* SysLogFileOpen(const char* path, char* reason, int reasonSize) {
  // A null or empty path fails as path-not-found without calling CreateFileA.
  if (path == nullptr || path[0] == '\0') {
    Reason(ERROR_PATH_NOT_FOUND, reason, reasonSize);
    return nullptr;
  }
  // OPEN_ALWAYS creates a missing file and keeps an existing one's content. The share flags let
  // other processes read, write or delete it while it is open.
  HANDLE h = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    Reason(GetLastError(), reason, reasonSize);
    return nullptr;
  }
  SysLogFile* file = new (std::nothrow) SysLogFile{h};
  // If the record cannot be allocated, the handle is closed so it does not leak, and null is
  // returned with an out-of-memory reason.
  if (file == nullptr) {
    CloseHandle(h);
    Reason(ERROR_NOT_ENOUGH_MEMORY, reason, reasonSize);
  }
  return file;
}

bool SysLogFileWrite(SysLogFile* file, const char* data, int length, char* reason, int reasonSize) {
  if (file == nullptr || length < 0) return false;
  DWORD written = 0;
  if (!WriteFile(file->Handle, data, DWORD(length), &written, nullptr)) {
    Reason(GetLastError(), reason, reasonSize);
    return false;
  }
  // A write that reports no error but writes fewer bytes is reported as disk full.
  if (written != DWORD(length)) {
    Reason(ERROR_DISK_FULL, reason, reasonSize);
    return false;
  }
  return true;
}

void SysLogFileClose(SysLogFile* file) {
  if (file == nullptr) return;
  CloseHandle(file->Handle);
  delete file;
}
