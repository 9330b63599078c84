// select for the Windows build, with real fd_sets. Room for one entry more
// than a socket set holds: the waker's socket joins the read set.
#include "sys/socket_set.h"

#define FD_SETSIZE 65
#include <winsock2.h>
#include <windows.h>

#include <new>

#include "sys/fault.h"

static_assert(FD_SETSIZE == kSysSocketSetSize + 1, "the waker needs one more entry");

// A connected pair of loopback UDP sockets: a wake sends a datagram to
// `reader`, which SysSelect watches and drains. Wakes coalesce: while one
// datagram is on its way (`pending`), further wakes send nothing, so at most
// one waits to be drained.
struct SysWaker {
  SOCKET reader;
  SOCKET writer;
  volatile LONG pending;  // 1 from a wake's send until the drain that takes it
};

namespace {

void Fill(fd_set* fds, const SysSocketSet* set) {
  FD_ZERO(fds);
  if (set == nullptr) return;
  for (int i = 0; i < set->Count; ++i) fds->fd_array[fds->fd_count++] = static_cast<SOCKET>(set->Sockets[i]);
}

int Reduce(SysSocketSet* set, fd_set* fds) {
  if (set == nullptr) return 0;
  int kept = 0;
  for (int i = 0; i < set->Count; ++i) {
    if (FD_ISSET(static_cast<SOCKET>(set->Sockets[i]), fds)) set->Sockets[kept++] = set->Sockets[i];
  }
  set->Count = kept;
  return kept;
}

void Drain(SysWaker* waker) {
  char buffer[64];
  recv(waker->reader, buffer, sizeof buffer, 0);  // the one datagram a pending wake sent
  // An exchange, not a store: it also makes visible whatever the waking
  // threads changed before their wake. A wake after it sends again.
  InterlockedExchange(&waker->pending, 0);
}

// A non-blocking UDP socket bound to an ephemeral loopback port, and its address.
SOCKET BoundUdp(sockaddr_in* address) {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return s;
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  u_long nonBlocking = 1;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  *address = a;
  return s;
}

}  // namespace

int SysSelect(SysSocketSet* read, SysSocketSet* write, SysSocketSet* error,
              int timeoutMs, SysWaker* waker) {
  if (SysFaultHit(SysFault::Select)) {
    WSASetLastError(WSAENETDOWN);
    return -1;
  }
  fd_set r, w, e;
  Fill(&r, read);
  Fill(&w, write);
  Fill(&e, error);
  if (waker != nullptr) r.fd_array[r.fd_count++] = waker->reader;
  if (r.fd_count + w.fd_count + e.fd_count == 0) {  // select itself says WSAEINVAL
    WSASetLastError(WSAEINVAL);
    return -1;
  }
  timeval tv;
  tv.tv_sec = timeoutMs / 1000;
  tv.tv_usec = (timeoutMs % 1000) * 1000;
  int n = select(0, &r, &w, &e, timeoutMs < 0 ? nullptr : &tv);
  if (n == SOCKET_ERROR) return -1;
  if (waker != nullptr && FD_ISSET(waker->reader, &r)) Drain(waker);
  int ready = Reduce(read, &r);
  ready += Reduce(write, &w);
  ready += Reduce(error, &e);
  return ready;
}

SysWaker* SysWakerCreate() {
  SysWaker* waker = new (std::nothrow) SysWaker;
  if (waker == nullptr) return nullptr;
  waker->pending = 0;
  sockaddr_in readerAddress, writerAddress;
  waker->reader = BoundUdp(&readerAddress);
  waker->writer = BoundUdp(&writerAddress);
  // Each end accepts datagrams from the other only.
  if (waker->reader == INVALID_SOCKET || waker->writer == INVALID_SOCKET ||
      connect(waker->reader, reinterpret_cast<sockaddr*>(&writerAddress), sizeof writerAddress) != 0 ||
      connect(waker->writer, reinterpret_cast<sockaddr*>(&readerAddress), sizeof readerAddress) != 0) {
    if (waker->reader != INVALID_SOCKET) closesocket(waker->reader);
    if (waker->writer != INVALID_SOCKET) closesocket(waker->writer);
    delete waker;
    return nullptr;
  }
  return waker;
}

void SysWake(SysWaker* waker) {
  if (InterlockedExchange(&waker->pending, 1) == 1) return;  // already on its way
  char one = 1;
  // A send that failed leaves nothing to drain: the next wake tries again.
  if (send(waker->writer, &one, 1, 0) == SOCKET_ERROR) InterlockedExchange(&waker->pending, 0);
}

void SysWakerClose(SysWaker* waker) {
  if (waker == nullptr) return;
  closesocket(waker->reader);
  closesocket(waker->writer);
  delete waker;
}
