/*
 * Decides whether the bytes a server sent back are a right answer to a given request. CheckAnswer
 * splits the answer into CR LF lines and classifies each one with KindOf, using fixed labels and
 * the expectation's banner. It requires the kinds to rise strictly, then compares the query line
 * with ExpectedQuery's reading of the request and, when the switches are known, the exact list of
 * kinds. ParseSwitches fills the Expectation that CheckAnswer reads, and Printable turns bytes
 * into the report text of every failure message.
 */
#include "answer.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace hostile {
namespace {

// Blanks here include CR, LF and the zero byte, so ExpectedQuery skips all of them between "/W"
// and the query text.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0'; }

// Line kinds in their order; the banner is last.
const char* const kLabels[] = {"Query: ", "Machine: ", "Username: ", "LocalTime: ", "UTC: ", "HitCount: "};
constexpr int kBannerKind = 6;

// True for one or more digits with an optional leading minus: "" and "-" alone are false, while
// "-12" and "7" are true.
bool IsDecimal(const std::string& text) {
  std::size_t i = text.size() > 1 && text[0] == '-' ? 1 : 0;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// The kind of one line (0..6), or -1; *text gets what follows the label.
int KindOf(const std::string& line, const std::string& banner, std::string* text) {
  // The banner is matched whole before any label, and its kind 6 sorts after every labelled kind,
  // so CheckAnswer's order check lets it appear only last.
  if (line == banner) return kBannerKind;
  for (int kind = 0; kind < kBannerKind; ++kind) {
    const std::string label = kLabels[kind];
    if (line.compare(0, label.size(), label) != 0) continue;
    *text = line.substr(label.size());
    // A label with nothing after it is of no kind; HitCount (kind 5) must be decimal, and
    // LocalTime and UTC (kinds 3 and 4) must hold a space, such as one between a date and a time.
    if (text->empty()) return -1;
    if (kind == 5 && !IsDecimal(*text)) return -1;
    if ((kind == 3 || kind == 4) && text->find(' ') == std::string::npos) return -1;
    return kind;
  }
  return -1;
}

}  // namespace

bool ParseSwitches(const std::string& letters, Expectation* e) {
  e->SwitchesKnown = true;
  e->Machine = e->User = e->LocalTime = e->Utc = e->HitCount = false;
  if (letters == "none") return true;
  for (char c : letters) {
    switch (c) {
      case 'm': e->Machine = true; break;
      case 'u': e->User = true; break;
      case 'l': e->LocalTime = true; break;
      case 't': e->Utc = true; break;
      case 'h': e->HitCount = true; break;
      default: return false;
    }
  }
  return true;
}

std::string ExpectedQuery(const std::string& request) {
  // npos is the largest size_t, so min picks whichever of "/W" and "/w" comes first, and gives
  // npos only when neither occurs.
  const std::size_t at = std::min(request.find("/W"), request.find("/w"));
  if (at == std::string::npos) return "";
  std::size_t start = at + 2;
  while (start < request.size() && IsBlank(request[start])) ++start;
  std::size_t end = start;
  while (end < request.size() && end - start < 1024 && request[end] != '\r' && request[end] != '\n') ++end;
  const std::string copied = request.substr(start, end - start);
  return copied.substr(0, copied.find('\0'));
}

std::string CheckAnswer(const Expectation& e, const std::string& request, const std::string& answer) {
  if (answer.empty()) return "no answer";
  if (answer.find('\0') != std::string::npos) return "a zero byte in the answer";
  std::vector<int> kinds;
  std::string query;
  std::size_t start = 0;
  while (start < answer.size()) {
    const std::size_t end = answer.find("\r\n", start);
    if (end == std::string::npos) return "bytes after the last CR LF: " + Printable(answer.substr(start));
    const std::string line = answer.substr(start, end - start);
    start = end + 2;
    if (line.find_first_of("\r\n") != std::string::npos) return "a lone CR or LF in " + Printable(line);
    std::string text;
    const int kind = KindOf(line, e.Banner, &text);
    if (kind < 0) return "a line of no known kind: " + Printable(line);
    // Kinds must rise strictly, so each kind appears at most once.
    if (!kinds.empty() && kind <= kinds.back()) return "lines out of order at " + Printable(line);
    if (kind == 0) query = text;
    kinds.push_back(kind);
  }
  // kinds cannot be empty here, because a non-empty answer either returned above or pushed at
  // least one kind.
  if (kinds.back() == kBannerKind && kinds.size() > 1) return "the banner next to other lines";

  const std::string expectedQuery = ExpectedQuery(request);
  // An answer without a Query line leaves query empty, which matches only a request that calls for
  // no query.
  if (query != expectedQuery) return "query line \"" + Printable(query) + "\", expected \"" + Printable(expectedQuery) + "\"";
  if (e.SwitchesKnown) {
    std::vector<int> expected;
    // For request "/W bob\r\n" with m and t on, the expected kinds are {0, 1, 4}; with no query
    // and no switch on, only the banner {6} is expected.
    if (!expectedQuery.empty()) expected.push_back(0);
    const bool on[] = {e.Machine, e.User, e.LocalTime, e.Utc, e.HitCount};
    for (int i = 0; i < 5; ++i) {
      if (on[i]) expected.push_back(i + 1);
    }
    if (expected.empty()) expected.push_back(kBannerKind);
    if (kinds != expected) return "other lines than the switches call for: " + Printable(answer);
  }
  return "";
}

std::string Printable(const std::string& bytes, std::size_t max) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < max; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 32 || c >= 127 || c == '\\') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  // A report that was cut ends with the full byte count, such as "...(300 bytes)".
  if (bytes.size() > max) out += "...(" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

}  // namespace hostile
