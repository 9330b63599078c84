// Engine failures on stderr. The hook runs on the thread that met the
// failure, right after the system call that failed, so errno still holds
// the system's reason for the codes listed in HasSystemReason.
#include "app/posix/error_report.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::atomic<int> g_lastBindErrno{0};

// Codes raised right after a socket call that set errno.
bool HasSystemReason(int code) {
  switch (code) {
    case kErrAcceptSocket:
    case kErrBufferFull:
    case kErrSocket:
    case kErrBind:
    case kErrListen:
    case kErrSelect:
      return true;
    default:
      return false;
  }
}

// strerror_r comes in two forms (GNU returns the text, XSI fills buffer).
[[maybe_unused]] const char* ReasonText(const char* text, const char*) { return text; }
[[maybe_unused]] const char* ReasonText(int result, const char* buffer) { return result == 0 ? buffer : "unknown"; }

}  // namespace

void PrintEngineError(CTcpServer*, CSocketClient* client, int code, const char* message) {
  const int err = errno;
  std::string line = "tarnwick: error " + std::to_string(code) + ": " + message;
  if (client != nullptr && client->PeerAddress[0] != 0) {
    line += " [client " + std::string(client->PeerAddress) + ":" + std::to_string(client->PeerPort) + "]";
  }
  if (HasSystemReason(code) && err != 0) {
    char buffer[256] = {0};
    line += std::string(" (") + ReasonText(strerror_r(err, buffer, sizeof buffer), buffer) + ")";
  }
  if (code == kErrBind) g_lastBindErrno.store(err);
  line += "\n";
  std::fputs(line.c_str(), stderr);
  errno = err;
}

int LastBindErrno() { return g_lastBindErrno.load(); }
