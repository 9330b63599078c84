// Backslash escapes for request and answer bytes on the command line and in
// reports: \r \n \t \0 \\ \* \" and \xHH.
#pragma once

#include <string>

namespace fingerbench {

// Turns an escaped text into its bytes. Returns false and sets error on a
// malformed escape (a lone trailing backslash, \x without two hex digits, an
// unknown letter).
bool Unescape(const std::string& text, std::string& bytes, std::string& error);

// Writes bytes as printable ASCII: backslash escapes for CR, LF, TAB, the
// backslash, the double quote and \xHH for every other non-printable byte.
std::string Escape(const std::string& bytes);

}  // namespace fingerbench
