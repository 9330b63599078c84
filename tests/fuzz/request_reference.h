// An independent statement of what the handler echoes for a request, written
// with std::string rather than the handler's own scan, for the fuzz targets
// to compare against.
#pragma once
#include <string>

// The text the "Query: " line must carry for these request bytes, or "" when
// the answer must hold no query line: the bytes after the first "/W" or
// "/w", past any run of spaces, TABs, CRs, LFs and zero bytes, up to the
// first CR or LF or the end of the request, at most 1024 of them, and then
// cut at the first zero byte (the line is formatted with %s).
std::string ReferenceQuery(const std::string& request);
