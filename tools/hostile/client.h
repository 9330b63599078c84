// One TCP connection to the server under test, driven with POSIX sockets.
// Every call is bounded by a time-out; nothing here blocks without one.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace hostile {

// The server's address: IPv4 loopback only (127.0.0.0/8).
struct Target {
  sockaddr_in address{};
  std::string text;
};

// Parses a dotted IPv4 address and a port; false (with error) when it is
// not a loopback address.
bool ResolveTarget(const std::string& host, int port, Target* target, std::string* error);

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
  // A small receive buffer, before connecting (clients that never read).
  void SetReceiveBuffer(int bytes);
  // Closes with a reset (linger 0) instead of an orderly close.
  void Reset();
  // Ends the sending side only.
  void ShutdownSend();
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }

 private:
  bool Open();
  int fd_ = -1;
};

}  // namespace hostile
