#include "kernels/joins/tiles.h"

#include <algorithm>
#include <cmath>
#include <vector>


namespace corvane_kernels {
namespace {

// The side's lines in windows [from, to).
std::pair<const ptrdiff_t*, const ptrdiff_t*> lines_in(const Side& s,
                                                       ptrdiff_t from,
                                                       ptrdiff_t to) {
  const ptrdiff_t* end = s.lines + s.line_count;
  return {std::lower_bound(s.lines, end, from), std::lower_bound(s.lines, end, to)};
}

bool starts_afresh(const JoinPlan& plan, ptrdiff_t r) {
  const auto [first, last] = lines_in(plan.row, r, r + 1);
  return r == 0 || (plan.restart > 0 && r % plan.restart == 0) || first != last;
}

// The first start row after r.
ptrdiff_t next_start_row(const JoinPlan& plan, ptrdiff_t r) {
  const ptrdiff_t* end = plan.row.lines + plan.row.line_count;
  const ptrdiff_t* line = std::upper_bound(plan.row.lines, end, r);
  const ptrdiff_t next_line = line == end ? PTRDIFF_MAX : *line;
  if (plan.restart <= 0) return next_line;
  return std::min(next_line, (r / plan.restart + 1) * plan.restart);
}

// Window w of a side as the row of a pass, and windows from w on as the
// columns of a pass, with the bests of that side.
RowScalars as_row(const Side& s, const Bests& b, ptrdiff_t w, bool advancing) {
  const ptrdiff_t x = w - s.first;
  return {advancing ? s.out[x + s.out_shift] : 0.0,
          advancing ? s.in[x + s.in_shift] : 0.0, s.stat[x] * s.stat_scale,
          s.inv[x], w, b.lists};
}

Columns as_columns(const Side& s, const Bests& b, ptrdiff_t w, bool advancing) {
  const ptrdiff_t x = w - s.first;
  return {advancing ? s.out + (x + s.out_shift) : nullptr,
          advancing ? s.in + (x + s.in_shift) : nullptr,
          s.stat + x,
          s.inv + x,
          b.value + (w - b.first),
          b.index ? b.index + (w - b.first) : nullptr,
          w,
          b.lists};
}

RowScalars row_scalars(const JoinPlan& plan, ptrdiff_t r, bool advancing) {
  return as_row(plan.row, plan.row_bests, r, advancing);
}

Columns columns(const JoinPlan& plan, ptrdiff_t c, bool advancing) {
  return as_columns(plan.col, plan.col_bests, c, advancing);
}

// Window w of a side as the query of centred direct starts: its values
// less its mean.
const double* centred_query(const Side& side, size_t m, ptrdiff_t w,
                            std::vector<double>& query) {
  const ptrdiff_t x = w - side.first;
  const double* window = side.series + x;
  query.resize(m);
  if (side.shift) {
    for (size_t t = 0; t < m; ++t) query[t] = (window[t] - side.shift[x]) - side.stat[x];
  } else {
    for (size_t t = 0; t < m; ++t) query[t] = window[t] - side.mean[x];
  }
  return query.data();
}

// Direct starts of the pairs of window q of one side (the query) with
// windows [first, first + count) of the other.
void direct_starts(const JoinPlan& plan, const Side& query_side, ptrdiff_t q,
                   const Side& other, ptrdiff_t first, size_t count, double* out,
                   std::vector<double>& query) {
  const double* window = query_side.mean
                             ? centred_query(query_side, plan.m, q, query)
                             : query_side.series + (q - query_side.first);
  const ptrdiff_t x = first - other.first;
  plan.direct(other.series + x, other.mean ? other.mean + x : nullptr, window,
              out, count, plan.m);
}

// Direct starts of diagonals [lo, hi) at row r.
void start_diagonals(const JoinPlan& plan, ptrdiff_t r, ptrdiff_t lo,
                     ptrdiff_t hi, double* out, std::vector<double>& query) {
  direct_starts(plan, plan.row, r, plan.col, r + lo, size_t(hi - lo), out, query);
}

void take_row_best(const JoinPlan& plan, ptrdiff_t r, Best best) {
  if (plan.merge_row) plan.merge_row(plan.row_bests, r, best);
}

// A tile's walk: its band's state, scratch for direct starts, and the fresh
// starts of every pair of the tile on a column line, made before the walk.
struct TileWalk {
  const JoinPlan& plan;
  ptrdiff_t d0;
  double* state;
  std::vector<double> query;
  // Column lines the tile meets, ascending; line k's pairs lie in rows
  // [first_row[k], first_row[k] + starts[k].size()).
  const ptrdiff_t* first_line;
  std::vector<ptrdiff_t> first_row;
  std::vector<std::vector<double>> starts;

  double* at(ptrdiff_t d) const { return state + (d - d0); }
};

// The direct starts of the pairs (r, c) of rows [r_first, r_first + count)
// and one column c (a column line), as one call with the roles of row and
// column swapped, so that the rows' sums run side by side: the column's
// window is the query, centred precisely, the rows' windows are centred on
// their centres (raw: the same squares of negated differences).
void column_starts(const JoinPlan& plan, ptrdiff_t c, ptrdiff_t r_first,
                   size_t count, double* out, std::vector<double>& query) {
  direct_starts(plan, plan.col, c, plan.row, r_first, count, out, query);
}

TileWalk prepare_walk(const JoinPlan& plan, ptrdiff_t d0, ptrdiff_t d1,
                      ptrdiff_t r0, ptrdiff_t r1, double* state) {
  TileWalk w{plan, d0, state, {}, nullptr, {}, {}};
  const auto [first, last] = lines_in(plan.col, r0 + d0, r1 - 1 + d1);
  w.first_line = first;
  for (const ptrdiff_t* line = first; line != last; ++line) {
    // Rows whose band holds the pair (r, line): d0 <= line - r < d1.
    const ptrdiff_t lo = std::max(r0, *line - d1 + 1);
    const ptrdiff_t hi = std::min(r1, *line - d0 + 1);
    w.first_row.push_back(lo);
    w.starts.emplace_back(size_t(std::max<ptrdiff_t>(hi - lo, 0)));
    if (lo < hi)
      column_starts(plan, *line, lo, size_t(hi - lo), w.starts.back().data(), w.query);
  }
  return w;
}

// Row r (not a row line) over diagonals [lo, hi), where each has a
// predecessor in row r - 1. Diagonals whose column is a column line start
// afresh there.
void walk_row(TileWalk& w, ptrdiff_t r, ptrdiff_t lo, ptrdiff_t hi) {
  const JoinPlan& plan = w.plan;
  const RowScalars row = row_scalars(plan, r, true);
  const auto [first, last] = lines_in(plan.col, r + lo, r + hi);
  for (const ptrdiff_t* line = first; line != last; ++line) {
    const ptrdiff_t fresh = *line - r;
    if (lo < fresh)
      take_row_best(plan, r, plan.pass.row(row, columns(plan, r + lo, true),
                                           w.at(lo), size_t(fresh - lo)));
    const size_t k = size_t(line - w.first_line);
    *w.at(fresh) = w.starts[k][size_t(r - w.first_row[k])];
    take_row_best(plan, r, plan.pass.rank(row, columns(plan, *line, false),
                                          w.at(fresh), 1));
    lo = fresh + 1;
  }
  if (lo < hi)
    take_row_best(plan, r, plan.pass.row(row, columns(plan, r + lo, true),
                                         w.at(lo), size_t(hi - lo)));
}

// Rows [r, r + kGroupRows) (no row line among them, every row past the
// band's ragged start) over diagonals [a, b), none of which meets a column
// line in these rows, as one register tile.
void walk_group(TileWalk& w, ptrdiff_t r, ptrdiff_t a, ptrdiff_t b) {
  constexpr ptrdiff_t G = ptrdiff_t(kGroupRows);
  const JoinPlan& plan = w.plan;
  // Each row needs a column in [a, b) for the tile; near the grid's right
  // edge the last rows may have none.
  if (a >= plan.grid.cols - r - (G - 1)) {
    for (ptrdiff_t i = 0; i < G; ++i) {
      const ptrdiff_t hi = std::min(b, plan.grid.cols - r - i);
      if (a < hi) walk_row(w, r + i, a, hi);
    }
    return;
  }
  RowScalars rows[kGroupRows];
  size_t len[kGroupRows];
  Best best[kGroupRows];
  for (ptrdiff_t i = 0; i < G; ++i) {
    rows[i] = row_scalars(plan, r + i, true);
    len[i] = size_t(std::min(b, plan.grid.cols - r - i) - a);
  }
  plan.pass.group(rows, len, columns(plan, r + a, true), w.at(a), best);
  for (ptrdiff_t i = 0; i < G; ++i) take_row_best(plan, r + i, best[i]);
}

// Rows [r, r + kGroupRows) over diagonals [d0, d1): register tiles between
// the column lines, row by row across them (a column line c meets row
// r + i on diagonal c - r - i).
void walk_rows_of_group(TileWalk& w, ptrdiff_t r, ptrdiff_t d1) {
  constexpr ptrdiff_t G = ptrdiff_t(kGroupRows);
  const auto [first, last] = lines_in(w.plan.col, r + w.d0, r + (G - 1) + d1);
  ptrdiff_t a = w.d0;
  for (const ptrdiff_t* line = first; line != last;) {
    const ptrdiff_t strip0 = std::max(a, *line - r - (G - 1));
    ptrdiff_t strip1 = std::min(d1, *line - r + 1);
    // Lines closer than a group apart share one strip.
    for (++line; line != last && *line - r - (G - 1) <= strip1; ++line)
      strip1 = std::min(d1, *line - r + 1);
    if (a < strip0) walk_group(w, r, a, strip0);
    for (ptrdiff_t i = 0; i < G; ++i) {
      const ptrdiff_t hi = std::min(strip1, w.plan.grid.cols - r - i);
      if (strip0 < hi) walk_row(w, r + i, strip0, hi);
    }
    a = std::max(a, strip1);
  }
  if (a < d1) walk_group(w, r, a, d1);
}

// Column c as the row of a pass, and rows from r on as its columns: the
// pair (r, c) read with its roles swapped. A pair's recurrence and value
// are symmetric in its two windows once each side reads the other's
// arrays (the products are the same products, the squares of negated
// differences the same squares), so the pass gives the bits it gives when
// walking the pair as row r and column c.
RowScalars column_as_row(const JoinPlan& plan, ptrdiff_t c, bool advancing) {
  return as_row(plan.col, plan.col_bests, c, advancing);
}

Columns rows_as_columns(const JoinPlan& plan, ptrdiff_t r, bool advancing) {
  return as_columns(plan.row, plan.row_bests, r, advancing);
}

bool is_line(const Side& s, ptrdiff_t w) {
  const auto [first, last] = lines_in(s, w, w + 1);
  return first != last;
}

}  // namespace

uint64_t walk_column(const JoinPlan& plan, ptrdiff_t c, ptrdiff_t r0, ptrdiff_t r1,
                     double* state) {
  std::vector<double> query;
  auto take = [&](Best best) { plan.merge_row(plan.col_bests, c, best); };
  // Where a row starts its diagonals afresh, the pair starts from the row
  // window's direct sum; elsewhere a column line starts it from the
  // column window's, as a walk of whole rows does.
  const bool column_line = is_line(plan.col, c);
  for (ptrdiff_t r = r0; r < r1;) {
    double* at = state + (r - r0);
    if (starts_afresh(plan, r)) {
      direct_starts(plan, plan.row, r, plan.col, c, 1, at, query);
      take(plan.pass.rank(column_as_row(plan, c, false),
                          rows_as_columns(plan, r, false), at, 1));
      ++r;
      continue;
    }
    const ptrdiff_t end = std::min(r1, next_start_row(plan, r));
    const size_t len = size_t(end - r);
    if (column_line) {
      direct_starts(plan, plan.col, c, plan.row, r, len, at, query);
      take(plan.pass.rank(column_as_row(plan, c, false),
                          rows_as_columns(plan, r, false), at, len));
    } else {
      take(plan.pass.row(column_as_row(plan, c, true), rows_as_columns(plan, r, true),
                         at, len));
    }
    r = end;
  }
  return uint64_t(std::max<ptrdiff_t>(r1 - r0, 0));
}

Best rank_column(const JoinPlan& plan, ptrdiff_t c, ptrdiff_t r0, ptrdiff_t r1,
                 const double* state) {
  return plan.pass.rank(column_as_row(plan, c, false), rows_as_columns(plan, r0, false),
                        state, size_t(r1 - r0));
}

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
  if (r0 >= r1) return 0;
  TileWalk w = prepare_walk(plan, d0, d1, r0, r1, state);
  uint64_t pairs = 0;
  ptrdiff_t r = r0;
  while (r < r1) {
    // Groups: rows past the band's ragged starts, no start row among them.
    if (r > -d0 && r + G <= r1 && !starts_afresh(plan, r) &&
        next_start_row(plan, r) >= r + G) {
      for (ptrdiff_t i = 0; i < G; ++i)
        pairs += uint64_t(std::min(d1, plan.grid.cols - r - i) - d0);
      walk_rows_of_group(w, r, d1);
      r += G;
      continue;
    }
    // Every row in [r0, r1) has columns: lo < hi.
    ptrdiff_t lo = std::max(d0, -r);
    const ptrdiff_t hi = std::min(d1, plan.grid.cols - r);
    pairs += uint64_t(hi - lo);
    if (starts_afresh(plan, r)) {
      start_diagonals(plan, r, lo, hi, w.at(lo), w.query);
      take_row_best(plan, r, plan.pass.rank(row_scalars(plan, r, false),
                                            columns(plan, r + lo, false),
                                            w.at(lo), size_t(hi - lo)));
      ++r;
      continue;
    }
    if (lo == -r) {
      // A diagonal of an AB-join begins at column 0 of this row.
      start_diagonals(plan, r, lo, lo + 1, w.at(lo), w.query);
      take_row_best(plan, r, plan.pass.rank(row_scalars(plan, r, true),
                                            columns(plan, 0, false), w.at(lo), 1));
      ++lo;
    }
    if (lo < hi) walk_row(w, r, lo, hi);
    ++r;
  }
  return pairs;
}

}  // namespace corvane_kernels
