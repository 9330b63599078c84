// Helpers shared by the tests: loopback clients and bounded waits.
#include "tests/support/test_support.h"

#include <algorithm>

#include "sys/clock.h"
#include "sys/socket_set.h"

namespace test {
namespace {

// Parsed on each call. The address stays 0 if the parse fails.
std::uint32_t Loopback() {
  std::uint32_t address = 0;
  SysParseIPv4("127.0.0.1", &address);
  return address;
}

// Starts the socket library once for the helpers (Windows Sockets is
// reference-counted, so the code under test starts and releases its own).
// Runs before main, so no fault a test arms can stop it.
struct SocketLibrary {
  SocketLibrary() {
    int maxSockets = 0;
    // The limit is an out-parameter the helpers do not use.
    SysSocketLibraryStart(&maxSockets);
  }
} g_socketLibrary;

// Milliseconds left until deadline (a tick count), never below 0.
int Left(std::uint32_t deadline) {
  // The unsigned difference cast to signed keeps the distance right across a tick-count wrap. For
  // example, deadline 5 at tick 0xFFFFFFFE gives 7.
  std::int32_t left = static_cast<std::int32_t>(deadline - SysTickCount());
  return left < 0 ? 0 : left;
}

// Waits until s is readable or the deadline passes; false on time-out.
bool WaitReadable(SysSocket s, std::uint32_t deadline) {
  for (;;) {
    SysSocketSet read;
    SysSetClear(&read);
    SysSetAdd(&read, s);
    int left = Left(deadline);
    // A negative result or a spent deadline ends the wait. A 0 result with time left loops, so a
    // zero time-out still polls once.
    int n = SysSelect(&read, nullptr, nullptr, left);
    if (n > 0) return true;
    if (n < 0 || left == 0) return false;
  }
}

}  // namespace

LoopbackClient::~LoopbackClient() { Close(); }

bool LoopbackClient::Connect(int port) {
  // Any earlier socket is closed first, so one client object can reconnect.
  Close();
  socket_ = SysTcpSocket();
  if (socket_ == kSysInvalidSocket) return false;
  if (!SysConnect(socket_, Loopback(), port)) {
    Close();
    return false;
  }
  return true;
}

bool LoopbackClient::Connect6(int port) {
  Close();
  socket_ = SysTcpSocket6();
  if (socket_ == kSysInvalidSocket) return false;
  if (!SysConnectLoopback6(socket_, port)) {
    Close();
    return false;
  }
  return true;
}

// The client end is bound to the given local IPv4 address with port 0, so the server sees the
// connection coming from that address. The server is always reached on 127.0.0.1.
bool LoopbackClient::ConnectFrom(const char* from, int port) {
  Close();
  std::uint32_t local = 0;
  if (!SysParseIPv4(from, &local)) return false;
  socket_ = SysTcpSocket();
  if (socket_ == kSysInvalidSocket) return false;
  if (!SysBind(socket_, local, 0) || !SysConnect(socket_, Loopback(), port)) {
    Close();
    return false;
  }
  return true;
}

void LoopbackClient::ShutdownSend() {
  if (IsOpen()) SysShutdownSend(socket_);
}

bool LoopbackClient::Send(const std::string& bytes) {
  if (!IsOpen()) return false;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // Chunks of at most 1 << 20 bytes keep the count within int. A short send only advances the
    // offset.
    int chunk = static_cast<int>(std::min<std::size_t>(bytes.size() - sent, 1 << 20));
    int n = SysSend(socket_, bytes.data() + sent, chunk);
    // A zero or negative result ends with false. Bytes already sent stay sent.
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::string LoopbackClient::ReadSome(std::size_t count, int timeoutMs) {
  std::string got;
  if (!IsOpen()) return got;
  std::uint32_t deadline = SysTickCount() + static_cast<std::uint32_t>(timeoutMs);
  char buffer[4096];
  // Stops at count bytes, at the deadline, at end of stream or on error. Each receive can take up
  // to 4096 bytes, so the result may exceed count.
  while (got.size() < count && WaitReadable(socket_, deadline)) {
    int n = SysRecv(socket_, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

std::string LoopbackClient::ReadToClose(int timeoutMs) {
  // npos as the count means read until the peer closes or the deadline passes.
  return ReadSome(std::string::npos, timeoutMs);
}

bool LoopbackClient::WaitClosed(int timeoutMs) {
  if (!IsOpen()) return true;
  std::uint32_t deadline = SysTickCount() + static_cast<std::uint32_t>(timeoutMs);
  char buffer[4096];
  // Arriving data is read and discarded. True once a receive returns 0 or an error, false at the
  // deadline.
  while (WaitReadable(socket_, deadline)) {
    int n = SysRecv(socket_, buffer, sizeof buffer);
    if (n <= 0) return true;  // end of stream or reset
  }
  return false;
}

void LoopbackClient::Reset() {
  if (!IsOpen()) return;
  // The socket is then marked invalid, so the destructor's Close does nothing.
  SysAbortiveClose(socket_);
  socket_ = kSysInvalidSocket;
}

void LoopbackClient::Close() {
  if (!IsOpen()) return;
  SysCloseSocket(socket_);
  socket_ = kSysInvalidSocket;
}

bool WaitFor(const std::function<bool()>& cond, int timeoutMs) {
  std::uint32_t deadline = SysTickCount() + static_cast<std::uint32_t>(timeoutMs);
  for (;;) {
    if (cond()) return true;
    // The condition is checked once more at the deadline, so one met during the last 1 ms sleep
    // still counts.
    if (Left(deadline) == 0) return cond();
    SysSleep(1);
  }
}

int FreePort() {
  SysSocket s = SysTcpSocket();
  if (s == kSysInvalidSocket) return 0;
  int port = 0;
  // Binding to port 0 lets the system pick a free port, which is read back and released. The
  // result is 0 on failure, and the port can be taken by another bind before use.
  if (SysBind(s, Loopback(), 0)) port = SysLocalPort(s);
  SysCloseSocket(s);
  return port;
}

SysSocket LoopbackListener(int* port) {
  *port = 0;
  SysSocket s = SysTcpSocket();
  if (s == kSysInvalidSocket) return s;
  // On failure the socket is closed and *port stays 0. On success the caller owns the socket.
  if (!SysBind(s, Loopback(), 0) || !SysListen(s)) {
    SysCloseSocket(s);
    return kSysInvalidSocket;
  }
  *port = SysLocalPort(s);
  return s;
}

}  // namespace test
