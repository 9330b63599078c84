/*
 * Runs a timed soak. Good, hostile, silent and crowd client threads work on the server at once
 * until a shared StopFlag is set, all counting into one Counters, while the main thread samples
 * the server's /proc figures every SampleSeconds. Once the flag is set and every thread joined, it
 * judges RSS growth from the samples, waits for the server to go idle, and checks one last
 * request.
 */
#include "soak.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace hostile {
namespace {

// Counted without a lock by every client thread; only Notes needs the mutex.
struct Counters {
  std::atomic<long> Good{0};      // good requests answered right
  std::atomic<long> Wrong{0};     // answers of the wrong form or content
  std::atomic<long> Lost{0};      // good requests with no answer
  std::atomic<long> Hostile{0};   // hostile connections made
  std::atomic<long> HostileAnswered{0};  // of them, probes answered right
  std::atomic<long> Silent{0};    // silent connections closed by the server
  std::atomic<long> HalfClosed{0};  // of the hostile ones, half-closers answered right
  std::atomic<long> CrowdClosed{0};  // crowd holders closed by the server (and reopened)
  std::mutex Lock;                // guards Notes
  std::vector<std::string> Notes;

  void Note(const std::string& text) {
    std::lock_guard<std::mutex> hold(Lock);
    // No more than 20 notes are kept, the first ones by timing, while the counters go on counting.
    if (Notes.size() < 20) Notes.push_back(text);
  }
};

// Ends the soak: set once, waited on by the sampler and the silent client.
struct StopFlag {
  std::mutex Lock;  // guards Stopped
  std::condition_variable Changed;
  bool Stopped = false;

  // True when the flag is set, at once or during the wait; false when ms pass. The predicate also
  // covers a Set that came before the wait began, and spurious wakeups.
  bool WaitFor(int ms) {
    std::unique_lock<std::mutex> hold(Lock);
    return Changed.wait_for(hold, std::chrono::milliseconds(ms), [&] { return Stopped; });
  }
  bool IsSet() {
    std::lock_guard<std::mutex> hold(Lock);
    return Stopped;
  }
  void Set() {
    std::lock_guard<std::mutex> hold(Lock);
    Stopped = true;
    // Notifies while holding the lock, so no waiter can miss the change between its check and its
    // wait.
    Changed.notify_all();
  }
};

std::string RandomName(std::mt19937& generator) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789._-";
  std::string name;
  // 1 to 24 characters drawn from the 39 letters; sizeof counts the terminating NUL, hence the -
  // 1.
  const int length = 1 + static_cast<int>(generator() % 24);
  for (int i = 0; i < length; ++i) name += kLetters[generator() % (sizeof kLetters - 1)];
  return name;
}

void GoodClient(RunContext& c, Counters& counters, StopFlag& stop, unsigned seed) {
  std::mt19937 generator(seed);
  while (!stop.IsSet()) {
    const std::string name = RandomName(generator);
    std::vector<std::string> pieces;
    // Three request forms: in one write, in three writes, or a bare name.
    switch (generator() % 3) {
      case 0: pieces = {"/W " + name + "\r\n"}; break;
      case 1: pieces = {"/W ", name, "\r\n"}; break;  // as the Debian finger client writes
      default: pieces = {name + "\r\n"}; break;
    }
    std::string request;
    for (const std::string& p : pieces) request += p;
    // The 20 ms gap separates the writes of the three-piece form.
    const ExchangeResult r = Exchange(c.ServerAddress, pieces, 20, 10000);
    // No connection, no close within 10 s, or an empty answer counts as lost, before the content
    // is checked.
    if (!r.Connected || !r.Closed || r.Answer.empty()) {
      ++counters.Lost;
      counters.Note("lost: " + Printable(request) + (r.Connected ? "" : " (no connection)"));
      continue;
    }
    const std::string why = CheckAnswer(c.Expect, request, r.Answer);
    if (why.empty()) {
      ++counters.Good;
    } else {
      ++counters.Wrong;
      counters.Note("wrong answer to " + Printable(request) + ": " + why);
    }
  }
}

void HostileClient(RunContext& c, Counters& counters, StopFlag& stop, unsigned seed) {
  std::mt19937 generator(seed);
  std::string garbage(1000, '\0');
  while (!stop.IsSet()) {
    for (char& ch : garbage) ch = static_cast<char>(generator() & 0xFF);
    // Nine kinds with equal odds; kinds 5 and 6 both fall to the default case.
    const int kind = static_cast<int>(generator() % 9);
    // Counted before the connect, so failed connects are included in the hostile count.
    ++counters.Hostile;
    Client client;
    // Its own source address keeps these connections apart from the crowd (.2-.5) and the silent
    // client (.7).
    client.SetSource("127.0.0.6");
    // After a failed connect the loop goes on at once with a new kind.
    if (!client.Connect(c.ServerAddress, 5000)) continue;
    switch (kind) {
      case 7: {  // half-closes after its request, without a line end (printf ... | nc -N)
        const std::string request = "/W " + RandomName(generator);
        bool closed = false;
        if (!client.SendAll(request, 5000)) break;
        client.ShutdownSend();
        // The expectation comes from the request without a line end, as it was sent.
        const std::string why = CheckAnswer(c.Expect, request, client.ReadToClose(10000, &closed));
        if (why.empty()) {
          ++counters.HalfClosed;
        } else {
          ++counters.Wrong;
          counters.Note("wrong answer to a half-closer " + Printable(request, 40) + ": " + why);
        }
        break;
      }
      case 8: {  // ends its stream before any byte: closed at once, nothing sent
        client.ShutdownSend();
        bool closed = false;
        const std::string got = client.ReadToClose(10000, &closed);
        // Anything but a close with no byte counts as wrong.
        if (!closed || !got.empty()) {
          ++counters.Wrong;
          counters.Note("an empty half-closer got " + std::to_string(got.size()) + " bytes" + (closed ? "" : ", no close"));
        }
        break;
      }
      case 0:  // scanner connect
        client.Close();
        break;
      case 1:  // reset mid-request
        client.SendAll("/W half", 5000);
        client.Reset();
        break;
      case 2:  // reset after the request
        client.SendAll("/W gone\r\n", 5000);
        client.Reset();
        break;
      case 3: {  // never reads; holds the connection until the server closes it
        client.SendAll("/W deaf\r\n", 5000);
        const std::int64_t until = NowMs() + 5000;
        while (!client.PeerClosed() && NowMs() < until) poll(nullptr, 0, 10);
        client.Close();
        break;
      }
      case 4: {  // a megabyte without a line end
        const std::string block(1 << 16, 'F');
        // 16 writes of 64 KiB make 1 MiB; the loop stops at the first failed write.
        for (int i = 0; i < 16 && client.SendAll(block, 5000); ++i) {
        }
        bool closed = false;
        // The answer is not judged; this only waits up to 10 s for the server's close.
        client.ReadToClose(10000, &closed);
        break;
      }
      default: {  // probes with checked answers: binary garbage (one write, under
                  // 1026 bytes, so the answer comes from all of it), HTTP
        const std::string request = kind == 5 ? garbage.substr(0, 200 + generator() % 800) : "GET / HTTP/1.0\r\n\r\n";
        bool closed = false;
        if (!client.SendAll(request, 5000)) break;
        const std::string why = CheckAnswer(c.Expect, request, client.ReadToClose(10000, &closed));
        if (why.empty()) {
          ++counters.HostileAnswered;
        } else {
          ++counters.Wrong;
          counters.Note("wrong answer to a probe " + Printable(request, 40) + ": " + why);
        }
        break;
      }
    }
  }
}

// Silent holders from 127.0.0.2-127.0.0.5, each reopened within a few ms
// when the server closes it.
void Crowd(RunContext& c, Counters& counters, StopFlag& stop, int holders) {
  // The holders persist across passes, and each pass reconnects those that are closed.
  std::vector<Client> clients(static_cast<std::size_t>(holders));
  while (!stop.IsSet()) {
    for (std::size_t i = 0; i < clients.size(); ++i) {
      Client& client = clients[i];
      // A holder still open that the server has not closed is left alone.
      if (client.IsOpen() && !client.PeerClosed()) continue;
      // Open but closed by the peer means the server closed it; a holder that was never opened is
      // not counted.
      if (client.IsOpen()) ++counters.CrowdClosed;
      client.Close();
      client.SetSource("127.0.0." + std::to_string(2 + i % 4));
      client.StartConnect(c.ServerAddress);
    }
    // A 5 ms pace between passes, cut short by the stop.
    stop.WaitFor(5);
  }
}

void SilentClient(RunContext& c, Counters& counters, StopFlag& stop) {
  while (!stop.IsSet()) {
    Client client;
    client.SetSource("127.0.0.7");
    if (!client.Connect(c.ServerAddress, 5000)) {
      // After a failed connect it waits 1 s, or less if the soak ends.
      stop.WaitFor(1000);
      continue;
    }
    // Waits (in 1 s steps, to notice the end of the soak) for the server's close.
    while (!stop.IsSet() && !client.WaitReadable(1000)) {
    }
    // A connection still open at the stop is left unjudged.
    if (stop.IsSet()) break;
    bool closed = false;
    const std::string got = client.ReadToClose(1000, &closed);
    if (closed && got.empty()) {
      ++counters.Silent;
    } else {
      ++counters.Wrong;
      counters.Note("a silent client got " + std::to_string(got.size()) + " bytes");
    }
  }
}

}  // namespace

bool RunSoak(RunContext& c, const SoakOptions& o) {
  Counters counters;
  StopFlag stop;
  std::vector<std::thread> threads;
  // Seeds 1000 + i and 2000 + i give every thread its own fixed sequence.
  for (int i = 0; i < o.GoodClients; ++i) threads.emplace_back(GoodClient, std::ref(c), std::ref(counters), std::ref(stop), 1000u + i);
  for (int i = 0; i < o.HostileClients; ++i) threads.emplace_back(HostileClient, std::ref(c), std::ref(counters), std::ref(stop), 2000u + i);
  if (o.SilentClient) threads.emplace_back(SilentClient, std::ref(c), std::ref(counters), std::ref(stop));
  if (o.CrowdHolders > 0) threads.emplace_back(Crowd, std::ref(c), std::ref(counters), std::ref(stop), o.CrowdHolders);

  std::fprintf(c.Out, "soak: %d s, %d good clients, %d hostile, %s silent, a crowd of %d silent holders; a sample every %d s\n",
               o.Seconds, o.GoodClients, o.HostileClients, o.SilentClient ? "one" : "no", o.CrowdHolders, o.SampleSeconds);
  std::fprintf(c.Out, "%6s %9s %9s %7s %6s %8s %6s %5s %8s %7s\n", "t(s)", "RSS(kB)", "peak(kB)", "threads", "files", "good",
               "wrong", "lost", "hostile", "silent");
  std::vector<long> rss;
  const std::int64_t start = NowMs();
  for (;;) {
    // Time left in the soak. Each sample waits SampleSeconds, and the last waits only what is
    // left, so the final sample falls at the end of the soak.
    const long left = static_cast<long>(o.Seconds) * 1000 - static_cast<long>(NowMs() - start);
    // Nothing sets the flag before the loop ends, so this wait always runs its full time.
    if (left > 0) stop.WaitFor(static_cast<int>(std::min<long>(left, o.SampleSeconds * 1000L)));
    const bool last = NowMs() - start >= static_cast<std::int64_t>(o.Seconds) * 1000;
    const ServerStats s = ReadServerStats(c.Pid);
    rss.push_back(s.RssKb);
    std::fprintf(c.Out, "%6ld %9ld %9ld %7d %6d %8ld %6ld %5ld %8ld %7ld\n", static_cast<long>(NowMs() - start) / 1000,
                 s.RssKb, s.PeakRssKb, s.Threads, s.OpenFiles, counters.Good.load(), counters.Wrong.load(),
                 counters.Lost.load(), counters.Hostile.load(), counters.Silent.load());
    std::fflush(c.Out);
    // Stops after the sample taken at the end, or once the server's figures cannot be read.
    if (last || !s.Valid) break;
  }
  // Setting the flag ends every client loop; each one finishes its current exchange before the
  // join returns.
  stop.Set();
  for (std::thread& t : threads) t.join();

  // Flat memory: after the first third (warming up: arenas, the first
  // silent client), the highest RSS of the last third is no more than
  // 1 MB above the highest of the middle third.
  bool flat = true;
  long middle = 0, end = 0;
  // With fewer than six samples, memory is not judged and flat stays true. With 9 samples, third
  // is 3: the middle is samples 3-5 and the end is 6-8; with 10, the end also takes the 10th.
  if (rss.size() >= 6) {
    const std::size_t third = rss.size() / 3;
    middle = *std::max_element(rss.begin() + static_cast<long>(third), rss.begin() + static_cast<long>(2 * third));
    end = *std::max_element(rss.begin() + static_cast<long>(2 * third), rss.end());
    flat = end - middle <= 1024;
  }
  // Up to 70 s for the server to drop the soak's connections and threads.
  const ServerStats after = WaitForIdle(c.Pid, c.BaselineThreads + c.KeptThreads, c.BaselineFiles, 70000);
  const bool idle = after.Valid && after.Threads <= c.BaselineThreads + c.KeptThreads && after.OpenFiles == c.BaselineFiles;
  const ExchangeResult r = Exchange(c.ServerAddress, {"/W alice\r\n"}, 0, 10000);
  const std::string why = CheckAnswer(c.Expect, "/W alice\r\n", r.Answer);

  for (const std::string& note : counters.Notes) std::fprintf(c.Out, "  %s\n", note.c_str());
  std::fprintf(c.Out,
               "soak result: %ld good answers, %ld wrong, %ld lost; %ld hostile connections (%ld probes and %ld half-closers "
               "answered right), %ld silent clients closed, %ld crowd holders closed and reopened; RSS %s (highest %ld kB in the middle third, %ld kB in the last); threads after %d (idle at most %d), open files %d (idle %d): %s; "
               "a last request answered %s\n",
               counters.Good.load(), counters.Wrong.load(), counters.Lost.load(), counters.Hostile.load(),
               counters.HostileAnswered.load(), counters.HalfClosed.load(), counters.Silent.load(), counters.CrowdClosed.load(), rss.size() < 6 ? "not judged (too few samples)" : flat ? "flat" : "GROWING",
               middle, end, after.Threads, c.BaselineThreads + c.KeptThreads, after.OpenFiles, c.BaselineFiles, idle ? "idle" : "NOT idle", why.empty() ? "right" : why.c_str());
  // Besides no wrong or lost answer, flat memory, an idle server and a right last answer, at least
  // one good request must have been answered right.
  return counters.Wrong == 0 && counters.Lost == 0 && flat && idle && why.empty() && counters.Good > 0;
}

}  // namespace hostile
