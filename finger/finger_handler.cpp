// One Finger connection from start to end: stamp, wait for the request,
// answer, return. The engine closes the connection afterwards.
#include "finger/finger_handler.h"

#include <cstring>

#include "finger/finger_answer.h"
#include "finger/query_log.h"
#include "finger/request_wait.h"
#include "finger/text_buffer.h"
#include "sys/lock.h"
#include "sys/memory.h"

SysSystemTime LastConnectionTime{};

namespace {

constexpr std::int32_t kResponseCapacity = 1024;
constexpr std::int32_t kResponseGrowBy = 1024;

// Takes ServerLock, which guards LastConnectionTime.
void StampConnection(CTcpServer* server) {
  SysLockEnter(server->ServerLock);
  LastConnectionTime = SysSystemTime{};
  SysGetLocalTime(&LastConnectionTime);
  SysLockLeave(server->ServerLock);
}

// The query log's outcome of a request that was not taken.
QueryOutcome OutcomeOfWait(RequestWait ending, const TextBuffer& gathered) {
  switch (ending) {
    case RequestWait::TimedOut: return QueryOutcome::ClosedSilent;
    case RequestWait::NoMemory: return QueryOutcome::NoMemory;
    default: return gathered.Length > 0 ? QueryOutcome::ClosedInRequest : QueryOutcome::ClosedBeforeAByte;
  }
}

}  // namespace

void FingerClientThread(CTcpServer* server, CSocketClient* client, Buffer* request) {
  StampConnection(server);

  TextBuffer gathered{};
  FingerRequest taken{};
  const RequestWait ending = WaitForRequest(client, request, &gathered, &taken);
  if (ending != RequestWait::Taken) {
    QueryLogConnection(client, gathered.Data, gathered.Length, OutcomeOfWait(ending, gathered), 0);
    SysFree(gathered.Data);
    return;
  }

  QueryOutcome outcome = QueryOutcome::NoMemory;
  std::uint32_t lines = 0;
  TextBuffer response{};
  response.Data = static_cast<char*>(SysAllocZero(std::size_t(kResponseCapacity) + 1));
  if (response.Data != nullptr) {
    response.Capacity = kResponseCapacity;
    response.GrowBy = kResponseGrowBy;
    response.Length = 0;
    if (ComposeAnswer(server, taken, &response, &lines)) {
      // The text never holds a zero byte, so this is its Length.
      const std::int32_t count = std::int32_t(std::strlen(response.Data));
      const bool sent = SendClientData(client, response.Data, count) && WaitUntilSent(client);
      outcome = sent ? QueryOutcome::Answered : QueryOutcome::AnswerLost;
    }
  }
  // Written after the answer left, so the log never delays it.
  QueryLogConnection(client, taken.Data, taken.Length, outcome, lines);
  SysFree(response.Data);
  SysFree(gathered.Data);
}
