// The engine's heap primitives: every heap call under MemoryLock.
#include <cstdint>

#include "net/atomic_field.h"
#include "net/engine_internal.h"
#include "sys/lock.h"
#include "sys/memory.h"

// Allocates a zeroed block and records it. A size of zero or less still asks for one byte, but
// Capacity takes size as given. On failure Data is null, Capacity is 0 and false returns. Length
// stays as it was.
bool AllocBuffer(CTcpServer* server, std::int32_t size, Buffer* buffer) {
  SysLockEnter(server->MemoryLock);
  char* block = static_cast<char*>(SysAllocZero(size > 0 ? static_cast<std::size_t>(size) : 1));
  SysLockLeave(server->MemoryLock);
  buffer->Capacity = size;
  buffer->Data = block;
  if (block == nullptr) buffer->Capacity = 0;
  return block != nullptr;
}

// A size of zero or less changes nothing and counts as success. On failure Data and Capacity keep
// their old values.
bool ResizeBuffer(CTcpServer* server, std::int32_t size, Buffer* buffer) {
  if (size <= 0) return true;
  SysLockEnter(server->MemoryLock);
  char* block = static_cast<char*>(SysRealloc(buffer->Data, static_cast<std::size_t>(size)));
  SysLockLeave(server->MemoryLock);
  if (block == nullptr) return false;
  buffer->Data = block;
  buffer->Capacity = size;
  return true;
}

bool FreeBuffer(CTcpServer* server, Buffer* buffer) {
  bool freed = buffer->Data != nullptr;
  if (freed) {
    SysLockEnter(server->MemoryLock);
    SysFree(buffer->Data);
    SysLockLeave(server->MemoryLock);
  }
  buffer->Data = nullptr;
  // Atomic because client threads read Length without ServerLock.
  AtomicStore(buffer->Length, 0);
  buffer->Capacity = 0;
  return freed;
}
