// The library's join as independent tiles, for drivers that run tiles in
// other processes (a cluster): prepare each series once, run any tile from
// the prepared series and its band's state, merge the tiles' bests in any
// order, finish. Every piece gives the same bits wherever it runs, so the
// result equals corvane::matrix_profile's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "backend/matrix_profile.h"
#include "kernels/joins/accurate.h"

namespace corvane_kernels {
class CloseMatches;
class CopyIndex;
}

namespace corvane {

using PreparedSeries = corvane_kernels::PreparedSeries;

// The power of two both series of a join are scaled by (B null for a
// self-join): for raw distances, so that squares of differences neither
// overflow nor underflow (the finish scales the distances back); 0 for
// z-normalized joins, which scale each series on its own.
int join_scale(const double* A, size_t n_a, const double* B, size_t n_b,
               size_t m, bool normalize);

// A series ready for the join (finite values, scaled by 2^scale, and the
// kind of every window). Requires 1 <= m <= n.
PreparedSeries prepare_join_series(const double* T, size_t n, size_t m,
                                   bool normalize, int scale = 0);
PreparedSeries prepare_join_series(const corvane_kernels::RowKernels& k,
                                   const double* T, size_t n, size_t m,
                                   bool normalize, int scale);

// A prepared series as the tiles read it.
struct SeriesView {
  const double* values;
  const uint8_t* kinds;
  size_t n;
};

// The join of A against B (B.values null: self-join of A). Windows i of A
// and j of B are compared only when |i - j| > excl (-1: every pair; a
// self-join needs excl >= 0).
struct JoinInputs {
  SeriesView a, b;
  size_t m;
  bool normalize;
  ptrdiff_t excl;
  int scale = 0;  // the series' values are scaled by 2^scale (join_scale)
  // Windows of B before this one take no part in the finish (AccurateJoin's
  // first_match): a stream that keeps only its last values.
  ptrdiff_t first_match = 0;
  bool self() const { return b.values == nullptr; }
};

// The join's shape and arithmetic. Throws std::invalid_argument for a
// self-join without an exclusion zone.
corvane_kernels::AccurateJoin join_of(const JoinInputs& in);

// Rows (windows of B, or of A for a self-join), columns (windows of A) and
// diagonals of the join.
using JoinGeometry = corvane_kernels::PairGrid;
JoinGeometry join_geometry(const JoinInputs& in);

// The ranges [d0, d1) of diagonals the join walks (an AB-join with an
// exclusion zone skips the zone's); a tile lies in one of them.
std::vector<std::pair<ptrdiff_t, ptrdiff_t>> join_diagonals(const JoinInputs& in);

// Bests of the windows a tile touched: ranked values and indices of windows
// [first, first + value.size()) of A: a self-join's rows (`rows`: each
// row's nearest window after it) or the columns (a self-join's: each
// column's nearest window before it; an AB-join's: its nearest window).
struct TileBests {
  ptrdiff_t first = 0;
  bool rows = false;
  std::vector<double> value;
  std::vector<int64_t> index;
};

// One tile of a join, as every kind of tile run walks it: the band and rows
// clipped to the join's, the columns they reach, the window arrays of those
// columns and rows only, and the walk in sub-bands that stay in cache.
// Throws std::invalid_argument when the band reaches into the exclusion
// zone.
struct TileFrame {
  corvane_kernels::AccurateJoin join;
  const corvane_kernels::RowKernels& kernels;
  ptrdiff_t d0 = 0, d1 = 0, r0 = 0, r1 = 0;  // clipped
  ptrdiff_t c0 = 0, c1 = 0;                  // the columns the rows reach
  corvane_kernels::WindowArrays col_arrays, row_arrays;
  bool rows_share_columns = false;  // a self-join's rows read col_arrays

  TileFrame(const JoinInputs& in, ptrdiff_t band0, ptrdiff_t band1, ptrdiff_t row0,
            ptrdiff_t row1);
  bool empty() const { return d0 >= d1 || r0 >= r1; }
  const corvane_kernels::WindowArrays& rows_arrays() const {
    return rows_share_columns ? col_arrays : row_arrays;
  }
  // Walks the tile; state as run_join_tile's.
  void walk(const corvane_kernels::JoinPlan& plan, double* state) const;
};

// Rows [r0, r1) of band [d0, d1) (rows clipped to the band's; the band must
// lie in one range of join_diagonals). state holds d1 - d0 values: the
// band's state after row r0 - 1 on entry (ignored when r0 is the band's
// first row), after row r1 - 1 on return. Returns the bests of the windows
// the tile touches: its columns' and, for a self-join, its rows' apart.
// Window statistics are computed for those windows only, so memory and
// work beyond the pairs are O(r1 - r0 + d1 - d0). Wide bands are walked a
// few thousand diagonals at a time, at the speed of narrow ones. Parts are
// merged one by one, each into the profile of its side.
std::vector<TileBests> run_join_tile(const JoinInputs& in, ptrdiff_t d0,
                                     ptrdiff_t d1, ptrdiff_t r0, ptrdiff_t r1,
                                     double* state);

// The profile before any tile: every window at the ranking's identity.
Profile initial_profile(const JoinInputs& in);

// Merges a tile's bests into a running profile of `count` windows
// (order-free), ranked as a z-normalized join (normalize) or a raw one.
void merge_tile(bool normalize, const TileBests& tile, double* P,
                int64_t* I, size_t count);

// The window arrays of every window of a prepared series.
corvane_kernels::WindowArrays all_window_arrays(const SeriesView& s, size_t m,
                                                bool normalize);

// Turns the merged ranked bests into distances and final indices, on
// `threads` threads with the kernels of target k, from the window arrays of
// every window of A and B (arrays_b unused for a self-join). An AB-join's
// bests are in profiles.nearest; a self-join's in profiles.left (the
// columns') and profiles.right (the rows'), and its nearest is then the
// nearer of each window's two (the left one on a tie, its index being the
// smaller, and where the two hold the same values: their distances then
// differ by rounding alone). A self-join's windows before in.first_match
// are left as they are. Throws JoinCancelled if control's flag is set.
void finish_join(const corvane_kernels::RowKernels& k, const JoinInputs& in,
                 const corvane_kernels::WindowArrays& arrays_a,
                 const corvane_kernels::WindowArrays& arrays_b,
                 JoinProfiles& profiles, unsigned threads, JoinControl* control);

// Searches again the windows of A whose finished match is close
// (close_matches.h): value and index hold every window's match, taken on
// `side`; arrays_a and rows_arrays cover every window of A and of the rows'
// series. search(close, i) runs for each such window i, in chunks over
// `threads` threads, and may write only window i's results. Throws
// JoinCancelled if control's flag is set.
using CloseWindowSearch =
    std::function<void(const corvane_kernels::CloseMatches& close, size_t window)>;
void search_close_windows(const corvane_kernels::AccurateJoin& join,
                          corvane_kernels::MatchSide side, const JoinInputs& in,
                          const corvane_kernels::WindowArrays& arrays_a,
                          const corvane_kernels::WindowArrays& rows_arrays,
                          const corvane_kernels::CopyIndex& copies, const double* value,
                          const int64_t* index, unsigned threads, JoinControl* control,
                          const CloseWindowSearch& search);

// Finishes windows [w0, w1) of A of one side (as finish_join finishes
// every window): profile holds the ranked bests of at least the first w1
// windows, matched on `side`, and receives their distances and final
// indices; the windows before w0 are read, already finished, only to find
// which windows are searched again (no window before w0 is).
void finish_windows(const corvane_kernels::RowKernels& k, const JoinInputs& in,
                    corvane_kernels::MatchSide side,
                    const corvane_kernels::WindowArrays& arrays_a,
                    const corvane_kernels::WindowArrays& rows_arrays,
                    const corvane_kernels::Partners& partners, Profile& profile,
                    size_t w0, size_t w1, unsigned threads, JoinControl* control);

// A self-join's nearest from its finished sides: each window's nearer
// neighbour of the two, the left one on a tie and where the two hold the
// same values (their distances then differ by rounding alone).
Profile nearer_sides(const Profile& left, const Profile& right,
                     const corvane_kernels::CopyIndex& copies);

// The same with the best target, computing the window arrays first.
void finish_join(const JoinInputs& in, JoinProfiles& profiles, unsigned threads,
                 JoinControl* control = nullptr);

}  // namespace corvane
