// The fuzz corpus kept in the repository (tests/fuzz/corpus), replayed
// through the fuzz harness's differential checks with this build's compiler
// and sanitizers: every input that once reached new code, and every input
// that once failed, keeps passing.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_checks.h"

namespace {

std::vector<uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                              std::istreambuf_iterator<char>());
}

TEST(FuzzCorpus, EveryKeptInputPassesTheDifferentialChecks) {
  size_t count = 0;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(CORVANE_FUZZ_CORPUS_DIR)) {
    if (!entry.is_regular_file()) continue;
    const std::vector<uint8_t> bytes = read_file(entry.path());
    EXPECT_EQ(fuzzcase::check_bytes(bytes.data(), bytes.size()), "")
        << entry.path().string();
    ++count;
  }
  EXPECT_GT(count, 0u) << "no corpus in " << CORVANE_FUZZ_CORPUS_DIR;
}

}  // namespace
