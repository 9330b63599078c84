/*
 * Runs the bounded hostile-client scenarios against a running server. Each scenario drives one or
 * more loopback Clients, checks every answer with CheckAnswer against the context's Expectation,
 * prints its figures to c.Out and returns whether all its checks held. Exchange is the shared
 * one-connection round trip, and Tally gathers the outcomes of parallel workers under a mutex.
 * SettleServer then polls /proc until the server's threads and open files are back to the idle
 * figures recorded in the RunContext. RunStarved also lowers the server's descriptor limit with
 * prlimit and restores the saved limit before it settles.
 */
#include "scenarios.h"

#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

namespace hostile {
namespace {

// Every ordinary request here reads with this bound; a server that has not closed by then is
// counted by Tally as "no close within the bound".
constexpr int kAnswerTimeoutMs = 10000;  // an answer takes at most the 1 s gather window and change

// Runs body(i) for i in [0, count) on `parallel` threads at a time.
void InParallel(int count, int parallel, const std::function<void(int)>& body) {
  // Each worker claims the next index with a post-increment, so every i in [0, count) runs exactly
  // once, whichever thread takes it; with count or parallel at 0 no thread starts and body never
  // runs.
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < std::min(count, parallel); ++t) {
    threads.emplace_back([&] {
      // The lambda holds next, count and body by reference, so all threads must be joined before
      // the function returns.
      for (int i = next++; i < count; i = next++) body(i);
    });
  }
  for (std::thread& t : threads) t.join();
}

// Counts the lines of the server's stderr that report error `code`.
int LoggedErrors(const std::string& path, int code) {
  // -1 tells "no log given" from "no matching line"; RunCrowd skips its log check on a negative
  // count. A path that cannot be opened reads as 0 lines.
  if (path.empty()) return -1;
  std::ifstream log(path);
  // For code 5 the mark is "error 5:", so a line reporting "error 50:" does not match because the
  // colon must follow the digit.
  const std::string mark = "error " + std::to_string(code) + ":";
  int n = 0;
  // The bool adds 1 per matching line, so a line holding the mark twice still counts once.
  for (std::string line; std::getline(log, line);) n += line.find(mark) != std::string::npos;
  return n;
}

std::string Figures(const ServerStats& s) {
  // Without a pid, or when /proc could not be read, no numbers are printed.
  if (!s.Valid) return "no process figures";
  return "RSS " + std::to_string(s.RssKb) + " kB, peak " + std::to_string(s.PeakRssKb) + " kB, " +
         std::to_string(s.Threads) + " threads, " + std::to_string(s.OpenFiles) + " open files";
}

// Outcomes of exchanges made on several threads at once; after each Add, Right + Wrong equals
// Sent.
struct Tally {
  std::mutex Lock;  // guards everything below
  int Sent = 0;
  int Right = 0;
  int Wrong = 0;
  long MaxMs = 0;
  std::vector<std::string> Notes;

  // The reason is chosen in order: no connection, then no close, then the content check; an empty
  // reason means right. It is computed before taking the lock, so the answer checks of parallel
  // workers do not wait on one another.
  void Add(const std::string& name, const std::string& request, const ExchangeResult& r, const Expectation& e) {
    const std::string why = !r.Connected ? "could not connect" : !r.Closed ? "no close within the bound"
                                                                           : CheckAnswer(e, request, r.Answer);
    std::lock_guard<std::mutex> hold(Lock);
    ++Sent;
    MaxMs = std::max(MaxMs, r.Ms);
    if (why.empty()) {
      ++Right;
    } else {
      ++Wrong;
      // Only the first ten failures keep a note, so the printout stays bounded while Wrong still
      // counts them all; which ten are kept depends on thread timing.
      if (Notes.size() < 10) Notes.push_back(name + ": " + why);
    }
  }
};

}  // namespace

// The idle server again after a scenario, within 10 s: its open files back
// to the idle count (every connection's socket closed) and its threads
// within the idle bound (client threads ended; a native server keeps some
// workers parked for later connections).
bool SettleServer(RunContext& c, const char* after) {
  // Without a process there are no figures to compare, so the server counts as settled and the
  // scenario does not fail on that account.
  if (c.Pid <= 0) return true;
  const std::int64_t start = NowMs();
  // Threads may stay at or below baseline plus kept; open files must come back exactly to the
  // baseline.
  const int maxThreads = c.BaselineThreads + c.KeptThreads;
  const ServerStats s = WaitForIdle(c.Pid, maxThreads, c.BaselineFiles, 10000);
  // An unreadable process, one leaked socket or one extra file each make this false.
  const bool settled = s.Valid && s.Threads <= maxThreads && s.OpenFiles == c.BaselineFiles;
  std::fprintf(c.Out, "  after %s: %s; %s (%ld ms)\n", after, settled ? "idle again" : "NOT idle", Figures(s).c_str(),
               static_cast<long>(NowMs() - start));
  return settled;
}


// A failed connect (5 s bound) returns the default result: not connected, not closed, no answer, 0
// ms.
ExchangeResult Exchange(const Target& target, const std::vector<std::string>& pieces, int gapMs, int timeoutMs) {
  ExchangeResult r;
  Client client;
  const std::int64_t start = NowMs();
  if (!client.Connect(target, 5000)) return r;
  r.Connected = true;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // The gap is a pause between two writes: waiting for the server to close
    // meanwhile ends it early.
    if (i > 0 && gapMs > 0 && client.WaitReadable(gapMs)) break;
    // A failed send stops further pieces, but whatever the server sent is still read below.
    if (!client.SendAll(pieces[i], 5000)) break;
  }
  // Reads until the server closes or timeoutMs passes, and Closed tells which. Ms includes the
  // connect time, because start is taken before Connect.
  r.Answer = client.ReadToClose(timeoutMs, &r.Closed);
  r.Ms = static_cast<long>(NowMs() - start);
  return r;
}

bool RunProbes(RunContext& c) {
  struct Probe {
    const char* Name;
    std::string Bytes;
  };
  // These 11 fixed bytes are followed below by 32 bytes counting up from 0x40, making a 43-byte
  // probe.
  std::string tls = {'\x16', '\x03', '\x01', '\x00', '\xa5', '\x01', '\x00', '\x00', '\xa1', '\x03', '\x03'};
  for (int i = 0; i < 32; ++i) tls += static_cast<char>(0x40 + i);
  std::string random(900, '\0');
  // The fixed seed gives the same 900 bytes on every run, so a wrong answer to this probe can be
  // reproduced.
  std::mt19937 generator(79);
  for (char& ch : random) ch = static_cast<char>(generator() & 0xFF);
  // Each probe goes in a single write, and its answer is checked against those same bytes as the
  // request.
  const std::vector<Probe> probes = {
      {"HTTP GET", "GET / HTTP/1.0\r\n\r\n"},
      {"CR LF", "\r\n"},
      {"zero line", "0\r\n"},
      {"dot line", ".\r\n"},
      {"m m m", "m m m m m m m m\r\n"},
      {"HELP", "HELP\r\n"},
      {"RTSP OPTIONS", "OPTIONS / RTSP/1.0\r\n\r\n"},
      {"user root", "root\r\n"},
      {"verbose root", "/W root\r\n"},
      {"switch then next line", "/W\r\nadmin\r\n"},
      {"SIP", "OPTIONS sip:nm SIP/2.0\r\nVia: SIP/2.0/TCP nm;branch=foo\r\n\r\n"},
      {"TLS client hello", tls},
      {"SMB negotiate", std::string("\x00\x00\x00\x85\xffSMBr\x00\x00\x00\x00\x18\x53\xc8", 17)},
      {"64 NULs", std::string(64, '\0')},
      {"NULs and switch", std::string("\x00/W\x00\x00root\x00\r\n", 12)},
      {"900 random bytes", random},
      {"2000-byte query", "/W " + std::string(2000, 'a') + "\r\n"},
      {"8000 bytes, no line end", std::string(8000, 'B')},
      {"high bytes", "/W \xe9t\xe9\xff\r\n"},
  };
  Tally tally;
  // Scanner-style: five at a time, as a port scanner's service probes come.
  InParallel(static_cast<int>(probes.size()), 5, [&](int i) {
    const Probe& p = probes[static_cast<std::size_t>(i)];
    // One piece and no gap: the whole probe is sent, then the answer is read until close.
    tally.Add(p.Name, p.Bytes, Exchange(c.ServerAddress, {p.Bytes}, 0, kAnswerTimeoutMs), c.Expect);
  });

  // Port-scan connects: opened and closed at once, or half-closed without a
  // request. Nothing must come back.
  int quiet = 0;
  // The quick run makes 5 port-scan connects instead of 20.
  int scans = c.Quick ? 5 : 20;
  for (int i = 0; i < scans; ++i) {
    Client client;
    // A failed connect is skipped without counting as quiet, so quiet falls short of scans and the
    // scenario fails.
    if (!client.Connect(c.ServerAddress, 5000)) continue;
    // Even rounds close at once and count as quiet without reading. Odd rounds half-close and must
    // then see the server's close with no byte. Of 20 rounds, 10 take each path; of 5, three close
    // at once and two half-close.
    if (i % 2 == 0) {
      client.Close();
      ++quiet;
      continue;
    }
    client.ShutdownSend();
    bool closed = false;
    const std::string got = client.ReadToClose(kAnswerTimeoutMs, &closed);
    quiet += closed && got.empty();
  }
  std::fprintf(c.Out, "probes: %d sent, %d answered right, %d wrong; slowest %ld ms (probes without a line end wait for the 1 s gathering)\n",
               tally.Sent, tally.Right, tally.Wrong, tally.MaxMs);
  std::fprintf(c.Out, "  port-scan connects: %d of %d closed without a byte\n", quiet, scans);
  for (const std::string& note : tally.Notes) std::fprintf(c.Out, "  WRONG %s\n", note.c_str());
  const bool settled = SettleServer(c, "probes");
  // Every probe must be answered right, every port-scan connect must stay quiet, and the server
  // must settle.
  return tally.Wrong == 0 && quiet == scans && settled;
}

// Two floods, each streaming FloodMegabytes over one non-blocking poll loop until the server
// closes or the deadline passes, while a second thread makes one good request meanwhile.
bool RunFlood(RunContext& c) {
  bool ok = true;
  struct Flood {
    const char* Name;
    std::string Head;  // the first bytes; the rest repeats Fill
    char Fill;
  };
  const Flood floods[] = {{"no line end", "", 'A'}, {"after /W", "/W ", 'a'}};
  for (const Flood& f : floods) {
    // For 100 MB this is 100 << 20 = 104857600 bytes, always a whole number of 64 KiB chunks.
    const long long total = static_cast<long long>(c.FloodMegabytes) << 20;
    Client client;
    if (!client.Connect(c.ServerAddress, 5000)) {
      std::fprintf(c.Out, "flood %s: could not connect\n", f.Name);
      ok = false;
      continue;
    }
    // The first chunk is Head padded with Fill to exactly 65536 bytes; for "/W " that is 3 + 65533
    // 'a'.
    std::string chunk = f.Head + std::string((1 << 16) - f.Head.size(), f.Fill);
    const std::string later(1 << 16, f.Fill);
    long long sent = 0;
    std::string answer;
    bool closed = false;
    bool sendFailed = false;
    const std::int64_t start = NowMs();
    long answerMs = -1;
    const std::int64_t deadline = start + (c.Quick ? 30000 : 60000);
    // A good client asks while the flood runs: it must not wait for it.
    ExchangeResult during;
    std::thread good([&] { during = Exchange(c.ServerAddress, {"/W during\r\n"}, 0, kAnswerTimeoutMs); });
    while (!closed && NowMs() < deadline) {
      // POLLOUT is asked only while bytes remain and no send has failed; after that the loop only
      // waits to read, so it keeps running until the server closes or the deadline passes.
      pollfd p{client.Fd(), static_cast<short>(POLLIN | (sent < total && !sendFailed ? POLLOUT : 0)), 0};
      // The 1 s poll bound means the deadline is checked at least once a second; EINTR just goes
      // round again.
      if (poll(&p, 1, 1000) < 0 && errno != EINTR) break;
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        char buffer[4096];
        // POLLHUP or POLLERR can come without data: a return of 0 (end of stream) or an error
        // other than EAGAIN/EINTR, such as a reset, both count as the server's close.
        const ssize_t n = recv(client.Fd(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
          // Time to the first answer byte; it stays -1 if the server closes without answering.
          if (answerMs < 0) answerMs = static_cast<long>(NowMs() - start);
          answer.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          closed = true;
        }
      }
      if ((p.revents & POLLOUT) && sent < total) {
        // Only a send at sent == 0 uses chunk. Since the tail of chunk and all of later are Fill,
        // resuming from the start of later after a partial first write keeps the byte stream
        // identical.
        const std::string& bytes = sent == 0 ? chunk : later;
        // Clamps the last write to the bytes still owed.
        const std::size_t size = static_cast<std::size_t>(std::min<long long>(total - sent, bytes.size()));
        const ssize_t n = send(client.Fd(), bytes.data(), size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          sent += n;
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          sendFailed = true;  // the server closed: the rest cannot go
        }
      }
    }
    // Time until the loop ended, whether by the server's close or by the deadline.
    const long closeMs = static_cast<long>(NowMs() - start);
    // The good request's result is read only after its thread has been joined.
    good.join();
    const std::string duringWhy = CheckAnswer(c.Expect, "/W during\r\n", during.Answer);
    // The answer comes from the first bytes the server took (1026 or more).
    const std::string why = CheckAnswer(c.Expect, f.Head + std::string(4096, f.Fill), answer);
    // Read right after the flood, while the server may still hold the flooded memory; the peak RSS
    // keeps the high mark.
    const ServerStats s = ReadServerStats(c.Pid);
    std::fprintf(c.Out,
                 "flood %s: %.1f MB of %d MB sent before the server closed; answer %s after %ld ms; closed after %ld ms; server %s\n",
                 f.Name, static_cast<double>(sent) / (1 << 20), c.FloodMegabytes, why.empty() ? "right" : "WRONG",
                 answerMs, closeMs, Figures(s).c_str());
    if (!why.empty()) std::fprintf(c.Out, "  WRONG %s\n", why.c_str());
    std::fprintf(c.Out, "  a good request during the flood: answered %s in %ld ms\n", duringWhy.empty() ? "right" : duringWhy.c_str(),
                 during.Ms);
    // closed is required: a server that kept taking the flood until the deadline fails even when
    // its answer was right.
    ok = ok && why.empty() && closed && duringWhy.empty();
    client.Close();
    // SettleServer is called first so it runs and prints even after an earlier failure.
    ok = SettleServer(c, "flood") && ok;
  }
  return ok;
}

// Waves of five clients with 1 KiB receive buffers each send one request and never read. The
// server must close every one of them within 10 s, and the whole answer must be waiting unread in
// each socket.
bool RunNeverRead(RunContext& c) {
  const int count = c.Quick ? 10 : 50;
  const int wave = 5;
  int closedByServer = 0;
  int withAnswer = 0;
  long slowest = 0;
  for (int first = 0; first < count; first += wave) {
    // min() covers a count that is not a multiple of the wave; 10 and 50 always give full waves.
    std::vector<Client> clients(static_cast<std::size_t>(std::min(wave, count - first)));
    std::vector<std::string> requests;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      // Set before connecting, on every client of the wave.
      clients[i].SetReceiveBuffer(1024);
      requests.push_back("/W never" + std::to_string(first + static_cast<int>(i)) + "\r\n");
      // A failed connect or send is not counted here; it shows up later as a missing close or
      // answer.
      if (clients[i].Connect(c.ServerAddress, 5000)) clients[i].SendAll(requests.back(), 5000);
    }
    const std::int64_t start = NowMs();
    // Wait (10 ms polls of the socket state, at most 10 s) until the server
    // has closed each of them; none reads a byte.
    std::vector<bool> closed(clients.size(), false);
    while (NowMs() - start < 10000) {
      bool all = true;
      for (std::size_t i = 0; i < clients.size(); ++i) {
        // PeerClosed looks at the socket state without reading. Once set, closed[i] stays true,
        // and slowest is the largest time seen over all waves.
        if (!closed[i] && clients[i].PeerClosed()) {
          closed[i] = true;
          slowest = std::max(slowest, static_cast<long>(NowMs() - start));
        }
        all = all && closed[i];
      }
      if (all) break;
      // A poll with no descriptors serves as a 10 ms sleep.
      poll(nullptr, 0, 10);
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
      closedByServer += closed[i];
      // The answer waits unread in the socket; a peek tells it is whole.
      char buffer[2048];
      // The peek leaves the data in place and looks at no more than 2048 bytes of it.
      const ssize_t n = recv(clients[i].Fd(), buffer, sizeof buffer, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0 && CheckAnswer(c.Expect, requests[i], std::string(buffer, static_cast<std::size_t>(n))).empty()) {
        ++withAnswer;
      }
      clients[i].Close();  // unread data: the close is a reset
    }
  }
  std::fprintf(c.Out, "never-read clients: %d; the server closed %d (slowest %ld ms), %d found their whole answer waiting unread\n",
               count, closedByServer, slowest, withAnswer);
  const bool settled = SettleServer(c, "never-read clients");
  return closedByServer == count && withAnswer == count && settled;
}

// rounds * 4 connections, four at a time. The kind i % 4 picks when the client resets: at once,
// after a partial request, after the whole request, or after the first answer byte. done counts
// the connections whose every step before the reset went through.
bool RunResets(RunContext& c) {
  const int rounds = c.Quick ? 3 : 10;
  const char* const kinds[] = {"reset after connect", "reset mid-request", "reset after the request",
                               "reset after the first answer byte"};
  int done[4] = {0, 0, 0, 0};
  std::mutex lock;  // guards done
  InParallel(rounds * 4, 4, [&](int i) {
    // For example, i = 6 gives kind 2: the full request "/W reset6\r\n" and then the reset.
    const int kind = i % 4;
    Client client;
    if (!client.Connect(c.ServerAddress, 5000)) return;
    bool went = true;
    // A request cut off with no line end.
    if (kind == 1) went = client.SendAll("/W al", 5000);
    if (kind >= 2) went = client.SendAll("/W reset" + std::to_string(i) + "\r\n", 5000);
    if (kind == 3) {
      char byte;
      // Kind 3 waits for the answer to start and takes exactly one byte before resetting.
      went = went && client.WaitReadable(kAnswerTimeoutMs) && recv(client.Fd(), &byte, 1, 0) == 1;
    }
    client.Reset();
    std::lock_guard<std::mutex> hold(lock);
    done[kind] += went;
  });
  std::fprintf(c.Out, "resets: %d rounds of %s %d, %s %d, %s %d, %s %d\n", rounds, kinds[0], done[0], kinds[1], done[1],
               kinds[2], done[2], kinds[3], done[3]);
  const bool settled = SettleServer(c, "resets");
  // After the server has settled, a plain request must still be answered right.
  const ExchangeResult after = Exchange(c.ServerAddress, {"/W afterreset\r\n"}, 0, kAnswerTimeoutMs);
  const std::string why = CheckAnswer(c.Expect, "/W afterreset\r\n", after.Answer);
  std::fprintf(c.Out, "  a request after the resets: %s\n", why.empty() ? "answered right" : why.c_str());
  return settled && why.empty() && done[0] + done[1] + done[2] + done[3] == rounds * 4;
}

// count connections started together against a server limited to Slots. The excess must be
// refused, closed with no byte, the holders must then be answered, and the server must log error 5
// once per refusal.
bool RunCrowd(RunContext& c) {
  const int count = c.Quick ? 50 : 200;
  // -1 when no log was given; the log check is then skipped.
  const int loggedBefore = LoggedErrors(c.ServerLog, 5);
  std::vector<Client> clients(static_cast<std::size_t>(count));
  const std::int64_t start = NowMs();
  // Every connect is started before any is finished, so they reach the server together.
  for (Client& client : clients) client.StartConnect(c.ServerAddress);
  int connected = 0;
  for (Client& client : clients) connected += client.FinishConnect(5000);

  // Each connection is either refused (closed by the server without a
  // byte) or holds a slot; wait until all but the slots are refused.
  std::vector<int> state(clients.size(), 0);  // 0 open, 1 refused, 2 bytes came
  // Each connection is watched until it is refused or bytes arrive.
  int refused = 0;
  long lastRefusalMs = 0;
  const std::int64_t deadline = start + 15000;
  while (NowMs() < deadline) {
    std::vector<pollfd> watch;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (state[i] == 0 && clients[i].IsOpen()) {
        watch.push_back(pollfd{clients[i].Fd(), POLLIN | POLLRDHUP, 0});
        index.push_back(i);
      }
    }
    // The wait ends once no more than Slots connections stay open; with 200 connections and 10
    // slots, that is after 190 refusals. It also ends when poll times out or fails.
    if (static_cast<int>(watch.size()) <= c.Slots) break;
    // The remaining time to the deadline, but at least 1 ms.
    if (poll(watch.data(), watch.size(), static_cast<int>(std::max<std::int64_t>(1, deadline - NowMs()))) <= 0) break;
    for (std::size_t w = 0; w < watch.size(); ++w) {
      if (watch[w].revents == 0) continue;
      char byte;
      // The peek tells the two outcomes apart without consuming anything: data (state 2, a failure
      // counted as early) or a close or error (state 1, refused).
      const ssize_t n = recv(watch[w].fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) {
        state[index[w]] = 2;
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        state[index[w]] = 1;
        ++refused;
        lastRefusalMs = static_cast<long>(NowMs() - start);
      }
    }
  }
  int held = 0;
  int early = 0;
  Tally tally;
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (state[i] == 0 && clients[i].IsOpen()) open.push_back(i);
    early += state[i] == 2;
  }
  // The connections still open and silent are the slot holders.
  held = static_cast<int>(open.size());
  // The connections that hold the slots now ask, all at once.
  InParallel(held, held, [&](int k) {
    Client& client = clients[open[static_cast<std::size_t>(k)]];
    const std::string request = "/W crowd" + std::to_string(k) + "\r\n";
    ExchangeResult r;
    // These sockets are already connected, so only the send and the read remain to be judged.
    r.Connected = true;
    const std::int64_t asked = NowMs();
    if (client.SendAll(request, 5000)) r.Answer = client.ReadToClose(kAnswerTimeoutMs, &r.Closed);
    r.Ms = static_cast<long>(NowMs() - asked);
    tally.Add("crowd", request, r, c.Expect);
  });
  // Every client is closed, refused or not.
  for (Client& client : clients) client.Close();
  const int loggedAfter = LoggedErrors(c.ServerLog, 5);
  std::fprintf(c.Out,
               "crowd: %d simultaneous connections, %d connected; %d refused without a byte, the last %ld ms after the first connect; "
               "%d held a slot, %d of them answered right; %d got bytes before asking\n",
               count, connected, refused, lastRefusalMs, held, tally.Right, early);
  if (loggedBefore >= 0) {
    std::fprintf(c.Out, "  the server reported error 5 (too many connections) %d times\n", loggedAfter - loggedBefore);
  }
  for (const std::string& note : tally.Notes) std::fprintf(c.Out, "  WRONG %s\n", note.c_str());
  const bool settled = SettleServer(c, "crowd");
  // The log must show exactly one new error 5 per refused connection, unless there is no log to
  // read.
  const bool logged = loggedBefore < 0 || loggedAfter - loggedBefore == refused;
  return connected == count && held == c.Slots && refused == count - c.Slots && tally.Right == held && early == 0 &&
         logged && settled;
}

// Slots clients connect and send nothing, filling every slot. Meanwhile a probe request is made on
// each pass while the server keeps refusing. The scenario measures how long the server stays
// unavailable and when it closes the silent clients, which must get no byte.
bool RunSilent(RunContext& c) {
  std::vector<Client> silent(static_cast<std::size_t>(c.Slots));
  const std::int64_t start = NowMs();
  int connected = 0;
  for (Client& client : silent) connected += client.Connect(c.ServerAddress, 5000);
  // Waits until the server holds Slots more open files than at idle, one socket per accepted
  // silent client.
  if (c.Pid > 0) WaitForFiles(c.Pid, c.BaselineFiles + c.Slots, 5000);  // every slot taken

  std::vector<long> closedAfter(silent.size(), -1);
  std::vector<std::size_t> bytesGot(silent.size(), 0);
  int probesRefused = 0;
  long slowestRefusal = 0;
  long availableAfter = -1;
  std::string probeAnswer;
  const std::int64_t deadline = start + 100000;  // the server's own bound is about 60 s
  while (NowMs() < deadline) {
    // One request of a user, as long as the server refuses.
    if (availableAfter < 0) {
      // A refusal is a close with no byte. Anything else ends the probing: an answer, no close
      // within 5 s, or no connection at all. In the last case Answer is empty, so the check below
      // reports it wrong.
      const ExchangeResult r = Exchange(c.ServerAddress, {"/W probe\r\n"}, 0, 5000);
      if (r.Closed && r.Answer.empty()) {
        ++probesRefused;
        slowestRefusal = std::max(slowestRefusal, r.Ms);
      } else {
        availableAfter = static_cast<long>(NowMs() - start);
        probeAnswer = r.Answer;
      }
    }
    bool allClosed = true;
    std::vector<pollfd> watch;
    for (std::size_t i = 0; i < silent.size(); ++i) {
      if (closedAfter[i] >= 0 || !silent[i].IsOpen()) continue;
      // A zero wait only tests readability. A readable client is read for up to 1 s, and it stays
      // watched if the server has not closed it by then.
      if (silent[i].WaitReadable(0)) {
        bool closed = false;
        // Holds the size of the last read, which must be 0 for the scenario to pass.
        bytesGot[i] = silent[i].ReadToClose(1000, &closed).size();
        if (closed) {
          closedAfter[i] = static_cast<long>(NowMs() - start);
          continue;
        }
      }
      allClosed = false;
      watch.push_back(pollfd{silent[i].Fd(), POLLIN | POLLRDHUP, 0});
    }
    // The loop ends only when every silent client is closed and a probe has been let through, or
    // at the deadline.
    if (allClosed && availableAfter >= 0) break;
    // The next probe in a second, or as soon as a silent client is closed.
    if (!watch.empty()) {
      // The return is not needed: the next pass checks each client again, so this just wakes on a
      // close or after 1 s.
      poll(watch.data(), watch.size(), 1000);
    } else {
      // With no silent client left open, probes keep a 100 ms pace.
      poll(nullptr, 0, 100);
    }
  }
  long firstClose = -1, lastClose = -1;
  int closed = 0;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < silent.size(); ++i) {
    if (closedAfter[i] < 0) continue;
    ++closed;
    bytes += bytesGot[i];
    // The first and last close times are taken only over the clients that were closed.
    firstClose = firstClose < 0 ? closedAfter[i] : std::min(firstClose, closedAfter[i]);
    lastClose = std::max(lastClose, closedAfter[i]);
  }
  const std::string why = availableAfter < 0 ? "never answered" : CheckAnswer(c.Expect, "/W probe\r\n", probeAnswer);
  std::fprintf(c.Out,
               "silent clients: %d of %d connected and sent nothing; the server closed %d of them after %.1f to %.1f s, "
               "sending %zu bytes\n",
               connected, c.Slots, closed, firstClose / 1000.0, lastClose / 1000.0, bytes);
  std::fprintf(c.Out,
               "  meanwhile a user's request was accepted and closed at once without a byte (%d requests, slowest %ld ms): "
               "the server was unavailable for %.1f s; the first request after that was answered %s\n",
               probesRefused, slowestRefusal, availableAfter / 1000.0, why.empty() ? "right" : why.c_str());
  const bool settled = SettleServer(c, "silent clients");
  return connected == c.Slots && closed == c.Slots && bytes == 0 && why.empty() && settled;
}

// Settles first, then sends Slots requests at once, one per slot, and finally one fixed request
// whose answer is printed.
bool RunFinal(RunContext& c) {
  const bool settled = SettleServer(c, "the storm");
  Tally tally;
  InParallel(c.Slots, c.Slots, [&](int k) {
    const std::string request = "/W final" + std::to_string(k) + "\r\n";
    tally.Add("final", request, Exchange(c.ServerAddress, {request}, 0, kAnswerTimeoutMs), c.Expect);
  });
  const ExchangeResult last = Exchange(c.ServerAddress, {"/W alice\r\n"}, 0, kAnswerTimeoutMs);
  const std::string why = CheckAnswer(c.Expect, "/W alice\r\n", last.Answer);
  std::fprintf(c.Out, "after the storm: %d requests at once (one per slot) answered right %d of %d; \"/W alice\" answered %s: %s\n",
               c.Slots, tally.Right, tally.Sent, why.empty() ? "right" : "WRONG", Printable(last.Answer).c_str());
  for (const std::string& note : tally.Notes) std::fprintf(c.Out, "  WRONG %s\n", note.c_str());
  // Every slot's request and the last request must be answered right on a settled server.
  return settled && tally.Right == c.Slots && why.empty();
}

}  // namespace hostile

namespace hostile {
namespace {


// The process's CPU time so far (user + system) in clock ticks, -1 if unreadable.
long CpuTicks(int pid) {
  // The whole stat line is read; the last ')' is searched from the end, because the process name
  // inside the parentheses may itself hold spaces or parentheses.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  // Skipping ") " makes the first token the state, numbered field 3 below.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long utime = -1;
  long stime = -1;
  // Fields after the name start at the third (state); utime and stime are the 14th and 15th.
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    // atol yields the number of clock ticks; a field missing from the line leaves its value -1.
    if (n == 14) utime = std::atol(field.c_str());
    if (n == 15) stime = std::atol(field.c_str());
  }
  // Either field missing gives -1.
  return utime < 0 || stime < 0 ? -1 : utime + stime;
}

// The lines of the server's log, and how many of them report error `code`,
// read in one pass so the two agree.
struct LogCount {
  // Both counts come from one read of the log.
  int Lines = 0;
  int Code = 0;
};
// Counting lines and matches in a single pass keeps them from disagreeing when the server writes
// between two reads.
LogCount CountLog(const std::string& path, int code) {
  std::ifstream log(path);
  const std::string mark = "error " + std::to_string(code) + ":";
  LogCount count;
  for (std::string line; std::getline(log, line);) {
    ++count.Lines;
    count.Code += line.find(mark) != std::string::npos;
  }
  return count;
}

}  // namespace

// Starves the server of descriptors while connections wait, then measures over a watch window how
// much CPU it uses and how many log lines it writes.
bool RunStarved(RunContext& c) {
  if (c.Pid <= 0 || c.ServerLog.empty()) {
    std::fprintf(c.Out, "starved: skipped (needs the server's --pid and --server-log)\n");
    return true;
  }
  // Room for two more descriptors: two connections are accepted, the rest
  // wait in the listener's queue while every accept fails.
  const int limit = LimitLeavingRoom(c.Pid, 2);
  rlimit lowered{};
  rlimit saved{};
  // A null new limit only reads the current one into saved, which is restored afterwards.
  if (limit < 0 || prlimit(c.Pid, RLIMIT_NOFILE, nullptr, &saved) != 0) {
    std::fprintf(c.Out, "starved: cannot read the server's descriptors or limit (%s)\n", std::strerror(errno));
    return false;
  }
  lowered = saved;
  // Only the soft limit is lowered; the hard limit stays as it was.
  lowered.rlim_cur = static_cast<rlim_t>(limit);
  if (prlimit(c.Pid, RLIMIT_NOFILE, &lowered, nullptr) != 0) {
    std::fprintf(c.Out, "starved: cannot lower the server's descriptor limit (%s)\n", std::strerror(errno));
    return false;
  }
  const int count = 10;  // no more than the slots: none is refused once the limit is back
  std::vector<Client> clients(static_cast<std::size_t>(count));
  int connected = 0;
  for (Client& client : clients) connected += client.Connect(c.ServerAddress, 5000);
  // Settle into the starved state, then watch it for a while.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  // The watch window is 3 s in the quick run and 6 s otherwise.
  const int watchMs = c.Quick ? 3000 : 6000;
  const LogCount logBefore = CountLog(c.ServerLog, 3);
  const long ticksBefore = CpuTicks(c.Pid);
  const std::int64_t start = NowMs();
  std::this_thread::sleep_for(std::chrono::milliseconds(watchMs));
  const long ticks = CpuTicks(c.Pid) - ticksBefore;
  const double seconds = static_cast<double>(NowMs() - start) / 1000.0;
  const LogCount logAfter = CountLog(c.ServerLog, 3);
  const int lines = logAfter.Lines - logBefore.Lines;
  const int reports = logAfter.Code - logBefore.Code;
  // Ticks divided by ticks per second gives CPU seconds, and dividing by the wall seconds gives a
  // share of one core. For example, 300 ticks at 100 per second over 6 s is 50 %, which already
  // fails the bound below.
  const double cpuPercent = 100.0 * static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds;

  // The saved limit is restored before the clients close, so the server can accept again.
  prlimit(c.Pid, RLIMIT_NOFILE, &saved, nullptr);
  // Give back the slots: the clients close, which ends their requests.
  for (Client& client : clients) client.Close();
  std::fprintf(c.Out,
               "starved: descriptor limit %d (room for 2 more), %d connections; over %.1f s the server used "
               "%.1f %% of a core and wrote %d log lines (%d of them error 3)\n",
               limit, connected, seconds, cpuPercent, lines, reports);
  const bool settled = SettleServer(c, "starved");
  // Bounds far above a waiting server, far below a spinning one: a cycle
  // that accepted nothing waits 1 ms, and a repeated line is printed once a
  // second.
  const bool quiet = ticks >= 0 && cpuPercent < 50.0 && lines <= static_cast<int>(2 * seconds) + 4;
  // At least one error 3 must have been logged within the window.
  return connected == count && reports > 0 && quiet && settled;
}

}  // namespace hostile
