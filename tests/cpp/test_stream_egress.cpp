// Streams that keep their last n values (backend/stream.h, egress): after
// any sequence of appends, the profiles are those of a join of the values
// kept, within the library's error targets, with each index at a window of
// its distance; each score is that join's left entry of the new window.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "backend/matrix_profile.h"
#include "backend/stream.h"
#include "error_targets.h"
#include "profile_compare.h"
#include "series.h"

namespace {

using corvane::JoinProfiles;
using corvane::Profile;
using corvane::ProfileStream;
using testutil::make_series;
using testutil::Shape;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Kept {
  const double* T;
  size_t n, m;
  bool normalize;
  ptrdiff_t zone;

  JoinProfiles join() const {
    return corvane::matrix_profile(T, n, nullptr, 0, m, normalize, zone, 2);
  }
  // The errors distances may have against the join.
  testutil::ErrorTargets targets() const { return {T, n, m, normalize}; }
};

// got within the targets of want: the same windows without a match, each
// other distance within its tolerance, and each index a window kept that
// the side admits.
testing::AssertionResult near_side(const Kept& kept, const Profile& want,
                                   const Profile& got, int side) {
  if (got.P.size() != want.P.size() || got.I.size() != want.I.size())
    return testing::AssertionFailure() << got.P.size() << " windows, not " << want.P.size();
  const testutil::ErrorTargets tolerance = kept.targets();
  for (size_t i = 0; i < want.P.size(); ++i) {
    const double w = want.P[i], g = got.P[i];
    const int64_t j = got.I[i];
    std::ostringstream at;
    at << "window " << i << ": want " << w << " at " << want.I[i] << ", got " << g
       << " at " << j;
    if (std::isinf(w) || std::isinf(g)) {
      if (w != g || (j < 0) != (want.I[i] < 0))
        return testing::AssertionFailure() << at.str();
      continue;
    }
    const bool admitted = j >= 0 && size_t(j) < want.P.size() &&
                          std::abs(j - int64_t(i)) > kept.zone &&
                          (side == 0 || (side < 0 ? j < int64_t(i) : j > int64_t(i)));
    if (!admitted || !(std::fabs(g - w) <= tolerance(w)))
      return testing::AssertionFailure() << at.str();
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult near_profile(const Kept& kept, const JoinProfiles& got) {
  const JoinProfiles want = kept.join();
  testing::AssertionResult r = near_side(kept, want.nearest, got.nearest, 0);
  if (!r) return r << " (nearest)";
  r = near_side(kept, want.left, got.left, -1);
  if (!r) return r << " (left)";
  r = near_side(kept, want.right, got.right, 1);
  if (!r) return r << " (right)";
  return testing::AssertionSuccess();
}

// Starts a stream keeping the first n values of T and appends the rest in
// random chunks, checking the profiles every few appends and every score.
testing::AssertionResult slides_like_batch(ProfileStream& stream, const std::vector<double>& T,
                                           size_t n, uint64_t seed,
                                           size_t largest_chunk = 9) {
  std::mt19937_64 rng(seed);
  const size_t m = stream.m();
  const bool normalize = stream.normalize();
  const ptrdiff_t zone = stream.exclusion_zone();
  for (size_t end = n; end < T.size();) {
    const size_t count = std::min(T.size() - end, 1 + size_t(rng() % largest_chunk));
    std::vector<double> scores(count);
    stream.append(T.data() + end, count, scores.data());
    for (size_t x = 0; x < count; ++x) {
      const Kept kept{T.data() + end + x + 1 - n, n, m, normalize, zone};
      const Profile left = kept.join().left;
      const double want = left.P.back();
      if (!(want == scores[x] || std::fabs(want - scores[x]) <= kept.targets()(want)))
        return testing::AssertionFailure()
               << "score of the window ending at " << end + x << ": want " << want
               << ", got " << scores[x];
    }
    end += count;
    if (!std::equal(T.begin() + ptrdiff_t(end - n), T.begin() + ptrdiff_t(end),
                    stream.values(), [](double a, double b) {
                      return a == b || (std::isnan(a) && std::isnan(b));
                    }))
      return testing::AssertionFailure() << "values kept after " << end;
    if (rng() % 3 == 0 || end == T.size()) {
      const Kept kept{T.data() + end - n, n, m, normalize, zone};
      testing::AssertionResult r = near_profile(kept, stream.profiles(1 + unsigned(end % 2)));
      if (!r) return r << " after appending up to " << end;
    }
  }
  return testing::AssertionSuccess();
}

TEST(StreamEgress, EveryShapeSlidesAsTheJoinOfTheValuesKept) {
  uint64_t seed = 11;
  for (Shape shape : testutil::kAllShapes)
    for (bool normalize : {true, false})
      for (size_t m : {4, 19}) {
        const std::vector<double> T = make_series(shape, 600, seed++);
        const size_t n = 120 + seed % 80;
        const ptrdiff_t zone = corvane::default_exclusion_zone(m, true);
        ProfileStream stream(T.data(), n, m, normalize, zone, 2, nullptr, true);
        // The start walks every pair of the values kept: the join's bits.
        const Kept start{T.data(), n, m, normalize, zone};
        EXPECT_TRUE(testutil::same_profile(start.join(), stream.profiles(2)));
        EXPECT_TRUE(slides_like_batch(stream, T, n, seed))
            << testutil::shape_name(shape) << " m=" << m
            << (normalize ? " znorm" : " raw");
      }
}

TEST(StreamEgress, StartsWithTheSameBitsOnAnyNumberOfThreads) {
  // The start shares each column's blocks among the threads.
  const std::vector<double> T = make_series(Shape::NearRepeats, 1500, 29);
  for (bool normalize : {true, false}) {
    ProfileStream one(T.data(), 1400, 10, normalize, 3, 1, nullptr, true);
    std::vector<double> want(100), got(100);
    one.append(T.data() + 1400, 100, want.data());
    for (unsigned threads : {2u, 3u, 5u}) {
      ProfileStream many(T.data(), 1400, 10, normalize, 3, threads, nullptr, true);
      many.append(T.data() + 1400, 100, got.data());
      EXPECT_TRUE(testutil::same_profile(one.profiles(1), many.profiles(1))) << threads;
      EXPECT_TRUE(testutil::bits_equal(want, got)) << threads;
    }
  }
}

TEST(StreamEgress, DropsTheWindowsThatLeftAndGoesOn) {
  // 9000 values through a stream of 300: the windows that left are
  // dropped from its arrays twice (every 4096 windows here), with a gap, a
  // level jump and a quiet stretch kept across the first drop.
  std::vector<double> T = make_series(Shape::RandomWalk, 9300, 17);
  for (size_t t = 4300; t < T.size(); ++t) T[t] += 1e6;
  for (size_t t = 4350; t < 4420; ++t) T[t] = 1e6 + 1e-6 * double(t % 5);
  T[4250] = kNaN;
  for (bool normalize : {true, false}) {
    ProfileStream stream(T.data(), 300, 6, normalize, 2, 1, nullptr, true);
    EXPECT_TRUE(slides_like_batch(stream, T, 300, 6, 30)) << (normalize ? "znorm" : "raw");
    EXPECT_EQ(stream.restarts(), 0u);
  }
}

TEST(StreamEgress, WindowsWithManyCandidates) {
  // Noise that grows: a window's nearest earlier windows tend to be the
  // oldest kept, so windows hold many candidates and take one after
  // another as the oldest leave.
  std::mt19937_64 rng(3);
  std::normal_distribution<double> noise;
  std::vector<double> T(1000);
  for (size_t t = 0; t < T.size(); ++t)
    T[t] = std::sin(double(t) * 0.3) + 1e-3 * double(t) * noise(rng);
  for (bool normalize : {true, false}) {
    ProfileStream stream(T.data(), 500, 50, normalize, 13, 1, nullptr, true);
    EXPECT_TRUE(slides_like_batch(stream, T, 500, 4, 1));
  }
}

TEST(StreamEgress, TheScaleFollowsTheValuesKept) {
  // Ordinary values, then values near 1e-300: once the ordinary ones have
  // left, the values kept are scaled up as a join of them scales them, or
  // their squares would underflow. Then a value past 1e200 enters.
  std::vector<double> T = make_series(Shape::RandomWalk, 420, 23);
  for (size_t t = 100; t < T.size(); ++t) T[t] *= 1e-300;
  T[400] = 1e201;
  for (bool normalize : {true, false}) {
    ProfileStream stream(T.data(), 150, 7, normalize, 2, 1, nullptr, true);
    EXPECT_TRUE(slides_like_batch(stream, T, 150, 8, 4)) << (normalize ? "znorm" : "raw");
    EXPECT_GE(stream.restarts(), 2u);
  }
}

TEST(StreamEgress, GapsEnterAndLeave) {
  std::vector<double> T = make_series(Shape::RandomWalk, 500, 12);
  T[150] = kNaN;
  T[260] = kInf;
  std::fill(T.begin() + 300, T.begin() + 330, 2.5);
  for (bool normalize : {true, false}) {
    ProfileStream stream(T.data(), 100, 8, normalize, 2, 2, nullptr, true);
    EXPECT_TRUE(slides_like_batch(stream, T, 100, 5, 3)) << (normalize ? "znorm" : "raw");
  }
}

TEST(StreamEgress, ExclusionZonesFromNoneToWiderThanTheValuesKept) {
  const std::vector<double> T = make_series(Shape::SmallIntegers, 300, 21);
  for (ptrdiff_t zone : {0, 1, 57, 400}) {
    ProfileStream stream(T.data(), 90, 5, true, zone, 1, nullptr, true);
    EXPECT_TRUE(slides_like_batch(stream, T, 90, 9)) << "zone " << zone;
  }
}

}  // namespace
