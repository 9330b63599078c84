// Fuzz target: the switch scan, the blank skip and the query the answer
// echoes, over arbitrary request bytes.
//
// The input is the request as GetClientData hands it over: the bytes, then
// the zero byte the engine writes after them (the buffer is exactly one
// byte longer than the request, so a read past that zero is caught by
// AddressSanitizer). With every switch off the answer is compared with the
// query an independent reading of the request expects.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "finger/finger_config.h"
#include "finger/finger_answer.h"
#include "finger/finger_handler.h"
#include "res/identity.h"
#include "sys/memory.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/request_reference.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0'; }

std::int32_t ReferenceSwitch(const std::string& request) {
  if (request.size() < 2) return -2;
  const std::size_t at = std::min(request.find("/W"), request.find("/w"));
  return at == std::string::npos ? -1 : static_cast<std::int32_t>(at);
}

// SkipWhitespace from `from`: it stops at the first byte that is not blank,
// or at the length, and never goes back.
void CheckSkip(const std::vector<char>& bytes, std::int32_t length, std::int32_t from) {
  std::int32_t position = from;
  const std::int32_t result = SkipWhitespace(bytes.data(), length, &position);
  FUZZ_CHECK(result == position);
  FUZZ_CHECK(result >= from && result <= length);
  for (std::int32_t i = from; i < result; ++i) FUZZ_CHECK(IsBlank(bytes[static_cast<std::size_t>(i)]));
  FUZZ_CHECK(result == length || !IsBlank(bytes[static_cast<std::size_t>(result)]));
}

CTcpServer* Server() {
  static CTcpServer server{};
  static bool ready = Initialize(&server);
  FUZZ_CHECK(ready);
  return &server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1u << 20) return 0;
  const std::string request(reinterpret_cast<const char*>(data), size);
  const std::int32_t length = static_cast<std::int32_t>(size);
  std::vector<char> bytes(request.begin(), request.end());
  bytes.push_back('\0');

  const std::int32_t at = FindVerboseSwitch(bytes.data(), length);
  FUZZ_CHECK(at == ReferenceSwitch(request));
  for (std::int32_t shorter : {-1, INT32_MIN, 0, 1}) {
    if (shorter <= length) FUZZ_CHECK(FindVerboseSwitch(bytes.data(), shorter) == -2);
  }
  // A prefix of the request scans like the request cut there.
  const std::int32_t cut = size > 0 ? static_cast<std::int32_t>(data[0]) % (length + 1) : 0;
  FUZZ_CHECK(FindVerboseSwitch(bytes.data(), cut) == ReferenceSwitch(request.substr(0, static_cast<std::size_t>(cut))));

  CheckSkip(bytes, length, 0);
  CheckSkip(bytes, length, length);
  CheckSkip(bytes, length, cut);
  if (at >= 0) CheckSkip(bytes, length, at + 2);

  // The echo, through the answer's own composition with every switch off.
  static FingerSwitches off{};
  FingerConfig = {&off, TARNWICK_MAKER, TARNWICK_APP_NAME, TARNWICK_APP_VERSION};
  TextBuffer response{static_cast<char*>(SysAllocZero(1025)), 1024, 1024, 0};
  FUZZ_CHECK(response.Data != nullptr);
  FingerRequest taken{bytes.data(), length};
  FUZZ_CHECK(ComposeAnswer(Server(), taken, &response));
  const std::string answer(response.Data, static_cast<std::size_t>(response.Length));
  SysFree(response.Data);

  const std::string query = ReferenceQuery(request);
  const std::string expected = query.empty() ? "Brisavel " TARNWICK_APP_NAME " version " TARNWICK_APP_VERSION "\r\n"
                                             : "Query: " + query + "\r\n";
  FUZZ_CHECK(answer == expected);
  return 0;
}
