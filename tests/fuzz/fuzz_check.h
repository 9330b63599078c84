// Checks inside the fuzz targets. Under libFuzzer a failed check aborts, so
// the fuzzer keeps the input as a crash; when the corpus is replayed as a
// test, it becomes a test failure naming the input (see replay_test.cpp).
#pragma once
#include <cstddef>
#include <cstdint>

// Called by FUZZ_CHECK when cond does not hold; does not return.
[[noreturn]] void FuzzFail(const char* condition, const char* file, int line);

#define FUZZ_CHECK(cond)                                   \
  do {                                                     \
    if (!(cond)) FuzzFail(#cond, __FILE__, __LINE__);      \
  } while (0)

// The entry point every target defines (libFuzzer's signature).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
