// Engine failures on stderr. The hook runs on the thread that met the
// failure, right after the system call that failed, so errno still holds
// the system's reason for the codes listed in HasSystemReason.
#include "app/posix/error_report.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

std::atomic<int> g_lastBindErrno{0};

// A repeated line is printed at most once a second.
constexpr std::uint64_t kRepeatWindowMs = 1000;
std::mutex g_throttleLock;  // guards g_throttle and the writes to stderr it decides
RepeatThrottle g_throttle;

std::uint64_t NowMs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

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
  {
    std::lock_guard<std::mutex> hold(g_throttleLock);
    const std::string text = g_throttle.Pass(line, NowMs());
    if (!text.empty()) std::fputs(text.c_str(), stderr);
  }
  errno = err;
}

void FlushEngineErrors() {
  std::lock_guard<std::mutex> hold(g_throttleLock);
  const std::string text = g_throttle.Flush();
  if (!text.empty()) std::fputs(text.c_str(), stderr);
}

std::string RepeatThrottle::Counted(const std::string& line, std::uint64_t times) {
  std::string text = line.substr(0, line.size() - (line.empty() || line.back() != '\n' ? 0 : 1));
  return text + " [" + std::to_string(times) + " times since last shown]\n";
}

std::string RepeatThrottle::Pass(const std::string& line, std::uint64_t nowMs) {
  if (line == last_ && nowMs - lastShownMs_ < kRepeatWindowMs) {
    ++repeats_;
    return "";
  }
  std::string text;
  if (line == last_) {
    text = repeats_ > 0 ? Counted(line, repeats_ + 1) : line;
  } else {
    text = Flush() + line;
    last_ = line;
  }
  repeats_ = 0;
  lastShownMs_ = nowMs;
  return text;
}

std::string RepeatThrottle::Flush() {
  if (repeats_ == 0) return "";
  const std::string text = Counted(last_, repeats_);
  repeats_ = 0;
  return text;
}

int LastBindErrno() { return g_lastBindErrno.load(); }
