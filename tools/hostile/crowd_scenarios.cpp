// Scenarios of clients on an open network: half-closers (shell clients that
// end their stream after the request) and a crowd of silent holders from
// several addresses while a user asks.
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "scenarios.h"

namespace hostile {
namespace {

// Counts the log lines that contain "error <code>:". It gives -1 when no log path was given and 0
// when the file cannot be read; callers subtract a count taken before a scenario from one taken
// after it.
int LoggedCode(const std::string& path, int code) {
  if (path.empty()) return -1;
  std::ifstream log(path);
  const std::string mark = "error " + std::to_string(code) + ":";
  int n = 0;
  for (std::string line; std::getline(log, line);) n += line.find(mark) != std::string::npos;
  return n;
}

// Connect, send, end the sending side, read to the close.
ExchangeResult HalfClose(const Target& target, const std::string& request, int timeoutMs) {
  ExchangeResult r;
  Client client;
  const std::int64_t start = NowMs();
  r.Connected = client.Connect(target, 5000);
  if (!r.Connected) return r;
  if (!request.empty() && !client.SendAll(request, 5000)) return r;
  // Ending the sending side is the point of this client: the server must take the stream's end as
  // the end of the request, whether or not a line end came first.
  client.ShutdownSend();
  r.Answer = client.ReadToClose(timeoutMs, &r.Closed);
  r.Ms = static_cast<long>(NowMs() - start);
  return r;
}

// Takes a copy, so the caller's order is kept. With an even count it gives the upper middle value,
// for example {5, 1, 3, 2} gives 3; it gives -1 when there are no values.
long Median(std::vector<long> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

bool RunHalfClose(RunContext& c) {
  // What `printf ... | nc -N`, socat and a program calling shutdown(SHUT_WR) send.
  const std::vector<std::string> requests = {"/W alice\r\n", "/W bob\n", "/W dave", "\r\n", "/W", ""};
  // Each round sends six requests, five that carry bytes and one empty, so a quick run makes 15
  // asked and 3 empty exchanges.
  const int rounds = c.Quick ? 3 : 20;
  int right = 0, asked = 0, emptyClosed = 0, emptyAsked = 0;
  std::vector<long> ms, emptyMs;
  std::vector<std::string> notes;
  for (int round = 0; round < rounds; ++round) {
    for (const std::string& request : requests) {
      const ExchangeResult r = HalfClose(c.ServerAddress, request, 10000);
      // A stream ended before any byte counts as right only when the client connected, the server
      // closed, and nothing was sent back.
      if (request.empty()) {
        ++emptyAsked;
        emptyMs.push_back(r.Ms);
        emptyClosed += r.Connected && r.Closed && r.Answer.empty();
        continue;
      }
      ++asked;
      ms.push_back(r.Ms);
      // The first failing step names the note, and at most five notes are kept for the report.
      const std::string why = !r.Connected ? "could not connect" : !r.Closed ? "no close" : CheckAnswer(c.Expect, request, r.Answer);
      if (why.empty()) {
        ++right;
      } else if (notes.size() < 5) {
        notes.push_back(Printable(request) + ": " + why);
      }
    }
  }
  std::fprintf(c.Out,
               "half-closers: %d of %d requests that ended their stream after the request answered right "
               "(median %ld ms; without a line end the stream's end ends the request); %d of %d streams ended "
               "before any byte closed without a byte (median %ld ms)\n",
               right, asked, Median(ms), emptyClosed, emptyAsked, Median(emptyMs));
  for (const std::string& note : notes) std::fprintf(c.Out, "  WRONG %s\n", note.c_str());
  const bool settled = SettleServer(c, "half-closers");
  // Passes only when every request and every empty stream was handled right and the server settled
  // afterwards.
  return right == asked && emptyClosed == emptyAsked && settled;
}

bool RunSilentCrowd(RunContext& c) {
  // At least 100 silent connections from 127.0.0.2 to 127.0.0.5, each
  // reopened as soon as the server closes it, while a user at 127.0.0.1
  // asks once a second; every request must be answered right within 2 s.
  const int holders = 100;
  const int seconds = c.Quick ? 10 : 30;
  // Log counts taken before the crowd starts; they are -1 without a log, and then no eviction or
  // refusal figures are printed.
  const int evictedBefore = LoggedCode(c.ServerLog, 33);
  const int refusedBefore = LoggedCode(c.ServerLog, 5);
  std::atomic<bool> done{false};
  std::atomic<long> reopened{0};
  std::atomic<bool> bound{true};
  std::thread crowd([&] {
    std::vector<Client> clients(static_cast<std::size_t>(holders));
    // The crowd thread stops when done is set or, as a backstop, 20 s after the user's asking time
    // would have ended.
    const std::int64_t deadline = NowMs() + (seconds + 20) * 1000;
    while (!done && NowMs() < deadline) {
      for (std::size_t i = 0; i < clients.size(); ++i) {
        Client& client = clients[i];
        // A holder that is still open and not closed by the server is left alone; any other holder
        // is opened again.
        if (client.IsOpen() && !client.PeerClosed()) continue;
        const bool first = !client.IsOpen();
        client.Close();
        client.SetSource("127.0.0." + std::to_string(2 + i % 4));
        if (!client.StartConnect(c.ServerAddress)) {
          // Only a failure on a holder's first connect marks the addresses as unbindable; a failed
          // reopen is simply tried again on the next pass.
          if (first) bound = false;
          continue;
        }
        // reopened counts only reconnects after the server closed a holder, not the first
        // connects.
        if (!first) ++reopened;
      }
      poll(nullptr, 0, 5);  // a closed holder is reopened within a few ms
    }
  });
  // Let the crowd fill the table first.
  poll(nullptr, 0, 1000);

  std::vector<long> ms;
  int right = 0, asked = 0, late = 0;
  std::vector<std::string> notes;
  const std::int64_t start = NowMs();
  for (int k = 0; k < seconds; ++k) {
    // Requests are due at whole seconds from start; when one runs late, the next starts at once
    // instead of waiting.
    const std::int64_t due = start + k * 1000;
    if (NowMs() < due) poll(nullptr, 0, static_cast<int>(due - NowMs()));
    const std::string request = "/W user" + std::to_string(k) + "\r\n";
    const ExchangeResult r = Exchange(c.ServerAddress, {request}, 0, 2000);
    ++asked;
    ms.push_back(r.Ms);
    const std::string why = !r.Connected ? "could not connect" : !r.Closed ? "no answer within 2 s" : CheckAnswer(c.Expect, request, r.Answer);
    // An answer that is right but slower than 2 s still fails.
    if (why.empty() && r.Ms <= 2000) {
      ++right;
    } else {
      late += r.Ms > 2000;
      // The note shows the request without its CR LF.
      if (notes.size() < 5) notes.push_back(request.substr(0, request.size() - 2) + ": " + why);
    }
  }

  // A lone silent client keeps its wait: the crowd gone, it is not closed
  // within 10 s.
  done = true;
  // The crowd is joined before the lone client connects, so no holder is still open while the lone
  // client's wait is measured.
  crowd.join();
  const bool settledCrowd = SettleServer(c, "silent crowd");
  Client lone;
  bool loneKept = lone.Connect(c.ServerAddress, 5000);
  const std::int64_t loneStart = NowMs();
  // The lone client is kept only if its connection neither became readable nor was closed by the
  // server for the whole 10 s.
  if (loneKept) loneKept = !lone.WaitReadable(10000) && !lone.PeerClosed();
  const long loneMs = static_cast<long>(NowMs() - loneStart);
  lone.Close();

  // Differences of the log counts give the evictions and refusals that happened during this
  // scenario alone.
  const int evicted = evictedBefore < 0 ? -1 : LoggedCode(c.ServerLog, 33) - evictedBefore;
  const int refused = refusedBefore < 0 ? -1 : LoggedCode(c.ServerLog, 5) - refusedBefore;
  std::fprintf(c.Out,
               "silent crowd: %d silent connections from 127.0.0.2-127.0.0.5, reopened %ld times when closed; a user at "
               "127.0.0.1 asking once a second for %d s got %d of %d answers right within 2 s (median %ld ms, "
               "slowest %ld ms)\n",
               holders, reopened.load(), seconds, right, asked, Median(ms), ms.empty() ? -1 : *std::max_element(ms.begin(), ms.end()));
  if (evicted >= 0) {
    std::fprintf(c.Out, "  the server closed %d silent connections to make room (error 33) and refused %d (error 5)\n",
                 evicted, refused);
  }
  std::fprintf(c.Out, "  then a lone silent client was %s after %.1f s\n", loneKept ? "still open" : "CLOSED",
               loneMs / 1000.0);
  if (!bound) std::fprintf(c.Out, "  WRONG could not bind clients to 127.0.0.2-127.0.0.5\n");
  for (const std::string& note : notes) std::fprintf(c.Out, "  WRONG %s\n", note.c_str());
  const bool settled = SettleServer(c, "lone silent client");
  // Passes only with every holder bound, every request answered right in time, the lone client
  // kept, and the server settled twice.
  return bound && right == asked && loneKept && settledCrowd && settled;
}

}  // namespace hostile
