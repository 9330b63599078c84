/*
 * Runs the benchmark's client side on one thread over one epoll set, with options.concurrency
 * slots. Each slot repeats a connect, send, optional gap and read cycle against the target. Run
 * starts every slot, then loops: it starts the slots queued in restart_, waits on epoll,
 * dispatches events by the slot index and generation packed into them, and fires expired
 * deadlines. Each exchange ends in Complete or Fail, which update the shared BenchResult and queue
 * the slot again through EndExchange. StartNext makes a slot idle once the count, duration or stop
 * flag forbids another attempt, and the run ends when no slot is active.
 */
#include "load_loop.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

namespace fingerbench {

namespace {

// CLOCK_MONOTONIC keeps deadlines and latencies from moving with wall-clock changes.
uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL +
         static_cast<uint64_t>(ts.tv_nsec);
}

// kIdle: the slot is done for this run; kRestart: between two exchanges.
enum class Phase { kIdle, kRestart, kConnecting, kSending, kGap, kReading };

enum class Failure { kRefused, kReset, kTimeout, kOther };

// One slot's state. It is reused for every exchange the slot runs, and StartNext resets the
// per-exchange fields.
struct Conn {
  int fd = -1;
  uint32_t generation = 0;  // tells this exchange's epoll events from older ones
  Phase phase = Phase::kIdle;
  uint32_t events = 0;      // what epoll watches for this fd now
  uint64_t started_ns = 0;
  // The current step's deadline: connect, send, read or the end of a gap.
  uint64_t deadline_ns = 0;
  uint64_t limit_ns = 0;    // the whole exchange ends by then
  int piece = 0;            // the write being sent
  size_t sent = 0;          // request bytes sent so far
  std::string answer;       // the first answer_cap bytes of the answer
  uint64_t answer_total = 0;
};

class LoadLoop {
 public:
  LoadLoop(const BenchOptions& options, const Target& target,
           const volatile std::sig_atomic_t* stop, BenchResult& result)
      : o_(options), target_(target), stop_(stop), r_(result),
        conns_(options.concurrency) {}

  // Closes whatever a slot still holds, as when Run returns on an epoll_wait error.
  ~LoadLoop() {
    for (Conn& c : conns_)
      if (c.fd >= 0) close(c.fd);
    if (epoll_ >= 0) close(epoll_);
  }

  bool Run(std::string& error) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) {
      error = std::string("epoll_create1: ") + std::strerror(errno);
      return false;
    }
    // Reserves room for 65536 latencies; the vector still grows beyond that.
    r_.latencies_ns.reserve(1 << 16);
    read_buffer_.resize(65536);
    start_ns_ = NowNs();
    // A duration of zero or less gives no time bound, leaving -n or the stop flag to end the run.
    end_ns_ = o_.duration_s > 0
                  ? start_ns_ + static_cast<uint64_t>(o_.duration_s * 1e9)
                  : std::numeric_limits<uint64_t>::max();
    // last_end_ns_ starts at the start time, so elapsed_s is zero when no exchange ends.
    last_end_ns_ = start_ns_;
    now_ns_ = start_ns_;
    for (size_t i = 0; i < conns_.size(); ++i) {
      conns_[i].phase = Phase::kRestart;
      restart_.push_back(i);
    }
    // Every slot counts as active until StartNext finds it may not start and marks it idle.
    active_ = conns_.size();

    std::vector<epoll_event> events(256);
    std::vector<size_t> restarting;
    while (active_ > 0) {
      // Restarts run here, not from the end of an exchange, so that a run of
      // immediate failures loops instead of recursing.
      restarting.swap(restart_);
      for (size_t i : restarting) StartNext(i);
      restarting.clear();
      if (active_ == 0) break;
      // Pending restarts turn the wait into a poll; otherwise it sleeps at most until the earliest
      // deadline.
      int wait_ms = restart_.empty() ? WaitBoundMs() : 0;
      int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), wait_ms);
      if (n < 0 && errno != EINTR) {
        error = std::string("epoll_wait: ") + std::strerror(errno);
        return false;
      }
      now_ns_ = NowNs();
      for (int k = 0; k < n; ++k) {
        // The low 32 bits of the event data hold the slot index and the high 32 bits its
        // generation, as packed by Watch.
        size_t index = static_cast<uint32_t>(events[k].data.u64);
        uint32_t generation = static_cast<uint32_t>(events[k].data.u64 >> 32);
        Conn& c = conns_[index];
        if (c.fd < 0 || c.generation != generation) continue;  // an ended exchange
        OnEvents(index, events[k].events);
      }
      // The clock is read again after the batch, so deadlines are checked against the current
      // time.
      now_ns_ = NowNs();
      for (size_t i = 0; i < conns_.size(); ++i)
        if (InFlight(conns_[i]) && conns_[i].deadline_ns <= now_ns_) OnDeadline(i);
    }
    // Elapsed time runs to the last exchange's end, not to the loop's exit.
    r_.elapsed_s = static_cast<double>(last_end_ns_ - start_ns_) / 1e9;
    return true;
  }

 private:
  // Expects now_ns_ to be fresh, which StartNext ensures. The count bound applies only when count
  // is nonzero; -n 20 with 4 slots allows 20 attempts in all.
  bool MayStart() const {
    if (stop_ && *stop_) return false;
    if (o_.count && r_.attempts >= o_.count) return false;
    return now_ns_ < end_ns_;
  }

  static bool InFlight(const Conn& c) {
    return c.phase != Phase::kIdle && c.phase != Phase::kRestart;
  }

  // Rounds up, so a deadline 1.5 ms away gives a 2 ms wait, not 1. The 1000 ms cap makes the loop
  // recheck the stop flag and the run's end at least once a second, even when nothing is in
  // flight.
  int WaitBoundMs() const {
    uint64_t earliest = std::numeric_limits<uint64_t>::max();
    for (const Conn& c : conns_)
      if (InFlight(c)) earliest = std::min(earliest, c.deadline_ns);
    uint64_t now = NowNs();
    if (earliest <= now) return 0;
    uint64_t ms = (earliest - now + 999999) / 1000000;
    return static_cast<int>(std::min<uint64_t>(ms, 1000));
  }

  // Splits the request into writes near-equal pieces by integer division. For 10 bytes in 3
  // writes, the pieces end at 3, 6 and 10, and the last always ends at the request's size.
  size_t PieceEnd(int piece) const {
    return (static_cast<size_t>(piece) + 1) * o_.request.size() /
           static_cast<size_t>(o_.writes);
  }

  // The packed generation and index let Run drop stale events. EPOLL_CTL_ADD is used while the fd
  // has no watched events yet, and MOD after that.
  void Watch(Conn& c, size_t index, uint32_t events) {
    // Skipping an unchanged set saves a system call per event.
    if (c.events == events) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = (static_cast<uint64_t>(c.generation) << 32) | index;
    epoll_ctl(epoll_, c.events == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, c.fd, &ev);
    c.events = events;
  }

  // Starts the next exchange on slot index, or makes the slot idle when the
  // run's bound is reached.
  void StartNext(size_t index) {
    Conn& c = conns_[index];
    now_ns_ = NowNs();
    if (!MayStart()) {
      c.phase = Phase::kIdle;
      --active_;
      return;
    }
    // The attempt is counted before the socket exists, so a socket or connect failure still counts
    // toward -n.
    ++r_.attempts;
    // A new generation tells this exchange's events from those of an older exchange on the same
    // slot.
    ++c.generation;
    c.started_ns = NowNs();
    now_ns_ = c.started_ns;
    c.piece = 0;
    c.sent = 0;
    c.answer.clear();
    c.answer_total = 0;
    // The new fd is not yet in the epoll set, so the next Watch must add it.
    c.events = 0;
    // Non-blocking, so connect, send and recv never stall the single thread serving all slots.
    c.fd = socket(target_.address.ss_family,
                  SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) {
      c.phase = Phase::kConnecting;
      Fail(index, Failure::kOther, errno, "socket");
      return;
    }
    int one = 1;
    // TCP_NODELAY sends each small piece at once instead of holding it behind unacknowledged data.
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    c.phase = Phase::kConnecting;
    // A server that keeps trickling bytes resets each read's time-out; the
    // exchange as a whole still ends after four time-outs (plus its gaps).
    c.limit_ns = c.started_ns + 4 * Timeout() +
                 static_cast<uint64_t>(o_.writes - 1) * static_cast<uint64_t>(o_.gap_ms) * 1000000ULL;
    // The connect step gets one plain time-out.
    c.deadline_ns = c.started_ns + Timeout();
    int rc = connect(c.fd, reinterpret_cast<const sockaddr*>(&target_.address),
                     target_.length);
    // A loopback connect can finish at once; sending then starts without waiting for epoll.
    if (rc == 0) {
      c.phase = Phase::kSending;
      SendMore(index);
    } else if (errno == EINPROGRESS) {
      // The connect is in progress, and writability will later report its result through SO_ERROR.
      Watch(c, index, EPOLLOUT);
    } else {
      Fail(index, Classify(errno), errno, "connect");
    }
  }

  uint64_t Timeout() const { return static_cast<uint64_t>(o_.timeout_ms) * 1000000ULL; }

  // Maps errno values to the result's error counters; any value not listed counts as other.
  static Failure Classify(int err) {
    switch (err) {
      case ECONNREFUSED: return Failure::kRefused;
      case ECONNRESET:
      case EPIPE:
      case ECONNABORTED: return Failure::kReset;
      case ETIMEDOUT: return Failure::kTimeout;
      default: return Failure::kOther;
    }
  }

  void OnEvents(size_t index, uint32_t events) {
    Conn& c = conns_[index];
    switch (c.phase) {
      case Phase::kConnecting: {
        int err = 0;
        socklen_t len = sizeof err;
        // SO_ERROR holds the connect's outcome once the socket is writable.
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          Fail(index, Classify(err), err, "connect");
          return;
        }
        c.phase = Phase::kSending;
        SendMore(index);
        return;
      }
      case Phase::kSending:
        // The server may answer and close before the request is all sent.
        if (events & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP)) {
          // A true result means the exchange ended and the fd is closed, so SendMore must not run.
          if (ReadMore(index)) return;
        }
        if (events & EPOLLOUT) SendMore(index);
        return;
      case Phase::kGap:
      case Phase::kReading:
        // In a gap or while reading, any event means there is data to read or the peer closed.
        ReadMore(index);
        return;
      case Phase::kIdle:
      case Phase::kRestart:
        return;
    }
  }

  // A gap's deadline marks its end, not a failure, so sending resumes with the next piece.
  void OnDeadline(size_t index) {
    Conn& c = conns_[index];
    if (c.phase == Phase::kGap) {
      c.phase = Phase::kSending;
      SendMore(index);
    } else {
      // Any other expired deadline counts as a time-out, named after the connect or the read.
      Fail(index, Failure::kTimeout, ETIMEDOUT, c.phase == Phase::kConnecting ? "connect" : "read");
    }
  }

  // Sends what the current write still holds, then the following writes.
  void SendMore(size_t index) {
    Conn& c = conns_[index];
    // c.sent counts bytes of the whole request, so after a partial send the loop resumes inside
    // the current piece.
    while (c.piece < o_.writes) {
      size_t end = PieceEnd(c.piece);
      if (c.sent < end) {
        ssize_t n = send(c.fd, o_.request.data() + c.sent, end - c.sent, MSG_NOSIGNAL);
        if (n < 0) {
          // The socket is full. The send deadline is one time-out from now but never past the
          // exchange's limit. EPOLLIN is watched too, so an early answer or close is seen.
          if (errno == EAGAIN || errno == EWOULDBLOCK) {
            c.deadline_ns = std::min(NowNs() + Timeout(), c.limit_ns);
            Watch(c, index, EPOLLOUT | EPOLLIN);
            return;
          }
          Fail(index, Classify(errno), errno, "send");
          return;
        }
        c.sent += static_cast<size_t>(n);
        continue;
      }
      ++c.piece;
      // No gap follows the last piece, and with gap_ms 0 all pieces go out back to back.
      if (c.piece < o_.writes && o_.gap_ms > 0) {
        c.phase = Phase::kGap;
        // The gap's deadline is not capped by limit_ns, which already includes writes - 1 gaps.
        c.deadline_ns = NowNs() + static_cast<uint64_t>(o_.gap_ms) * 1000000ULL;
        Watch(c, index, EPOLLIN);
        return;
      }
    }
    c.phase = Phase::kReading;
    // The read deadline starts once the whole request is sent, again capped by the exchange's
    // limit.
    c.deadline_ns = std::min(NowNs() + Timeout(), c.limit_ns);
    Watch(c, index, EPOLLIN);
  }

  // Reads what has arrived. True when the exchange ended (answer complete or
  // failure), false when more is awaited.
  bool ReadMore(size_t index) {
    Conn& c = conns_[index];
    for (;;) {
      ssize_t n = recv(c.fd, read_buffer_.data(), read_buffer_.size(), 0);
      if (n > 0) {
        // Only the first answer_cap bytes are kept, while answer_total counts everything: for a
        // 102-byte answer and a cap of 10, answer holds 10 bytes and answer_total reaches 102.
        size_t room = o_.answer_cap > c.answer.size() ? o_.answer_cap - c.answer.size() : 0;
        c.answer.append(read_buffer_.data(), std::min(room, static_cast<size_t>(n)));
        c.answer_total += static_cast<uint64_t>(n);
        // Arriving bytes refresh the deadline only while reading, because during sending or a gap
        // the deadline belongs to that step.
        if (c.phase == Phase::kReading)
          c.deadline_ns = std::min(NowNs() + Timeout(), c.limit_ns);
        continue;
      }
      // Zero is the peer's orderly close, which ends the answer.
      if (n == 0) {
        Complete(index);
        return true;
      }
      // No more data for now, so the slot stays watched.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      if (errno == EINTR) continue;
      Fail(index, Classify(errno), errno, "recv");
      return true;
    }
  }

  void EndExchange(size_t index) {
    Conn& c = conns_[index];
    // Closing the fd also removes it from the epoll set, and events already fetched for it are
    // dropped in Run by the fd check.
    if (c.fd >= 0) close(c.fd);
    c.fd = -1;
    c.events = 0;
    // Each end moves last_end_ns_, which sets the run's elapsed time.
    last_end_ns_ = NowNs();
    c.phase = Phase::kRestart;
    // The slot is queued here rather than restarted; Run starts it again.
    restart_.push_back(index);
  }

  void Complete(size_t index) {
    Conn& c = conns_[index];
    uint64_t end = NowNs();
    // A close with no bytes is an empty answer, with no latency and no size statistics.
    if (c.answer_total == 0) {
      ++r_.errors.empty;
      EndExchange(index);
      return;
    }
    r_.latencies_ns.push_back(end - c.started_ns);
    // The first sample sets the minimum, so the minimum does not depend on the field's starting
    // value.
    if (r_.latencies_ns.size() == 1 || c.answer_total < r_.answer_bytes_min)
      r_.answer_bytes_min = c.answer_total;
    r_.answer_bytes_max = std::max(r_.answer_bytes_max, c.answer_total);
    // first_answer holds only the kept bytes, so it can be shorter than the answer when the cap
    // applies.
    if (!r_.have_first) {
      r_.have_first = true;
      r_.first_answer = c.answer;
    }
    // whole is false when the cap dropped bytes, so a cut answer can only be right when nothing is
    // checked.
    bool whole = c.answer_total == c.answer.size();
    bool right = o_.check.mode() == AnswerCheck::Mode::kNone ||
                 (whole && o_.check.Matches(c.answer));
    if (right) {
      ++r_.ok;
    } else {
      ++r_.errors.wrong;
      if (!r_.have_wrong) {
        r_.have_wrong = true;
        r_.first_wrong = c.answer;
      }
    }
    EndExchange(index);
  }

  // Only other failures keep a message, the latest one, built from where and strerror(err).
  void Fail(size_t index, Failure kind, int err, const char* where) {
    switch (kind) {
      case Failure::kRefused: ++r_.errors.refused; break;
      case Failure::kReset: ++r_.errors.reset; break;
      case Failure::kTimeout: ++r_.errors.timeout; break;
      case Failure::kOther:
        ++r_.errors.other;
        r_.last_other = std::string(where) + ": " + std::strerror(err);
        break;
    }
    EndExchange(index);
  }

  const BenchOptions& o_;
  const Target& target_;
  const volatile std::sig_atomic_t* stop_;
  BenchResult& r_;
  std::vector<Conn> conns_;
  std::vector<char> read_buffer_;
  int epoll_ = -1;
  size_t active_ = 0;           // slots not yet idle
  std::vector<size_t> restart_;  // slots whose exchange ended, to start again
  uint64_t start_ns_ = 0;
  uint64_t end_ns_ = 0;     // no exchange starts at or after this
  uint64_t now_ns_ = 0;
  uint64_t last_end_ns_ = 0;
};

}  // namespace

// stop may be null. When Run fails part way, result holds the counts gathered so far.
bool RunLoad(const BenchOptions& options, const Target& target,
             const volatile std::sig_atomic_t* stop, BenchResult& result,
             std::string& error) {
  LoadLoop loop(options, target, stop, result);
  return loop.Run(error);
}

}  // namespace fingerbench
