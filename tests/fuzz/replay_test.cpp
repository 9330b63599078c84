// Replays the kept inputs of one fuzz target as an ordinary test: every
// file of corpus/<target>/ (the seeds and what fuzzing found worth keeping)
// and of regressions/<target>/ (inputs that once broke something). A failed
// check becomes a test failure naming the input.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_check.h"

namespace {

struct FuzzCheckFailure {
  std::string What;
};

std::vector<std::filesystem::path> InputsIn(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> inputs;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') inputs.push_back(entry.path());
  }
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs every input of folder; returns how many there were.
int ReplayFolder(const std::filesystem::path& folder) {
  const std::vector<std::filesystem::path> inputs = InputsIn(folder);
  for (const std::filesystem::path& path : inputs) {
    const std::string bytes = ReadAll(path);
    try {
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    } catch (const FuzzCheckFailure& failure) {
      ADD_FAILURE() << path.string() << ": " << failure.What;
    }
  }
  return static_cast<int>(inputs.size());
}

TEST(FuzzReplay, EveryKeptInputPasses) {
  const std::filesystem::path root(TARNWICK_FUZZ_DATA);
  const int seeds = ReplayFolder(root / "corpus" / TARNWICK_FUZZ_TARGET);
  ReplayFolder(root / "regressions" / TARNWICK_FUZZ_TARGET);
  EXPECT_GT(seeds, 0) << "no corpus in " << (root / "corpus" / TARNWICK_FUZZ_TARGET).string();
}

}  // namespace

void FuzzFail(const char* condition, const char* file, int line) {
  throw FuzzCheckFailure{std::string(condition) + " (" + file + ":" + std::to_string(line) + ")"};
}
