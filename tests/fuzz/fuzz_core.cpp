// libFuzzer entry: decodes the bytes into a fuzz case (fuzz_case.h) and runs
// every differential check (fuzz_checks.h); the first failure is printed
// with the decoded series and ends the run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string failure = fuzzcase::check_bytes(data, size);
  if (!failure.empty()) {
    std::fprintf(stderr, "corvane differential check failed: %s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
