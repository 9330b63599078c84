// FuzzFail for the libFuzzer programs: print the check and abort, so that
// libFuzzer saves the input that broke it.
#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/fuzz_check.h"

void FuzzFail(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", condition, file, line);
  std::abort();
}
