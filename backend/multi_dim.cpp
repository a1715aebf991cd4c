/*
 * Joins a series of several dimensions with itself and finds, for every window and every dimension
 * count, its best match. This runs either in one call on a thread pool or in pieces, where single
 * tiles are walked, merged into a profile and finished by separate calls. Both ways keep the bests
 * of columns and rows apart during the walk, since a pair is a candidate for both of its windows,
 * then merge the rows' into the columns' and recompute the distances from the winning indices
 * alone. Whole-profile arrays are flat, with count k's windows starting at k * windows.
 */
#include "backend/multi_dim.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

#include "backend/join_walk.h"
#include "backend/parallel.h"
#include "kernels/joins/multi_dim.h"

namespace corvane {
namespace {

namespace ck = corvane_kernels;

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Diagonals walked at once: few, so that a band's states, pair values and
// column bests of every dimension stay in the first cache levels while
// each row walks them once per dimension.
constexpr ptrdiff_t kBandWidth = 128;

// The empty check comes first because the loop reads dims.front(). Equal lengths let one window
// count and one pair grid serve every dimension, and m <= n keeps that count from wrapping. Each
// included dimension must exist and appear once.
void require_inputs(const MultiDimInputs& in) {
  const size_t dims = in.dims.size();
  if (dims == 0) throw std::invalid_argument("T must hold at least one dimension");
  if (in.m == 0) throw std::invalid_argument("window length m must be at least 1");
  for (const SeriesView& s : in.dims) {
    if (s.n != in.dims.front().n)
      throw std::invalid_argument("the dimensions of T must have one length");
    if (in.m > s.n) throw std::invalid_argument("window length m exceeds the length of T");
  }
  if (in.exclusion_zone < 0)
    throw std::invalid_argument("a self-join needs an exclusion zone of at least 0");
  std::vector<bool> seen(dims, false);
  for (size_t dim : in.options.include) {
    if (dim >= dims) throw std::invalid_argument("include names a dimension T does not have");
    if (seen[dim]) throw std::invalid_argument("include names a dimension twice");
    seen[dim] = true;
  }
}

ck::AccurateJoin join_of(const MultiDimInputs& in) {
  const size_t windows = in.windows();
  return ck::accurate_join(windows, windows, in.m, in.normalize, true, in.exclusion_zone);
}

// Every dimension's window arrays over windows [first, end).
std::vector<ck::WindowArrays> window_arrays(const ck::RowKernels& k, const MultiDimInputs& in,
                                            ptrdiff_t first, ptrdiff_t end) {
  std::vector<ck::WindowArrays> out;
  for (const SeriesView& s : in.dims)
    out.push_back(ck::window_arrays(k, s.values, s.kinds, in.m, in.normalize, first, end));
  return out;
}

// The prepared dimensions hold pointers to the elements of `arrays`, so the caller must keep that
// vector alive and unresized while the join is in use.
ck::MultiDimJoin multi_join(const MultiDimInputs& in,
                            const std::vector<ck::WindowArrays>& arrays) {
  std::vector<ck::PreparedDimension> dims;
  for (size_t i = 0; i < in.dims.size(); ++i)
    dims.push_back({in.dims[i].values, in.dims[i].kinds, &arrays[i]});
  return ck::multi_dim_join(join_of(in), dims, in.options.include, in.options.discords);
}

// Bests of `count` windows from `first` for every dimension count.
MultiTileBests initial_bests(ptrdiff_t first, size_t count, size_t dims, bool rows) {
  // Infinity and -1 stand for no match yet. Count k's best for window w is at k * count + (w -
  // first).
  return {first, count, rows, std::vector<double>(dims * count, kInfinity),
          std::vector<int64_t>(dims * count, -1)};
}

// Hands out raw pointers into b, whose vectors must not reallocate while a walk writes through
// them.
ck::MultiBests view(MultiTileBests& b) {
  return {b.value.data(), b.index.data(), b.first, b.count};
}

// The ranked matches of every window on `threads` threads: the columns'
// bests, with the rows' merged in.
MultiTileBests ranked_matches(const ck::RowKernels& k, const MultiDimInputs& in,
                              const ck::MultiDimJoin& mj, unsigned threads,
                              const TileShape& shape, JoinControl* control) {
  const size_t dims = in.dims.size(), windows = in.windows();
  const size_t width = size_t(band_width(mj.join, threads, shape));
  std::vector<MultiTileBests> cols, rows;
  std::vector<std::unique_ptr<ck::MultiTileWalk>> walks;
  // Each thread has one slot per dimension and diagonal, with `width` as the stride between
  // dimensions. The tiles of a band share them, so they must run in order on one thread.
  std::vector<std::vector<double>> states(threads, std::vector<double>(dims * width));
  for (unsigned t = 0; t < threads; ++t) {
    cols.push_back(initial_bests(0, windows, dims, false));
    rows.push_back(initial_bests(0, windows, dims, true));
  }
  // A second loop, so that every thread's bests are in place before the walks take pointers to
  // them.
  for (unsigned t = 0; t < threads; ++t)
    walks.push_back(std::make_unique<ck::MultiTileWalk>(k, mj, ptrdiff_t(width),
                                                        view(cols[t]), view(rows[t])));
  walk_bands(mj.join, threads, shape, control,
             [&](unsigned t, ptrdiff_t d0, ptrdiff_t d1, ptrdiff_t r0, ptrdiff_t r1) {
               return walks[t]->walk(d0, d1, r0, r1, states[t].data(), width);
             });
  MultiTileBests merged = std::move(cols[0]);
  for (unsigned t = 1; t < threads; ++t)
    merge_multi_tile(cols[t], dims, windows, merged.value.data(), merged.index.data());
  // Starts at 0, unlike the loop above: cols[0] is the merge target itself, but rows[0] has yet to
  // go in.
  for (unsigned t = 0; t < threads; ++t)
    merge_multi_tile(rows[t], dims, windows, merged.value.data(), merged.index.data());
  return merged;
}

// Each match's distances recomputed directly; a window's matches for
// several dimension counts are often one window, computed once.
MultiProfile finish(const ck::MultiDimJoin& mj, const int64_t* index, size_t windows,
                    int scale, unsigned threads) {
  const size_t dims = mj.dims.size();
  MultiProfile out{dims, std::vector<double>(dims * windows),
                   std::vector<int64_t>(dims * windows)};
  run_parallel(threads, [&](unsigned t) {
    std::vector<double> means(dims), scratch(dims);
    // Windows are dealt out in turn: of 4 threads, thread 1 takes 1, 5, 9 and so on. Each window's
    // slots have one writer, so no lock is needed.
    for (size_t i = t; i < windows; i += threads) {
      // No real match is -1, so the first one found is always computed.
      int64_t done = -1;
      for (size_t k = 0; k < dims; ++k) {
        const size_t at = k * windows + i;
        const int64_t j = index[at];
        out.I[at] = j;
        if (j < 0) {
          out.P[at] = kInfinity;
          continue;
        }
        // One call fills the means for all dimension counts, so a run of counts with the same
        // match reuses them.
        if (j != done) ck::pair_means(mj, int64_t(i), j, means.data(), scratch.data());
        done = j;
        // Multiplies by 2^-scale to take out the common scale of the prepared series: with scale
        // 3, a mean of 12 becomes 1.5.
        out.P[at] = std::ldexp(means[k], -scale);
      }
    }
  });
  return out;
}

// The views point into `prepared`, which must outlive the returned inputs.
MultiDimInputs inputs_of(const PreparedMulti& prepared, size_t m, bool normalize,
                         ptrdiff_t exclusion_zone, const MultiDimOptions& options) {
  MultiDimInputs in{{}, m, normalize, exclusion_zone, options};
  for (const PreparedSeries& s : prepared.dims)
    in.dims.push_back({s.values.data(), s.kinds.data(), s.values.size()});
  return in;
}

PreparedMulti prepare(const ck::RowKernels& k, const double* T, size_t dims, size_t n,
                      size_t m, bool normalize) {
  if (dims == 0) throw std::invalid_argument("T must hold at least one dimension");
  // Raw distances of every dimension share one scale, so that they add up.
  PreparedMulti out{{}, join_scale(T, dims * n, nullptr, 0, m, normalize)};
  // T holds the dimensions one after another, n values each, so dimension 2 starts at T + 2 * n.
  for (size_t dim = 0; dim < dims; ++dim)
    out.dims.push_back(prepare_join_series(k, T + dim * n, n, m, normalize, out.scale));
  return out;
}

}  // namespace

PreparedMulti prepare_multi(const double* T, size_t dims, size_t n, size_t m,
                            bool normalize) {
  return prepare(ck::best_row_kernels(), T, dims, n, m, normalize);
}

// Walks one tile and returns two parts, the column bests and then the row bests, or nothing if the
// tile holds no pairs. `state` belongs to the caller and carries the diagonals' values from one
// tile of a band to the next.
std::vector<MultiTileBests> run_multi_tile(const MultiDimInputs& in, ptrdiff_t d0,
                                           ptrdiff_t d1, ptrdiff_t r0, ptrdiff_t r1,
                                           double* state) {
  require_inputs(in);
  const ck::AccurateJoin join = join_of(in);
  const ck::PairGrid& g = join.grid;
  // Taken before clipping, so that a diagonal has the same slot in every tile of its band. If band
  // [0, 128) is clipped to start at 30, diagonal 30 still uses slot 30.
  const ptrdiff_t band0 = d0, stride = d1 - d0;
  d0 = std::max(d0, g.d_min);
  d1 = std::min(d1, g.d_max);
  // The row limits depend on the band, so the diagonals must be clipped first.
  r0 = std::max(r0, ck::band_first_row(g, d0, d1));
  r1 = std::min(r1, ck::band_end_row(g, d0, d1));
  if (d0 >= d1 || r0 >= r1) return {};
  // A self-join's rows lie before its columns: arrays from the first row
  // to the last column cover both.
  const ptrdiff_t c0 = r0 + d0, c1 = std::min(g.cols, r1 - 1 + d1);
  const ck::RowKernels& k = ck::best_row_kernels();
  // Only the windows this tile touches are prepared. A pair's column is its row plus its diagonal:
  // rows [0, 100) on diagonals [50, 178) reach columns 50 to 276, so c1 is 277 if the grid is that
  // wide.
  const std::vector<ck::WindowArrays> arrays = window_arrays(k, in, r0, c1);
  const ck::MultiDimJoin mj = multi_join(in, arrays);
  const size_t dims = in.dims.size();
  std::vector<MultiTileBests> parts{initial_bests(c0, size_t(c1 - c0), dims, false),
                                    initial_bests(r0, size_t(r1 - r0), dims, true)};
  // Built for kBandWidth diagonals, which is why the loop below never passes more at once: [30,
  // 300) is walked as [30, 158), [158, 286) and [286, 300).
  ck::MultiTileWalk walk(k, mj, kBandWidth, view(parts[0]), view(parts[1]));
  // Narrow sub-bands stay in cache; every diagonal keeps its slot.
  for (ptrdiff_t s0 = d0; s0 < d1; s0 += kBandWidth)
    walk.walk(s0, std::min(s0 + kBandWidth, d1), r0, r1, state + (s0 - band0),
              size_t(stride));
  return parts;
}

void merge_multi_tile(const MultiTileBests& tile, size_t dims, size_t windows, double* value,
                      int64_t* index) {
  // The sign is tested first, since a negative `first` would turn into a huge size_t in the sum.
  if (tile.first < 0 || size_t(tile.first) + tile.count > windows ||
      tile.value.size() != dims * tile.count || tile.index.size() != tile.value.size())
    throw std::invalid_argument("a tile's bests do not fit the profile");
  for (size_t k = 0; k < dims; ++k) {
    const ck::Bests into{value + k * windows, index + k * windows, 0};
    // The tile is packed by its own count, the profile by windows. For first 50, count 227 and
    // 1000 windows, k = 2 and x = 3 read slot 457 and write slot 2053.
    for (size_t x = 0; x < tile.count; ++x)
      ck::merge_indexed<false>(into, tile.first + ptrdiff_t(x),
                               {tile.value[k * tile.count + x], tile.index[k * tile.count + x]});
  }
}

// Each of the four arrays must hold dims * windows entries; they are copied, so the caller's stay
// unchanged. The values only decide which match wins. `scale` must be the one the series were
// prepared with, as finish divides it out.
MultiProfile finish_multi(const MultiDimInputs& in, const double* col_value,
                          const int64_t* col_index, const double* row_value,
                          const int64_t* row_index, int scale, unsigned threads) {
  require_inputs(in);
  if (threads == 0) throw std::invalid_argument("threads must be at least 1");
  const size_t dims = in.dims.size(), windows = in.windows();
  MultiTileBests merged{0, windows, false,
                        std::vector<double>(col_value, col_value + dims * windows),
                        std::vector<int64_t>(col_index, col_index + dims * windows)};
  MultiTileBests rows{0, windows, true,
                      std::vector<double>(row_value, row_value + dims * windows),
                      std::vector<int64_t>(row_index, row_index + dims * windows)};
  merge_multi_tile(rows, dims, windows, merged.value.data(), merged.index.data());
  const ck::RowKernels& k = ck::best_row_kernels();
  // Matches can lie anywhere in the series, so the arrays here cover all windows, not one tile's
  // range.
  const std::vector<ck::WindowArrays> arrays = window_arrays(k, in, 0, ptrdiff_t(windows));
  return finish(multi_join(in, arrays), merged.index.data(), windows, scale, threads);
}

MultiProfile multi_dim_profile(const ck::RowKernels& k, const double* T, size_t dims,
                               size_t n, size_t m, bool normalize, ptrdiff_t exclusion_zone,
                               const MultiDimOptions& options, unsigned threads,
                               JoinControl* control, TileShape shape) {
  // These checks come before prepare, which already works with m and dims. The zone and the
  // included dimensions are checked by require_inputs once the views exist.
  if (threads == 0) throw std::invalid_argument("threads must be at least 1");
  if (dims == 0) throw std::invalid_argument("T must hold at least one dimension");
  if (m == 0 || m > n)
    throw std::invalid_argument("window length m must be between 1 and the length of T");
  const PreparedMulti prepared = prepare(k, T, dims, n, m, normalize);
  const MultiDimInputs in = inputs_of(prepared, m, normalize, exclusion_zone, options);
  require_inputs(in);
  // Replaces the default of band_width(), which would allow up to 1024 diagonals, with the
  // narrower band suited to several dimensions.
  if (shape.band_width <= 0) shape.band_width = kBandWidth;
  // Computed once and read by all threads, for the walk and for the finish, so it has to live
  // until the return.
  const std::vector<ck::WindowArrays> arrays = window_arrays(k, in, 0, ptrdiff_t(in.windows()));
  const ck::MultiDimJoin mj = multi_join(in, arrays);
  const MultiTileBests ranked = ranked_matches(k, in, mj, threads, shape, control);
  return finish(mj, ranked.index.data(), in.windows(), prepared.scale, threads);
}

MultiProfile multi_dim_profile(const double* T, size_t dims, size_t n, size_t m,
                               bool normalize, ptrdiff_t exclusion_zone,
                               const MultiDimOptions& options, unsigned threads,
                               JoinControl* control, TileShape shape) {
  return multi_dim_profile(ck::best_row_kernels(), T, dims, n, m, normalize,
                           exclusion_zone, options, threads, control, shape);
}

}  // namespace corvane
