// The growing self-join (backend/stream.h): after any sequence of appends,
// its profiles are the bits of a join of the whole series so far, and each
// append's scores are that join's left profile of the new windows.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "backend/matrix_profile.h"
#include "backend/stream.h"
#include "bit_compare.h"
#include "profile_compare.h"
#include "series.h"

namespace {

using corvane::JoinProfiles;
using corvane::ProfileStream;
using testutil::bits_equal;
using testutil::make_series;
using testutil::same_profile;
using testutil::Shape;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

JoinProfiles batch(const std::vector<double>& T, size_t n, size_t m, bool normalize,
                   ptrdiff_t zone) {
  return corvane::matrix_profile(T.data(), n, nullptr, 0, m, normalize, zone, 2);
}

// Starts a stream on the first n0 values of T and appends the rest in
// chunks of random sizes, checking after every append.
testing::AssertionResult streams_like_batch(const std::vector<double>& T, size_t n0,
                                            size_t m, bool normalize, ptrdiff_t zone,
                                            uint64_t seed, size_t largest_chunk = 40) {
  std::mt19937_64 rng(seed);
  ProfileStream stream(T.data(), n0, m, normalize, zone, 2);
  testing::AssertionResult same = same_profile(batch(T, n0, m, normalize, zone),
                                               stream.profiles(1));
  if (!same) return same << " at the start, n = " << n0;
  for (size_t n = n0; n < T.size();) {
    const size_t count = std::min(T.size() - n, 1 + size_t(rng() % largest_chunk));
    std::vector<double> scores(count);
    stream.append(T.data() + n, count, scores.data());
    n += count;
    const JoinProfiles want = batch(T, n, m, normalize, zone);
    same = same_profile(want, stream.profiles(1 + unsigned(n % 2)));
    if (!same) return same << " after appending up to n = " << n;
    const std::vector<double> new_left(want.left.P.end() - ptrdiff_t(count),
                                       want.left.P.end());
    same = bits_equal(new_left, scores);
    if (!same) return same << " (scores) after appending up to n = " << n;
  }
  return testing::AssertionSuccess();
}

TEST(Stream, EveryShapeGrowsToTheJoinOfTheWholeSeries) {
  uint64_t seed = 5;
  for (Shape shape : testutil::kAllShapes)
    for (bool normalize : {true, false})
      for (size_t m : {1, 4, 19}) {
        const std::vector<double> T = make_series(shape, 420, seed++);
        const ptrdiff_t zone = corvane::default_exclusion_zone(m, true);
        EXPECT_TRUE(streams_like_batch(T, m + seed % 150, m, normalize, zone, seed))
            << testutil::shape_name(shape) << " m=" << m
            << (normalize ? " znorm" : " raw");
      }
}

TEST(Stream, ValueByValueAcrossRestartRowsAndZones) {
  // Past row 4096 every diagonal starts afresh; the level jump and the
  // quiet stretch begin zones, and a gap makes missing windows.
  std::vector<double> T = make_series(Shape::RandomWalk, 4180, 8);
  for (size_t t = 4070; t < T.size(); ++t) T[t] += 1e9;
  for (size_t t = 4110; t < 4150; ++t) T[t] = 1e9 + 1e-7 * double(t % 7);
  T[4160] = kNaN;
  for (bool normalize : {true, false})
    EXPECT_TRUE(streams_like_batch(T, 4040, 6, normalize, 2, 3, 2))
        << (normalize ? "znorm" : "raw");
}

TEST(Stream, ExclusionZonesFromNoneToWiderThanTheSeries) {
  const std::vector<double> T = make_series(Shape::SmallIntegers, 300, 21);
  for (ptrdiff_t zone : {0, 1, 57, 400})
    EXPECT_TRUE(streams_like_batch(T, 10, 5, true, zone, 9)) << "zone " << zone;
}

TEST(Stream, StartsAgainWhereTheWholeSeriesPreparesDifferently) {
  // A value past the scaled range, a value too small to square, and a
  // first finite value after a start of gaps each change what every
  // earlier value prepares to.
  std::vector<double> huge = make_series(Shape::RandomWalk, 200, 4);
  huge[150] = 1e300;
  std::vector<double> tiny = make_series(Shape::RandomWalk, 200, 5);
  for (double& v : tiny) v *= 1e-200;
  tiny[170] = 1.0;
  std::vector<double> gaps = make_series(Shape::RandomWalk, 200, 6);
  std::fill(gaps.begin(), gaps.begin() + 30, kNaN);
  for (bool normalize : {true, false}) {
    EXPECT_TRUE(streams_like_batch(huge, 100, 7, normalize, 2, 1));
    EXPECT_TRUE(streams_like_batch(tiny, 100, 7, normalize, 2, 2));
    EXPECT_TRUE(streams_like_batch(gaps, 20, 7, normalize, 2, 3, 5));
  }
}

TEST(Stream, AWindowHoldingAGapIsNobodysCopy) {
  // Window 40 holds a gap, filled with the value before it; windows 300
  // and 350 hold the same values as given, equal to window 40 once filled.
  // Window 350's match is its copy 300, never the missing window 40.
  std::vector<double> T = make_series(Shape::RandomWalk, 400, 31);
  const size_t m = 12;
  T[50] = kNaN;
  for (size_t copy : {300, 350}) {
    for (size_t t = 0; t < m; ++t) T[copy + t] = T[40 + t];
    T[copy + 10] = T[49];
  }
  for (bool normalize : {true, false})
    EXPECT_TRUE(streams_like_batch(T, 200, m, normalize, 3, 7, 9));
}

TEST(Stream, RejectsANegativeExclusionZone) {
  const std::vector<double> T(20, 1.0);
  EXPECT_THROW(ProfileStream(T.data(), T.size(), 4, true, -1, 1), std::invalid_argument);
  EXPECT_THROW(ProfileStream(T.data(), 3, 4, true, 1, 1), std::invalid_argument);
}

}  // namespace
