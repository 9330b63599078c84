// Fuzz target: the handler's whole road from request bytes to the bytes on
// the wire, without sockets.
//
// Input: one byte of response switches (bit 0 MachineName, 1 UserName,
// 2 LocalDate, 3 UTCDate, 4 HitCount), four bytes of NextClientID
// (little-endian, any value), then the bytes the connection received.
// The bytes are placed in a hand-filled slot's RecvBuffer as the pump would
// leave them; WaitForRequest takes them with GetClientData (one try: a
// request without a line end is answered from what that try took, as when
// the tries run out while gathering); ComposeAnswer builds the answer;
// TrySendClientData and Packetize stage it as the pump would send it. The
// staged bytes must have the answer's form, and each line the content the
// switches and the request call for. The server is set up once per
// process, and its waits return at once (nothing else runs to end them).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "finger/finger_config.h"
#include "finger/finger_answer.h"
#include "finger/finger_handler.h"
#include "finger/request_wait.h"
#include "net/atomic_field.h"
#include "net/engine_internal.h"
#include "res/identity.h"
#include "sys/event.h"
#include "sys/fault.h"
#include "sys/host.h"
#include "sys/lock.h"
#include "sys/memory.h"
#include "tests/fuzz/answer_form.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/request_reference.h"

namespace {

const std::string kBanner = "Brisavel " TARNWICK_APP_NAME " version " TARNWICK_APP_VERSION;
// The switches the service is handed, as the program hands it Settings.
FingerSwitches Switches{};

struct Fixture {
  CTcpServer Server{};
  SysEvent* Signal = nullptr;  // the slot's signal; nobody sets it here
  std::string Computer;        // empty when the platform cannot say
  std::string User;
};

Fixture& Get() {
  static Fixture fixture;
  static bool ready = [] {
    FingerConfig = {&Switches, TARNWICK_MAKER, TARNWICK_APP_NAME, TARNWICK_APP_VERSION};
    if (!Initialize(&fixture.Server)) return false;
    fixture.Server.PacketMode = false;
    // No thread here ever signals the slot: a wait would only run out its
    // time-out (the handler's 10 ms tries). Every wait returns at once.
    SysFaultArm(SysFault::WaitAtOnce, 0, -1);
    fixture.Signal = SysEventCreate(false, "FuzzSlotSignal");
    char name[1024];
    if (SysComputerName(name, sizeof name)) fixture.Computer = name;
    if (SysUserName(name, sizeof name)) fixture.User = name;
    return fixture.Signal != nullptr;
  }();
  FUZZ_CHECK(ready);
  return fixture;
}

// The lines the answer must hold; time lines are checked by their shape only.
std::vector<ParsedLine> ExpectedLines(const std::string& request, std::int32_t hits) {
  const Fixture& f = Get();
  std::vector<ParsedLine> lines;
  const std::string query = ReferenceQuery(request);
  if (!query.empty()) lines.push_back({AnswerLine::Query, query});
  if (Switches.MachineName && !f.Computer.empty()) lines.push_back({AnswerLine::Machine, f.Computer});
  if (Switches.UserName && !f.User.empty()) lines.push_back({AnswerLine::Username, f.User});
  if (Switches.LocalDate) lines.push_back({AnswerLine::LocalTime, ""});
  if (Switches.UTCDate) lines.push_back({AnswerLine::UTC, ""});
  if (Switches.HitCount) lines.push_back({AnswerLine::HitCount, std::to_string(hits)});
  if (lines.empty()) lines.push_back({AnswerLine::Banner, ""});
  return lines;
}

// The answer's bytes as the pump would hand them to send, or "" when the
// handler would send nothing.
std::string Serve(CSocketClient* client, const std::string& received) {
  CTcpServer* server = &Get().Server;
  Buffer scratch{nullptr, 0, 0};
  FUZZ_CHECK(AllocBuffer(server, 1024, &scratch));
  TextBuffer gathered{};
  FingerRequest taken{};
  const RequestWait waited = WaitForRequest(client, &scratch, &gathered, &taken);
  std::string wire;
  if (received.empty()) {
    FUZZ_CHECK(waited == RequestWait::TimedOut);
  } else {
    FUZZ_CHECK(waited == RequestWait::Taken);
    FUZZ_CHECK(taken.Length == static_cast<std::int32_t>(received.size()));
    FUZZ_CHECK(std::memcmp(taken.Data, received.data(), received.size()) == 0 && taken.Data[taken.Length] == 0);
    FUZZ_CHECK(client->RecvBuffer.Length == 0);

    TextBuffer response{static_cast<char*>(SysAllocZero(1025)), 1024, 1024, 0};
    FUZZ_CHECK(response.Data != nullptr);
    FUZZ_CHECK(ComposeAnswer(server, taken, &response));
    const std::int32_t count = static_cast<std::int32_t>(std::strlen(response.Data));
    FUZZ_CHECK(count == response.Length);
    FUZZ_CHECK(TrySendClientData(client, response.Data, count));
    SysFree(response.Data);

    SysLockEnter(server->ServerLock);
    const int staged = Packetize(server, client);
    if (staged > 0) wire.assign(server->SendStaging.Data, static_cast<std::size_t>(staged));
    SysLockLeave(server->ServerLock);
    FUZZ_CHECK(staged == count);
  }
  SysFree(gathered.Data);
  FreeBuffer(server, &scratch);
  return wire;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5 || size > (1u << 20)) return 0;
  Fixture& f = Get();
  CTcpServer* server = &f.Server;
  FingerSetSwitch(Switches.MachineName, data[0] & 1);
  FingerSetSwitch(Switches.UserName, data[0] & 2);
  FingerSetSwitch(Switches.LocalDate, data[0] & 4);
  FingerSetSwitch(Switches.UTCDate, data[0] & 8);
  FingerSetSwitch(Switches.HitCount, data[0] & 16);
  std::uint32_t hits = 0;
  for (int i = 4; i >= 1; --i) hits = hits << 8 | data[i];
  AtomicStore(server->NextClientID, static_cast<std::int32_t>(hits));
  const std::string received(reinterpret_cast<const char*>(data) + 5, size - 5);

  // A connected raw slot holding the received bytes.
  CSocketClient client{};
  ResetClientSlot(server, &client);
  client.Signal = f.Signal;
  AtomicStore(client.IsConnected, true);
  FUZZ_CHECK(AllocBuffer(server, 1024, &client.SendBuffer));
  FUZZ_CHECK(AllocBuffer(server, 1024, &client.RecvBuffer));
  const std::int32_t length = static_cast<std::int32_t>(received.size());
  if (length >= client.RecvBuffer.Capacity) FUZZ_CHECK(ResizeBuffer(server, length + 1, &client.RecvBuffer));
  if (length > 0) std::memcpy(client.RecvBuffer.Data, received.data(), received.size());
  AtomicStore(client.RecvBuffer.Length, length);

  const std::int32_t triesBefore = FingerRequestTries;
  FingerRequestTries = 1;
  const std::string wire = Serve(&client, received);
  FingerRequestTries = triesBefore;
  FreeBuffer(server, &client.SendBuffer);
  FreeBuffer(server, &client.RecvBuffer);
  if (received.empty()) return 0;

  std::vector<ParsedLine> lines;
  std::string why;
  if (!ParseAnswer(wire, kBanner, &lines, &why)) FuzzFail(why.c_str(), __FILE__, __LINE__);
  const std::vector<ParsedLine> expected = ExpectedLines(received, static_cast<std::int32_t>(hits));
  FUZZ_CHECK(lines.size() == expected.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    FUZZ_CHECK(lines[i].Kind == expected[i].Kind);
    const bool stamp = lines[i].Kind == AnswerLine::LocalTime || lines[i].Kind == AnswerLine::UTC;
    if (!stamp && lines[i].Kind != AnswerLine::Banner) FUZZ_CHECK(lines[i].Text == expected[i].Text);
  }
  return 0;
}
