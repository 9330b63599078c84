// One Finger connection from start to end: stamp, wait for the request,
// answer, return. The engine closes the connection afterwards.
#include "finger/finger_handler.h"

#include <cstring>

#include "finger/finger_answer.h"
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

}  // namespace

void FingerClientThread(CTcpServer* server, CSocketClient* client, Buffer* request) {
  StampConnection(server);

  TextBuffer gathered{};
  FingerRequest taken{};
  if (WaitForRequest(client, request, &gathered, &taken) != RequestWait::Taken) {
    SysFree(gathered.Data);
    return;
  }

  TextBuffer response{};
  response.Data = static_cast<char*>(SysAllocZero(std::size_t(kResponseCapacity) + 1));
  if (response.Data != nullptr) {
    response.Capacity = kResponseCapacity;
    response.GrowBy = kResponseGrowBy;
    response.Length = 0;
    if (ComposeAnswer(server, taken, &response)) {
      // The text never holds a zero byte, so this is its Length.
      const std::int32_t count = std::int32_t(std::strlen(response.Data));
      SendClientData(client, response.Data, count);
      WaitUntilSent(client);
    }
  }
  SysFree(response.Data);
  SysFree(gathered.Data);
}
