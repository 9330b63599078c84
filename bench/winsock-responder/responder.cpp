// winsock-responder: the smallest Finger responder that works the way
// Tarnwick.exe does on Windows, a thread per connection, and so the
// yardstick of the Windows build (as limit-server is the native one's):
// a blocking accept on 127.0.0.1, CreateThread for each connection, which
// reads until the request's CR or LF (or the client's close), sends one
// fixed line and closes.
//
//   winsock-responder.exe --port N
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char kAnswer[] = "Brisavel Winsock responder\r\n";

DWORD WINAPI Serve(LPVOID argument) {
  SOCKET s = static_cast<SOCKET>(reinterpret_cast<UINT_PTR>(argument));
  char buffer[1024];
  int total = 0;
  for (;;) {
    int n = recv(s, buffer + total, static_cast<int>(sizeof buffer) - total, 0);
    if (n <= 0) break;
    bool lineEnd = std::memchr(buffer + total, '\r', static_cast<size_t>(n)) != nullptr ||
                   std::memchr(buffer + total, '\n', static_cast<size_t>(n)) != nullptr;
    total += n;
    if (lineEnd || total >= static_cast<int>(sizeof buffer)) break;
  }
  send(s, kAnswer, static_cast<int>(sizeof kAnswer - 1), 0);
  shutdown(s, SD_BOTH);
  closesocket(s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
  }
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "usage: winsock-responder --port N (1..65535); loopback only\n");
    return 2;
  }
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener == INVALID_SOCKET || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, SOMAXCONN) != 0) {
    std::fprintf(stderr, "winsock-responder: cannot listen on 127.0.0.1:%d (error %d)\n", port,
                 WSAGetLastError());
    return 1;
  }
  std::printf("winsock-responder listens on 127.0.0.1:%d\n", port);
  std::fflush(stdout);
  for (;;) {
    SOCKET s = accept(listener, nullptr, nullptr);
    if (s == INVALID_SOCKET) continue;
    HANDLE thread = CreateThread(nullptr, 0, Serve, reinterpret_cast<LPVOID>(static_cast<UINT_PTR>(s)), 0, nullptr);
    if (thread == nullptr) {
      closesocket(s);
      continue;
    }
    CloseHandle(thread);
  }
}
