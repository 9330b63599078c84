// Append-only log files on POSIX: O_APPEND, one write(2) per call.
#include "sys/log_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <unistd.h>

// File handle: Fd is the descriptor each write goes to; Owned tells SysLogFileClose whether to
// close it.
struct SysLogFile {
  int Fd;
  bool Owned;  // false for standard output
};

namespace {

// Copies strerror's text for err into the caller's buffer; snprintf cuts it to size - 1 characters
// plus the terminator. A null buffer or a size of zero or less gets nothing.
void Reason(int err, char* reason, int size) {
  if (reason == nullptr || size <= 0) return;
  std::snprintf(reason, std::size_t(size), "%s", std::strerror(err));
}

}  // namespace

SysLogFile* SysLogFileOpen(const char* path, char* reason, int reasonSize) {
  if (path == nullptr || path[0] == '\0') {
    Reason(ENOENT, reason, reasonSize);
    return nullptr;
  }
  int fd = STDOUT_FILENO;
  bool owned = false;
  // The path "-" stands for standard output, which is shared and so never owned.
  if (std::strcmp(path, "-") != 0) {
    do {
      // O_APPEND puts each write at the current end, even with other writers; a new file is
      // created with mode 0640.
      fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      Reason(errno, reason, reasonSize);
      return nullptr;
    }
    owned = true;
  }
  SysLogFile* file = new (std::nothrow) SysLogFile{fd, owned};
  if (file == nullptr) {
    // A failed allocation closes only a descriptor this call opened, never standard output.
    if (owned) close(fd);
    Reason(ENOMEM, reason, reasonSize);
  }
  return file;
}

bool SysLogFileWrite(SysLogFile* file, const char* data, int length, char* reason, int reasonSize) {
  if (file == nullptr || length < 0) return false;
  ssize_t n;
  do {
    n = write(file->Fd, data, std::size_t(length));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    Reason(errno, reason, reasonSize);
    return false;
  }
  // A short write keeps the bytes already written and is reported with ENOSPC's text.
  if (n != length) {
    Reason(ENOSPC, reason, reasonSize);
    return false;
  }
  return true;
}

void SysLogFileClose(SysLogFile* file) {
  if (file == nullptr) return;
  if (file->Owned) close(file->Fd);
  delete file;
}
