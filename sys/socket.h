// TCP sockets over IPv4 and IPv6: blocking, one thread calls
// accept/recv/send (the pump).
#pragma once
#include <cstdint>

using SysSocket = std::uintptr_t;

// accept, socket: the call failed.
constexpr SysSocket kSysInvalidSocket = ~SysSocket(0);
// accept: the peer went away before the connection was accepted
// (Windows hands out socket 0; POSIX says ECONNABORTED).
#ifdef _WIN32
constexpr SysSocket kSysAbortedSocket = 0;
#else
constexpr SysSocket kSysAbortedSocket = ~SysSocket(0) - 1;
#endif

// NoFamily: the system has no IPv6 (the address family is not supported).
enum class SysSocketError { None, WouldBlock, InProgress, NoBuffers, NoFamily, Other };

// Whether this platform has a socket library to start and release
// (Windows Sockets); on POSIX the start only reads the limit.
bool SysSocketLibraryNeeded();
// Starts the library (Windows Sockets 1.1) and reports how many sockets
// the process may hold (POSIX: the open-file limit). Main thread.
bool SysSocketLibraryStart(int* maxSockets);
// Releases the library. Main thread.
bool SysSocketLibraryStop();

// A TCP socket over IPv4, or kSysInvalidSocket.
SysSocket SysTcpSocket();
// A TCP socket over IPv6 that carries IPv6 alone (IPV6_V6ONLY), so an IPv4
// socket may listen on the same port beside it; kSysInvalidSocket, with
// SysLastSocketError() NoFamily on a system without IPv6.
SysSocket SysTcpSocket6();
// Binds to an IPv4 address (network byte order; 0 = any) and a port.
bool SysBind(SysSocket s, std::uint32_t addressNetworkOrder, int port);
// Binds an IPv6 socket to the IPv6 wildcard address (::) and a port.
bool SysBindAny6(SysSocket s, int port);
// Listens with the system's largest backlog.
bool SysListen(SysSocket s);
// The port a bound socket has (useful after binding port 0); 0 on failure.
int SysLocalPort(SysSocket s);
// Accepts one connection: the new socket, kSysInvalidSocket or
// kSysAbortedSocket. peerAddress receives the peer's address as text, dotted
// for IPv4 or RFC 5952 for IPv6 (at most 63 characters and a NUL), peerPort
// the port in host order.
SysSocket SysAccept(SysSocket listener, char peerAddress[64], int* peerPort);
// One recv / send: the byte count, 0 when the peer closed (recv), or -1.
int SysRecv(SysSocket s, void* data, int size);
int SysSend(SysSocket s, const void* data, int size);
// One recv that never waits: -1 with WouldBlock when no byte is waiting yet.
// Where a blocking socket cannot be asked without a call of its own
// (Windows), it always says WouldBlock and leaves the bytes to select.
int SysRecvIfWaiting(SysSocket s, void* data, int size);
// What the last failed socket call of this thread ran into.
SysSocketError SysLastSocketError();
// shutdown(both) and close; results of shutdown are not reported.
void SysShutdownBoth(SysSocket s);
// Ends the sending side only (a half-close); the result is not reported.
void SysShutdownSend(SysSocket s);
bool SysCloseSocket(SysSocket s);
// Client side, for tests and tools: connect to an IPv4 address and port.
bool SysConnect(SysSocket s, std::uint32_t addressNetworkOrder, int port);
// Client side, for tests and tools: connect an IPv6 socket to ::1 and a port.
bool SysConnectLoopback6(SysSocket s, int port);
// Receive time-out for blocking recv (tests and tools); 0 = none.
bool SysSetReceiveTimeout(SysSocket s, int ms);
// Closes with a reset (linger 0) instead of an orderly close.
void SysAbortiveClose(SysSocket s);
// Dotted IPv4 text to an address in network order; false when not valid.
bool SysParseIPv4(const char* text, std::uint32_t* addressNetworkOrder);
