// The scalar join reference against distances computed the long way: every
// window z-normalized (or taken as is) and compared element by element in
// long double. Agreement to rounding shows the reference computes the
// intended profile; the kernels are then held to the reference bit for bit.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "reference_joins.h"
#include "series.h"

namespace {

using testutil::make_series;
using testutil::Shape;

using Window = std::vector<long double>;

// Needs start + m to stay within T. When normalizing, the window must vary: a constant one has
// zero deviation and would turn into NaN.
Window window(const std::vector<double>& T, size_t start, size_t m, bool normalize) {
  Window w(T.begin() + static_cast<std::ptrdiff_t>(start),
           T.begin() + static_cast<std::ptrdiff_t>(start + m));
  if (normalize) {
    long double mean = 0, var = 0;
    for (long double x : w) mean += x;
    mean /= static_cast<long double>(m);
    for (long double x : w) var += (x - mean) * (x - mean);
    // Divides by m, not m - 1, so the squares of a normalized window add up to m. For {1, 2, 3}
    // the mean is 2 and the deviation sqrt(2/3), giving about -1.22, 0 and 1.22.
    const long double sd = std::sqrt(var / static_cast<long double>(m));
    for (long double& x : w) x = (x - mean) / sd;
  }
  return w;
}

// Both windows must have the same length. The sum stays in long double and is rounded to double
// only once, at the end.
double distance(const Window& a, const Window& b) {
  long double s = 0;
  for (size_t t = 0; t < a.size(); ++t) s += (a[t] - b[t]) * (a[t] - b[t]);
  return static_cast<double>(std::sqrt(s));
}

// Nearest admissible window of B for every window of A; self-joins skip
// |i - j| <= excl and cap windows 0..excl at sqrt(2m) (z-normalized).
std::vector<double> direct_profile(const std::vector<double>& A,
                                   const std::vector<double>& B, size_t m,
                                   bool normalize, bool self) {
  // These sizes are unsigned, so m must not exceed either series, or the subtraction wraps. For
  // 140 values and m=31 there are 110 windows.
  const size_t pa = A.size() - m + 1, pb = B.size() - m + 1;
  const size_t excl = reference::exclusion_zone(m);
  std::vector<double> P(pa, std::numeric_limits<double>::infinity());
  for (size_t i = 0; i < pa; ++i) {
    const Window wa = window(A, i, m, normalize);
    for (size_t j = 0; j < pb; ++j) {
      // Subtracts the smaller position from the larger, as an unsigned difference would wrap
      // otherwise. With m=4 the zone is 1, so window 5 skips 4, 5 and 6.
      if (self && (i > j ? i - j : j - i) <= excl) continue;
      P[i] = std::min(P[i], distance(wa, window(B, j, m, normalize)));
    }
    // The value sqrt(2m) is the distance between two normalized windows with correlation zero. For
    // m=4, windows 0 and 1 can't exceed sqrt(8), about 2.83.
    if (self && normalize && i <= excl) {
      P[i] = std::min(P[i], std::sqrt(2.0 * static_cast<double>(m)));
    }
  }
  return P;
}

void expect_close(const std::vector<double>& want, const std::vector<double>& got) {
  // Stops this helper on a length mismatch, before the loop could read past the end of got.
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < want.size(); ++i) {
    // The tolerance is absolute near zero and relative for large distances: 1e-7 at 0, 1e-6 at 9.
    EXPECT_NEAR(got[i], want[i], 1e-7 * (1.0 + want[i])) << "window " << i;
  }
}

TEST(ReferenceJoins, AgreeWithDirectDistances) {
  uint64_t seed = 9000;
  for (Shape shape : {Shape::WhiteNoise, Shape::RandomWalk}) {
    for (size_t m : {size_t{4}, size_t{10}, size_t{31}}) {
      SCOPED_TRACE(testing::Message() << testutil::shape_name(shape) << " m=" << m);
      const std::vector<double> A = make_series(shape, 140, seed++);
      const std::vector<double> B = make_series(shape, 97, seed++);
      expect_close(direct_profile(A, A, m, true, true),
                   reference::selfjoin(A.data(), A.size(), m));
      expect_close(direct_profile(A, A, m, false, true),
                   reference::selfjoin_ed(A.data(), A.size(), m));
      expect_close(direct_profile(A, B, m, true, false),
                   reference::abjoin(A.data(), B.data(), A.size(), B.size(), m));
      // The series swap places here, so the shorter one is also tried as the side that gets the
      // profile.
      expect_close(direct_profile(B, A, m, false, false),
                   reference::abjoin_ed(B.data(), A.data(), B.size(), A.size(), m));
    }
  }
}

TEST(ReferenceJoins, MaxNumAndMinNum) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A NaN loses to a number on either side, and comes back only when both arguments are NaN.
  EXPECT_EQ(reference::max_num(nan, -3.0), -3.0);
  EXPECT_EQ(reference::max_num(-3.0, nan), -3.0);
  EXPECT_TRUE(std::isnan(reference::max_num(nan, nan)));
  // The sign bit is checked because -0.0 == 0.0 holds. Whatever the argument order, the maximum
  // must be +0.0, and the minimum further down -0.0.
  EXPECT_FALSE(std::signbit(reference::max_num(-0.0, 0.0)));
  EXPECT_FALSE(std::signbit(reference::max_num(0.0, -0.0)));
  EXPECT_EQ(reference::min_num(nan, 2.0), 2.0);
  EXPECT_EQ(reference::min_num(2.0, nan), 2.0);
  EXPECT_TRUE(std::isnan(reference::min_num(nan, nan)));
  EXPECT_TRUE(std::signbit(reference::min_num(-0.0, 0.0)));
  EXPECT_TRUE(std::signbit(reference::min_num(0.0, -0.0)));
  EXPECT_EQ(reference::max_num(-1.0, 2.0), 2.0);
  EXPECT_EQ(reference::min_num(-1.0, 2.0), -1.0);
}

TEST(ReferenceJoins, ExclusionZone) {
  const size_t m[] = {1, 2, 3, 4, 5, 8, 9, 100, 101};
  // The values equal m / 4 rounded up: 8 gives 2, 9 gives 3, and 101 gives 26. The pairs 4 and 5,
  // 8 and 9, 100 and 101 straddle the steps.
  const size_t e[] = {1, 1, 1, 1, 2, 2, 3, 25, 26};
  for (size_t k = 0; k < std::size(m); ++k) {
    EXPECT_EQ(reference::exclusion_zone(m[k]), e[k]) << "m=" << m[k];
  }
}

}  // namespace
