// The Finger service's growable text record: the handler builds its answer
// in one, line by line. It belongs to one thread and has no lock.
#pragma once
#include <cstdint>

struct TextBuffer {
  char* Data;             // heap block (sys/memory.h) holding the text
  std::int32_t Capacity;  // bytes of the block, as far as growth is concerned
  std::int32_t GrowBy;    // extra bytes added on every growth
  std::int32_t Length;    // text bytes in use, without the trailing zeros
};

// Appends the printf-style text and leaves two zero bytes after it. Returns
// the new Length, or -1 when the text could not be formatted or a block could
// not be obtained; the buffer is then as it was before the call (Data still
// the old block with its text).
std::int32_t AppendFormat(TextBuffer* buffer, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Appends count bytes (none when count <= 0) and leaves a zero byte after
// them. False only when the block could not be grown; the buffer is then
// unchanged.
bool AppendBytes(TextBuffer* buffer, const char* bytes, std::int32_t count);
