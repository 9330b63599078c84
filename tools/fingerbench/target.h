// Resolves the benchmark's target and makes sure it is a loopback address.
#pragma once

#include <sys/socket.h>

#include <string>

namespace fingerbench {

struct Target {
  sockaddr_storage address{};
  socklen_t length = 0;
  std::string text;  // numeric form, for reports
};

// The first address of host:port; false (with error) when it cannot be
// resolved or is not in 127.0.0.0/8 or ::1: load goes to this machine only.
bool ResolveLoopbackTarget(const std::string& host, const std::string& port,
                           Target& target, std::string& error);

bool IsLoopback(const sockaddr* address);

}  // namespace fingerbench
