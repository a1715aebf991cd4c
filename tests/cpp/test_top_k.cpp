// Every window's k nearest windows (backend/top_k.h): the same bits for
// every SIMD target, thread count and tile shape; the k smallest distances
// of a brute force, at distinct admissible windows; the k = 1 join's
// profiles in entry 0 and the left and right profiles; the conventions of
// missing, constant and exactly repeated windows.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "backend/matrix_profile.h"
#include "backend/top_k.h"
#include "bit_compare.h"
#include "brute_force.h"
#include "prepared_inputs.h"
#include "kernels/joins/join_rows.h"
#include "series.h"

namespace {

using corvane::NearestProfiles;
using corvane::TileShape;
using corvane_kernels::RowKernels;
using testutil::bits_equal;
using testutil::BruteForce;
using testutil::make_series;
using testutil::Shape;

// Checks the k-nearest-window join by running it and comparing the result either bit for bit with
// another run or within a tolerance with brute force. Inputs travel as a Join through run, which
// returns flat arrays where entry e of window i sits at i * k + e. The bitwise tests share the
// joins list and same_bits; run_as_tiles rebuilds the same result by hand from tiles, merging and
// a finishing step. The remaining tests build series whose neighbours can be worked out
// independently, then read entries directly.
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Join {
  std::vector<double> A, B;  // B empty: self-join
  size_t m;
  bool normalize;
  // A self-join excludes windows starting within this distance, the limit included: with zone 2,
  // window 0 can first match window 3. Joins against B pass -1.
  ptrdiff_t zone;
  size_t k;
};

// An empty B is passed as an explicit null pointer, because data() of an empty vector need not be
// null. The kernels come from the caller, so one Join can be replayed on several targets, thread
// counts and tile shapes.
NearestProfiles run(const RowKernels& kernels, const Join& j, unsigned threads,
                    TileShape shape = {}) {
  return corvane::nearest_profiles(kernels, j.A.data(), j.A.size(),
                                   j.B.empty() ? nullptr : j.B.data(), j.B.size(), j.m,
                                   j.normalize, j.zone, j.k, threads, nullptr, shape);
}

// Distances go through bits_equal rather than a tolerance, and indices through plain equality. It
// stops at the first mismatch, so "P differs" says nothing about the fields after it.
testing::AssertionResult same_bits(const NearestProfiles& want, const NearestProfiles& got) {
  if (!bits_equal(want.P, got.P)) return testing::AssertionFailure() << "P differs";
  if (want.I != got.I) return testing::AssertionFailure() << "I differs";
  if (!bits_equal(want.left.P, got.left.P) || want.left.I != got.left.I)
    return testing::AssertionFailure() << "left differs";
  if (!bits_equal(want.right.P, got.right.P) || want.right.I != got.right.I)
    return testing::AssertionFailure() << "right differs";
  return testing::AssertionSuccess();
}

// Adds one self-join and one join against B per shape, normalization and m. Seeds advance three
// per combination, in a fixed order because braced initializers evaluate left to right: the first
// uses 5 for the self-join, then 6 and 7 for A and B. Self-joins have 261 windows whatever m is,
// since the length is 260 + m.
std::vector<Join> joins() {
  std::vector<Join> out;
  uint64_t seed = 5;
  for (Shape shape : testutil::kAllShapes)
    for (bool normalize : {true, false})
      for (size_t m : {3, 17}) {
        const ptrdiff_t self_zone = corvane::default_exclusion_zone(m, true);
        out.push_back({make_series(shape, 260 + m, seed++), {}, m, normalize, self_zone, 3});
        out.push_back({make_series(shape, 150, seed++), make_series(shape, 210, seed++), m,
                       normalize, -1, 5});
      }
  return out;
}

std::string describe(const Join& j) {
  return std::string(j.B.empty() ? "self" : "ab") + " m=" + std::to_string(j.m) +
         (j.normalize ? " znorm" : " raw") + " k=" + std::to_string(j.k);
}

TEST(TopK, TargetsThreadsAndTileShapesGiveTheSameBits) {
  const RowKernels& scalar = corvane_kernels::baseline_row_kernels();
  const TileShape shapes[] = {{1, 1}, {5, 3}, {64, 7}};
  for (const Join& j : joins()) {
    // The reference is the baseline kernels on one thread with the default tile shape; the runs
    // below change the target, then the threads, then the tiles.
    const NearestProfiles want = run(scalar, j, 1);
    for (const RowKernels* k : corvane_kernels::supported_row_kernels())
      EXPECT_TRUE(same_bits(want, run(*k, j, 1))) << k->name << " " << describe(j);
    const RowKernels& best = corvane_kernels::best_row_kernels();
    EXPECT_TRUE(same_bits(want, run(best, j, 3))) << "3 threads " << describe(j);
    for (const TileShape& shape : shapes)
      EXPECT_TRUE(same_bits(want, run(best, j, 2, shape)))
          << "band " << shape.band_width << " " << describe(j);
  }
}

// The join as independent tiles, bands in a scrambled order, each tile's
// lists merged as it comes, then finished.
NearestProfiles run_as_tiles(const Join& j, ptrdiff_t width, ptrdiff_t rows_per_tile) {
  // Must stay alive until the return, since in is a reference into it.
  const testutil::PreparedInputs prepared(j.A, j.B, j.m, j.normalize, j.zone);
  const corvane::JoinInputs& in = prepared.in;
  const size_t p_a = j.A.size() - j.m + 1;
  std::vector<std::pair<ptrdiff_t, ptrdiff_t>> bands;
  // Cuts each range of diagonals into bands of at most width, the last one shortened: a range 0 to
  // 20 with width 7 gives 0-7, 7-14 and 14-20.
  for (const auto& [e0, e1] : corvane::join_diagonals(in))
    for (ptrdiff_t d0 = e0; d0 < e1; d0 += width) bands.push_back({d0, std::min(d0 + width, e1)});
  // Starts from the middle band, so four bands run as 2, 3, 0, 1. The result must not depend on
  // the order in which bands are merged.
  std::rotate(bands.begin(), bands.begin() + ptrdiff_t(bands.size() / 2), bands.end());
  const corvane_kernels::AccurateJoin join = corvane::join_of(in);
  // Both stores span all p_a windows with k entries each, so tiles can be merged in without
  // translating window numbers. The rows store reaches the final step only for a self-join.
  corvane_kernels::NeighbourListStore cols(join, 0, p_a, j.k), rows(join, 0, p_a, j.k);
  for (const auto& [d0, d1] : bands) {
    // One value per diagonal, shared by the tiles of a band as they go down the rows. Bands may be
    // shuffled, but the tiles within one must keep ascending row order and this same buffer.
    std::vector<double> state(size_t(d1 - d0));
    // The end passed for the last tile is not clipped: 20 rows at 13 per tile ask for 0-13 and
    // then 13-26.
    for (ptrdiff_t r0 = 0; r0 < join.grid.rows; r0 += rows_per_tile)
      for (const corvane::TileLists& part :
           corvane::run_nearest_tile(in, j.k, d0, d1, r0, r0 + rows_per_tile, state.data())) {
        corvane_kernels::NeighbourListStore& into = part.rows ? rows : cols;
        corvane::merge_tile_lists(in.normalize, part, into.value.data(), into.index.data(), p_a);
      }
  }
  return corvane::finish_nearest(in, j.k, cols.value.data(), cols.index.data(),
                                 in.self() ? rows.value.data() : nullptr,
                                 in.self() ? rows.index.data() : nullptr, 2);
}

TEST(TopK, IndependentTilesGiveTheSameBits) {
  const RowKernels& best = corvane_kernels::best_row_kernels();
  for (const Join& j : joins()) {
    const NearestProfiles want = run(best, j, 1);
    // Two opposite cuts: narrow bands with taller tiles, then wide bands only two rows high.
    EXPECT_TRUE(same_bits(want, run_as_tiles(j, 7, 13))) << describe(j);
    EXPECT_TRUE(same_bits(want, run_as_tiles(j, 100, 2))) << describe(j);
  }
}

// Entry e of window i is the brute force's e-th smallest distance among the
// admissible windows, at a distinct admissible window of that distance.
TEST(TopK, EntriesAreTheKSmallestDistances) {
  const RowKernels& kernels = corvane_kernels::best_row_kernels();
  std::vector<double> T = make_series(Shape::RandomWalk, 1200, 21);
  const std::vector<double> jump = make_series(Shape::LevelJump, 800, 22);
  T.insert(T.end(), jump.begin(), jump.end());
  const size_t m = 20, p = T.size() - m + 1;
  const BruteForce brute(T, m);
  // Zone 0 bars only the window itself, while 300 bars up to 601 windows around it.
  for (ptrdiff_t zone : {ptrdiff_t{0}, ptrdiff_t{5}, ptrdiff_t{300}}) {
    const Join j{T, {}, m, true, zone, 4};
    const NearestProfiles got = run(kernels, j, 2);
    // The k = 1 join of the same input. Left and right profiles must match it bit for bit whatever
    // k is; entry 0 is held only to 1e-12 further down.
    const corvane::JoinProfiles one = corvane::matrix_profile(
        kernels, T.data(), T.size(), nullptr, 0, m, true, zone, 2, nullptr, {});
    EXPECT_TRUE(bits_equal(one.left.P, got.left.P) && one.left.I == got.left.I);
    EXPECT_TRUE(bits_equal(one.right.P, got.right.P) && one.right.I == got.right.I);
    for (size_t i = 0; i < p; i += 37) {
      // Adds the zone on both sides instead of subtracting, as i - zone would wrap for unsigned i
      // below zone. With i = 2 and zone 5 the first test never holds and matches start at 8.
      const auto admissible = [&](size_t c) {
        return c + size_t(zone) < i || c > i + size_t(zone);
      };
      const std::vector<double> want = brute.sorted(i, admissible);
      std::vector<int64_t> seen;
      for (size_t e = 0; e < j.k; ++e) {
        const double distance = got.P[i * j.k + e];
        const int64_t w = got.I[i * j.k + e];
        if (e >= want.size()) {
          EXPECT_EQ(distance, kInf);
          EXPECT_EQ(w, -1);
          continue;
        }
        // Asserts rather than expects, because w is cast to size_t and used as a window number
        // below; -1 would become a huge index.
        ASSERT_GE(w, 0) << i << " entry " << e;
        EXPECT_TRUE(admissible(size_t(w))) << i << " " << w;
        EXPECT_EQ(std::count(seen.begin(), seen.end(), w), 0) << i << " " << w;
        seen.push_back(w);
        EXPECT_NEAR(distance, want[e], 1e-8) << i << " entry " << e;
        // Recomputes the distance at the reported window, catching a right distance paired with a
        // wrong index. Indices are not compared directly, since near ties may be resolved
        // differently.
        EXPECT_NEAR(brute.distance(i, size_t(w)), want[e], 1e-8) << i << " entry " << e;
        // The tolerance above would let two close entries swap, so order is checked exactly.
        if (e > 0) {
          EXPECT_LE(got.P[i * j.k + e - 1], distance) << i;
        }
      }
      EXPECT_NEAR(got.P[i * j.k], one.nearest.P[i], 1e-12) << i;
    }
  }
}

// Near copies of one shape, far more than ranking by correlation can
// order: every entry is the brute force's, to well within the tolerance.
TEST(TopK, NearRepeatsKeepTheKNearestCopies) {
  const std::vector<double> T = make_series(Shape::NearRepeats, 6000, 31);
  const size_t m = 24, p = T.size() - m + 1, k = 5;
  const ptrdiff_t zone = corvane::default_exclusion_zone(m, true);
  const NearestProfiles got =
      run(corvane_kernels::best_row_kernels(), {T, {}, m, true, zone, k}, 2);
  const BruteForce brute(T, m);
  for (size_t i = 0; i < p; i += 97) {
    const std::vector<double> want = brute.sorted(i, [&](size_t c) {
      return c + size_t(zone) < i || c > i + size_t(zone);
    });
    for (size_t e = 0; e < k; ++e) {
      ASSERT_GE(got.I[i * k + e], 0) << i;
      EXPECT_NEAR(got.P[i * k + e], want[e], 1e-9) << i << " entry " << e;
      EXPECT_NEAR(brute.distance(i, size_t(got.I[i * k + e])), want[e], 1e-9) << i;
    }
  }
}

TEST(TopK, AnABJoinKeepsTheKNearestOfB) {
  const std::vector<double> A = make_series(Shape::RandomWalk, 500, 8);
  const std::vector<double> B = make_series(Shape::Periodic, 700, 9);
  const size_t m = 16, k = 6;
  const BruteForce brute_a(A, m);
  // Joining A and B end to end lets one brute force measure distances between them. Windows 485 to
  // 499 straddle the seam and belong to neither series, so candidates start at 500.
  std::vector<double> AB = A;
  AB.insert(AB.end(), B.begin(), B.end());
  const BruteForce brute(AB, m);  // windows of B from A.size() on
  const Join j{A, B, m, true, -1, k};
  const NearestProfiles got = run(corvane_kernels::best_row_kernels(), j, 2);
  for (size_t i = 0; i + m <= A.size(); i += 29) {
    const std::vector<double> want = brute.sorted(i, [&](size_t c) {
      return c >= A.size() && c + m <= AB.size();
    });
    for (size_t e = 0; e < k; ++e) {
      EXPECT_NEAR(got.P[i * k + e], want[e], 1e-8) << i << " entry " << e;
      const int64_t w = got.I[i * k + e];
      // Reported indices count from the start of B, so B's window 0 is window 500 here.
      EXPECT_NEAR(brute.distance(i, A.size() + size_t(w)), want[e], 1e-8) << i;
    }
  }
}

// A period repeated exactly: every entry is a copy at the same distance,
// and the copies taken are the smallest admissible ones, in order.
TEST(TopK, ExactCopiesAreTheSmallestAdmissibleInOrder) {
  std::vector<double> T = make_series(Shape::RandomWalk, 50, 3);
  // A separate copy, because inserting a vector's own range into itself is not allowed.
  const std::vector<double> period = T;
  for (int r = 0; r < 7; ++r) T.insert(T.end(), period.begin(), period.end());
  const size_t m = 12, k = 5;
  const ptrdiff_t zone = 3;
  const Join j{T, {}, m, true, zone, k};
  const NearestProfiles got = run(corvane_kernels::best_row_kernels(), j, 2);
  for (size_t i = 0; i + m <= T.size(); i += 7) {
    std::vector<int64_t> want;
    // Steps through windows at the same phase as i. For i = 56 it visits 6, skips 56 itself, and
    // takes 106, 156, 206 and 256. Each phase has at least seven windows, so five remain after
    // that skip and want[e] stays in range.
    for (size_t c = i % 50; c + m <= T.size() && want.size() < k; c += 50)
      if (c + size_t(zone) < i || c > i + size_t(zone)) want.push_back(int64_t(c));
    for (size_t e = 0; e < k; ++e) {
      EXPECT_EQ(got.I[i * k + e], want[e]) << i << " entry " << e;
      EXPECT_EQ(got.P[i * k + e], got.P[i * k]) << i;
    }
  }
}

// Missing windows have no neighbours and are nobody's; constant windows
// are at 0 from each other and sqrt(m) from any other; fewer admissible
// windows than k leave inf and -1.
TEST(TopK, MissingConstantAndTooFewWindows) {
  std::vector<double> T = make_series(Shape::RandomWalk, 120, 4);
  T[30] = std::numeric_limits<double>::quiet_NaN();
  for (size_t t = 60; t < 75; ++t) T[t] = 1.5;
  const size_t m = 8, k = 4;
  const ptrdiff_t zone = 2;
  const NearestProfiles got =
      run(corvane_kernels::best_row_kernels(), {T, {}, m, true, zone, k}, 1);
  // True for windows 23 to 30, which cover the NaN at 30. It is false for -1, so an empty entry
  // passes the check below.
  const auto missing = [&](int64_t w) { return w <= 30 && 30 < w + int64_t(m); };
  for (size_t i = 0; i + m <= T.size(); ++i)
    for (size_t e = 0; e < k; ++e) {
      const int64_t w = got.I[i * k + e];
      if (missing(int64_t(i))) {
        EXPECT_EQ(w, -1);
        continue;
      }
      EXPECT_FALSE(missing(w)) << i << " matched missing " << w;
    }
  // Constant windows 60 .. 67: each has the others outside its zone at 0.
  const size_t i = 60;
  EXPECT_EQ(got.P[i * k], 0.0);
  EXPECT_EQ(got.I[i * k], 63);
  EXPECT_EQ(got.I[i * k + 1], 64);
  // Window 60 can match constant windows 63 to 67, five for k = 4, so even the last entry is 0.
  EXPECT_EQ(got.P[i * k + 3], 0.0);
  // A valid window has a constant one at sqrt(m) or nearer windows.
  EXPECT_LE(got.P[10 * k + 3], std::sqrt(double(m)));

  const std::vector<double> short_series = make_series(Shape::RandomWalk, 20, 5);
  const NearestProfiles few =
      run(corvane_kernels::best_row_kernels(), {short_series, {}, 8, true, 2, 12}, 1);
  // Window 0 may match windows 3 .. 12: ten of the twelve entries.
  EXPECT_GE(few.I[9], 0);
  // The ten matches fill entries 0 to 9, so entry 10 is the first empty one.
  EXPECT_EQ(few.I[10], -1);
  EXPECT_EQ(few.P[11], kInf);
}

TEST(TopK, RejectsNoNeighbours) {
  const std::vector<double> T = make_series(Shape::RandomWalk, 50, 1);
  // Here k is the 0 before the final argument. This overload takes no kernels, unlike the one
  // behind run.
  EXPECT_THROW(corvane::nearest_profiles(T.data(), T.size(), nullptr, 0, 8, true, 2, 0, 1),
               std::invalid_argument);
}

}  // namespace
