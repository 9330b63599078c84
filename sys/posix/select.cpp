// select for the POSIX build, made with poll(): descriptors may exceed
// FD_SETSIZE, while the sets keep their 64-entry Windows semantics.
#include "sys/socket_set.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/eventfd.h>
#endif

#include <cstdint>
#include <atomic>
#include <new>

#include "sys/fault.h"
#include "sys/posix/socket_internal.h"

struct SysWaker {
  int readFd;   // polled by SysSelect and drained there
  int writeFd;  // the same descriptor as readFd for an eventfd
  // Set by the first wake since the last drain; later wakes then cost no
  // system call. The waiting thread re-reads all its state after a drain, so
  // a wake that finds it set loses nothing.
  std::atomic<bool> pending;
};

namespace {

constexpr int kMaxEntries = 3 * kSysSocketSetSize + 1;

std::int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The pollfd entry of fd, added with no events when it is new.
pollfd* EntryFor(pollfd* fds, int* count, int fd) {
  for (int i = 0; i < *count; ++i) {
    if (fds[i].fd == fd) return &fds[i];
  }
  pollfd* p = &fds[(*count)++];
  p->fd = fd;
  p->events = 0;
  p->revents = 0;
  return p;
}

void AddSet(pollfd* fds, int* count, const SysSocketSet* set, short events) {
  if (set == nullptr) return;
  for (int i = 0; i < set->Count; ++i) {
    EntryFor(fds, count, static_cast<int>(set->Sockets[i]))->events |= events;
  }
}

// Keeps the entries of set whose poll result has one of `ready`; their number.
int Reduce(SysSocketSet* set, pollfd* fds, int count, short ready) {
  if (set == nullptr) return 0;
  int kept = 0;
  for (int i = 0; i < set->Count; ++i) {
    pollfd* p = EntryFor(fds, &count, static_cast<int>(set->Sockets[i]));
    if (p->revents & ready) set->Sockets[kept++] = set->Sockets[i];
  }
  set->Count = kept;
  return kept;
}

void Drain(SysWaker* waker) {
  char buffer[64];
  if (waker->readFd == waker->writeFd) {
    // An eventfd: one read takes the whole count and leaves it at zero.
    ssize_t ignored = read(waker->readFd, buffer, 8);
    (void)ignored;
  } else {
    while (read(waker->readFd, buffer, sizeof buffer) > 0) {
    }
  }
  // An exchange, not a store: it also makes visible whatever the waking
  // threads changed before their wake.
  waker->pending.exchange(false, std::memory_order_acq_rel);
}

void SetNonBlockingCloseOnExec(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

}  // namespace

int SysSelect(SysSocketSet* read, SysSocketSet* write, SysSocketSet* error,
              int timeoutMs, SysWaker* waker) {
  if (SysFaultHit(SysFault::Select)) {
    SysPosixSetSocketError(SysSocketError::Other);
    return -1;
  }
  pollfd fds[kMaxEntries];
  int count = 0;
  AddSet(fds, &count, read, POLLIN);
  AddSet(fds, &count, write, POLLOUT);
  AddSet(fds, &count, error, POLLPRI);
  int sockets = count;
  if (sockets == 0 && waker == nullptr) {  // as Windows' select with three empty sets
    SysPosixSetSocketError(SysSocketError::Other);
    return -1;
  }
  if (waker != nullptr) {
    fds[count].fd = waker->readFd;
    fds[count].events = POLLIN;
    fds[count].revents = 0;
    ++count;
  }

  std::int64_t deadline = timeoutMs < 0 ? 0 : NowMs() + timeoutMs;
  int n;
  for (;;) {
    int wait = -1;
    if (timeoutMs >= 0) {
      std::int64_t left = deadline - NowMs();
      wait = left < 0 ? 0 : static_cast<int>(left);
    }
    n = poll(fds, static_cast<nfds_t>(count), wait);
    if (n >= 0 || errno != EINTR) break;
  }
  if (n < 0) {
    SysPosixSetSocketErrno(errno);
    return -1;
  }
  for (int i = 0; i < sockets; ++i) {
    if (fds[i].revents & POLLNVAL) {  // not an open descriptor: select fails too
      SysPosixSetSocketError(SysSocketError::Other);
      return -1;
    }
  }
  if (waker != nullptr && fds[sockets].revents != 0) Drain(waker);

  int ready = Reduce(read, fds, sockets, POLLIN | POLLHUP | POLLERR);
  ready += Reduce(write, fds, sockets, POLLOUT);
  ready += Reduce(error, fds, sockets, POLLPRI | POLLERR);
  return ready;
}

SysWaker* SysWakerCreate() {
  SysWaker* waker = new (std::nothrow) SysWaker;
  if (waker == nullptr) return nullptr;
  waker->pending.store(false, std::memory_order_relaxed);
#ifdef __linux__
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd >= 0) {
    waker->readFd = fd;
    waker->writeFd = fd;
    return waker;
  }
#endif
  int pipeFds[2];
  if (pipe(pipeFds) != 0) {
    delete waker;
    return nullptr;
  }
  SetNonBlockingCloseOnExec(pipeFds[0]);
  SetNonBlockingCloseOnExec(pipeFds[1]);
  waker->readFd = pipeFds[0];
  waker->writeFd = pipeFds[1];
  return waker;
}

void SysWake(SysWaker* waker) {
  if (waker->pending.exchange(true, std::memory_order_acq_rel)) return;  // already on its way
  // A full pipe or a saturated counter already means "awake": EAGAIN is fine.
  std::uint64_t one = 1;
  ssize_t ignored = ::write(waker->writeFd, &one, waker->readFd == waker->writeFd ? 8 : 1);
  (void)ignored;
}

void SysWakerClose(SysWaker* waker) {
  if (waker == nullptr) return;
  close(waker->readFd);
  if (waker->writeFd != waker->readFd) close(waker->writeFd);
  delete waker;
}
