// Helpers shared by the tests: loopback clients and bounded waits.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "sys/socket.h"

namespace test {

// A blocking loopback TCP client. Any thread.
class LoopbackClient {
 public:
  LoopbackClient() = default;
  ~LoopbackClient();
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  // Connects to 127.0.0.1:port; false on failure.
  bool Connect(int port);
  // Connects to [::1]:port; false on failure.
  bool Connect6(int port);
  // Connects to 127.0.0.1:port from the loopback address `from` (say
  // "127.0.0.2"); false when the socket cannot be bound there or connect fails.
  bool ConnectFrom(const char* from, int port);
  // Ends the sending side only: the server sees the end of the stream.
  void ShutdownSend();
  bool Send(const std::string& bytes);
  // Reads until the server closes or timeoutMs passes; what arrived.
  std::string ReadToClose(int timeoutMs = 10000);
  // Reads at least `count` bytes or until close/time-out.
  std::string ReadSome(std::size_t count, int timeoutMs = 10000);
  // True when the server closed the connection within timeoutMs (EOF or reset).
  bool WaitClosed(int timeoutMs = 10000);
  // Closes with an RST instead of a FIN.
  void Reset();
  void Close();
  bool IsOpen() const { return socket_ != kSysInvalidSocket; }

 private:
  SysSocket socket_ = kSysInvalidSocket;
};

// Polls cond every millisecond until it holds or timeoutMs passes.
bool WaitFor(const std::function<bool()>& cond, int timeoutMs = 10000);

// A TCP port on 127.0.0.1 that is free at the moment of the call.
int FreePort();

// A socket listening on 127.0.0.1 at a free port (*port), or
// kSysInvalidSocket (with *port 0) when that fails.
SysSocket LoopbackListener(int* port);

}  // namespace test
