// The listening sockets: opening, closing, and the port they are bound to.
#include "net/atomic_field.h"
#include "net/engine_internal.h"
#include "sys/memory.h"

namespace {

// Makes a socket whose bind succeeded (bound) listen and keeps it in the
// pump's set; a failed bind or listen closes it and is reported with its
// code. Main thread.
bool KeepListening(CTcpServer* server, SysSocket s, bool bound) {
  if (!bound) {
    SysCloseSocket(s);
    ReportError(server, nullptr, kErrBind);
    return false;
  }
  if (!SysListen(s)) {
    SysCloseSocket(s);
    ReportError(server, nullptr, kErrListen);
    return false;
  }
  server->ListenSockets[server->ListenSocketCount] = s;
  server->ListenSocketCount += 1;
  return true;
}

// Grows the listening socket array by one entry; a failed growth leaves it
// as it was. Main thread.
bool GrowListenSockets(CTcpServer* server) {
  SysLockEnter(server->MemoryLock);
  void* grown = SysRealloc(server->ListenSockets,
                           sizeof(SysSocket) * static_cast<std::size_t>(server->ListenSocketCount + 1));
  SysLockLeave(server->MemoryLock);
  if (grown == nullptr) return false;
  server->ListenSockets = static_cast<SysSocket*>(grown);
  return true;
}

// The IPv6 wildcard socket beside the IPv4 one when the server listens on
// any address. A system without IPv6 leaves the server on IPv4 alone, which
// is no failure; any other failure is reported with the IPv4 socket's codes.
// Main thread.
bool OpenAnyAddress6(CTcpServer* server, std::int32_t port) {
  if (!GrowListenSockets(server)) return false;
  SysSocket s = SysTcpSocket6();
  if (s == kSysInvalidSocket) {
    if (SysLastSocketError() == SysSocketError::NoFamily) return true;
    ReportError(server, nullptr, kErrSocket);
    return false;
  }
  return KeepListening(server, s, SysBindAny6(s, port));
}

}  // namespace

bool OpenListenSocket(CTcpServer* server, std::int32_t port) {
  const bool anyAddress = !(server->ListenIPCount > 0 && server->ListenIPs != nullptr);
  int count = server->ListenIPCount > 0 && server->ListenIPs != nullptr ? server->ListenIPCount : 1;
  for (int i = 0; i < count; ++i) {
    std::uint32_t address = 0;  // any local address
    if (server->ListenIPCount > 0 && server->ListenIPs != nullptr &&
        !SysParseIPv4(server->ListenIPs[i], &address)) {
      address = 0xFFFFFFFFu;  // as inet_addr: an unreadable address binds nowhere useful
    }

    if (!GrowListenSockets(server)) return false;

    SysSocket s = SysTcpSocket();
    if (s == kSysInvalidSocket) {
      ReportError(server, nullptr, kErrSocket);
      return false;
    }
    if (!KeepListening(server, s, SysBind(s, address, port))) return false;
  }
  return !anyAddress || OpenAnyAddress6(server, port);
}

bool CloseListenSocket(CTcpServer* server) {
  bool ok = true;
  for (int i = 0; i < server->ListenSocketCount; ++i) {
    if (!SysCloseSocket(server->ListenSockets[i])) ok = false;
  }
  server->ListenSocketCount = 0;
  return ok;
}

std::int32_t BoundListenPort(CTcpServer* server) {
  if (!AtomicLoad(server->IsListening) || server->ListenSocketCount < 1) return 0;
  return SysLocalPort(server->ListenSockets[0]);
}

bool ListensOnIPv6(CTcpServer* server) {
  if (!AtomicLoad(server->IsListening)) return false;
  const int ipv4 = server->ListenIPCount > 0 && server->ListenIPs != nullptr ? server->ListenIPCount : 1;
  return server->ListenSocketCount > ipv4;
}
