// The form of a Finger answer: only the seven line kinds, in their order,
// each ending in CR LF, nothing after the last.
#pragma once
#include <string>
#include <vector>

enum class AnswerLine { Query, Machine, Username, LocalTime, UTC, HitCount, Banner };

struct ParsedLine {
  AnswerLine Kind;
  std::string Text;  // the line after its label ("alice" of "Query: alice")
};

// Splits answer into its lines and checks its form: at least one line; every
// line ends in CR LF and holds no other CR, LF or zero byte; nothing follows
// the last CR LF; each line is one of the seven kinds, with text of that
// kind's shape; kinds come in strictly ascending order; the banner (exactly
// `banner`, without its CR LF) only alone. False with the reason in *why.
bool ParseAnswer(const std::string& answer, const std::string& banner, std::vector<ParsedLine>* lines,
                 std::string* why);
