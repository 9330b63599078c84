/*
 * Computes the query text that the answer must echo, using only std::string searches.
 */
#include "tests/fuzz/request_reference.h"

#include <algorithm>

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0'; }

}  // namespace

std::string ReferenceQuery(const std::string& request) {
  const std::size_t upper = request.find("/W");
  const std::size_t lower = request.find("/w");
  // npos is the largest size_t, so min picks the earlier of the two switches that were found.
  const std::size_t at = std::min(upper, lower);
  if (at == std::string::npos) return "";

  std::size_t start = at + 2;
  while (start < request.size() && IsBlank(request[start])) ++start;
  std::size_t end = start;
  while (end < request.size() && end - start < 1024 && request[end] != '\r' && request[end] != '\n') ++end;
  const std::string copied = request.substr(start, end - start);
  // When there is no zero byte, find returns npos and the whole copy is kept.
  return copied.substr(0, copied.find('\0'));
}
