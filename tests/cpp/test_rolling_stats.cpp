// Rolling window statistics: compute_mean_std and compute_squared_sum.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "bit_compare.h"
#include "kernels/kernels.h"
#include "reference_stats.h"
#include "series.h"

namespace {

using testutil::bits_equal;
using testutil::GuardedBuffer;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct StatsRun {
  std::vector<double> means, devs;
};

// A series of n values has n - m + 1 windows, so 12 values with m = 4 give 9. The caller must keep
// m at or below n, or the unsigned subtraction wraps. The buffers hold exactly p slots, so writing
// one window too many hits a guard. The guards are checked with EXPECT because the ASSERT macros
// can't be used in a function that returns a value.
StatsRun run_mean_std(const std::vector<double>& T, size_t m) {
  const size_t p = T.size() - m + 1;
  GuardedBuffer means(p), devs(p);
  compute_mean_std(T.data(), means.data(), devs.data(), T.size(), m);
  EXPECT_TRUE(means.guards_intact());
  EXPECT_TRUE(devs.guards_intact());
  return {means.contents(), devs.contents()};
}

std::vector<double> run_squared_sum(const std::vector<double>& T, size_t m) {
  const size_t p = T.size() - m + 1;
  GuardedBuffer sums(p);
  compute_squared_sum(T.data(), sums.data(), T.size(), m);
  EXPECT_TRUE(sums.guards_intact());
  return sums.contents();
}

// One hand-worked input. The name labels failures, and means needs T.size() - m + 1 entries, one
// per window.
struct ExactCase {
  const char* name;
  std::vector<double> T;
  size_t m;
  std::vector<double> means;
  std::vector<double> devs;  // empty: not checked
};

TEST(RollingStats, ExactValues) {
  const std::vector<double> five(12, 5.0);
  const std::vector<ExactCase> cases = {
      // 1/4 is exact: the variance cancels to exactly zero.
      {"constant_m4", five, 4, std::vector<double>(9, 5.0),
       std::vector<double>(9, 0.0)},
      // 1/3 is not: 75 * r - 25 is a tiny negative number, never clamped.
      {"constant_m3", five, 3, std::vector<double>(10, 5.0),
       std::vector<double>(10, kNaN)},
      // Means are differences of prefix sums, not the values themselves.
      {"m1_prefix_differences", {0.1, 0.2, 0.3, 0.4, 0.5}, 1,
       {0.1, 0.20000000000000004, 0.30000000000000004, 0.3999999999999999,
        0.5},
       {}},
      // A NaN never leaves the prefix sums.
      {"nan_propagates", {1, 2, 3, kNaN, 5, 6, 7, 8, 9}, 2,
       {1.5, 2.5, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN},
       {0.5, 0.5, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN}},
  };
  // In the NaN case with m = 2, the NaN at index 3 first enters window 2, and windows 4 to 7 stay
  // NaN although their own values are finite. The first deviation is sqrt((1 + 4) / 2 - 1.5 * 1.5)
  // = 0.5, so the variance divides by m, not m - 1.
  for (const ExactCase& c : cases) {
    SCOPED_TRACE(c.name);
    const StatsRun got = run_mean_std(c.T, c.m);
    EXPECT_TRUE(bits_equal(c.means, got.means));
    if (!c.devs.empty()) {
      EXPECT_TRUE(bits_equal(c.devs, got.devs));
    }
  }
}

TEST(RollingStats, SquaredSumExactValues) {
  // The squares 1, 4, 9 and 16 added in pairs give 5, 13 and 25. In the second input the last
  // window, 3, 4, 5, is finite on its own, yet NaN is expected there too, since a running sum
  // can't shed it.
  EXPECT_TRUE(bits_equal({5.0, 13.0, 25.0}, run_squared_sum({1, 2, 3, 4}, 2)));
  EXPECT_TRUE(bits_equal({kNaN, kNaN, kNaN},
                         run_squared_sum({1, kNaN, 3, 4, 5}, 3)));
}

// n = 0, m = n + 1 and m > n complete no window: nothing may be written.
TEST(RollingStats, NoWindowWritesNothing) {
  const std::vector<double> T = {1.0, 2.0, 3.0, 4.0, 5.0};
  struct Case {
    size_t n, m;
  };
  // The kernels are called directly because run_mean_std sizes its buffers from n - m + 1, which
  // wraps here: n = 3 with m = 10 would give a huge count, not -6.
  for (const Case c : {Case{0, 1}, Case{0, 4}, Case{5, 6}, Case{3, 10}}) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " m=" << c.m);
    GuardedBuffer means(4), devs(4), sums(4);
    compute_mean_std(T.data(), means.data(), devs.data(), c.n, c.m);
    compute_squared_sum(T.data(), sums.data(), c.n, c.m);
    EXPECT_TRUE(means.untouched());
    EXPECT_TRUE(devs.untouched());
    EXPECT_TRUE(sums.untouched());
  }
}

TEST(RollingStats, MatchesPrefixSumLoop) {
  using testutil::Shape;
  struct Case {
    Shape shape;
    size_t n, m;
  };
  const Case cases[] = {
      {Shape::WhiteNoise, 1, 1},       {Shape::WhiteNoise, 7, 7},
      {Shape::RandomWalk, 50, 1},      {Shape::RandomWalk, 50, 2},
      {Shape::RandomWalk, 300, 17},    {Shape::RandomWalk, 300, 300},
      {Shape::LargeOffset, 4000, 64},  {Shape::LargeOffset, 1000, 3},
      {Shape::ConstantStretches, 800, 8}, {Shape::Periodic, 500, 31},
      {Shape::SmallIntegers, 200, 5},  {Shape::NaNs, 200, 9},
      {Shape::Infs, 200, 4},
  };
  // The seed rises with each case, so inserting a case changes the series of those after it.
  uint64_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << testutil::shape_name(c.shape)
                                    << " n=" << c.n << " m=" << c.m);
    const std::vector<double> T = testutil::make_series(c.shape, c.n, seed++);
    std::vector<double> means, devs;
    reference::mean_std(T.data(), T.size(), c.m, means, devs);
    const StatsRun got = run_mean_std(T, c.m);
    EXPECT_TRUE(bits_equal(means, got.means));
    EXPECT_TRUE(bits_equal(devs, got.devs));
    EXPECT_TRUE(bits_equal(reference::squared_sum(T.data(), T.size(), c.m),
                           run_squared_sum(T, c.m)));
  }
}

}  // namespace
