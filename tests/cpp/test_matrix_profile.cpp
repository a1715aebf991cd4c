// The library's join (backend/matrix_profile.h): P and I are the same bits
// for every SIMD target (against the scalar target), thread count and tile
// shape, window arrays of any range match the full ones, and cancellation
// stops a join.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "backend/join_tiles.h"
#include "backend/matrix_profile.h"
#include "bit_compare.h"
#include "profile_compare.h"
#include "brute_force.h"
#include "prepared_inputs.h"
#include "kernels/joins/accurate.h"
#include "kernels/joins/join_rows.h"
#include "series.h"

namespace {

using corvane::JoinProfiles;
using corvane::Profile;
using corvane::TileShape;
using corvane_kernels::RowKernels;
using testutil::bits_equal;
using testutil::same_profile;
using testutil::same_side;
using testutil::BruteForce;
using testutil::make_series;
using testutil::Shape;

// One input for the join. It owns its series, so the pointers that run() hands on are valid as
// long as the Join is.
struct Join {
  std::vector<double> A, B;  // B empty: self-join
  size_t m;
  bool normalize;
};

ptrdiff_t zone(const Join& j) {
  return corvane::default_exclusion_zone(j.m, j.B.empty());
}

// A self-join is requested by a null second series. The data() of an empty vector need not be
// null, so emptiness is tested explicitly. The null pointer after threads means that no
// JoinControl watches the join.
JoinProfiles run(const RowKernels& k, const Join& j, unsigned threads,
                 TileShape shape = {}) {
  return corvane::matrix_profile(k, j.A.data(), j.A.size(),
                                 j.B.empty() ? nullptr : j.B.data(), j.B.size(),
                                 j.m, j.normalize, zone(j), threads, nullptr, shape);
}

// Self- and AB-joins, both distances, on every hard shape of series.
std::vector<Join> joins() {
  std::vector<Join> out;
  uint64_t seed = 11;
  for (Shape shape : testutil::kAllShapes) {
    for (bool normalize : {true, false}) {
      for (size_t m : {1, 3, 8, 17, 40}) {
        // A self-join over 300 + m values has 301 windows for each m.
        out.push_back({make_series(shape, 300 + m, seed++), {}, m, normalize});
        // A has 181 + 2m windows and B has 231 - m, so A is the shorter side at m = 8 (197 against
        // 223) and the longer one at m = 40 (261 against 191). The braces evaluate their items
        // from left to right, so the two uses of seed++ are in a defined order.
        out.push_back({make_series(shape, 180 + 3 * m, seed++),
                       make_series(shape, 230, seed++), m, normalize});
      }
    }
  }
  return out;
}

std::string describe(const Join& j) {
  return std::string(j.B.empty() ? "self" : "ab") + " n=" +
         std::to_string(j.A.size()) + " m=" + std::to_string(j.m) +
         (j.normalize ? " znorm" : " raw");
}

TEST(MatrixProfile, EveryTargetGivesTheScalarBits) {
  const RowKernels& scalar = corvane_kernels::baseline_row_kernels();
  for (const Join& j : joins()) {
    // One thread and the default tile shape on the scalar target set the yardstick; the other
    // targets run with the same settings, so a difference can only come from the kernels.
    const JoinProfiles want = run(scalar, j, 1);
    for (const RowKernels* k : corvane_kernels::supported_row_kernels())
      EXPECT_TRUE(same_profile(want, run(*k, j, 1))) << k->name << " " << describe(j);
  }
}

// The direct distances of the finish: every target, every count (full
// lanes and tails), against the chain written out.
TEST(MatrixProfile, PairDistancesOfEveryTargetAreThePlainChain) {
  const std::vector<double> X = make_series(Shape::LargeOffset, 700, 3);
  const std::vector<double> Y = make_series(Shape::RandomWalk, 500, 4);
  const size_t m = 29;
  std::vector<double> stats(3 * 700);
  // The three arrays lie one after another in stats and hold made-up values, since only the
  // arithmetic is tested. As 700 is not a multiple of 97, they differ at the same index: shift[0]
  // is 0.5, mean[0] is 0.521 and inv[0] is 0.542. A kernel that mixes them up is noticed.
  for (size_t w = 0; w < stats.size(); ++w) stats[w] = 1e-3 * double(w % 97) + 0.5;
  const double* shift = stats.data();
  const double* mean = shift + 700;
  const double* inv = mean + 700;
  std::vector<int64_t> xi, yi;
  for (size_t k = 0; k < 37; ++k) {
    // The window starts stay inside the data: xi runs within 5..604, and 604 + 28 is below 700,
    // while yi runs within 7..406, and 406 + 28 is below 500. The lower limits 5 and 7 keep the
    // indices a - 5 and b - 7 below from going negative.
    xi.push_back(int64_t(5 + (k * 131) % 600));
    yi.push_back(int64_t(7 + (k * 71) % 400));
  }
  for (bool normalize : {true, false}) {
    // The last member is the number of the window to which element 0 of the statistics belongs, so
    // window a is looked up at a - 5. A null shift selects the raw distance; mean and inv are
    // passed in both modes.
    const corvane_kernels::DistanceWindows x{
        X.data(), normalize ? shift : nullptr, mean, inv, 5};
    const corvane_kernels::DistanceWindows y{
        Y.data(), normalize ? shift : nullptr, mean, inv, 7};
    std::vector<double> want(xi.size());
    for (size_t k = 0; k < xi.size(); ++k) {
      const size_t a = size_t(xi[k]), b = size_t(yi[k]);
      double sum = 0.0;
      for (size_t t = 0; t < m; ++t) {
        const double u =
            normalize ? ((X[a + t] - shift[a - 5]) - mean[a - 5]) * inv[a - 5] -
                            ((Y[b + t] - shift[b - 7]) - mean[b - 7]) * inv[b - 7]
                      : X[a + t] - Y[b + t];
        // The order of the additions and the single rounding of fma are part of the expected
        // result. sum += u * u would round twice and could differ in the last bit.
        sum = std::fma(u, u, sum);
      }
      // The factor m is applied before the square root; multiplying by sqrt(m) afterwards would
      // round differently.
      want[k] = std::sqrt((normalize ? double(m) : 1.0) * sum);
    }
    for (const RowKernels* k : corvane_kernels::supported_row_kernels())
      for (size_t count : {size_t{1}, size_t{8}, size_t{11}, xi.size()}) {
        std::vector<double> got(count);
        k->pair_distances(x, y, xi.data(), yi.data(), got.data(), count, m);
        EXPECT_TRUE(bits_equal(std::vector<double>(want.begin(), want.begin() + ptrdiff_t(count)), got))
            << k->name << " count " << count << " normalize " << normalize;
      }
  }
}

// The moments of windows each relative to its own first value: every
// target, full lanes and tails, against the sums written out.
TEST(MatrixProfile, OwnMomentsOfEveryTargetAreThePlainSums) {
  const std::vector<double> X = make_series(Shape::LargeOffset, 400, 5);
  for (size_t m : {size_t{1}, size_t{7}, size_t{64}}) {
    const size_t count = X.size() - m + 1;
    std::vector<double> want_mean(count), want_m2(count);
    for (size_t x = 0; x < count; ++x) {
      const double md = static_cast<double>(m);
      double sum = 0.0, resid = 0.0, acc = 0.0;
      // The first value of the window is subtracted first, which keeps the sums small on a series
      // with a large offset. The second pass averages what is left over and corrects the mean with
      // it. The kernels must follow the same steps in the same order to reach the same bits. For m
      // = 1 both moments are 0.
      for (size_t t = 0; t < m; ++t) sum += X[x + t] - X[x];
      double mu = sum / md;
      for (size_t t = 0; t < m; ++t) resid += (X[x + t] - X[x]) - mu;
      mu += resid / md;
      for (size_t t = 0; t < m; ++t) {
        const double u = (X[x + t] - X[x]) - mu;
        acc = std::fma(u, u, acc);
      }
      want_mean[x] = mu;
      want_m2[x] = acc;
    }
    for (const RowKernels* k : corvane_kernels::supported_row_kernels()) {
      std::vector<double> mean(count), m2(count);
      k->own_moments(X.data(), mean.data(), m2.data(), count, m);
      EXPECT_TRUE(bits_equal(want_mean, mean)) << k->name << " m " << m;
      EXPECT_TRUE(bits_equal(want_m2, m2)) << k->name << " m " << m;
    }
  }
}

TEST(MatrixProfile, ThreadCountsAndTileShapesGiveTheSameBits) {
  const RowKernels& k = corvane_kernels::best_row_kernels();
  // {1, 1} makes a tile of each single cell, while a band of 2048 is wider than all the diagonals
  // of any join in joins(), so there only the rows are cut.
  const TileShape shapes[] = {{1, 1}, {3, 5}, {8, 4}, {13, 64}, {64, 7}, {2048, 3}};
  for (const Join& j : joins()) {
    const JoinProfiles want = run(k, j, 1);
    for (unsigned threads : {2u, 3u, 7u})
      EXPECT_TRUE(same_profile(want, run(k, j, threads)))
          << threads << " threads, " << describe(j);
    for (const TileShape& shape : shapes)
      EXPECT_TRUE(same_profile(want, run(k, j, 2, shape)))
          << "band " << shape.band_width << " rows " << shape.tile_rows << ", "
          << describe(j);
  }
}

// Restart rows must not depend on where tiles begin: a join long enough to
// pass several restarts, cut into tiles that straddle them.
TEST(MatrixProfile, RestartsAreTheSameForAnyTileCut) {
  const RowKernels& k = corvane_kernels::best_row_kernels();
  // 9000 values with m = 4 give 8997 windows. The two runs below cut the rows at different places,
  // yet both must match the run with the default shape.
  const Join j{make_series(Shape::RandomWalk, 9000, 5), {}, 4, true};
  const JoinProfiles want = run(k, j, 1);
  EXPECT_TRUE(same_profile(want, run(k, j, 2, {700, 4095})));
  EXPECT_TRUE(same_profile(want, run(k, j, 3, {33, 4097})));
}

// The join as independent tiles (as a cluster runs it): each band's tiles
// chained through its state, the bands in a scrambled order, each tile with
// only its own window statistics.
// Each tile's parts must stay within the windows the tile touches.
// Independent tiles (rows cut at multiples of the restart period) start
// from a state of NaN: they must not read it.
JoinProfiles run_as_tiles(const Join& j, ptrdiff_t width, ptrdiff_t rows_per_tile,
                          bool independent = false) {
  const testutil::PreparedInputs prepared(j.A, j.B, j.m, j.normalize, zone(j));
  const corvane::JoinInputs& in = prepared.in;
  const corvane::JoinGeometry g = corvane::join_geometry(in);
  std::vector<std::pair<ptrdiff_t, ptrdiff_t>> tiles;  // bands [d0, d1)
  // Each range of diagonals is cut into bands of the given width, the last one shortened to end at
  // e1. Bands do not cross from one range into the next, so the diagonals between ranges are left
  // out.
  for (const auto& [e0, e1] : corvane::join_diagonals(in))
    for (ptrdiff_t d0 = e0; d0 < e1; d0 += width)
      tiles.push_back({d0, std::min(d0 + width, e1)});
  std::reverse(tiles.begin(), tiles.end());
  // After the reversal, the rotation by a third puts the bands in an order that is neither
  // ascending nor descending. The result must not depend on which band is merged first, even when
  // two pairs tie.
  std::rotate(tiles.begin(), tiles.begin() + ptrdiff_t(tiles.size() / 3), tiles.end());
  JoinProfiles profiles;
  // In a self-join the column window comes after the row window of a pair, so the best of each
  // column goes to left and the best of each row to right. An AB-join collects its columns in
  // nearest and leaves right empty.
  Profile& cols = in.self() ? profiles.left : profiles.nearest;
  cols = corvane::initial_profile(in);
  if (in.self()) profiles.right = corvane::initial_profile(in);
  for (const auto& [d0, d1] : tiles) {
    // One value for each diagonal of the band, carried from one tile to the next. The tiles of a
    // band must therefore run in ascending row order, while the bands do not depend on each other.
    std::vector<double> state(size_t(d1 - d0));
    for (ptrdiff_t r0 = 0; r0 < g.rows; r0 += rows_per_tile) {
      // The last r1 may lie beyond the end: with 301 rows and 13 rows for each tile, the last tile
      // is passed as 299..312.
      const ptrdiff_t r1 = r0 + rows_per_tile;
      // If a tile read its state, the NaN would spread into its covariances and the profile would
      // no longer match.
      if (independent) std::fill(state.begin(), state.end(), std::nan(""));
      size_t touched = 0;
      for (const corvane::TileBests& part :
           corvane::run_join_tile(in, d0, d1, r0, r1, state.data())) {
        touched += part.value.size();
        Profile& into = part.rows ? profiles.right : cols;
        corvane::merge_tile(in.normalize, part, into.P.data(), into.I.data(), into.P.size());
      }
      // Rows plus the columns they reach, at most.
      EXPECT_LE(touched, size_t(2 * rows_per_tile + width));
    }
  }
  // This has to wait until all bands are merged, because it finishes the profiles as a whole;
  // merging a tile afterwards would go unnoticed by it.
  corvane::finish_join(in, profiles, 2);
  return profiles;
}

TEST(MatrixProfile, IndependentTilesGiveTheSameBits) {
  const RowKernels& k = corvane_kernels::best_row_kernels();
  for (const Join& j : joins()) {
    const JoinProfiles want = run(k, j, 1);
    EXPECT_TRUE(same_profile(want, run_as_tiles(j, 7, 13))) << describe(j);
    // Tiles of a single row hand the state over after each row, the hardest use of the carried
    // values.
    EXPECT_TRUE(same_profile(want, run_as_tiles(j, 100, 1))) << describe(j);
    EXPECT_TRUE(same_profile(want, run_as_tiles(j, 30, 2))) << describe(j);
  }
  // Bands wider than the walk's sub-bands, with tiles near and far from
  // the main diagonal, past restart rows.
  for (bool normalize : {true, false}) {
    // 21000 values give 20985 windows, so tiles of 5000 rows cut a band into 5 pieces and tiles of
    // 700 rows into 30. The AB-join below has 11977 windows against 9477.
    const Join self{make_series(Shape::ConstantStretches, 21000, 7), {}, 16, normalize};
    const Join ab{make_series(Shape::RandomWalk, 12000, 8),
                  make_series(Shape::ConstantStretches, 9500, 9), 24, normalize};
    for (const Join& j : {self, ab}) {
      const JoinProfiles want = run(k, j, 2);
      EXPECT_TRUE(same_profile(want, run_as_tiles(j, 9000, 5000))) << describe(j);
      EXPECT_TRUE(same_profile(want, run_as_tiles(j, 17000, 700))) << describe(j);
    }
  }
}

TEST(MatrixProfile, TilesOnRestartRowsNeedNoState) {
  const RowKernels& k = corvane_kernels::best_row_kernels();
  for (bool normalize : {true, false}) {
    const Join self{make_series(Shape::ConstantStretches, 21000, 7), {}, 16, normalize};
    const Join ab{make_series(Shape::RandomWalk, 12000, 8),
                  make_series(Shape::ConstantStretches, 9500, 9), 24, normalize};
    for (const Join& j : {self, ab}) {
      const testutil::PreparedInputs prepared(j.A, j.B, j.m, j.normalize, zone(j));
      // The restart period is asked of the prepared join and not written down here, so the test
      // follows it if it changes.
      const ptrdiff_t restart = corvane::join_of(prepared.in).restart;
      // The tiles of 2 * restart rows below need a second tile, starting at row 2 * restart. On a
      // shorter join only the tile at row 0 would remain, and the test would say nothing about
      // starting without state.
      ASSERT_LT(2 * restart, corvane::join_geometry(prepared.in).rows) << describe(j);
      const JoinProfiles want = run(k, j, 2);
      EXPECT_TRUE(same_profile(want, run_as_tiles(j, 3000, restart, true))) << describe(j);
      EXPECT_TRUE(same_profile(want, run_as_tiles(j, 11000, 2 * restart, true)))
          << describe(j);
    }
  }
}

TEST(MatrixProfile, WindowArraysOfAnyRangeMatchTheFullArrays) {
  const RowKernels& k = corvane_kernels::best_row_kernels();
  for (bool normalize : {true, false}) {
    const std::vector<double> T = make_series(Shape::ConstantStretches, 500, 3);
    const size_t m = 20, p = T.size() - m + 1;
    const corvane_kernels::PreparedSeries s =
        corvane_kernels::prepare_series(k, T.data(), T.size(), m, normalize);
    // The arrays over all p = 481 windows. Each partial call below must reproduce its stretch of
    // them, with element 0 belonging to window first.
    const auto full = corvane_kernels::window_arrays(
        k, s.values.data(), s.kinds.data(), m, normalize, 0, ptrdiff_t(p));
    for (ptrdiff_t first : {0, 1, 7, 250}) {
      const ptrdiff_t end = std::min<ptrdiff_t>(first + 123, ptrdiff_t(p));
      const auto part = corvane_kernels::window_arrays(
          k, s.values.data(), s.kinds.data(), m, normalize, first, end);
      // Some arrays may be empty for one of the two distances. The slice is then empty as well, so
      // the partial call must leave out the same arrays as the full one.
      auto slice = [&](const std::vector<double>& v) {
        return v.empty() ? v
                         : std::vector<double>(v.begin() + first, v.begin() + end);
      };
      EXPECT_TRUE(bits_equal(slice(full.shift), part.shift)) << first;
      EXPECT_TRUE(bits_equal(slice(full.mean), part.mean)) << first;
      EXPECT_TRUE(bits_equal(slice(full.centre), part.centre)) << first;
      EXPECT_TRUE(bits_equal(slice(full.inv), part.inv)) << first;
      EXPECT_TRUE(bits_equal(slice(full.df), part.df)) << first;
      EXPECT_TRUE(bits_equal(slice(full.dg), part.dg)) << first;
      EXPECT_TRUE(bits_equal(slice(full.pen), part.pen)) << first;
    }
  }
}

// Zones begin where a spike leaves the windows and where a level jump has
// passed, and nowhere on a clean walk but at its start.
TEST(MatrixProfile, ZonesBeginWhereTheDataChangeScale) {
  const RowKernels& k = corvane_kernels::best_row_kernels();
  const size_t m = 20;
  auto zone_starts = [&](const std::vector<double>& T, bool normalize) {
    const auto s = corvane_kernels::prepare_series(k, T.data(), T.size(), m, normalize);
    std::vector<size_t> starts;
    for (size_t w = 0; w < s.kinds.size(); ++w)
      if (corvane_kernels::starts_zone(s.kinds[w])) starts.push_back(w);
    return starts;
  };
  const std::vector<double> walk = make_series(Shape::RandomWalk, 3000, 21);
  std::vector<double> troubled = walk;
  // The spike at 1000 lies in windows 981 to 1000, so 1001 is the first window free of it. The
  // jump at 2000 is straddled by windows 1981 to 1999, and 2000 is the first window wholly on the
  // new level. These are the two starts looked for below.
  troubled[1000] = 1e12;
  for (size_t t = 2000; t < troubled.size(); ++t) troubled[t] += 1e9;
  for (bool normalize : {true, false}) {
    EXPECT_EQ(zone_starts(walk, normalize), std::vector<size_t>{0}) << normalize;
    const std::vector<size_t> starts = zone_starts(troubled, normalize);
    // Only the presence of these starts is required, so further zones around the spike and the
    // jump are allowed. The clean walk above must give exactly one zone.
    EXPECT_TRUE(std::count(starts.begin(), starts.end(), 1001)) << normalize;
    EXPECT_TRUE(std::count(starts.begin(), starts.end(), 2000)) << normalize;
  }
}

// The covariance carried along a diagonal against the centred product of
// the two windows computed directly.
TEST(MatrixProfile, CovarianceUpdateTracksTheDirectCovariance) {
  const RowKernels& k = corvane_kernels::best_row_kernels();
  const std::vector<double> T = make_series(Shape::RandomWalk, 400, 9);
  const size_t m = 16, p = T.size() - m + 1;
  const auto s = corvane_kernels::prepare_series(k, T.data(), T.size(), m, true);
  const auto a = corvane_kernels::window_arrays(k, s.values.data(), s.kinds.data(),
                                                m, true, 0, ptrdiff_t(p));
  // Each value has the window's shift subtracted before its mean, the order in which window_arrays
  // splits the two.
  auto direct = [&](size_t r, size_t c) {
    double sum = 0.0;
    for (size_t t = 0; t < m; ++t)
      sum += ((s.values[r + t] - a.shift[r]) - a.mean[r]) *
             ((s.values[c + t] - a.shift[c]) - a.mean[c]);
    return sum;
  };
  const size_t lag = 37;
  // Row 0 is computed directly and each later row is derived from the one before. Element r of df
  // and dg describes the step from window r - 1 to window r, which is why the loop starts at 1.
  double cov = direct(0, lag);
  for (size_t r = 1; r + lag < p; ++r) {
    cov += a.df[r] * a.dg[r + lag] + a.dg[r] * a.df[r + lag];
    // The error is measured against the window's own sum of squares, since the covariance can pass
    // through zero and a limit relative to it would then be impossible to meet.
    ASSERT_NEAR(cov, direct(r, r + lag), 1e-9 * std::fabs(direct(r, r)) + 1e-9) << r;
  }
}

// Near copies of one shape, far more than ranking by correlation can order
// (their distances differ in the eighth digit): each window's match is the
// nearest admissible window by a direct two-pass distance in long double.
TEST(MatrixProfile, NearRepeatsMatchTheNearestCopy) {
  const RowKernels& k = corvane_kernels::best_row_kernels();
  const std::vector<double> T = make_series(Shape::NearRepeats, 6000, 31);
  // excl is m / 4 rounded up: (24 + 3) / 4 = 6.
  const size_t m = 24, p = T.size() - m + 1, excl = (m + 3) / 4;
  const Profile got = run(k, {T, {}, m, true}, 2).nearest;
  const BruteForce brute(T, m);
  // The brute force looks at all candidates for each window, so only every 97th window is checked,
  // 62 out of 5977.
  for (size_t i = 0; i < p; i += 97) {
    // The zone is written with additions because the indices are unsigned: i - excl would wrap
    // around for i < 6.
    const double best = brute.nearest(i, [&](size_t c) { return c + excl < i || c > i + excl; });
    // A missing match is -1, which would become a huge index in the size_t conversion below, so
    // the test must stop here.
    ASSERT_GE(got.I[i], 0) << i;
    EXPECT_NEAR(got.P[i], best, 1e-8) << i;
    // The distance of the reported window is compared and not its index: several copies may lie
    // within the tolerance, and any of them is a correct answer.
    EXPECT_NEAR(brute.distance(i, size_t(got.I[i])), best, 1e-8) << i;
  }
}

// Left and right: the nearest window before and after each window, outside
// a zone of any width, and the nearest of all the nearer of the two.
TEST(MatrixProfile, LeftAndRightAreTheNearestBeforeAndAfter) {
  const RowKernels& k = corvane_kernels::best_row_kernels();
  const std::vector<double> T = make_series(Shape::RandomWalk, 1500, 33);
  const size_t m = 20, p = T.size() - m + 1;
  const BruteForce brute(T, m);
  // Both conditions below are strict, so a zone of 0 leaves out just the window itself.
  for (ptrdiff_t zone : {0, 5, 60}) {
    const JoinProfiles got = corvane::matrix_profile(k, T.data(), T.size(), nullptr, 0, m,
                                                     true, zone, 2, nullptr, {});
    for (size_t i = 0; i < p; i += 41) {
      const size_t z = size_t(zone);
      const double left = brute.nearest(i, [&](size_t c) { return c + z < i; });
      const double right = brute.nearest(i, [&](size_t c) { return c > i + z; });
      for (const auto& [side, best, before] :
           {std::tuple{&got.left, left, true}, std::tuple{&got.right, right, false}}) {
        // An infinite brute-force distance means that no window is admissible on that side. Window
        // 0 has nothing to its left, and with a zone of 60 neither has window 41. The profile must
        // then report -1.
        if (std::isinf(best)) {
          EXPECT_EQ(side->I[i], -1) << i;
          continue;
        }
        const int64_t j = side->I[i];
        ASSERT_TRUE(before ? j + zone < ptrdiff_t(i) : j > ptrdiff_t(i) + zone) << i << " " << j;
        EXPECT_NEAR(side->P[i], best, 1e-8) << i;
        EXPECT_NEAR(brute.distance(i, size_t(j)), best, 1e-8) << i;
      }
      // Exact equality is required: the overall distance has to be taken from one of the two
      // sides, not computed again.
      EXPECT_EQ(got.nearest.P[i], std::min(got.left.P[i], got.right.P[i])) << i;
    }
  }
}

TEST(MatrixProfile, MissingWindowsHaveNoMatchAndMatchNobody) {
  std::vector<double> T = make_series(Shape::RandomWalk, 200, 4);
  T[50] = std::numeric_limits<double>::quiet_NaN();
  T[120] = -std::numeric_limits<double>::infinity();
  const size_t m = 10;
  for (bool normalize : {true, false}) {
    const Profile r = run(corvane_kernels::best_row_kernels(), {T, {}, m, normalize}, 2).nearest;
    for (size_t i = 0; i < r.P.size(); ++i) {
      // A window is missing if it contains one of the two bad values, which for m = 10 means
      // windows 41 to 50 and 111 to 120. The windows after them must be finite again, so a bad
      // value may not leak into later statistics.
      const bool missing = (i <= 50 && 50 < i + m) || (i <= 120 && 120 < i + m);
      if (missing) {
        EXPECT_TRUE(std::isinf(r.P[i]) && r.P[i] > 0) << i;
        EXPECT_EQ(r.I[i], -1) << i;
      } else {
        EXPECT_TRUE(std::isfinite(r.P[i])) << i;
        const int64_t j = r.I[i];
        EXPECT_FALSE((j <= 50 && 50 < j + int64_t(m)) || (j <= 120 && 120 < j + int64_t(m)))
            << i << " matched missing window " << j;
      }
    }
  }
}

// Constant windows: 0 to another constant window (the smallest admissible
// one), sqrt(m) to any other.
TEST(MatrixProfile, ConstantWindowsFollowTheConvention) {
  std::vector<double> T = make_series(Shape::RandomWalk, 300, 6);
  for (size_t t = 100; t < 130; ++t) T[t] = 2.5;
  const size_t m = 8, excl = 2;
  const Profile r = run(corvane_kernels::best_row_kernels(), {T, {}, m, true}, 1).nearest;
  for (size_t i = 100; i + m <= 130; ++i) {
    EXPECT_EQ(r.P[i], 0.0) << i;
    // Windows 100 to 122 are constant, and excl + 1 = 3 is the smallest admissible gap. From
    // window 103 on, window 100 can be the match. Windows 100, 101 and 102 are too close to it and
    // must take 103, 104 and 105.
    const int64_t first_admissible = i >= 100 + excl + 1 ? 100 : int64_t(i + excl + 1);
    EXPECT_EQ(r.I[i], first_admissible) << i;
  }
  // A series of one value: every window constant, all at distance 0.
  const Profile flat = run(corvane_kernels::best_row_kernels(),
                           {std::vector<double>(50, -1.25), {}, m, true}, 1).nearest;
  for (double d : flat.P) EXPECT_EQ(d, 0.0);
}

TEST(MatrixProfile, NothingAdmissibleGivesNoMatch) {
  // 12 values with m = 10 give 3 windows, at most 2 apart, which the default zone for this m
  // excludes altogether.
  const std::vector<double> T = make_series(Shape::WhiteNoise, 12, 1);
  for (bool normalize : {true, false}) {
    const Profile r = run(corvane_kernels::best_row_kernels(), {T, {}, 10, normalize}, 1).nearest;
    for (size_t i = 0; i < r.P.size(); ++i) {
      EXPECT_EQ(r.I[i], -1);
      EXPECT_TRUE(std::isinf(r.P[i]));
    }
  }
}

TEST(MatrixProfile, CancelledJoinThrows) {
  const std::vector<double> T = make_series(Shape::RandomWalk, 3000, 2);
  corvane::JoinControl control;
  // The flag is set before the join starts, so the join has to look at it before it counts any
  // work; pairs_done must still be 0 afterwards.
  control.cancel = true;
  EXPECT_THROW(corvane::matrix_profile(T.data(), T.size(), nullptr, 0, 50, true,
                                       13, 2, &control),
               corvane::JoinCancelled);
  EXPECT_EQ(control.pairs_done.load(), 0u);
}

TEST(MatrixProfile, ProgressCountsEveryPair) {
  // With m = 30, A has 671 windows and B has 371, the numbers behind the counts below. In the
  // self-join the lags 9 to 670 remain, which give 662 + 661 + ... + 1 pairs.
  const std::vector<double> A = make_series(Shape::RandomWalk, 700, 2);
  const std::vector<double> B = make_series(Shape::RandomWalk, 400, 3);
  for (bool self : {true, false}) {
    corvane::JoinControl control;
    const ptrdiff_t zone = corvane::default_exclusion_zone(30, self);
    // Three threads and small tiles add to the same counter, so a tile that is counted twice or
    // left out changes the total.
    corvane::matrix_profile(A.data(), A.size(), self ? nullptr : B.data(),
                            B.size(), 30, true, zone, 3, &control, {16, 9});
    EXPECT_EQ(control.pairs_done.load(),
              corvane::matrix_profile_pairs(A.size(), self ? nullptr : B.data(),
                                            B.size(), 30, zone));
  }
  // Self-join pairs (i, j) with j - i > ceil(m/4) = 8 among 671 windows.
  EXPECT_EQ(corvane::matrix_profile_pairs(A.size(), nullptr, 0, 30, 8),
            uint64_t(662) * 663 / 2);
  // An exclusion zone of -1 excludes nothing, not even equal indices, so each window of A meets
  // each window of B.
  EXPECT_EQ(corvane::matrix_profile_pairs(A.size(), B.data(), B.size(), 30, -1),
            uint64_t(671) * 371);
  // An AB-join without the pairs |i - j| <= 5: B's window j meets A's
  // windows j - 5 .. j + 5, all of them but the first 5 - j where j < 5.
  EXPECT_EQ(corvane::matrix_profile_pairs(A.size(), B.data(), B.size(), 30, 5),
            uint64_t(671) * 371 - (11 * 371 - (5 + 4 + 3 + 2 + 1)));
}

TEST(MatrixProfile, RejectsLengthsWithoutWindows) {
  const std::vector<double> T(20, 1.0);
  // Each call breaks one rule: an empty window, m larger than the series, a B shorter than m, zero
  // threads and finally a negative zone in a self-join. m = 21 over 20 values is an error here,
  // whereas corvane::selfjoin accepts m = n + 1 as an empty profile.
  EXPECT_THROW(corvane::matrix_profile(T.data(), 20, nullptr, 0, 0, true, 0, 1),
               std::invalid_argument);
  EXPECT_THROW(corvane::matrix_profile(T.data(), 20, nullptr, 0, 21, true, 6, 1),
               std::invalid_argument);
  EXPECT_THROW(corvane::matrix_profile(T.data(), 20, T.data(), 5, 6, true, -1, 1),
               std::invalid_argument);
  EXPECT_THROW(corvane::matrix_profile(T.data(), 20, nullptr, 0, 5, true, 2, 0),
               std::invalid_argument);
  // A self-join compares nothing with itself.
  EXPECT_THROW(corvane::matrix_profile(T.data(), 20, nullptr, 0, 5, true, -1, 1),
               std::invalid_argument);
}

}  // namespace
