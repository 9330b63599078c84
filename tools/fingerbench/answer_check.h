// What a right answer is: nothing checked, exact bytes, or a list of lines.
//
// A line list accepts an answer made of exactly as many lines as patterns,
// each ending in CR LF, nothing after the last one, and line i matching
// pattern i: a pattern ending in an unescaped '*' accepts any line that
// starts with the text before the star; any other pattern accepts only that
// exact line. Lines whose content varies (times, counters) are checked by
// prefix, the rest exactly.
#pragma once

#include <string>
#include <vector>

namespace fingerbench {

struct LinePattern {
  std::string text;     // the line without its CR LF (or the prefix)
  bool prefix = false;  // true: text is a prefix of the line
};

// Parses one escaped pattern ("Query: alice", "HitCount: *", "5\*" for a
// literal trailing star). A pattern may not hold CR or LF.
bool ParseLinePattern(const std::string& escaped, LinePattern& pattern,
                      std::string& error);

class AnswerCheck {
 public:
  enum class Mode { kNone, kExact, kLines };

  void SetExact(const std::string& bytes);
  void AddLine(const LinePattern& pattern);

  Mode mode() const { return mode_; }
  bool Matches(const std::string& answer) const;
  // One line for reports: "none", "exact 57 bytes" or "lines: Query: alice|HitCount: *".
  std::string Describe() const;

 private:
  Mode mode_ = Mode::kNone;
  std::string exact_;
  std::vector<LinePattern> lines_;
};

}  // namespace fingerbench
