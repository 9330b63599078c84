/*
 * Checks that a Finger answer has the expected form. It cuts the answer at each CR LF and
 * classifies every line, either as the exact banner or by a label prefix from kLabels. A labelled
 * line's text must also fit the shape for its kind. Kinds must rise strictly in enum order, and a
 * banner line must stand alone.
 */
#include "tests/fuzz/answer_form.h"

#include <cstddef>

namespace {

struct Label {
  AnswerLine Kind;
  const char* Text;
};

const Label kLabels[] = {
    {AnswerLine::Query, "Query: "},         {AnswerLine::Machine, "Machine: "},
    {AnswerLine::Username, "Username: "},   {AnswerLine::LocalTime, "LocalTime: "},
    {AnswerLine::UTC, "UTC: "},             {AnswerLine::HitCount, "HitCount: "},
};

bool IsDecimal(const std::string& text) {
  // Skips a leading minus only when digits could follow it, so a lone "-" fails in the digit loop
  // below.
  std::size_t i = text.size() > 1 && text[0] == '-' ? 1 : 0;
  if (i == text.size()) return false;
  // "0" and "-0" pass, while "05" and "-05" are rejected.
  if (text[i] == '0' && text.size() > i + 1) return false;  // no leading zeros
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// "<time> <date>": a space with text on both sides.
bool IsStamp(const std::string& text) {
  // Uses the last space, so "a b c" passes, but " x" (space first) and "x " (space last) fail.
  const std::size_t space = text.rfind(' ');
  return space != std::string::npos && space > 0 && space + 1 < text.size();
}

bool ShapeFits(AnswerLine kind, const std::string& text) {
  switch (kind) {
    case AnswerLine::LocalTime:
    case AnswerLine::UTC:
      return IsStamp(text);
    case AnswerLine::HitCount:
      return IsDecimal(text);
    default:
      return !text.empty();
  }
}

}  // namespace

bool ParseAnswer(const std::string& answer, const std::string& banner, std::vector<ParsedLine>* lines,
                 std::string* why) {
  lines->clear();
  if (answer.empty()) {
    *why = "empty answer";
    return false;
  }
  if (answer.find('\0') != std::string::npos) {
    *why = "zero byte in the answer";
    return false;
  }
  std::size_t start = 0;
  while (start < answer.size()) {
    const std::size_t end = answer.find("\r\n", start);
    if (end == std::string::npos) {
      *why = "bytes after the last CR LF";
      return false;
    }
    const std::string line = answer.substr(start, end - start);
    start = end + 2;
    if (line.find_first_of("\r\n") != std::string::npos) {
      *why = "a CR or LF inside line " + std::to_string(lines->size() + 1);
      return false;
    }
    ParsedLine parsed{AnswerLine::Banner, ""};
    // The banner is tested first, and a match stops the label search.
    bool known = line == banner;
    for (const Label& label : kLabels) {
      if (known) break;
      const std::string prefix = label.Text;
      // No label is a prefix of another, so if the shape check fails, the line stays unknown.
      if (line.compare(0, prefix.size(), prefix) == 0) {
        parsed = ParsedLine{label.Kind, line.substr(prefix.size())};
        known = ShapeFits(label.Kind, parsed.Text);
      }
    }
    if (!known) {
      *why = "line " + std::to_string(lines->size() + 1) + " is of no known kind: " + line;
      return false;
    }
    // Banner has the highest enum value, so a banner after other lines passes this check and is
    // rejected at the end instead.
    if (!lines->empty() && static_cast<int>(parsed.Kind) <= static_cast<int>(lines->back().Kind)) {
      *why = "line " + std::to_string(lines->size() + 1) + " out of order";
      return false;
    }
    lines->push_back(parsed);
  }
  if (lines->back().Kind == AnswerLine::Banner && lines->size() > 1) {
    *why = "the banner next to other lines";
    return false;
  }
  return true;
}
