#include "kernels/joins/multi_dim.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace corvane_kernels {
namespace {

CentredWindow centred(const DistanceWindows& w, int64_t window) {
  const ptrdiff_t x = ptrdiff_t(window) - w.first;
  return {w.values + window, w.shift[x], w.mean[x], w.inv[x]};
}

double direct_in_row(const MultiRow& row, size_t dim, int64_t col) {
  return dimension_distance(row.dims[dim], row.m, row.normalize, row.row, col);
}

// A raw pair's distance closer than this fraction of the smaller of its
// windows' spreads (root of the centred sum of squares) is recomputed
// directly. A diagonal carries into a pair a rounding of at most a few
// units of roundoff times 2^26 of each window's centred sum of squares
// (the zone budget): about 2^-24 of it, whose square root is 2^-12 of the
// spread. An exact copy of a window, whose
// squared distance comes down to that rounding where its diagonal arrives
// from windows unlike it, would otherwise lose to a near repeat in another
// dimension.
constexpr double kRawClose = 0x1p-10;

// Each window's close distance for a raw dimension, over its window
// arrays' windows.
std::vector<double> raw_close_distances(const PreparedDimension& dim, size_t m) {
  const size_t count = dim.arrays->pen.size();
  std::vector<double> mean(count), m2(count);
  best_row_kernels().own_moments(dim.values + dim.arrays->first, mean.data(), m2.data(),
                                 count, m);
  for (double& v : m2) v = kRawClose * std::sqrt(v);
  return m2;
}

}  // namespace

MultiDimJoin multi_dim_join(const AccurateJoin& join,
                            const std::vector<PreparedDimension>& dims,
                            const std::vector<size_t>& include, bool descending) {
  MultiDimJoin mj{join, {}, {}, include.size(), descending, {}};
  std::vector<bool> taken(dims.size(), false);
  for (size_t dim : include) {
    mj.dims.push_back(dims[dim]);
    taken[dim] = true;
  }
  for (size_t dim = 0; dim < dims.size(); ++dim)
    if (!taken[dim]) mj.dims.push_back(dims[dim]);
  for (const PreparedDimension& dim : mj.dims) {
    mj.windows.push_back(
        {nullptr, dim.kinds, distance_windows(dim.values, *dim.arrays, join.normalize)});
    if (join.normalize) continue;
    mj.close.push_back(raw_close_distances(dim, join.m));
    mj.windows.back().close = mj.close.back().data();
    mj.windows.back().close_first = dim.arrays->first;
  }
  return mj;
}

double dimension_distance(const MultiDimension& dim, size_t m, bool normalize,
                          int64_t r, int64_t c) {
  const WindowKind a = kind_of(dim.kinds[r]), b = kind_of(dim.kinds[c]);
  if (a == kMissingWindow || b == kMissingWindow)
    return std::numeric_limits<double>::infinity();
  if (normalize && (a == kConstantWindow || b == kConstantWindow))
    return a == b ? 0.0 : std::sqrt(static_cast<double>(m));
  const DistanceWindows& w = dim.windows;
  if (!normalize) return euclidean_distance(w.values + r, w.values + c, m);
  return znorm_distance(centred(w, r), centred(w, c), m);
}

void pair_means(const MultiDimJoin& mj, int64_t i, int64_t j, double* means,
                double* scratch) {
  const size_t d = mj.windows.size();
  for (size_t k = 0; k < d; ++k)
    scratch[k] = dimension_distance(mj.windows[k], mj.join.m, mj.join.normalize, i, j);
  if (mj.descending)
    std::sort(scratch + mj.included, scratch + d, std::greater<double>());
  else
    std::sort(scratch + mj.included, scratch + d);
  // The sums run in the order the combine step adds them.
  double sum = scratch[0];
  for (size_t k = 0; k < d; ++k) {
    if (k > 0) sum += scratch[k];
    means[k] = sum / static_cast<double>(k + 1);
  }
}

MultiTileWalk::MultiTileWalk(const RowKernels& k, const MultiDimJoin& mj, ptrdiff_t width,
                             const MultiBests& cols, const MultiBests& rows)
    : k_(k),
      mj_(mj),
      width_(width),
      cols_(cols),
      rows_(rows),
      values_(mj.dims.size() * size_t(width)),
      dims_(mj.windows),
      row_best_(mj.dims.size()),
      row_close_(mj.dims.size()) {
  const AccurateJoin& join = mj.join;
  for (size_t i = 0; i < mj.dims.size(); ++i) {
    const PreparedDimension& dim = mj.dims[i];
    const Bests values{values_.data() + i * size_t(width), nullptr, 0};
    JoinPlan plan = accurate_plan(k, join, dim.values, *dim.arrays, dim.values,
                                  *dim.arrays, values, values);
    plan.pass = join.normalize ? k.multi_dim.covariance_values : k.multi_dim.sqdiff_values;
    plan.merge_row = nullptr;
    plans_.push_back(plan);
  }
}

void MultiTileWalk::walk_row(ptrdiff_t d0, ptrdiff_t d1, ptrdiff_t r, double* state,
                             size_t stride) {
  const AccurateJoin& join = mj_.join;
  const ptrdiff_t lo = std::max(d0, -r), hi = std::min(d1, join.grid.cols - r);
  const size_t d = plans_.size();
  for (size_t i = 0; i < d; ++i) {
    // The value pass stores pair (r, c) at column c's slot of this row.
    plans_[i].col_bests.first = r + d0;
    walk_tile(plans_[i], d0, d1, r, r + 1, state + i * stride);
    dims_[i].value = values_.data() + i * size_t(width_) + (lo - d0);
    row_close_[i] = join.normalize ? kDirectPerValue * static_cast<double>(join.m)
                                   : dims_[i].close[r - dims_[i].close_first];
  }
  const MultiRow row{dims_.data(), d,     mj_.included, mj_.descending, join.normalize,
                     join.m,       r,     r + lo,       size_t(hi - lo), &direct_in_row,
                     row_close_.data(), *std::max_element(row_close_.begin(), row_close_.end())};
  k_.multi_dim.combine(row, cols_, rows_, row_best_.data());
  for (size_t k = 0; k < d; ++k)
    merge_indexed<false>({rows_.value + k * rows_.stride, rows_.index + k * rows_.stride,
                          rows_.first},
                         r, row_best_[k]);
}

uint64_t MultiTileWalk::walk(ptrdiff_t d0, ptrdiff_t d1, ptrdiff_t r0, ptrdiff_t r1,
                             double* state, size_t stride) {
  const PairGrid& grid = mj_.join.grid;
  r0 = std::max(r0, band_first_row(grid, d0, d1));
  r1 = std::min(r1, band_end_row(grid, d0, d1));
  for (ptrdiff_t r = r0; r < r1; ++r) walk_row(d0, d1, r, state, stride);
  return r0 < r1 ? tile_pairs(grid, d0, d1, r0, r1) : 0;
}

}  // namespace corvane_kernels
