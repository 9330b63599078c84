/*
 * Parses escaped line patterns and decides whether an answer is right under one of three modes.
 * The mode is the one set by the latest SetExact or AddLine call. Matches walks the answer one CR
 * LF at a time against the patterns in order. Describe renders the check for reports through
 * Escape.
 */
#include "answer_check.h"

#include "escape.h"

namespace fingerbench {

bool ParseLinePattern(const std::string& escaped, LinePattern& pattern,
                      std::string& error) {
  std::string body = escaped;
  pattern.prefix = false;
  if (!body.empty() && body.back() == '*') {
    // The star is literal when an odd number of backslashes stands before it.
    size_t slashes = 0;
    // Counts the backslashes directly before the star. "5\*" has one, so the star stays a literal
    // escape; "5\\*" has two, so the star marks a prefix.
    for (size_t i = body.size() - 1; i > 0 && body[i - 1] == '\\'; --i) ++slashes;
    if (slashes % 2 == 0) {
      pattern.prefix = true;
      body.pop_back();
    }
  }
  // Unescaping runs after the star is removed, so an escaped \r or \n is caught below as a CR or
  // LF byte.
  if (!Unescape(body, pattern.text, error)) return false;
  if (pattern.text.find_first_of("\r\n") != std::string::npos) {
    error = "a line pattern cannot hold CR or LF";
    return false;
  }
  return true;
}

void AnswerCheck::SetExact(const std::string& bytes) {
  mode_ = Mode::kExact;
  exact_ = bytes;
  lines_.clear();
}

void AnswerCheck::AddLine(const LinePattern& pattern) {
  mode_ = Mode::kLines;
  lines_.push_back(pattern);
}

bool AnswerCheck::Matches(const std::string& answer) const {
  switch (mode_) {
    case Mode::kNone:
      return true;
    case Mode::kExact:
      return answer == exact_;
    case Mode::kLines:
      break;
  }
  size_t pos = 0;
  for (const LinePattern& p : lines_) {
    size_t end = answer.find("\r\n", pos);
    if (end == std::string::npos) return false;
    std::string line = answer.substr(pos, end - pos);
    // The text before a CR LF can still hold a lone CR or a bare LF, and no line may contain
    // either.
    if (line.find_first_of("\r\n") != std::string::npos) return false;
    if (p.prefix ? line.compare(0, p.text.size(), p.text) != 0 : line != p.text)
      return false;
    pos = end + 2;
  }
  // Nothing may follow the last pattern's line, not even a blank line or a zero byte.
  return pos == answer.size();
}

std::string AnswerCheck::Describe() const {
  switch (mode_) {
    case Mode::kNone:
      return "none";
    case Mode::kExact:
      return "exact \"" + Escape(exact_) + "\"";
    case Mode::kLines:
      break;
  }
  std::string out = "lines:";
  for (size_t i = 0; i < lines_.size(); ++i) {
    out += i ? " | " : " ";
    out += Escape(lines_[i].text);
    if (lines_[i].prefix) out += "*";
  }
  return out;
}

}  // namespace fingerbench
