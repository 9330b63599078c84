// What a right answer to a request is. The server's five switches are
// either known (the native server started with a settings file the script
// wrote) or not (the Windows program under Wine, whose registry belongs to
// its user): then the answer's form and its query line are checked.
#pragma once

#include <string>

#include "res/identity.h"

namespace hostile {

struct Expectation {
  bool SwitchesKnown = false;
  bool Machine = false;
  bool User = false;
  bool LocalTime = false;
  bool Utc = false;
  bool HitCount = false;
  // The line the server gives when no other line is switched on, made from
  // the identity texts as the server makes it.
  std::string Banner = TARNWICK_MAKER " " TARNWICK_APP_NAME " version " TARNWICK_APP_VERSION;
};

// Parses the switches as letters: m(achine) u(ser) l(ocal time) t (UTC)
// h(it count); "" or "none" for all off. False on an unknown letter.
bool ParseSwitches(const std::string& letters, Expectation* expectation);

// The query text the answer to these request bytes echoes ("" for none):
// after the first "/W" (any case), past spaces, TABs, CR, LF and zero
// bytes, up to CR, LF or the end, at most 1024 bytes, cut at a zero byte.
std::string ExpectedQuery(const std::string& request);

// "" when answer is right for the request, otherwise what is wrong with it:
// only the seven line kinds, in order, each ending in CR LF, nothing after
// the last; the query line exactly as the request calls for; with known
// switches exactly the lines they switch on, or the banner alone.
std::string CheckAnswer(const Expectation& expectation, const std::string& request, const std::string& answer);

// The bytes made printable for a report: \r, \n, \xNN; at most max bytes.
std::string Printable(const std::string& bytes, std::size_t max = 80);

}  // namespace hostile
