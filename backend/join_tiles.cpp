/*
 * Turns a join into tiles that can run anywhere and in any order, then turns their merged bests
 * into distances. Each series is prepared first, both with the one scale; a TileFrame then clips a
 * tile to the join and computes just the window arrays its pairs need, and run_join_tile returns
 * bests that merge_tile folds into a profile started by initial_profile. Until finish_join runs, a
 * profile holds ranking values, not distances. The steps share no globals: each derives the join's
 * shape again from JoinInputs through join_of, so the same inputs must be passed throughout.
 */
#include "backend/join_tiles.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>

#include "backend/parallel.h"
#include "kernels/joins/close_matches.h"
#include "kernels/joins/join_rows.h"
#include "kernels/joins/tiles.h"

namespace corvane {
namespace {

namespace ck = corvane_kernels;

// The windows a thread finishes between two looks at the cancel flag, so also the delay before a
// cancelled finish stops.
constexpr ptrdiff_t kWindowsPerChunk = 4096;
// Close matches searched again per chunk (each search is costly).
constexpr size_t kCloseWindowsPerChunk = 64;
// Diagonals walked at once by run_join_tile_parts (wider bands leave the
// cache; narrower ones pay more per row).
constexpr ptrdiff_t kSubBandWidth = 8192;

// Unsigned: 5 values hold 3 windows of length 3, but with m = 7 the count wraps to a huge number.
// The m <= n check in prepare_join_series is what rules that out, so views should come from a
// prepared series.
size_t windows(const SeriesView& s, size_t m) { return s.n - m + 1; }

const SeriesView& row_series(const JoinInputs& in) {
  return in.self() ? in.a : in.b;
}

ck::SeriesData data(const SeriesView& s) { return {s.values, s.kinds}; }

}  // namespace

// An exclusion zone of -1 would admit |i - i| = 0 and match every window with itself at distance
// 0; a zone of 0 bars just that pair. For a self-join in.b holds no series, so the row count is
// taken from A.
ck::AccurateJoin join_of(const JoinInputs& in) {
  if (in.self() && in.excl < 0)
    throw std::invalid_argument("a self-join needs an exclusion zone of at least 0");
  const size_t p_a = windows(in.a, in.m);
  const size_t p_b = in.self() ? p_a : windows(in.b, in.m);
  ck::AccurateJoin join = ck::accurate_join(p_a, p_b, in.m, in.normalize, in.self(), in.excl);
  join.first_match = in.first_match;
  return join;
}

std::vector<std::pair<ptrdiff_t, ptrdiff_t>> join_diagonals(const JoinInputs& in) {
  return ck::join_diagonals(join_of(in));
}

int join_scale(const double* A, size_t n_a, const double* B, size_t n_b,
               size_t m, bool normalize) {
  if (normalize) return 0;
  double largest = 0.0;
  // Infinities and NaNs are passed over: a single inf would otherwise become the largest value and
  // decide the shift for every finite one. If nothing is finite, largest stays 0.
  auto take = [&](const double* T, size_t n) {
    for (size_t t = 0; t < n; ++t)
      if (std::isfinite(T[t])) largest = std::max(largest, std::fabs(T[t]));
  };
  take(A, n_a);
  if (B) take(B, n_b);
  return ck::range_shift(largest, m);
}

PreparedSeries prepare_join_series(const ck::RowKernels& k, const double* T,
                                   size_t n, size_t m, bool normalize, int scale) {
  if (m == 0 || m > n)
    throw std::invalid_argument("window length m must be between 1 and the series length");
  // Scaling works on a copy, so the caller's T is left as it was. ldexp moves the exponent alone
  // (scale 3 turns 1.5 into 12), so no digits are lost while the result stays in the normal range.
  if (scale == 0) return ck::prepare_series(k, T, n, m, normalize);
  std::vector<double> scaled(T, T + n);
  for (double& v : scaled) v = std::ldexp(v, scale);
  return ck::prepare_series(k, scaled.data(), n, m, normalize);
}

PreparedSeries prepare_join_series(const double* T, size_t n, size_t m,
                                   bool normalize, int scale) {
  return prepare_join_series(ck::best_row_kernels(), T, n, m, normalize, scale);
}

JoinGeometry join_geometry(const JoinInputs& in) {
  return join_of(in).grid;
}

ck::WindowArrays all_window_arrays(const SeriesView& s, size_t m,
                                   bool normalize) {
  return ck::window_arrays(ck::best_row_kernels(), s.values, s.kinds, m,
                           normalize, 0, ptrdiff_t(windows(s, m)));
}

// The band is clipped before the rows, because the rows a band has depend on its final diagonals.
// A tile that clips to nothing returns before the exclusion check, so it does not throw, and its
// columns and arrays stay empty.
TileFrame::TileFrame(const JoinInputs& in, ptrdiff_t band0, ptrdiff_t band1,
                     ptrdiff_t row0, ptrdiff_t row1)
    : join(join_of(in)), kernels(ck::best_row_kernels()) {
  const ck::PairGrid& g = join.grid;
  d0 = std::max(band0, g.d_min);
  d1 = std::min(band1, g.d_max);
  r0 = std::max(row0, ck::band_first_row(g, d0, d1));
  r1 = std::min(row1, ck::band_end_row(g, d0, d1));
  if (empty()) return;
  // The whole clipped band must lie in one range. In a large AB-join with excl = 2, diagonals -2
  // to 2 are skipped: band [3, 5) passes, while [0, 5) throws even though part of it is walkable.
  const auto ranges = ck::join_diagonals(join);
  if (std::none_of(ranges.begin(), ranges.end(), [&](const auto& range) {
        return range.first <= d0 && d1 <= range.second;
      }))
    throw std::invalid_argument("a tile's diagonals reach into the exclusion zone");
  auto arrays = [&](const SeriesView& s, ptrdiff_t first, ptrdiff_t end) {
    return ck::window_arrays(kernels, s.values, s.kinds, in.m, in.normalize, first, end);
  };
  // Columns the rows reach. A self-join's rows are windows of A too: their
  // window arrays are the columns' where the two ranges meet.
  c0 = std::max<ptrdiff_t>(0, r0 + d0);
  // A pair's column is its row plus its diagonal. Rows [10, 20) on diagonals [5, 8) reach columns
  // 15 to 19 + 7 = 26, so c0 = 15 and c1 = 20 - 1 + 8 = 27, unless the grid ends sooner.
  c1 = std::min(g.cols, r1 - 1 + d1);
  // With those numbers a self-join has c0 = 15 <= r1 = 20, so one set of arrays over [10, 27)
  // serves rows and columns. On diagonals from 100 the columns start at 110, and two sets avoid
  // computing the windows in the gap.
  const bool shared = in.self() && c0 <= r1;
  col_arrays = arrays(in.a, shared ? r0 : c0, c1);
  if (!shared) row_arrays = arrays(row_series(in), r0, r1);
  rows_share_columns = shared;
}

// Each sub-band runs through all the tile's rows before the next starts: 20000 diagonals are
// walked as 8192, 8192 and 3616. Slot 0 of state belongs to the clipped d0, which differs from the
// caller's when the grid cut the band.
void TileFrame::walk(const ck::JoinPlan& plan, double* state) const {
  // Sub-bands keep each walk's state and stretch of columns in cache; every
  // diagonal keeps its slot of the state.
  for (ptrdiff_t s0 = d0; s0 < d1; s0 += kSubBandWidth)
    ck::walk_tile(plan, s0, std::min(s0 + kSubBandWidth, d1), r0, r1, state + (s0 - d0));
}

std::vector<TileBests> run_join_tile(const JoinInputs& in, ptrdiff_t d0,
                                     ptrdiff_t d1, ptrdiff_t r0, ptrdiff_t r1,
                                     double* state) {
  const TileFrame frame(in, d0, d1, r0, r1);
  if (frame.empty()) return {};
  auto part = [&](ptrdiff_t first, ptrdiff_t end) {
    TileBests t;
    t.first = first;
    t.value.assign(size_t(end - first), ck::accurate_identity(frame.join));
    t.index.assign(size_t(end - first), -1);
    return t;
  };
  // The columns' bests and, for a self-join, the rows' apart (their
  // nearest windows after them).
  std::vector<TileBests> parts;
  parts.push_back(part(frame.c0, frame.c1));
  if (in.self()) {
    parts.push_back(part(frame.r0, frame.r1));
    parts.back().rows = true;
  }
  // The bests carry their first window, so the walk can address them by window number in the whole
  // join. An AB-join seeks matches for A's windows alone, hence its row bests are the column bests
  // again.
  const ck::Bests col_bests{parts[0].value.data(), parts[0].index.data(), frame.c0};
  const ck::Bests row_bests =
      in.self() ? ck::Bests{parts[1].value.data(), parts[1].index.data(), frame.r0}
                : col_bests;
  frame.walk(ck::accurate_plan(frame.kernels, frame.join, row_series(in).values,
                               frame.rows_arrays(), in.a.values, frame.col_arrays,
                               col_bests, row_bests),
             state);
  return parts;
}

Profile initial_profile(const JoinInputs& in) {
  const size_t p_a = windows(in.a, in.m);
  return {std::vector<double>(p_a, ck::accurate_identity(join_of(in))),
          std::vector<int64_t>(p_a, -1)};
}

void merge_tile(bool normalize, const TileBests& tile, double* P,
                int64_t* I, size_t count) {
  // The sign is tested before the cast: first = -1 with one value would become the largest size_t,
  // and the sum would wrap to 0 and pass the bound.
  if (tile.first < 0 || size_t(tile.first) + tile.value.size() > count ||
      tile.index.size() != tile.value.size())
    throw std::invalid_argument("tile bests outside the profile");
  ck::merge_bests(normalize, tile.value.data(), tile.index.data(),
                  P + tile.first, I + tile.first, tile.value.size());
}

void search_close_windows(const ck::AccurateJoin& join, ck::MatchSide side,
                          const JoinInputs& in, const ck::WindowArrays& arrays_a,
                          const ck::WindowArrays& rows_arrays, const ck::CopyIndex& copies,
                          const double* value, const int64_t* index, unsigned threads,
                          JoinControl* control, const CloseWindowSearch& search) {
  const SeriesView& rows = row_series(in);
  const ck::CloseMatches close(join, side, data(in.a), arrays_a, data(rows),
                               rows_arrays, copies, value, index, windows(in.a, in.m),
                               windows(rows, in.m));
  const std::vector<size_t>& close_windows = close.windows();
  run_chunks(
      close_windows.size(), kCloseWindowsPerChunk, threads,
      [&] { return cancelled(control); },
      [&](size_t x) { search(close, close_windows[x]); });
  // Thrown here, on the calling thread, after the chunks have ended. A flag set late throws too,
  // even if every search had run.
  if (cancelled(control)) throw JoinCancelled();
}

void finish_windows(const ck::RowKernels& k, const JoinInputs& in, ck::MatchSide side,
                    const ck::WindowArrays& arrays_a, const ck::WindowArrays& rows_arrays,
                    const ck::Partners& partners, Profile& profile, size_t w0, size_t w1,
                    unsigned threads, JoinControl* control) {
  const ck::AccurateJoin join = join_of(in);
  const SeriesView& rows = row_series(in);
  const ptrdiff_t first = ptrdiff_t(w0), end = ptrdiff_t(w1);
  // Rounded up: windows [1000, 10000) make (9000 + 4095) / 4096 = 3 chunks, starting at 1000, 5096
  // and 9192, the last cut off at 10000. Threads draw chunk numbers from the shared counter, so no
  // window is finished twice.
  const ptrdiff_t chunks = (end - first + kWindowsPerChunk - 1) / kWindowsPerChunk;
  std::atomic<ptrdiff_t> next_chunk{0};
  run_parallel(threads, [&](unsigned) {
    for (ptrdiff_t c = next_chunk++; c < chunks; c = next_chunk++) {
      if (cancelled(control)) return;
      const ptrdiff_t c0 = first + c * kWindowsPerChunk;
      ck::finish_profile(k, join, side, data(in.a), arrays_a, data(rows), rows_arrays,
                         partners, profile.P.data(), profile.I.data(), c0,
                         std::min(c0 + kWindowsPerChunk, end));
    }
  });
  // After a cancel the profile can mix finished distances with ranking values, so it must not be
  // finished again; a caller that wants to retry needs its own copy of the ranked bests.
  if (cancelled(control)) throw JoinCancelled();
  // Each close match searched again: every window's search reads and writes
  // only its own entries of the profile.
  bool close = false;
  // Stops at the first close match: it only decides whether building CloseMatches is worthwhile at
  // all.
  for (size_t i = w0; i < w1 && !close; ++i)
    close = ck::CloseMatches::searched(join, in.a.kinds[i], profile.P[i], profile.I[i],
                                       rows.kinds);
  if (close)
    search_close_windows(join, side, in, arrays_a, rows_arrays, partners.copies,
                         profile.P.data(), profile.I.data(), threads, control,
                         [&](const ck::CloseMatches& matches, size_t i) {
                           // The search list is built over all of A's windows, so it may name some
                           // outside [w0, w1); these must keep their entries.
                           if (i >= w0 && i < w1)
                             matches.rerank(i, profile.P[i], profile.I[i]);
                         });
  // Scaled back, a distance past the largest double is inf; as for any
  // window without a finite distance, its index is -1.
  if (in.scale != 0)
    for (size_t w = w0; w < w1; ++w) {
      // Comes after the second search, which works on the scaled series. With scale -10, a
      // distance of 3 becomes 3 * 1024 = 3072.
      profile.P[w] = std::ldexp(profile.P[w], -in.scale);
      if (std::isinf(profile.P[w])) profile.I[w] = -1;
    }
}

// Both sides must already be finished. With left 2.0 at window 7 and right 1.5 at window 40, the
// right one wins, unless copies gives 7 and 40 the same first window; then the left stays despite
// its larger distance. A window with no left match takes the right without that lookup.
Profile nearer_sides(const Profile& left, const Profile& right,
                     const ck::CopyIndex& copies) {
  Profile nearest = left;
  for (size_t w = 0; w < nearest.P.size(); ++w)
    if (right.P[w] < left.P[w] &&
        (left.I[w] < 0 || copies.first(left.I[w]) != copies.first(right.I[w]))) {
      nearest.P[w] = right.P[w];
      nearest.I[w] = right.I[w];
    }
  return nearest;
}

void finish_join(const ck::RowKernels& k, const JoinInputs& in,
                 const ck::WindowArrays& arrays_a, const ck::WindowArrays& arrays_b,
                 JoinProfiles& profiles, unsigned threads, JoinControl* control) {
  const ck::AccurateJoin join = join_of(in);
  const SeriesView& rows = row_series(in);
  // A self-join's rows are windows of A, so arrays_b is never read for one and may be empty.
  const ck::WindowArrays& rows_arrays = in.self() ? arrays_a : arrays_b;
  const ck::PartnerIndex kinds(join, rows.kinds, windows(rows, in.m));
  const ck::CopyIndex copies(join, ck::distance_windows(rows.values, rows_arrays, in.normalize),
                            rows.kinds, windows(rows, in.m));
  // Holds for both sides of a self-join, as the two indexes describe the rows' series and not a
  // side; they are built once and must outlive both finish_windows calls.
  const ck::Partners partners{kinds, copies};
  if (!in.self()) {
    finish_windows(k, in, ck::MatchSide::kEither, arrays_a, rows_arrays, partners,
                   profiles.nearest, 0, windows(in.a, in.m), threads, control);
    return;
  }
  // A self-join's windows before first_match have left it on both sides.
  const size_t first = size_t(in.first_match), p_a = windows(in.a, in.m);
  finish_windows(k, in, ck::MatchSide::kBefore, arrays_a, rows_arrays, partners,
                 profiles.left, first, p_a, threads, control);
  finish_windows(k, in, ck::MatchSide::kAfter, arrays_a, rows_arrays, partners,
                 profiles.right, first, p_a, threads, control);
  // Rebuilt for every window, including those before first_match, which get whatever their two
  // sides still hold.
  profiles.nearest = nearer_sides(profiles.left, profiles.right, copies);
}

void finish_join(const JoinInputs& in, JoinProfiles& profiles, unsigned threads,
                 JoinControl* control) {
  // The arrays and the finish below both use the best target's kernels.
  const ck::WindowArrays arrays_a = all_window_arrays(in.a, in.m, in.normalize);
  const ck::WindowArrays arrays_b =
      in.self() ? ck::WindowArrays{} : all_window_arrays(in.b, in.m, in.normalize);
  finish_join(ck::best_row_kernels(), in, arrays_a, arrays_b, profiles, threads,
              control);
}

}  // namespace corvane
