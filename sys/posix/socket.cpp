// BSD sockets for the POSIX build.
#include "sys/socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "sys/fault.h"
#include "sys/posix/socket_internal.h"

namespace {

// The last failure of this thread; successful calls leave it unchanged, so it is only meaningful
// right after a failed call.
thread_local SysSocketError t_lastError = SysSocketError::None;

int Fd(SysSocket s) { return static_cast<int>(s); }

void SetCloseOnExec(int fd) { fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// A closed peer must give an error, not SIGPIPE.
#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

// Sets SO_NOSIGPIPE on each socket only where MSG_NOSIGNAL is missing; otherwise kSendFlags
// already covers every send and this does nothing.
void NoSigPipe(int fd) {
#if !defined(MSG_NOSIGNAL) && defined(SO_NOSIGPIPE)
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
}

// The address is already in network order and copied as is. The port is cut to 16 bits before
// htons, so 70000 becomes 4464.
sockaddr_in MakeAddress(std::uint32_t addressNetworkOrder, int port) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = addressNetworkOrder;
  return a;
}

}  // namespace

void SysPosixSetSocketError(SysSocketError error) { t_lastError = error; }

// errno values not listed here, ECONNRESET included, all become Other. The guard keeps a duplicate
// case label out where EWOULDBLOCK equals EAGAIN.
void SysPosixSetSocketErrno(int err) {
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      t_lastError = SysSocketError::WouldBlock;
      break;
    case EINPROGRESS:
      t_lastError = SysSocketError::InProgress;
      break;
    case ENOBUFS:
    case ENOMEM:
      t_lastError = SysSocketError::NoBuffers;
      break;
    case EAFNOSUPPORT:
      t_lastError = SysSocketError::NoFamily;
      break;
    default:
      t_lastError = SysSocketError::Other;
      break;
  }
}

SysSocketError SysLastSocketError() { return t_lastError; }

bool SysSocketLibraryNeeded() { return false; }

// Reports the soft RLIMIT_NOFILE as the socket limit. An infinite soft limit, one of INT_MAX or
// more, or a failed getrlimit all give INT_MAX. The limit counts every descriptor, not only
// sockets.
bool SysSocketLibraryStart(int* maxSockets) {
  if (SysFaultHit(SysFault::SocketStart)) return false;
  int limit = INT_MAX;
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
      rl.rlim_cur < static_cast<rlim_t>(INT_MAX)) {
    limit = static_cast<int>(rl.rlim_cur);
  }
  if (SysFaultHit(SysFault::SocketLimit)) limit = 9;
  if (maxSockets != nullptr) *maxSockets = limit;
  return true;
}

// Fails only when the fault is injected.
bool SysSocketLibraryStop() { return !SysFaultHit(SysFault::SocketStop); }

SysSocket SysTcpSocket() {
  if (SysFaultHit(SysFault::Socket)) {
    t_lastError = SysSocketError::Other;
    return kSysInvalidSocket;
  }
  int fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (fd < 0) {
    SysPosixSetSocketErrno(errno);
    return kSysInvalidSocket;
  }
  // Close-on-exec comes from a separate fcntl call after the socket exists.
  SetCloseOnExec(fd);
  NoSigPipe(fd);
  return static_cast<SysSocket>(fd);
}

SysSocket SysTcpSocket6() {
  if (SysFaultHit(SysFault::Socket)) {
    t_lastError = SysSocketError::Other;
    return kSysInvalidSocket;
  }
  if (SysFaultHit(SysFault::NoIPv6)) {
    t_lastError = SysSocketError::NoFamily;
    return kSysInvalidSocket;
  }
  int fd = socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
  if (fd < 0) {
    SysPosixSetSocketErrno(errno);
    return kSysInvalidSocket;
  }
  // IPv6 alone: the IPv4 socket beside it keeps IPv4, and neither takes the
  // other's port whatever the system's default (net.ipv6.bindv6only).
  int on = 1;
  // If V6ONLY cannot be set, the socket is closed rather than returned with the system's default
  // dual-stack behaviour.
  if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
    SysPosixSetSocketErrno(errno);
    close(fd);
    return kSysInvalidSocket;
  }
  SetCloseOnExec(fd);
  NoSigPipe(fd);
  return static_cast<SysSocket>(fd);
}

bool SysBindAny6(SysSocket s, int port) {
  if (SysFaultHit(SysFault::Bind)) {
    t_lastError = SysSocketError::Other;
    return false;
  }
  int reuse = 1;  // as SysBind: a restart may listen again at once
  // A failed setsockopt is ignored; bind is still tried.
  setsockopt(Fd(s), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in6 a;
  std::memset(&a, 0, sizeof a);
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<std::uint16_t>(port));
  a.sin6_addr = in6addr_any;
  if (bind(Fd(s), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    SysPosixSetSocketErrno(errno);
    return false;
  }
  return true;
}

bool SysBind(SysSocket s, std::uint32_t addressNetworkOrder, int port) {
  if (SysFaultHit(SysFault::Bind)) {
    t_lastError = SysSocketError::Other;
    return false;
  }
  // A server that just closed connections leaves them in TIME_WAIT; without
  // SO_REUSEADDR it could not listen on its port again for a minute after a
  // restart. On POSIX the option never lets two sockets listen on one port
  // (unlike Windows, where the engine leaves it unset).
  int reuse = 1;
  setsockopt(Fd(s), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in a = MakeAddress(addressNetworkOrder, port);
  if (bind(Fd(s), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    SysPosixSetSocketErrno(errno);
    return false;
  }
  return true;
}

bool SysListen(SysSocket s) {
  if (SysFaultHit(SysFault::Listen)) {
    t_lastError = SysSocketError::Other;
    return false;
  }
  // SOMAXCONN asks for the largest backlog the system allows.
  if (listen(Fd(s), SOMAXCONN) != 0) {
    SysPosixSetSocketErrno(errno);
    return false;
  }
  return true;
}

// Returns 0 on failure. It reads either family's port, so after binding to port 0 it reports the
// port the system chose.
int SysLocalPort(SysSocket s) {
  sockaddr_storage a;
  std::memset(&a, 0, sizeof a);
  socklen_t len = sizeof a;
  if (getsockname(Fd(s), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    SysPosixSetSocketErrno(errno);
    return 0;
  }
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

// The outputs are cleared first, so every failure leaves an empty address and port 0. An aborted
// pending connection returns kSysAbortedSocket without touching the last error, so the caller can
// tell it apart from a failure.
SysSocket SysAccept(SysSocket listener, char peerAddress[64], int* peerPort) {
  if (peerAddress != nullptr) peerAddress[0] = '\0';
  if (peerPort != nullptr) *peerPort = 0;
  if (SysFaultHit(SysFault::Accept)) {
    t_lastError = SysSocketError::Other;
    return kSysInvalidSocket;
  }
  if (SysFaultHit(SysFault::AcceptAborted)) return kSysAbortedSocket;
  sockaddr_storage a;
  std::memset(&a, 0, sizeof a);
  int fd;
  do {
    socklen_t len = sizeof a;
#ifdef SOCK_CLOEXEC
    // One call instead of accept and two fcntl calls. The socket stays
    // blocking, as on Windows: the pump's send of a long answer waits for
    // room instead of cutting it short.
    fd = accept4(Fd(listener), reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC);
#else
    // Without accept4, close-on-exec is set by a separate call after the accept.
    fd = accept(Fd(listener), reinterpret_cast<sockaddr*>(&a), &len);
    if (fd >= 0) SetCloseOnExec(fd);
#endif
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ECONNABORTED) return kSysAbortedSocket;
    SysPosixSetSocketErrno(errno);
    return kSysInvalidSocket;
  }
  NoSigPipe(fd);
  const void* address = nullptr;
  int port = 0;
  if (a.ss_family == AF_INET6) {
    const sockaddr_in6* a6 = reinterpret_cast<const sockaddr_in6*>(&a);
    address = &a6->sin6_addr;
    port = ntohs(a6->sin6_port);
  } else {
    const sockaddr_in* a4 = reinterpret_cast<const sockaddr_in*>(&a);
    address = &a4->sin_addr;
    port = ntohs(a4->sin_port);
  }
  // 64 bytes hold the longest IPv6 text form. If the conversion fails, the address is left empty
  // while the port is still reported.
  if (peerAddress != nullptr && inet_ntop(a.ss_family, address, peerAddress, 64) == nullptr) {
    peerAddress[0] = '\0';
  }
  if (peerPort != nullptr) *peerPort = port;
  return static_cast<SysSocket>(fd);
}

// A negative size is read as 0. The result 0 means the peer shut down or the size was 0; EINTR is
// retried.
int SysRecv(SysSocket s, void* data, int size) {
  if (SysFaultHit(SysFault::Recv)) {
    t_lastError = SysSocketError::Other;
    return -1;
  }
  ssize_t n;
  do {
    n = recv(Fd(s), data, size < 0 ? 0 : static_cast<std::size_t>(size), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    SysPosixSetSocketErrno(errno);
    return -1;
  }
  return static_cast<int>(n);
}

int SysRecvIfWaiting(SysSocket s, void* data, int size) {
  if (SysFaultHit(SysFault::Recv)) {
    t_lastError = SysSocketError::Other;
    return -1;
  }
  ssize_t n;
  do {
    // MSG_DONTWAIT makes this one call non-blocking without changing the socket's mode: nothing
    // queued gives -1 with WouldBlock.
    n = recv(Fd(s), data, size < 0 ? 0 : static_cast<std::size_t>(size), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    SysPosixSetSocketErrno(errno);
    return -1;
  }
  return static_cast<int>(n);
}

int SysSend(SysSocket s, const void* data, int size) {
  if (SysFaultHit(SysFault::Send)) {
    t_lastError = SysSocketError::Other;
    return -1;
  }
  if (SysFaultHit(SysFault::SendNoBufs)) {
    t_lastError = SysSocketError::NoBuffers;
    return -1;
  }
  if (SysFaultHit(SysFault::SendWouldBlock)) {
    t_lastError = SysSocketError::WouldBlock;
    return -1;
  }
  // The SendPartial fault sends half, at least one byte: size 10 sends 5, size 3 sends 1, size 1
  // sends 1.
  if (size > 0 && SysFaultHit(SysFault::SendPartial)) size = size / 2 > 1 ? size / 2 : 1;
  ssize_t n;
  do {
    // send may take fewer bytes than asked; the count returned is what went out.
    n = send(Fd(s), data, size < 0 ? 0 : static_cast<std::size_t>(size), kSendFlags);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    SysPosixSetSocketErrno(errno);
    return -1;
  }
  return static_cast<int>(n);
}

// The results of both shutdown calls are ignored.
void SysShutdownBoth(SysSocket s) { shutdown(Fd(s), SHUT_RDWR); }

void SysShutdownSend(SysSocket s) { shutdown(Fd(s), SHUT_WR); }

bool SysCloseSocket(SysSocket s) {
  // The fault is read before close, so the descriptor is closed either way; the injected failure
  // is reported only when close itself succeeded.
  bool fail = SysFaultHit(SysFault::CloseSocket);
  // close() is never retried: after EINTR the descriptor is already gone on Linux.
  if (close(Fd(s)) != 0) {
    SysPosixSetSocketErrno(errno);
    return false;
  }
  if (fail) {
    t_lastError = SysSocketError::Other;
    return false;
  }
  return true;
}

bool SysConnect(SysSocket s, std::uint32_t addressNetworkOrder, int port) {
  sockaddr_in a = MakeAddress(addressNetworkOrder, port);
  if (connect(Fd(s), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    SysPosixSetSocketErrno(errno);
    return false;
  }
  return true;
}

bool SysConnectLoopback6(SysSocket s, int port) {
  sockaddr_in6 a;
  std::memset(&a, 0, sizeof a);
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<std::uint16_t>(port));
  a.sin6_addr = in6addr_loopback;
  if (connect(Fd(s), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    SysPosixSetSocketErrno(errno);
    return false;
  }
  return true;
}

// ms is split into seconds and microseconds: 2500 gives 2 s and 500000 µs. A value of 0 means no
// timeout.
bool SysSetReceiveTimeout(SysSocket s, int ms) {
  timeval tv;
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  if (setsockopt(Fd(s), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    SysPosixSetSocketErrno(errno);
    return false;
  }
  return true;
}

// A zero linger time makes close reset the connection and discard unsent data instead of closing
// it gracefully.
void SysAbortiveClose(SysSocket s) {
  linger l;
  l.l_onoff = 1;
  l.l_linger = 0;
  setsockopt(Fd(s), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(Fd(s));
}

// Accepts only dotted-decimal text with four parts; on failure the output is left untouched.
bool SysParseIPv4(const char* text, std::uint32_t* addressNetworkOrder) {
  in_addr a;
  if (text == nullptr || inet_pton(AF_INET, text, &a) != 1) return false;
  *addressNetworkOrder = a.s_addr;
  return true;
}
