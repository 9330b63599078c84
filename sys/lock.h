// Recursive locks with a non-blocking try (critical sections).
#pragma once

struct SysLock;

SysLock* SysLockCreate();
void SysLockDestroy(SysLock* lock);
void SysLockEnter(SysLock* lock);
bool SysLockTryEnter(SysLock* lock);
void SysLockLeave(SysLock* lock);
