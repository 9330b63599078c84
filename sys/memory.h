// Heap calls of the engine and the Finger service.
// Every call passes through the fault seam (sys/fault.h), so tests can make
// the Nth allocation fail on cue.
#pragma once
#include <cstddef>

// A zero-filled block of size bytes, or null. Any thread.
void* SysAllocZero(std::size_t size);
// The block grown or shrunk to size bytes, contents kept up to the smaller
// size; null on failure, and the old block is then untouched. Any thread.
void* SysRealloc(void* block, std::size_t size);
// Releases a block from the two calls above; null is ignored. Any thread.
void SysFree(void* block);
