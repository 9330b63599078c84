// flock on a file created without following symbolic links, private to the
// user; in the shared temporary folder its name also carries the user id.
#include "app/posix/instance_lock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "app/identity.h"

namespace {

std::string LockPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    return std::string(runtime) + "/" + AppName + ".lock";
  }
  const char* temporary = std::getenv("TMPDIR");
  std::string folder = (temporary != nullptr && temporary[0] == '/') ? temporary : "/tmp";
  return folder + "/" + AppName + "-" + std::to_string(getuid()) + ".lock";
}

}  // namespace

InstanceLockResult AcquireInstanceLock(InstanceLock* lock) {
  lock->Path = LockPath();
  lock->Fd = open(lock->Path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock->Fd < 0) return InstanceLockResult::Failed;
  if (flock(lock->Fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    close(lock->Fd);
    lock->Fd = -1;
    return err == EWOULDBLOCK ? InstanceLockResult::Refused : InstanceLockResult::Failed;
  }
  // The holder's process id, for whoever looks at the file.
  const std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(lock->Fd, 0) == 0) {
    const ssize_t wrote = pwrite(lock->Fd, pid.data(), pid.size(), 0);
    (void)wrote;
  }
  return InstanceLockResult::Acquired;
}

void ReleaseInstanceLock(InstanceLock* lock) {
  if (lock->Fd < 0) return;
  // The file stays: removing it could let a starting instance lock a file
  // that is no longer the one others find.
  if (ftruncate(lock->Fd, 0) != 0) {
    // Only the process id is lost; the lock itself ends with the close.
  }
  close(lock->Fd);
  lock->Fd = -1;
}
