// The lines of a Finger answer, in their order. A platform call that fails
// drops only the line it feeds.
#include "finger/finger_answer.h"

#include <cstdint>
#include <cstring>

#include "finger/finger_config.h"
#include "finger/finger_handler.h"
#include "finger/query_log.h"
#include "net/atomic_field.h"
#include "sys/clock.h"
#include "sys/host.h"

namespace {

constexpr std::int32_t kQueryMax = 1024;
constexpr std::uint32_t kHostNameSize = 1024;
constexpr int kStampSize = 128;

// The query text after the switch: blanks skipped, then at most 1024 bytes
// up to CR, LF or the end of the request. Returns its length.
std::int32_t CopyQuery(const FingerRequest& request, std::int32_t at, char* query) {
  std::int32_t position = at + 2;
  SkipWhitespace(request.Data, request.Length, &position);
  std::int32_t copied = 0;
  while (position < request.Length && copied < kQueryMax) {
    const char c = request.Data[position];
    if (c == '\r' || c == '\n') break;
    query[copied++] = c;
    ++position;
  }
  query[copied] = 0;
  return copied;
}

// "<label> <time> <date>" for one moment; false when either cannot be
// formatted (the date is not asked for when the time fails).
bool AppendStampLine(TextBuffer* response, const char* format, const SysSystemTime& when) {
  char time[kStampSize];
  char date[kStampSize];
  if (!SysFormatTime(when, time, kStampSize)) return true;
  if (!SysFormatDate(when, date, kStampSize)) return true;
  return AppendFormat(response, format, time, date) >= 0;
}

}  // namespace

FingerServiceConfig FingerConfig{nullptr, "", "", ""};

bool ComposeAnswer(CTcpServer* server, const FingerRequest& request, TextBuffer* response,
                   std::uint32_t* lines) {
  std::uint32_t unused = 0;
  std::uint32_t& sent = lines != nullptr ? *lines : unused;
  sent = 0;
  // Holds the query, then the computer name, then the user name.
  char text[kQueryMax + 1];
  const FingerSwitches off{};
  const FingerSwitches& on = FingerConfig.Switches != nullptr ? *FingerConfig.Switches : off;

  const std::int32_t at = FindVerboseSwitch(request.Data, request.Length);
  if (at >= 0 && CopyQuery(request, at, text) > 0) {
    if (AppendFormat(response, "Query: %s\r\n", text) < 0) return false;
    sent |= kAnswerQuery;
  }
  if (FingerSwitchOn(on.MachineName) && SysComputerName(text, kHostNameSize)) {
    if (AppendFormat(response, "Machine: %s\r\n", text) < 0) return false;
    sent |= kAnswerMachine;
  }
  if (FingerSwitchOn(on.UserName) && SysUserName(text, kHostNameSize)) {
    if (AppendFormat(response, "Username: %s\r\n", text) < 0) return false;
    sent |= kAnswerUserName;
  }
  if (FingerSwitchOn(on.LocalDate)) {
    SysSystemTime now{};
    SysGetLocalTime(&now);
    const std::int32_t before = response->Length;
    if (!AppendStampLine(response, "LocalTime: %s %s\r\n", now)) return false;
    if (response->Length > before) sent |= kAnswerLocalTime;
  }
  if (FingerSwitchOn(on.UTCDate)) {
    SysSystemTime now{};
    SysGetUtcTime(&now);
    const std::int32_t before = response->Length;
    if (!AppendStampLine(response, "UTC: %s %s\r\n", now)) return false;
    if (response->Length > before) sent |= kAnswerUTC;
  }
  if (FingerSwitchOn(on.HitCount)) {
    const std::int32_t hits = AtomicLoad(server->NextClientID);
    if (AppendFormat(response, "HitCount: %d\r\n", int(hits)) < 0) return false;
    sent |= kAnswerHitCount;
  }
  if (response->Length == 0) {
    if (AppendFormat(response, "%s %s version %s\r\n", FingerConfig.Maker, FingerConfig.Name,
                     FingerConfig.Version) < 0) {
      return false;
    }
    sent |= kAnswerBanner;
  }
  return true;
}
