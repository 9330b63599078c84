// One TCP connection to a server on this machine, driven with POSIX
// sockets. Every call is bounded by a time-out; nothing here blocks without
// one. Any thread, one thread per client at a time.
#pragma once

#include <cstdint>
#include <string>

#include "tools/loopback/target.h"

namespace loopback {

// Milliseconds since an arbitrary start, steady.
std::int64_t NowMs();

class Client {
 public:
  Client() = default;
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Client(Client&& other) noexcept;
  Client& operator=(Client&& other) noexcept;

  // Connects within timeoutMs; false when refused or timed out.
  bool Connect(const Target& target, int timeoutMs);
  // Starts a non-blocking connect; FinishConnect waits for it.
  bool StartConnect(const Target& target);
  bool FinishConnect(int timeoutMs);
  // Sends every byte within timeoutMs; false when the server closed,
  // reset or did not take them in time.
  bool SendAll(const std::string& bytes, int timeoutMs);
  // Reads until the server closes (end of stream or reset) or timeoutMs
  // passes. *closed tells which; *reset whether it was a reset.
  std::string ReadToClose(int timeoutMs, bool* closed, bool* reset = nullptr);
  // Waits up to timeoutMs for the server to close or send, without
  // consuming data: true when the connection became readable or hung up.
  bool WaitReadable(int timeoutMs);
  // True when the server has closed its side (the socket is in CLOSE-WAIT
  // or closed), found without reading from it.
  bool PeerClosed() const;
  // A small receive buffer, set before connecting (clients that never read).
  void SetReceiveBuffer(int bytes);
  // The IPv4 loopback address to connect from ("127.0.0.2"), set before
  // connecting; "" (the default) lets the system choose. A connection to an
  // IPv6 target ignores it.
  void SetSource(const std::string& address);
  // Closes with a reset (linger 0) instead of an orderly close.
  void Reset();
  // Ends the sending side only.
  void ShutdownSend();
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }

 private:
  bool Open(int family);
  int fd_ = -1;
  int receiveBuffer_ = 0;  // 0: the system's size
  std::string source_;     // "": the system's choice
};

}  // namespace loopback
