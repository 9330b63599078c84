// The engine's fixed error messages, indexed by code, and the one report
// every failure goes through. Rows that nothing
// raises keep their places so every raised code keeps its number.
#include "net/engine_internal.h"
#include "net/errors.h"

// Row n holds the text for code n of TcpServerError, so the order must follow the enum. Codes 12
// and 23 share a text and differ only in their code. Rows 26 to 31 have no enum name.
const char* const kTcpServerErrorText[kErrErrorCount] = {
    "OK",
    "Received malformed packet.",
    "Connection expired due to inactivity.",
    "Accept failed: Socket error.",
    "Accept failed: Pre-accept disconnection.",
    "Accept failed: Too many clients.",
    "Accept failed: Not enough resources.",
    "Accept failed: Could not initialize client.",
    "Accept failed: Rejected by filter.",
    "WSAStartup failed.",
    "WSACleanup failed.",
    "Winsock buffer is full.",
    "CreateThread failed.",
    "Memory Allocation Error.",
    "GetExitCodeThread failed.",
    "Possible thread dead-lock. Thread will be terminated.",
    "Socket failed.",
    "Bind failed. Port already in use?",
    "Listen failed.",
    "OpenListenSocket failed.",
    "StartTcpPump failed.",
    "StopTcpPump failed.",
    "CloseListenSocket failed.",
    "CreateThread failed.",
    "GetExitCodeThread failed.",
    "Socket select error.",
    "Connect failed: Too many clients.",
    "Connect failed: Not enough resources.",
    "Connect failed: Could not initialize client.",
    "Maximum connections is set too high. Reduce value or increse FD_SETSIZE.",
    "Failed to resolve host name.",
    "Connect failed: Rejected by filter.",
    "Maximum connections is set too high. Check value of SocketLimit().",
};

// Nothing happens without an OnError handler or for a code outside 0 to kErrErrorCount - 1.
// Otherwise the handler gets the code and its row's text; code 17, for example, passes the bind
// text. The handler runs on the caller's thread, under whatever locks the caller holds.
void ReportError(CTcpServer* server, CSocketClient* client, int code) {
  if (server->OnError == nullptr || code < 0 || code >= kErrErrorCount) return;
  server->OnError(server, client, code, kTcpServerErrorText[code]);
}
