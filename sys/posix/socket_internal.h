// Shared by the POSIX socket sources: the per-thread record of the last failure.
#pragma once
#include "sys/socket.h"

// Records what the last failed socket call of this thread ran into.
void SysPosixSetSocketError(SysSocketError error);
// Records errno's meaning as the last socket failure of this thread.
void SysPosixSetSocketErrno(int err);
