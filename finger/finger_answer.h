// Composing a Finger answer from the request and the response switches.
#pragma once
#include <cstdint>

#include "finger/request_wait.h"
#include "finger/text_buffer.h"
#include "net/tcp_server.h"

// Appends the answer lines to response: the query echo after "/W", then the
// machine, user, local time, UTC and hit-count lines that are switched on and
// can be produced, or the banner when none was. False when the response could
// not grow (the caller then sends nothing). *lines (when given) receives the
// kAnswer* bits of finger/query_log.h for the lines appended. Client thread;
// takes no lock.
bool ComposeAnswer(CTcpServer* server, const FingerRequest& request, TextBuffer* response,
                   std::uint32_t* lines = nullptr);
