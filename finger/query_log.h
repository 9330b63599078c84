// The query log: one line per connection, for administrators who want an
// audit trail of Finger queries (RFC 1288, 3.2.7). Off until the program
// opens it.
//
//   2026-12-16T06:12:00.123Z ::1 51234 "/W root" answered Query,Machine
//
// The UTC time with milliseconds, the peer's address and port, the query as
// the server took it (its first line, cut at 1024 bytes; bytes outside
// printable ASCII, '"' and '\' written as \xNN) and the outcome.
//
// Threads: a handler thread writes its connection's line itself, outside
// ServerLock. Connections the pump refuses have no handler thread: the pump
// only queues their lines (a copy under the queue's lock) and the log's
// writer thread writes them, so a slow or full disk never holds the pump.
#pragma once
#include <cstdint>

#include "net/tcp_server.h"
#include "sys/clock.h"

// The query bytes a line holds at most.
constexpr int kQueryLogQueryMax = 1024;
// Room for the longest line: time, address, port, every query byte as \xNN,
// the longest outcome and the line end.
constexpr int kQueryLogLineMax = 320 + 4 * kQueryLogQueryMax;

// The outcomes a line can end with.
enum class QueryOutcome {
  Answered,            // "answered <labels of the lines sent>" or "answered banner"
  AnswerLost,          // the connection ended before the answer was sent
  ClosedSilent,        // no byte within the handler's tries (60 s)
  ClosedBeforeAByte,   // the peer went away before sending a byte
  ClosedInRequest,     // the peer went away before the request's line end
  NoMemory,            // the request or the answer could not be held
  Freed,               // the engine freed the connection for another one
  RefusedTableFull,    // refused: every slot taken
  RefusedPerAddress,   // refused: too many connections from one address
};

// The answer lines a connection was given, for the Answered outcome.
enum : std::uint32_t {
  kAnswerQuery = 1u << 0,
  kAnswerMachine = 1u << 1,
  kAnswerUserName = 1u << 2,
  kAnswerLocalTime = 1u << 3,
  kAnswerUTC = 1u << 4,
  kAnswerHitCount = 1u << 5,
  kAnswerBanner = 1u << 6,
};

// Formats one line (with its "\n") into out, which holds kQueryLogLineMax
// bytes; returns its length. query may be null (no query). Any thread.
int FormatQueryLogLine(char* out, const SysSystemTime& utc, const char* address, int port,
                       const char* query, int queryLength, QueryOutcome outcome, std::uint32_t answerLines);

// The outcome an engine report stands for: true, with *outcome, for the
// codes of a connection refused or freed by the engine. Any thread.
bool QueryOutcomeOfEngineCode(int code, QueryOutcome* outcome);

// Opens the log at path ("-": standard output on POSIX) and starts its
// writer thread; false, with the system's reason, when it cannot be opened.
// Main thread, before the engine starts.
bool QueryLogOpen(const char* path, char* reason, int reasonSize);
// Opens the log's path again (after logrotate moved it) and writes on in the
// new file; false, with the reason, when that fails: the old file stays in
// use. Main thread.
bool QueryLogReopen(char* reason, int reasonSize);
// Writes the queued lines, ends the writer thread and closes the log. A
// writer still stuck in a write after 5 s (a dead disk, a full pipe) is left
// behind with its file, so the program can end; the next open releases it
// once it has ended, and fails while it has not. Main thread, after the
// engine stopped.
void QueryLogClose();
// Whether a log is open. Any thread.
bool QueryLogActive();

// Called once, by the thread whose write failed first, with the path and the
// system's reason; later failures are only counted. Set by the program before
// QueryLogOpen.
using QueryLogFailureHook = void (*)(const char* path, const char* reason);
extern QueryLogFailureHook OnQueryLogWriteFailure;
// Lines that could not be written (a failed write or a full queue) since
// the log was opened. Any thread.
std::int64_t QueryLogLostLines();

// The handler's line for its connection: the engine's outcome when it freed
// the connection, else the handler's own. Client thread, ServerLock not held.
void QueryLogConnection(CSocketClient* client, const char* query, int queryLength, QueryOutcome outcome,
                        std::uint32_t answerLines);
// To be called from the program's OnError hook with every report: a
// connection the pump refused gets its line queued, one the engine freed is
// marked so its handler's line says so. Any thread (the pump, under
// ServerLock); never waits for the disk.
void QueryLogEngineReport(CSocketClient* client, int code);
