// Windows Sockets 1.1 for the Windows build.
#include "sys/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <climits>
#include <cstring>

#include "sys/fault.h"

namespace {

// SOCKET is a pointer-sized unsigned integer like SysSocket, so the cast keeps the value;
// INVALID_SOCKET therefore equals kSysInvalidSocket.
SOCKET Sock(SysSocket s) { return static_cast<SOCKET>(s); }

// Records a simulated failure the way Windows Sockets records a real one.
void Fail(SysSocketError error) {
  // SysLastSocketError maps these codes back to the same values. Other, and any value not listed,
  // is recorded as WSAENETDOWN, which reads back as Other.
  switch (error) {
    case SysSocketError::WouldBlock: WSASetLastError(WSAEWOULDBLOCK); break;
    case SysSocketError::InProgress: WSASetLastError(WSAEINPROGRESS); break;
    case SysSocketError::NoBuffers: WSASetLastError(WSAENOBUFS); break;
    case SysSocketError::NoFamily: WSASetLastError(WSAEAFNOSUPPORT); break;
    default: WSASetLastError(WSAENETDOWN); break;
  }
}

// The IPv6 wildcard (::) or loopback (::1) address with a port.
sockaddr_in6 MakeAddress6(bool loopback, int port) {
  sockaddr_in6 a;
  std::memset(&a, 0, sizeof a);
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<u_short>(port));
  // On the zeroed address, setting the last byte to 1 gives ::1; leaving it zero gives the
  // wildcard ::.
  if (loopback) a.sin6_addr.s6_addr[15] = 1;
  return a;
}

sockaddr_in MakeAddress(std::uint32_t addressNetworkOrder, int port) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(port));
  a.sin_addr.s_addr = addressNetworkOrder;
  return a;
}

}  // namespace

// Reads this thread's last Winsock error, so call it before any other socket call can overwrite
// it. Any code other than these five maps to Other.
SysSocketError SysLastSocketError() {
  switch (WSAGetLastError()) {
    case 0: return SysSocketError::None;
    case WSAEWOULDBLOCK: return SysSocketError::WouldBlock;
    case WSAEINPROGRESS: return SysSocketError::InProgress;
    case WSAENOBUFS: return SysSocketError::NoBuffers;
    case WSAEAFNOSUPPORT: return SysSocketError::NoFamily;
    default: return SysSocketError::Other;
  }
}

bool SysSocketLibraryNeeded() { return true; }

// Each successful start must be matched by one SysSocketLibraryStop.
bool SysSocketLibraryStart(int* maxSockets) {
  if (SysFaultHit(SysFault::SocketStart)) return false;
  WSADATA data;
  if (WSAStartup(MAKEWORD(1, 1), &data) != 0) return false;
  // Windows Sockets 2 reports 0 here ("no limit stated"), which is not a
  // limit of zero sockets.
  int limit = data.iMaxSockets == 0 ? INT_MAX : static_cast<int>(data.iMaxSockets);
  // The SocketLimit fault replaces the reported limit with a small fixed one, so tests can make
  // callers run out of sockets.
  if (SysFaultHit(SysFault::SocketLimit)) limit = 9;
  if (maxSockets != nullptr) *maxSockets = limit;
  return true;
}

bool SysSocketLibraryStop() {
  bool fail = SysFaultHit(SysFault::SocketStop);
  // The library is released even when a failure is simulated.
  return WSACleanup() == 0 && !fail;
}

SysSocket SysTcpSocket() {
  if (SysFaultHit(SysFault::Socket)) {
    Fail(SysSocketError::Other);
    return kSysInvalidSocket;
  }
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // On failure the reason stays in WSAGetLastError for SysLastSocketError.
  return s == INVALID_SOCKET ? kSysInvalidSocket : static_cast<SysSocket>(s);
}

SysSocket SysTcpSocket6() {
  if (SysFaultHit(SysFault::Socket)) {
    Fail(SysSocketError::Other);
    return kSysInvalidSocket;
  }
  if (SysFaultHit(SysFault::NoIPv6)) {
    Fail(SysSocketError::NoFamily);
    return kSysInvalidSocket;
  }
  SOCKET s = socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return kSysInvalidSocket;
  // IPv6 alone, so the IPv4 socket beside it keeps IPv4 (also the default
  // on Windows, set here so it never depends on it).
  DWORD on = 1;
  if (setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    // closesocket could overwrite the error. It is saved first and restored, so SysLastSocketError
    // reports the setsockopt failure.
    int error = WSAGetLastError();
    closesocket(s);
    WSASetLastError(error);
    return kSysInvalidSocket;
  }
  return static_cast<SysSocket>(s);
}

bool SysBindAny6(SysSocket s, int port) {
  if (SysFaultHit(SysFault::Bind)) {
    Fail(SysSocketError::Other);
    return false;
  }
  sockaddr_in6 a = MakeAddress6(false, port);
  // Port 0 lets the system choose a port; SysLocalPort reads it back.
  return bind(Sock(s), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

bool SysBind(SysSocket s, std::uint32_t addressNetworkOrder, int port) {
  if (SysFaultHit(SysFault::Bind)) {
    Fail(SysSocketError::Other);
    return false;
  }
  sockaddr_in a = MakeAddress(addressNetworkOrder, port);
  return bind(Sock(s), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

bool SysListen(SysSocket s) {
  if (SysFaultHit(SysFault::Listen)) {
    Fail(SysSocketError::Other);
    return false;
  }
  // SOMAXCONN asks for the system's largest backlog.
  return listen(Sock(s), SOMAXCONN) == 0;
}

int SysLocalPort(SysSocket s) {
  sockaddr_storage a;
  std::memset(&a, 0, sizeof a);
  int len = sizeof a;
  if (getsockname(Sock(s), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  // The family decides which structure the port is read from; ntohs gives it in host order. A
  // failed getsockname gives 0.
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

SysSocket SysAccept(SysSocket listener, char peerAddress[64], int* peerPort) {
  // The outputs are cleared first, so every failure path leaves an empty address and port 0.
  if (peerAddress != nullptr) peerAddress[0] = '\0';
  if (peerPort != nullptr) *peerPort = 0;
  if (SysFaultHit(SysFault::Accept)) {
    Fail(SysSocketError::Other);
    return kSysInvalidSocket;
  }
  if (SysFaultHit(SysFault::AcceptAborted)) return kSysAbortedSocket;
  sockaddr_storage a;
  std::memset(&a, 0, sizeof a);
  int len = sizeof a;
  SOCKET s = accept(Sock(listener), reinterpret_cast<sockaddr*>(&a), &len);
  if (s == INVALID_SOCKET) {
    // A connection reset before it was accepted.
    int error = WSAGetLastError();
    // A connection reset or aborted before accept finishes gives kSysAbortedSocket, which is kept
    // apart from a failure of the listener; every other error gives kSysInvalidSocket.
    if (error == WSAECONNRESET || error == WSAECONNABORTED) return kSysAbortedSocket;
    return kSysInvalidSocket;
  }
  if (s == 0) return kSysAbortedSocket;
  // The numeric text of either family (dotted IPv4, or IPv6 as "::1").
  if (peerAddress != nullptr &&
      getnameinfo(reinterpret_cast<const sockaddr*>(&a), len, peerAddress, 64, nullptr, 0, NI_NUMERICHOST) != 0) {
    // If the address cannot be turned into text, it stays empty rather than partly written.
    peerAddress[0] = '\0';
  }
  if (peerPort != nullptr) {
    *peerPort = a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                        : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  }
  return static_cast<SysSocket>(s);
}

int SysRecv(SysSocket s, void* data, int size) {
  if (SysFaultHit(SysFault::Recv)) {
    Fail(SysSocketError::Other);
    return -1;
  }
  int n = recv(Sock(s), static_cast<char*>(data), size, 0);
  // 0 means the peer closed in order; -1 leaves the reason for SysLastSocketError.
  return n == SOCKET_ERROR ? -1 : n;
}

int SysRecvIfWaiting(SysSocket s, void* data, int size) {
  // A blocking Winsock socket has no per-call "do not wait", and asking
  // first (FIONREAD) costs a call of its own, which under Wine is a round
  // trip to the wineserver: the bytes are left to the pump's next select.
  (void)s;
  (void)data;
  (void)size;
  if (SysFaultHit(SysFault::Recv)) {
    Fail(SysSocketError::Other);
    return -1;
  }
  // Apart from the Recv fault, the result is always WouldBlock whether bytes are waiting or not.
  // Callers must wait in SysSelect, then use SysRecv.
  Fail(SysSocketError::WouldBlock);
  return -1;
}

int SysSend(SysSocket s, const void* data, int size) {
  if (SysFaultHit(SysFault::Send)) {
    Fail(SysSocketError::Other);
    return -1;
  }
  // The send faults are checked in order, and only the first that hits is reported.
  if (SysFaultHit(SysFault::SendNoBufs)) {
    Fail(SysSocketError::NoBuffers);
    return -1;
  }
  if (SysFaultHit(SysFault::SendWouldBlock)) {
    Fail(SysSocketError::WouldBlock);
    return -1;
  }
  // SendPartial sends half the request, at least one byte: 7 bytes become 3, and 1 stays 1.
  // Callers must loop on the count returned.
  if (size > 0 && SysFaultHit(SysFault::SendPartial)) size = size / 2 > 1 ? size / 2 : 1;
  int n = send(Sock(s), static_cast<const char*>(data), size, 0);
  return n == SOCKET_ERROR ? -1 : n;
}

void SysShutdownBoth(SysSocket s) { shutdown(Sock(s), SD_BOTH); }

void SysShutdownSend(SysSocket s) { shutdown(Sock(s), SD_SEND); }

bool SysCloseSocket(SysSocket s) {
  // The fault is drawn before the close, so the socket is closed even when a failure is simulated;
  // a real closesocket failure is reported as it is.
  bool fail = SysFaultHit(SysFault::CloseSocket);
  if (closesocket(Sock(s)) != 0) return false;
  if (fail) {
    Fail(SysSocketError::Other);
    return false;
  }
  return true;
}

bool SysConnect(SysSocket s, std::uint32_t addressNetworkOrder, int port) {
  sockaddr_in a = MakeAddress(addressNetworkOrder, port);
  return connect(Sock(s), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

bool SysConnectLoopback6(SysSocket s, int port) {
  sockaddr_in6 a = MakeAddress6(true, port);
  return connect(Sock(s), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

bool SysSetReceiveTimeout(SysSocket s, int ms) {
  // A negative value becomes 0, which for SO_RCVTIMEO means no time-out. Winsock takes the
  // milliseconds as a DWORD.
  DWORD timeout = ms < 0 ? 0 : static_cast<DWORD>(ms);
  return setsockopt(Sock(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
                    sizeof timeout) == 0;
}

void SysAbortiveClose(SysSocket s) {
  linger l;
  l.l_onoff = 1;
  // Linger on with 0 seconds makes closesocket drop unsent data and send a reset. The setsockopt
  // result is ignored, so the close happens anyway.
  l.l_linger = 0;
  setsockopt(Sock(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
  closesocket(Sock(s));
}

bool SysParseIPv4(const char* text, std::uint32_t* addressNetworkOrder) {
  // Four decimal parts of 0 to 255, as on POSIX; inet_addr alone would also
  // take shorter, octal and hexadecimal forms.
  if (text == nullptr) return false;
  const char* p = text;
  for (int part = 0; part < 4; ++part) {
    // Every part after the first must follow exactly one dot.
    if (part > 0 && *p++ != '.') return false;
    int value = 0;
    int digits = 0;
    // Stops after four digits, so a long run of digits is rejected as too long and cannot overflow
    // value: "1234" gives 4 digits.
    while (*p >= '0' && *p <= '9' && digits < 4) {
      value = value * 10 + (*p++ - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && p[-digits] == '0')) return false;
  }
  if (*p != '\0') return false;
  *addressNetworkOrder = inet_addr(text);
  return true;
}
