// Heap calls behind the Alloc fault point.
#include "sys/memory.h"

#include <cstdlib>

#include "sys/fault.h"

void* SysAllocZero(std::size_t size) {
  if (SysFaultHit(SysFault::Alloc)) return nullptr;
  // calloc(0) may return null; a zero-byte request still gets a block.
  return std::calloc(size == 0 ? 1 : size, 1);
}

void* SysRealloc(void* block, std::size_t size) {
  if (SysFaultHit(SysFault::Alloc)) return nullptr;
  return std::realloc(block, size == 0 ? 1 : size);
}

void SysFree(void* block) { std::free(block); }
