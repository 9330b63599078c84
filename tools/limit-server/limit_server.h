// The yardstick server: one thread, one epoll set. For each connection it
// reads the request until a CR or LF arrives or the client closes its side,
// writes one fixed answer and closes. A connection that stays silent is
// closed after the idle time-out. It does as little as a Finger server can,
// so its figures are the limit of this machine.
#pragma once

#include <string>

namespace limit_server {

struct Config {
  std::string bind_address = "127.0.0.1";
  int port = 0;
  std::string answer = "Brisavel limit server\r\n";
  int idle_timeout_s = 60;
};

// Serves until SIGINT or SIGTERM. Returns the process exit code; prints the
// reason on stderr when it cannot serve.
int Serve(const Config& config);

}  // namespace limit_server
