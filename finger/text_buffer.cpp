// Growth of the answer text: every growth adds GrowBy bytes beyond the
// immediate need, so an answer of a few short lines never reallocates.
#include "finger/text_buffer.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "sys/memory.h"

namespace {

// Reallocates the block to newCapacity bytes (computed in 64 bits so that a
// huge count cannot overflow). On failure the buffer is left untouched.
bool GrowTo(TextBuffer* buffer, std::int64_t newCapacity) {
  if (newCapacity > INT32_MAX) return false;
  void* block = SysRealloc(buffer->Data, static_cast<std::size_t>(newCapacity));
  if (block == nullptr) return false;
  buffer->Data = static_cast<char*>(block);
  buffer->Capacity = static_cast<std::int32_t>(newCapacity);
  return true;
}

}  // namespace

bool AppendBytes(TextBuffer* buffer, const char* bytes, std::int32_t count) {
  const std::int32_t toCopy = count > 0 ? count : 0;
  if (std::int64_t(buffer->Length) + toCopy + 1 > buffer->Capacity) {
    if (!GrowTo(buffer, std::int64_t(buffer->Capacity) + buffer->GrowBy + toCopy + 2)) {
      return false;
    }
  }
  for (std::int32_t i = 0; i < toCopy; ++i) {
    buffer->Data[buffer->Length] = bytes[i];
    ++buffer->Length;
  }
  buffer->Data[buffer->Length] = 0;
  return true;
}

std::int32_t AppendFormat(TextBuffer* buffer, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::va_list again;
  va_copy(again, args);
  const int needed = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (needed < 0) {
    va_end(again);
    return -1;
  }

  char* text = static_cast<char*>(SysAllocZero(std::size_t(needed) + 1));
  if (text == nullptr) {
    va_end(again);
    return -1;
  }
  int written = std::vsnprintf(text, std::size_t(needed) + 1, format, again);
  va_end(again);
  if (written < 0) {
    SysFree(text);
    return -1;
  }
  if (written > needed) written = needed;

  // On any failure below the text appended by this call is taken back, so
  // the caller finds the buffer as it was.
  const std::int32_t before = buffer->Length;
  bool ok = AppendBytes(buffer, text, written);
  if (ok && std::int64_t(buffer->Length) + 2 > buffer->Capacity) {
    ok = GrowTo(buffer, std::int64_t(buffer->Capacity) + buffer->GrowBy + 3);
  }
  SysFree(text);
  if (!ok) {
    buffer->Length = before;
    buffer->Data[before] = 0;
    if (before + 1 < buffer->Capacity) buffer->Data[before + 1] = 0;
    return -1;
  }
  buffer->Data[buffer->Length] = 0;
  buffer->Data[buffer->Length + 1] = 0;
  return buffer->Length;
}
