// A loopback target: the address of a server on this machine.
#pragma once

#include <sys/socket.h>

#include <string>

namespace loopback {

struct Target {
  sockaddr_storage address{};
  socklen_t length = 0;
  std::string text;  // numeric form, for reports: "127.0.0.1:79", "[::1]:79"
};

// The first address of host:port that is in 127.0.0.0/8 or ::1; false
// (with error) when there is none. A host that resolves only elsewhere is
// refused with error "HOST is not a loopback address" followed by
// whyLoopbackOnly: the tools reach this machine only.
bool ResolveLoopbackTarget(const std::string& host, const std::string& port,
                           Target& target, std::string& error,
                           const std::string& whyLoopbackOnly = "");

bool IsLoopback(const sockaddr* address);

}  // namespace loopback
