// The program's one server engine record, with static storage duration.
// Defined by the program entry (app/win32/winmain.cpp); the status dialog
// reads its statistics under its ServerLock, and the session-end save stops it.
#pragma once
#include "net/tcp_server.h"

extern CTcpServer FingerServer;
