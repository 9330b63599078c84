/*
 * Implements loopback::Client on a non-blocking socket, turning each blocking-style operation into
 * a loop of system calls and poll waits bounded by one absolute deadline. Connect is StartConnect
 * followed by FinishConnect and closes the socket if either fails; sending and reading retry on
 * EINTR and wait on EAGAIN. The receive-buffer size and source address are stored first and
 * applied when Open or StartConnect creates the socket, so they must be set before connecting. fd_
 * is -1 whenever no socket is open.
 */
#include "tools/loopback/client.h"

#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace loopback {

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {

// Milliseconds left to an absolute deadline, floored at 0 so a passed deadline makes poll return
// at once.
int Left(std::int64_t deadline) {
  const std::int64_t left = deadline - NowMs();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for events on fd until the deadline; the revents, or 0 on time-out.
short PollUntil(int fd, short events, std::int64_t deadline) {
  // EINTR restarts with the time left recomputed from the deadline, so interruptions never
  // lengthen the wait; any other poll error is reported as POLLERR.
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, Left(deadline));
    if (n > 0) return p.revents;
    if (n == 0) return 0;
    if (errno != EINTR) return POLLERR;
  }
}

}  // namespace

Client::~Client() { Close(); }

// The moved-from client is left without a descriptor, so only one destructor closes the socket.
Client::Client(Client&& other) noexcept
    : fd_(other.fd_), receiveBuffer_(other.receiveBuffer_), source_(std::move(other.source_)) {
  other.fd_ = -1;
}

Client& Client::operator=(Client&& other) noexcept {
  if (this != &other) {
    // Closes any socket this client owned before taking the other's.
    Close();
    fd_ = other.fd_;
    receiveBuffer_ = other.receiveBuffer_;
    source_ = std::move(other.source_);
    other.fd_ = -1;
  }
  return *this;
}

bool Client::Open(int family) {
  Close();
  fd_ = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // Applied right after the socket is created, before any connect; a failing setsockopt is
  // ignored.
  if (fd_ >= 0 && receiveBuffer_ > 0)
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer_, sizeof receiveBuffer_);
  return fd_ >= 0;
}

void Client::SetReceiveBuffer(int bytes) { receiveBuffer_ = bytes; }

void Client::SetSource(const std::string& address) { source_ = address; }

bool Client::StartConnect(const Target& target) {
  if (!Open(target.address.ss_family)) return false;
  // The source is bound only for IPv4 targets; bad source text or a failed bind fails the start
  // with the socket still open, which Connect then closes.
  if (!source_.empty() && target.address.ss_family == AF_INET) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (inet_pton(AF_INET, source_.c_str(), &local.sin_addr) != 1 ||
        bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      return false;
    }
  }
  const int r = connect(fd_, reinterpret_cast<const sockaddr*>(&target.address), target.length);
  // A non-blocking connect usually reports EINPROGRESS; that and immediate success both count as
  // started.
  return r == 0 || errno == EINPROGRESS;
}

bool Client::FinishConnect(int timeoutMs) {
  if (fd_ < 0) return false;
  const short revents = PollUntil(fd_, POLLOUT, NowMs() + timeoutMs);
  // Writable means the connect ended, not that it succeeded; SO_ERROR tells a refusal from a
  // connection.
  if (!(revents & POLLOUT)) return false;
  int error = 0;
  socklen_t length = sizeof error;
  return getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

bool Client::Connect(const Target& target, int timeoutMs) {
  if (!StartConnect(target)) {
    Close();
    return false;
  }
  if (!FinishConnect(timeoutMs)) {
    Close();
    return false;
  }
  return true;
}

bool Client::SendAll(const std::string& bytes, int timeoutMs) {
  // One deadline covers all partial sends, so a slow reader cannot stretch the call past
  // timeoutMs.
  const std::int64_t deadline = NowMs() + timeoutMs;
  std::size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!(PollUntil(fd_, POLLOUT, deadline) & POLLOUT)) return false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Any other error, such as EPIPE or ECONNRESET, fails at once without waiting.
    return false;
  }
  return fd_ >= 0;
}

std::string Client::ReadToClose(int timeoutMs, bool* closed, bool* reset) {
  const std::int64_t deadline = NowMs() + timeoutMs;
  std::string got;
  *closed = false;
  if (reset != nullptr) *reset = false;
  char buffer[16384];
  while (fd_ >= 0) {
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) {
      got.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      *closed = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A time-out leaves *closed false and returns whatever arrived before it.
      if (PollUntil(fd_, POLLIN, deadline) == 0) break;
      continue;
    }
    *closed = true;
    if (reset != nullptr) *reset = errno == ECONNRESET;
    break;
  }
  return got;
}

bool Client::WaitReadable(int timeoutMs) {
  if (fd_ < 0) return false;
  // POLLRDHUP also wakes on the peer's half close, even with no data to read.
  return PollUntil(fd_, POLLIN | POLLRDHUP, NowMs() + timeoutMs) != 0;
}

bool Client::PeerClosed() const {
  if (fd_ < 0) return true;
  tcp_info info{};
  socklen_t length = sizeof info;
  // A failed getsockopt answers false, as if the peer were still open.
  if (getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
  return info.tcpi_state == TCP_CLOSE_WAIT || info.tcpi_state == TCP_CLOSE;
}

void Client::Reset() {
  if (fd_ < 0) return;
  // Linger on with a zero time makes close drop unsent data and send a reset instead of an orderly
  // close.
  linger l{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd_);
  fd_ = -1;
}

void Client::ShutdownSend() {
  if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}

void Client::Close() {
  if (fd_ < 0) return;
  close(fd_);
  fd_ = -1;
}

}  // namespace loopback
