// Open issues of the backend, each held by a test of the documented
// behaviour that fails today. ctest runs this executable with WILL_FAIL: a
// fix makes ctest report the test as failed, and the test moves into the
// main suite.

#include <gtest/gtest.h>

#include <vector>

#include "backend/corvane.h"
#include "bit_compare.h"

namespace {

// README: an empty query gives len(T) + 1 zeros, and C++ callers of the
// backend entries get what Python callers get. The entry returns without
// writing (the FFT kernel writes nothing for m == 0); the Python module
// hides it behind its zero-filled buffer.
TEST(KnownIssues, BackendEmptyQueryWritesZeros) {
  const std::vector<double> T = {1.0, 2.0, 3.0, 4.0};
  testutil::GuardedBuffer out(T.size() + 1);
  out.fill(7.0);
  corvane::sliding_dot_product(T.data(), T.data(), out.data(), T.size(), 0, 0);
  EXPECT_TRUE(out.guards_intact());
  EXPECT_TRUE(testutil::bits_equal(std::vector<double>(T.size() + 1, 0.0), out.contents()));
}

}  // namespace
