// The multi-dimensional matrix profile (backend/multi_dim.h): every row
// within the library's error targets of a brute force in long double, with
// each index at a window of its distance, and the same bits on every SIMD
// target, thread count and tile shape.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "backend/multi_dim.h"
#include "bit_compare.h"
#include "error_targets.h"
#include "kernels/joins/join_rows.h"
#include "multi_reference.h"
#include "series.h"

namespace {

using corvane::MultiDimOptions;
using corvane::MultiProfile;
using testutil::make_series;
using testutil::Shape;

// Starting value for a distance with no match yet; the tile test pairs it with index -1, so
// merging begins from "nothing found".
constexpr double kInf = std::numeric_limits<double>::infinity();

// d series of n values, one after another.
struct Series {
  // Holds dims * n values, dimension after dimension, so dimension d starts at offset d * n. This
  // is the layout handed to the library and to the reference alike.
  std::vector<double> values;
  size_t dims, n;
  const double* row(size_t dim) const { return values.data() + dim * n; }
};

// The seed advances by one per dimension, so a shape that is listed twice still gives two
// different series: three shapes from seed 7 use 7, 8 and 9. Each generated series must have n
// values, or the row offsets would drift.
Series series_of(const std::vector<Shape>& shapes, size_t n, uint64_t seed) {
  Series s{{}, shapes.size(), n};
  for (Shape shape : shapes) {
    const std::vector<double> one = make_series(shape, n, seed++);
    s.values.insert(s.values.end(), one.begin(), one.end());
  }
  return s;
}

// The tests fill this by position, so the order of the fields matters. Note that zone comes after
// options here, while the library takes it before them.
struct Case {
  std::vector<Shape> shapes;
  size_t n, m;
  bool normalize;
  MultiDimOptions options;
  ptrdiff_t zone;
};

std::string name_of(const Case& c) {
  std::ostringstream out;
  for (Shape s : c.shapes) out << testutil::shape_name(s) << ' ';
  out << "n=" << c.n << " m=" << c.m << (c.normalize ? " znorm" : " raw")
      << " include=" << c.options.include.size() << " discords=" << c.options.discords;
  return out.str();
}

// Every row within the targets of the brute force, each index a window of
// its distance outside the exclusion zone.
testing::AssertionResult near_brute_force(const Case& c) {
  const Series s = series_of(c.shapes, c.n, 7);
  const MultiProfile got = corvane::multi_dim_profile(
      s.values.data(), s.dims, s.n, c.m, c.normalize, c.zone, c.options, 2);
  const testutil::MultiReference reference(s.values.data(), s.dims, s.n, c.m, c.normalize,
                                           c.options.include, c.options.discords);
  // The targets are built from the values of all dimensions together, so one tolerance function
  // serves every row.
  const testutil::ErrorTargets tolerance(s.values.data(), s.values.size(), c.m, c.normalize);
  const size_t p = c.n - c.m + 1;
  for (size_t i = 0; i < p; ++i) {
    // One call gives the wanted distance for every row k of window i, since the rows are different
    // summaries of the same pairs.
    const std::vector<double> best = reference.best(i, c.zone);
    for (size_t k = 0; k < s.dims; ++k) {
      // Rows are stored one after another, p windows each. With n=150 and m=8, p is 143, so row 2
      // of window 5 sits at 2 * 143 + 5 = 291.
      const double want = best[k], P = got.P[k * p + i];
      const int64_t I = got.I[k * p + i];
      std::ostringstream at;
      at << name_of(c) << ": row " << k << " window " << i << ": want " << want << ", got "
         << P << " at " << I;
      // Infinity means the window has no admissible match. It has to be handled before the
      // tolerance test, because infinity minus infinity is NaN and would fail there. If either
      // side is infinite, both must be, and the index must be -1.
      if (std::isinf(want) || std::isinf(P)) {
        if (!(std::isinf(want) && std::isinf(P) && I == -1))
          return testing::AssertionFailure() << at.str();
        continue;
      }
      // Both positions are made signed so the difference can't wrap. The zone is inclusive: with
      // zone 2, window 10 may not match 8 to 12, while 7 and 13 are allowed. Refusing negative
      // indices here also protects the size_t cast below.
      if (I < 0 || std::abs(ptrdiff_t(i) - ptrdiff_t(I)) <= c.zone)
        return testing::AssertionFailure() << at.str() << " (not admissible)";
      // Recomputes row k's distance at the reported index. The index itself isn't compared with
      // the reference's, because ties and near-ties may be settled by different windows that are
      // equally close.
      const double at_match = reference.means(i, size_t(I))[k];
      // Written as a negated "within" so that a NaN on either side counts as a failure; a plain
      // "greater than" test would let it through.
      if (!(std::abs(P - want) <= tolerance(want)) ||
          !(std::abs(at_match - want) <= tolerance(want)))
        return testing::AssertionFailure() << at.str() << " (there " << at_match << ")";
    }
  }
  return testing::AssertionSuccess();
}

TEST(MultiDim, EveryRowNearTheBruteForceOnHardData) {
  for (Shape shape : testutil::kAllShapes)
    for (bool normalize : {true, false}) {
      const Case c{{shape, Shape::RandomWalk, Shape::Periodic}, 150, 8, normalize, {}, 2};
      EXPECT_TRUE(near_brute_force(c));
    }
}

TEST(MultiDim, IncludedDimensionsAndDiscordsNearTheBruteForce) {
  const std::vector<Shape> shapes{Shape::NaNs, Shape::ConstantStretches, Shape::NearRepeats,
                                  Shape::WhiteNoise, Shape::SmallIntegers};
  // Each entry is the included dimensions, then the discords flag. The list covers one dimension,
  // two out of order, none, and all five at once.
  const MultiDimOptions options[] = {{{3}, false}, {{4, 1}, false}, {{}, true}, {{2}, true},
                                     {{0, 1, 2, 3, 4}, false}};
  for (const MultiDimOptions& o : options)
    for (bool normalize : {true, false})
      EXPECT_TRUE(near_brute_force({shapes, 120, 6, normalize, o, 1}));
}

TEST(MultiDim, OneDimensionAndWideZones) {
  // The series has 100 - 5 + 1 = 96 windows, at most 95 apart. Zone 0 bars only a window's match
  // with itself, while zone 200 bars every pair, so each result must be infinite with index -1.
  for (ptrdiff_t zone : {0, 5, 200})
    EXPECT_TRUE(near_brute_force({{Shape::LevelJump}, 100, 5, true, {}, zone}));
}

// More dimensions than are sorted in registers: the same network in memory.
TEST(MultiDim, ManyDimensionsNearTheBruteForce) {
  std::vector<Shape> shapes;
  // The shapes repeat after 14, so dimensions 14 to 17 reuse shapes 0 to 3, with other seeds and
  // hence other data.
  for (size_t i = 0; i < 18; ++i) shapes.push_back(testutil::kAllShapes[i % 14]);
  EXPECT_TRUE(near_brute_force({shapes, 70, 6, true, {}, 1}));
}

TEST(MultiDim, SameBitsOnEveryTargetThreadCountAndTileShape) {
  const std::vector<Shape> five{Shape::NaNs, Shape::ConstantStretches, Shape::Periodic,
                                Shape::LevelJump, Shape::NearRepeats};
  std::vector<Shape> eighteen;
  for (size_t i = 0; i < 18; ++i) eighteen.push_back(testutil::kAllShapes[i % 14]);
  const Case cases[] = {{five, 700, 16, true, {}, 4},
                        {five, 700, 16, false, {}, 4},
                        {five, 500, 9, true, {{2, 0}, true}, 3},
                        {eighteen, 200, 7, true, {}, 2}};
  for (const Case& c : cases) {
    const Series s = series_of(c.shapes, c.n, 3);
    const auto run = [&](const corvane_kernels::RowKernels& k, unsigned threads,
                         corvane::TileShape shape) {
      return corvane::multi_dim_profile(k, s.values.data(), s.dims, s.n, c.m, c.normalize,
                                        c.zone, c.options, threads, nullptr, shape);
    };
    // The yardstick is the baseline kernels on one thread with the default tile shape; every other
    // combination must reproduce it.
    const MultiProfile want = run(corvane_kernels::baseline_row_kernels(), 1, {});
    for (const corvane_kernels::RowKernels* k : corvane_kernels::supported_row_kernels())
      for (unsigned threads : {1u, 2u, 3u})
        for (corvane::TileShape shape : {corvane::TileShape{}, corvane::TileShape{7, 5}}) {
          const MultiProfile got = run(*k, threads, shape);
          SCOPED_TRACE(name_of(c) + " on " + k->name + ", threads " +
                       std::to_string(threads) + ", band " +
                       std::to_string(shape.band_width));
          // Distances are compared by their bits, since == would accept -0.0 for 0.0. Indices are
          // integers, so plain equality is already exact.
          EXPECT_TRUE(testutil::bits_equal(want.P, got.P));
          EXPECT_EQ(want.I, got.I);
        }
  }
}

// Tiles of any shape, run in any order and merged (as a cluster runs
// them), finish to the bits of the join on one machine.
TEST(MultiDim, TilesMergedInAnyOrderGiveTheSameBits) {
  const std::vector<Shape> shapes{Shape::NaNs, Shape::Periodic, Shape::LevelJump};
  for (bool normalize : {true, false}) {
    const size_t n = 400, m = 10, dims = shapes.size();
    const ptrdiff_t zone = 3;
    const MultiDimOptions options{{1}, false};
    const Series s = series_of(shapes, n, 9);
    const MultiProfile want = corvane::multi_dim_profile(s.values.data(), dims, n, m,
                                                         normalize, zone, options, 1);
    const corvane::PreparedMulti prepared =
        corvane::prepare_multi(s.values.data(), dims, n, m, normalize);
    corvane::MultiDimInputs in{{}, m, normalize, zone, options};
    // The inputs receive pointers into the prepared series, so d must be a reference and prepared
    // must outlive in. A copied d would leave them dangling after each pass.
    for (const auto& d : prepared.dims)
      in.dims.push_back({d.values.data(), d.kinds.data(), d.values.size()});
    const size_t p = in.windows();
    // Two sets of running bests, because a tile returns parts of two kinds. The rows flag of a
    // part picks its set, and finish_multi receives both.
    std::vector<double> value(dims * p, kInf), row_value(dims * p, kInf);
    std::vector<int64_t> index(dims * p, -1), row_index(dims * p, -1);
    // Bands of 37 diagonals in tiles of 23 rows, bands taken last first.
    const ptrdiff_t width = 37, height = 23;
    // With p = 391 and zone 3, the admissible diagonals are 4 to 390. The start is 390 - 386 % 37
    // = 374, and steps of 37 lead down to exactly 4. The first band reaches to 411, past the last
    // diagonal, so a band overhanging the end is covered too.
    for (ptrdiff_t d0 = ptrdiff_t(p) - 1 - (ptrdiff_t(p) - 1 - zone - 1) % width;
         d0 + width > zone + 1; d0 -= width) {
      const ptrdiff_t b0 = std::max<ptrdiff_t>(d0, zone + 1), b1 = d0 + width;
      // One buffer per band, with an entry for each dimension and diagonal. All tiles of the band
      // share it, so they run from the top row down, while the bands themselves may come in any
      // order.
      std::vector<double> state(dims * size_t(b1 - b0));
      for (ptrdiff_t r0 = 0; r0 < ptrdiff_t(p); r0 += height)
        for (const corvane::MultiTileBests& part :
             corvane::run_multi_tile(in, b0, b1, r0, r0 + height, state.data()))
          corvane::merge_multi_tile(part, dims, p, part.rows ? row_value.data() : value.data(),
                                    part.rows ? row_index.data() : index.data());
    }
    const MultiProfile got = corvane::finish_multi(in, value.data(), index.data(),
                                                   row_value.data(), row_index.data(),
                                                   prepared.scale, 2);
    EXPECT_TRUE(testutil::bits_equal(want.P, got.P)) << normalize;
    EXPECT_EQ(want.I, got.I) << normalize;
  }
}

TEST(MultiDim, RejectsBadArguments) {
  // Sixty values fill two dimensions of 30, the shape used by all calls but the first. Each call
  // breaks a single rule.
  const std::vector<double> T(60, 1.0);
  auto run = [&](size_t dims, size_t n, size_t m, ptrdiff_t zone, MultiDimOptions o,
                 unsigned threads) {
    corvane::multi_dim_profile(T.data(), dims, n, m, true, zone, o, threads);
  };
  EXPECT_THROW(run(0, 30, 5, 1, {}, 1), std::invalid_argument);
  // A window one longer than the series, which would leave no windows at all.
  EXPECT_THROW(run(2, 30, 31, 1, {}, 1), std::invalid_argument);
  EXPECT_THROW(run(2, 30, 0, 1, {}, 1), std::invalid_argument);
  EXPECT_THROW(run(2, 30, 5, -1, {}, 1), std::invalid_argument);
  EXPECT_THROW(run(2, 30, 5, 1, {}, 0), std::invalid_argument);
  // Two dimensions are numbered 0 and 1, so 2 is out of range; the next call names dimension 1
  // twice.
  EXPECT_THROW(run(2, 30, 5, 1, {{2}, false}, 1), std::invalid_argument);
  EXPECT_THROW(run(2, 30, 5, 1, {{1, 1}, false}, 1), std::invalid_argument);
}

}  // namespace
