#include "target.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

namespace loopback {

bool IsLoopback(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) return v6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

bool ResolveLoopbackTarget(const std::string& host, const std::string& port,
                           Target& target, std::string& error,
                           const std::string& whyLoopbackOnly) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    error = "cannot resolve " + host + ":" + port + ": " + gai_strerror(rc);
    return false;
  }
  bool ok = false;
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (!IsLoopback(a->ai_addr)) continue;
    std::memcpy(&target.address, a->ai_addr, a->ai_addrlen);
    target.length = a->ai_addrlen;
    char name[NI_MAXHOST] = {0};
    char service[NI_MAXSERV] = {0};
    getnameinfo(a->ai_addr, a->ai_addrlen, name, sizeof name, service,
                sizeof service, NI_NUMERICHOST | NI_NUMERICSERV);
    // Brackets keep an IPv6 address's colons apart from the port's, as in "[::1]:79".
    target.text = a->ai_family == AF_INET6
                      ? std::string("[") + name + "]:" + service
                      : std::string(name) + ":" + service;
    ok = true;
    break;
  }
  // Freed on both the found and not-found paths before the result is reported.
  freeaddrinfo(found);
  if (!ok) error = host + " is not a loopback address" + whyLoopbackOnly;
  return ok;
}

}  // namespace loopback
