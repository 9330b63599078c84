// The native program's OnError hook: every engine failure on stderr.
#pragma once
#include <cstdint>
#include <string>

#include "net/tcp_server.h"

// Prints "tarnwick: error <code>: <message>", the peer when there is one,
// and the system's reason for the codes that follow a failed system call.
// A line identical to the last one printed less than a second before is
// only counted; the next copy printed carries the count. Any thread (the
// main thread, the pump, client threads).
void PrintEngineError(CTcpServer* server, CSocketClient* client, int code, const char* message);
// Prints the count of repeats not yet told. Main thread, at the end.
void FlushEngineErrors();

// The errno of the latest failed bind reported on any thread, 0 if none.
int LastBindErrno();

// The bound on repeated lines, apart from the clock and stderr. Not
// thread-safe by itself (PrintEngineError holds a mutex around it).
class RepeatThrottle {
 public:
  // What to print for `line` (ending in '\n') reported at nowMs: the line,
  // "" while it repeats within the second, or the line with the number of
  // times it was reported since it was last printed; a pending count of the
  // line before comes first.
  std::string Pass(const std::string& line, std::uint64_t nowMs);
  // The pending count of the last line, or "".
  std::string Flush();

 private:
  static std::string Counted(const std::string& line, std::uint64_t times);
  std::string last_;
  std::uint64_t lastShownMs_ = 0;
  std::uint64_t repeats_ = 0;  // reports of last_ not yet told
};
