// The query log's lines, its file and the queue of the pump's refusals.
#include "finger/query_log.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "sys/event.h"
#include "sys/lock.h"
#include "sys/log_file.h"
#include "sys/socket_set.h"
#include "sys/thread.h"

QueryLogFailureHook OnQueryLogWriteFailure = nullptr;

namespace {

constexpr int kReasonSize = 256;
constexpr int kPathMax = 4096;
// Refusals waiting for the writer thread; more are counted as lost. A
// refusal's line has no query, so a short line is room enough.
constexpr int kQueueLength = 64;
constexpr int kQueuedLineMax = 192;
// The writer's wait for queued lines, at most (a stop ends it at once).
constexpr int kWriterWaitMs = 1000;
// How long a close lets the writer finish the queue. A write stuck on a dead
// disk or a full pipe must not keep the program from ending: a writer still
// inside one after this time is left behind with its file and its state.
constexpr int kWriterStopMs = 5000;
// The slots whose freeing can be marked (the engine has 10).
constexpr int kMarkedSlots = kSysSocketSetSize;

struct QueuedLine {
  int Length;
  char Text[kQueuedLineMax];
};

// The open file. FileLock guards File and Path; it is held around each write
// and around the swap of a reopen, never by the pump.
SysLock* g_fileLock = nullptr;
SysLogFile* g_file = nullptr;
char g_path[kPathMax];

// The refusals' queue. QueueLock guards g_queue, g_queueHead and
// g_queueCount; it is held only to copy one line in or out, and is taken by
// the pump under ServerLock (ServerLock, then QueueLock; never the reverse).
SysLock* g_queueLock = nullptr;
QueuedLine g_queue[kQueueLength];
int g_queueHead = 0;
int g_queueCount = 0;

SysEvent* g_queueSignal = nullptr;  // auto-reset: lines queued, or stop
SysThread* g_writer = nullptr;
std::atomic<bool> g_stopWriter{false};
std::atomic<bool> g_active{false};
std::atomic<bool> g_failureReported{false};
std::atomic<std::int64_t> g_lost{0};
// Per slot, 1 + the ClientID of the connection the engine freed there.
std::atomic<std::int64_t> g_freedMark[kMarkedSlots];

const char* OutcomeText(QueryOutcome outcome) {
  switch (outcome) {
    case QueryOutcome::Answered: return "answered";
    case QueryOutcome::AnswerLost: return "closed before the answer was sent";
    case QueryOutcome::ClosedSilent: return "closed silent";
    case QueryOutcome::ClosedBeforeAByte: return "closed before a byte";
    case QueryOutcome::ClosedInRequest: return "closed before the request's line end";
    case QueryOutcome::NoMemory: return "not answered, out of memory";
    case QueryOutcome::Freed: return "freed for another connection";
    case QueryOutcome::RefusedTableFull: return "refused, table full";
    case QueryOutcome::RefusedPerAddress: return "refused, too many from one address";
  }
  return "unknown";
}

// Appends text at out[*at], never past limit (kept for the line end).
void Put(char* out, int* at, int limit, const char* text) {
  while (*text != '\0' && *at < limit) out[(*at)++] = *text++;
}

// Writes one line to the file; counts and reports (once) a failure. Any
// thread but the pump; takes FileLock.
void WriteLine(const char* line, int length) {
  char reason[kReasonSize] = {0};
  char path[kPathMax];
  SysLockEnter(g_fileLock);
  const bool written = g_file != nullptr && SysLogFileWrite(g_file, line, length, reason, kReasonSize);
  if (!written) std::memcpy(path, g_path, sizeof path);
  SysLockLeave(g_fileLock);
  if (written) return;
  g_lost.fetch_add(1);
  if (!g_failureReported.exchange(true) && OnQueryLogWriteFailure != nullptr) {
    OnQueryLogWriteFailure(path, reason);
  }
}

// Takes the oldest queued line into *line; false when none. Writer thread.
bool TakeQueued(QueuedLine* line) {
  SysLockEnter(g_queueLock);
  const bool any = g_queueCount > 0;
  if (any) {
    *line = g_queue[g_queueHead];
    g_queueHead = (g_queueHead + 1) % kQueueLength;
    --g_queueCount;
  }
  SysLockLeave(g_queueLock);
  return any;
}

// The writer thread: writes queued refusals until stopped, then what is left.
unsigned WriterThread(void*) {
  QueuedLine line;
  for (;;) {
    const bool stopping = g_stopWriter.load();
    while (TakeQueued(&line)) WriteLine(line.Text, line.Length);
    if (stopping) return 0;
    SysEventWait(g_queueSignal, kWriterWaitMs);
  }
}

void FreeState() {
  if (g_queueSignal != nullptr) SysEventClose(g_queueSignal);
  if (g_queueLock != nullptr) SysLockDestroy(g_queueLock);
  if (g_fileLock != nullptr) SysLockDestroy(g_fileLock);
  g_queueSignal = nullptr;
  g_queueLock = nullptr;
  g_fileLock = nullptr;
}

}  // namespace

int FormatQueryLogLine(char* out, const SysSystemTime& utc, const char* address, int port, const char* query,
                       int queryLength, QueryOutcome outcome, std::uint32_t answerLines) {
  const int limit = kQueryLogLineMax - 1;  // room for the line end
  int at = std::snprintf(out, std::size_t(kQueryLogLineMax), "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ %s %d \"",
                         unsigned(utc.Year), unsigned(utc.Month), unsigned(utc.Day), unsigned(utc.Hour),
                         unsigned(utc.Minute), unsigned(utc.Second), unsigned(utc.Milliseconds),
                         address != nullptr && address[0] != '\0' ? address : "-", port);
  if (at < 0 || at > 160) at = 0;
  // The query's first line, at most kQueryLogQueryMax bytes of it.
  const int length = query == nullptr ? 0 : queryLength < kQueryLogQueryMax ? queryLength : kQueryLogQueryMax;
  for (int i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(query[i]);
    if (c == '\r' || c == '\n') break;
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') {
      at += std::snprintf(out + at, 5, "\\x%02X", unsigned(c));
    } else {
      out[at++] = char(c);
    }
  }
  Put(out, &at, limit, "\" ");
  Put(out, &at, limit, OutcomeText(outcome));
  if (outcome == QueryOutcome::Answered) {
    static const struct {
      std::uint32_t Bit;
      const char* Label;
    } kLabels[] = {{kAnswerQuery, "Query"},    {kAnswerMachine, "Machine"}, {kAnswerUserName, "Username"},
                   {kAnswerLocalTime, "LocalTime"}, {kAnswerUTC, "UTC"}, {kAnswerHitCount, "HitCount"},
                   {kAnswerBanner, "banner"}};
    const char* separator = " ";
    for (const auto& label : kLabels) {
      if ((answerLines & label.Bit) == 0) continue;
      Put(out, &at, limit, separator);
      Put(out, &at, limit, label.Label);
      separator = ",";
    }
  }
  out[at++] = '\n';
  out[at] = '\0';
  return at;
}

bool QueryOutcomeOfEngineCode(int code, QueryOutcome* outcome) {
  switch (code) {
    case kErrAcceptTooMany:  // a fair-share refusal too: it comes only when the table is full
    case kErrAcceptNoResources:
      *outcome = QueryOutcome::RefusedTableFull;
      return true;
    case kErrEvictedForNewcomer:
      *outcome = QueryOutcome::Freed;
      return true;
    default:
      return false;
  }
}

namespace {

// Finishes a close whose writer was left in a stuck write, once it has
// ended. False while it is still stuck. Caller: QueryLogOpen.
bool ReleaseLeftWriter() {
  if (g_writer == nullptr) return true;
  if (!SysThreadWaitEnded(g_writer, 0)) return false;
  SysThreadClose(g_writer);
  g_writer = nullptr;
  SysLogFileClose(g_file);
  g_file = nullptr;
  FreeState();
  return true;
}

}  // namespace

bool QueryLogOpen(const char* path, char* reason, int reasonSize) {
  if (g_active.load()) QueryLogClose();
  if (!ReleaseLeftWriter()) {
    std::snprintf(reason, std::size_t(reasonSize), "the last log's writer is still stuck in a write");
    return false;
  }
  if (path == nullptr || std::strlen(path) >= std::size_t(kPathMax)) {
    std::snprintf(reason, std::size_t(reasonSize), "the path is too long");
    return false;
  }
  SysLogFile* file = SysLogFileOpen(path, reason, reasonSize);
  if (file == nullptr) return false;
  g_fileLock = SysLockCreate();
  g_queueLock = SysLockCreate();
  g_queueSignal = SysEventCreate(false, "QueryLog");
  if (g_fileLock == nullptr || g_queueLock == nullptr || g_queueSignal == nullptr) {
    SysLogFileClose(file);
    FreeState();
    std::snprintf(reason, std::size_t(reasonSize), "out of resources");
    return false;
  }
  g_file = file;
  std::snprintf(g_path, sizeof g_path, "%s", path);
  g_queueHead = 0;
  g_queueCount = 0;
  g_lost.store(0);
  g_failureReported.store(false);
  g_stopWriter.store(false);
  g_writer = SysThreadCreateSuspended(WriterThread, nullptr);
  if (g_writer == nullptr) {
    SysLogFileClose(file);
    g_file = nullptr;
    FreeState();
    std::snprintf(reason, std::size_t(reasonSize), "no thread to write the log");
    return false;
  }
  SysThreadResume(g_writer);
  g_active.store(true);
  return true;
}

bool QueryLogReopen(char* reason, int reasonSize) {
  if (!g_active.load()) return true;
  SysLogFile* file = SysLogFileOpen(g_path, reason, reasonSize);
  if (file == nullptr) return false;
  SysLockEnter(g_fileLock);
  SysLogFile* old = g_file;
  g_file = file;
  SysLockLeave(g_fileLock);
  SysLogFileClose(old);
  return true;
}

void QueryLogClose() {
  if (!g_active.exchange(false)) return;
  g_stopWriter.store(true);
  SysEventSet(g_queueSignal);
  // A writer stuck in a write keeps its file and its state (freed by the
  // next open once it has ended); the lines still queued are not written.
  if (!SysThreadWaitEnded(g_writer, kWriterStopMs)) return;
  SysThreadClose(g_writer);
  g_writer = nullptr;
  SysLogFileClose(g_file);
  g_file = nullptr;
  FreeState();
}

bool QueryLogActive() { return g_active.load(); }

std::int64_t QueryLogLostLines() { return g_lost.load(); }

void QueryLogConnection(CSocketClient* client, const char* query, int queryLength, QueryOutcome outcome,
                        std::uint32_t answerLines) {
  if (!g_active.load()) return;
  const int slot = client->SlotIndex;
  if (slot >= 0 && slot < kMarkedSlots &&
      g_freedMark[slot].load() == std::int64_t(client->ClientID) + 1) {
    outcome = QueryOutcome::Freed;
  }
  SysSystemTime now{};
  SysGetUtcTime(&now);
  char line[kQueryLogLineMax];
  const int length =
      FormatQueryLogLine(line, now, client->PeerAddress, client->PeerPort, query, queryLength, outcome, answerLines);
  WriteLine(line, length);
}

void QueryLogEngineReport(CSocketClient* client, int code) {
  QueryOutcome outcome;
  if (client == nullptr || !g_active.load() || !QueryOutcomeOfEngineCode(code, &outcome)) return;
  if (client->SlotIndex >= 0) {
    // A served connection freed by the engine: its handler writes the line.
    if (client->SlotIndex < kMarkedSlots) g_freedMark[client->SlotIndex].store(std::int64_t(client->ClientID) + 1);
    return;
  }
  SysSystemTime now{};
  SysGetUtcTime(&now);
  char line[kQueryLogLineMax];
  const int length = FormatQueryLogLine(line, now, client->PeerAddress, client->PeerPort, nullptr, 0, outcome, 0);
  bool queued = false;
  SysLockEnter(g_queueLock);
  if (g_queueCount < kQueueLength && length <= kQueuedLineMax) {
    QueuedLine& slot = g_queue[(g_queueHead + g_queueCount) % kQueueLength];
    std::memcpy(slot.Text, line, std::size_t(length));
    slot.Length = length;
    ++g_queueCount;
    queued = true;
  }
  SysLockLeave(g_queueLock);
  if (queued) {
    SysEventSet(g_queueSignal);
  } else {
    g_lost.fetch_add(1);
  }
}
