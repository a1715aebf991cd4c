#include "kernels/joins/tiles.h"

#include <algorithm>
#include <cmath>
#include <vector>


namespace corvane_kernels {
namespace {

bool starts_afresh(const JoinPlan& plan, ptrdiff_t r) {
  return r == 0 || (plan.restart > 0 && r % plan.restart == 0);
}

// The first start row after r.
ptrdiff_t next_start_row(const JoinPlan& plan, ptrdiff_t r) {
  if (plan.restart <= 0) return PTRDIFF_MAX;
  return (r / plan.restart + 1) * plan.restart;
}

RowScalars row_scalars(const JoinPlan& plan, ptrdiff_t r, bool advancing) {
  const Side& s = plan.row;
  const ptrdiff_t w = r - s.first;
  return {advancing ? s.out[w + s.out_shift] : 0.0,
          advancing ? s.in[w + s.in_shift] : 0.0, s.stat[w] * s.stat_scale,
          s.inv[w], r};
}

Columns columns(const JoinPlan& plan, ptrdiff_t c, bool advancing) {
  const Side& s = plan.col;
  const Bests& b = plan.col_bests;
  const ptrdiff_t w = c - s.first;
  return {advancing ? s.out + (w + s.out_shift) : nullptr,
          advancing ? s.in + (w + s.in_shift) : nullptr,
          s.stat + w,
          s.inv + w,
          b.value + (c - b.first),
          b.index ? b.index + (c - b.first) : nullptr,
          c};
}

// Direct starts of diagonals [lo, hi) at row r.
void start_diagonals(const JoinPlan& plan, ptrdiff_t r, ptrdiff_t lo,
                     ptrdiff_t hi, double* out, std::vector<double>& query) {
  const Side& row = plan.row;
  const Side& col = plan.col;
  const double* window = row.series + (r - row.first);
  if (row.mean) {
    const double mean = row.mean[r - row.first];
    query.resize(plan.m);
    for (size_t t = 0; t < plan.m; ++t) query[t] = window[t] - mean;
    window = query.data();
  }
  const ptrdiff_t c = r + lo - col.first;
  plan.direct(col.series + c, col.mean ? col.mean + c : nullptr, window, out,
              size_t(hi - lo), plan.m);
}

void take_row_best(const JoinPlan& plan, ptrdiff_t r, Best best) {
  if (plan.merge_row) plan.merge_row(plan.row_bests, r, best);
}

}  // namespace

size_t exclusion_zone(size_t m) {
  return static_cast<size_t>(std::ceil(static_cast<double>(m) * 0.25));
}

ptrdiff_t band_first_row(const PairGrid&, ptrdiff_t, ptrdiff_t d1) {
  return std::max<ptrdiff_t>(0, 1 - d1);
}

ptrdiff_t band_end_row(const PairGrid& grid, ptrdiff_t d0, ptrdiff_t) {
  return std::min(grid.rows, grid.cols - d0);
}

// Row r of band [d0, d1) holds min(d1, cols - r) - max(d0, -r) pairs: a
// linear function of r between the rows -d0 and cols - d1, where the two
// terms change form, so each stretch sums in closed form.
uint64_t tile_pairs(const PairGrid& grid, ptrdiff_t d0, ptrdiff_t d1,
                    ptrdiff_t r0, ptrdiff_t r1) {
  r0 = std::max(r0, band_first_row(grid, d0, d1));
  r1 = std::min(r1, band_end_row(grid, d0, d1));
  ptrdiff_t cuts[4] = {r0, std::clamp(-d0, r0, r1),
                       std::clamp(grid.cols - d1, r0, r1), r1};
  std::sort(cuts + 1, cuts + 3);
  uint64_t pairs = 0;
  for (int s = 0; s < 3; ++s) {
    const ptrdiff_t a = cuts[s], b = cuts[s + 1];
    if (a >= b) continue;
    auto count = [&](ptrdiff_t r) {
      return std::min(d1, grid.cols - r) - std::max(d0, -r);
    };
    // A linear function of slope -1, 0 or 1 summed over [a, b):
    // (first + last) * rows / 2, where first + last is even if rows is odd.
    const uint64_t rows = uint64_t(b - a);
    const uint64_t ends = uint64_t(count(a) + count(b - 1));
    pairs += rows % 2 == 0 ? ends * (rows / 2) : ends / 2 * rows;
  }
  return pairs;
}

uint64_t grid_pairs(const PairGrid& grid) {
  return grid.d_min < grid.d_max
             ? tile_pairs(grid, grid.d_min, grid.d_max, 0, grid.rows)
             : 0;
}

uint64_t walk_tile(const JoinPlan& plan, ptrdiff_t d0, ptrdiff_t d1,
                   ptrdiff_t r0, ptrdiff_t r1, double* state) {
  constexpr ptrdiff_t G = ptrdiff_t(kGroupRows);
  r0 = std::max(r0, band_first_row(plan.grid, d0, d1));
  r1 = std::min(r1, band_end_row(plan.grid, d0, d1));
  std::vector<double> query;
  uint64_t pairs = 0;
  ptrdiff_t r = r0;
  while (r < r1) {
    // Groups: rows past the band's ragged starts, no start row among them.
    if (r > -d0 && r + G <= r1 && !starts_afresh(plan, r) &&
        next_start_row(plan, r) >= r + G) {
      RowScalars rows[kGroupRows];
      size_t len[kGroupRows];
      Best best[kGroupRows];
      for (ptrdiff_t i = 0; i < G; ++i) {
        rows[i] = row_scalars(plan, r + i, true);
        len[i] = size_t(std::min(d1, plan.grid.cols - r - i) - d0);
        pairs += len[i];
      }
      plan.pass.group(rows, len, columns(plan, r + d0, true), state, best);
      for (ptrdiff_t i = 0; i < G; ++i) take_row_best(plan, r + i, best[i]);
      r += G;
      continue;
    }
    // Every row in [r0, r1) has columns: lo < hi.
    ptrdiff_t lo = std::max(d0, -r);
    const ptrdiff_t hi = std::min(d1, plan.grid.cols - r);
    pairs += uint64_t(hi - lo);
    if (starts_afresh(plan, r)) {
      start_diagonals(plan, r, lo, hi, state + (lo - d0), query);
      take_row_best(plan, r, plan.pass.rank(row_scalars(plan, r, false),
                                            columns(plan, r + lo, false),
                                            state + (lo - d0), size_t(hi - lo)));
      ++r;
      continue;
    }
    const RowScalars row = row_scalars(plan, r, true);
    if (lo == -r) {
      // A diagonal of an AB-join begins at column 0 of this row.
      start_diagonals(plan, r, lo, lo + 1, state + (lo - d0), query);
      take_row_best(plan, r, plan.pass.rank(row, columns(plan, 0, false),
                                            state + (lo - d0), 1));
      ++lo;
    }
    if (lo < hi)
      take_row_best(plan, r, plan.pass.row(row, columns(plan, r + lo, true),
                                           state + (lo - d0), size_t(hi - lo)));
    ++r;
  }
  return pairs;
}

}  // namespace corvane_kernels
