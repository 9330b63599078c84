/*
 * Runs a single-threaded epoll loop that accepts loopback TCP connections, reads each request
 * until a CR or LF arrives or the client closes, sends the configured answer and closes. Server
 * owns the epoll set, the listener and a signalfd for SIGINT and SIGTERM. Run waits with a
 * time-out taken from the oldest pending expiry, hands each event to AcceptAll or OnClient, then
 * calls ExpireIdle. Per-connection state lives in clients_, indexed by descriptor, and a
 * generation counter marks queued Expiry records for a reused descriptor as stale.
 */
#include "limit_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

namespace limit_server {

namespace {

// Monotonic milliseconds, so deadlines ignore wall-clock changes; 5 s plus 250000000 ns gives
// 5250.
uint64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000ULL +
         static_cast<uint64_t>(ts.tv_nsec) / 1000000ULL;
}

// State of one accepted socket; open lets OnClient ignore events for a descriptor already closed
// earlier in the same pass.
struct Client {
  bool open = false;
  bool answering = false;  // the request is complete; the answer is going out
  size_t written = 0;      // answer bytes sent
  // Bumped on each accept into this slot, so an Expiry queued for an earlier connection on the
  // same descriptor no longer matches.
  uint32_t generation = 0;
};

// A pending idle close, valid only while clients_[fd] is open with the same generation.
struct Expiry {
  int fd;
  uint32_t generation;
  uint64_t deadline_ms;
};

class Server {
 public:
  explicit Server(const Config& config) : config_(config) {}

  ~Server() {
    for (size_t fd = 0; fd < clients_.size(); ++fd)
      if (clients_[fd].open) close(static_cast<int>(fd));
    if (listener_ >= 0) close(listener_);
    if (signals_ >= 0) close(signals_);
    if (epoll_ >= 0) close(epoll_);
  }

  int Run() {
    if (!Open()) return 1;
    std::printf("limit-server: listening on %s:%d, stop with SIGINT or SIGTERM\n",
                config_.bind_address.c_str(), config_.port);
    std::fflush(stdout);
    // Up to 256 events per wait; sockets still ready beyond that are reported again on the next
    // pass because the set is level-triggered.
    std::vector<epoll_event> events(256);
    for (;;) {
      // WaitMs gives -1 to block when nothing can expire, otherwise the milliseconds left until
      // the oldest deadline.
      int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()),
                         WaitMs());
      // On EINTR n stays negative, so the dispatch loop is skipped but ExpireIdle still runs.
      if (n < 0 && errno != EINTR) {
        std::fprintf(stderr, "limit-server: epoll_wait: %s\n", std::strerror(errno));
        return 1;
      }
      for (int k = 0; k < n; ++k) {
        int fd = events[k].data.fd;
        // A readable signalfd means SIGINT or SIGTERM arrived; returning lets the destructor close
        // every open descriptor.
        if (fd == signals_) return 0;
        if (fd == listener_) {
          AcceptAll();
        } else {
          OnClient(fd, events[k].events);
        }
      }
      // Runs after every wake-up, so deadlines are checked even when client traffic keeps
      // epoll_wait returning early.
      ExpireIdle();
    }
  }

 private:
  bool Open() {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    // The signals must be blocked for them to queue on the signalfd instead of ending the process.
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    signal(SIGPIPE, SIG_IGN);
    signals_ = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (signals_ < 0 || epoll_ < 0 || listener_ < 0) return Fail("setup");
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(config_.port));
    if (inet_pton(AF_INET, config_.bind_address.c_str(), &address.sin_addr) != 1 ||
        (ntohl(address.sin_addr.s_addr) >> 24) != 127) {
      std::fprintf(stderr, "limit-server: %s is not an IPv4 loopback address\n",
                   config_.bind_address.c_str());
      return false;
    }
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      return Fail("bind");
    if (listen(listener_, SOMAXCONN) != 0) return Fail("listen");
    return Add(signals_) && Add(listener_);
  }

  bool Fail(const char* what) {
    std::fprintf(stderr, "limit-server: %s: %s\n", what, std::strerror(errno));
    return false;
  }

  bool Add(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) return Fail("epoll_ctl");
    return true;
  }

  int WaitMs() {
    DropStaleExpiries();
    if (expiries_.empty()) return -1;  // nothing to time out: block
    uint64_t now = NowMs();
    uint64_t deadline = expiries_.front().deadline_ms;
    // A deadline already passed gives 0, so epoll_wait returns at once and ExpireIdle closes it.
    return deadline <= now ? 0 : static_cast<int>(deadline - now);
  }

  void AcceptAll() {
    for (;;) {
      // Drains the whole accept queue, since one wake-up can carry several pending connections.
      int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;  // EAGAIN, or a connection that died in the queue
      // Grows 64 slots past fd so nearby descriptors don't each force a resize; new slots start
      // closed with generation 0.
      if (static_cast<size_t>(fd) >= clients_.size()) clients_.resize(fd + 64);
      Client& c = clients_[fd];
      c.open = true;
      c.answering = false;
      c.written = 0;
      ++c.generation;
      if (!Add(fd)) {
        CloseClient(fd);
        continue;
      }
      // Appending now plus the one fixed time-out keeps the deque sorted by deadline.
      expiries_.push_back({fd, c.generation,
                           NowMs() + static_cast<uint64_t>(config_.idle_timeout_s) * 1000});
    }
  }

  void OnClient(int fd, uint32_t events) {
    Client& c = clients_[fd];
    if (!c.open) return;
    // Reading stops at the first chunk holding CR or LF; the request text itself is discarded.
    if (!c.answering) {
      char buffer[4096];
      for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
          if (std::memchr(buffer, '\r', n) || std::memchr(buffer, '\n', n)) break;
          continue;
        }
        if (n == 0) break;  // the client closed its side: answer what came
        // No line end yet and nothing more to read: wait for the next EPOLLIN with answering still
        // false.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (errno == EINTR) continue;
        CloseClient(fd);
        return;
      }
      c.answering = true;
    }
    (void)events;
    const std::string& answer = config_.answer;
    while (c.written < answer.size()) {
      ssize_t n = send(fd, answer.data() + c.written, answer.size() - c.written,
                       MSG_NOSIGNAL);
      if (n < 0) {
        // Socket buffer full: interest switches to EPOLLOUT, and the next call skips reading
        // because answering is true and resumes at written.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          epoll_event ev{};
          ev.events = EPOLLOUT;
          ev.data.fd = fd;
          epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
          return;
        }
        CloseClient(fd);
        return;
      }
      c.written += static_cast<size_t>(n);
    }
    // Closing right after the last byte marks the end of the answer for the client.
    CloseClient(fd);
  }

  void CloseClient(int fd) {
    clients_[fd].open = false;
    close(fd);  // also leaves the epoll set
  }

  // Pops only while the front is stale; a stale entry behind a live one waits until it reaches the
  // front.
  void DropStaleExpiries() {
    while (!expiries_.empty()) {
      const Expiry& e = expiries_.front();
      const Client& c = clients_[e.fd];
      if (c.open && c.generation == e.generation) return;
      expiries_.pop_front();
    }
  }

  // Every connection gets the same time-out, so the queue is in deadline order.
  void ExpireIdle() {
    uint64_t now = NowMs();
    DropStaleExpiries();
    // Deadline order lets the loop stop at the first live entry whose deadline is still ahead.
    while (!expiries_.empty() && expiries_.front().deadline_ms <= now) {
      CloseClient(expiries_.front().fd);
      expiries_.pop_front();
      DropStaleExpiries();
    }
  }

  const Config& config_;
  int epoll_ = -1;
  int listener_ = -1;
  int signals_ = -1;
  std::vector<Client> clients_;  // indexed by socket
  std::deque<Expiry> expiries_;  // oldest connection first
};

}  // namespace

int Serve(const Config& config) {
  Server server(config);
  return server.Run();
}

}  // namespace limit_server
