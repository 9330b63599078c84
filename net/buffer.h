// The engine's growable byte buffer.
#pragma once
#include <cstdint>

struct Buffer {
  char* Data;
  std::int32_t Length;    // bytes in use
  std::int32_t Capacity;  // bytes in the block
};
