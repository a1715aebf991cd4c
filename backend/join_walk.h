// What the thread-pool drivers of the library's joins share: the inputs
// prepared once, and the walk of every band of the pair matrix by a pool of
// threads, each thread with its own plan (and so its own bests).
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "backend/join_tiles.h"
#include "backend/matrix_profile.h"
#include "kernels/joins/accurate.h"
#include "kernels/joins/tiles.h"

namespace corvane {

// A join's prepared series, inputs and window arrays. Not copyable: the
// inputs point into the series.
struct PreparedJoin {
  PreparedSeries a, b;
  JoinInputs in;
  corvane_kernels::AccurateJoin join;
  corvane_kernels::WindowArrays arrays_a, arrays_b;

  PreparedJoin(const corvane_kernels::RowKernels& k, const double* A, size_t n_a,
               const double* B, size_t n_b, size_t m, bool normalize,
               ptrdiff_t exclusion_zone, unsigned threads);
  PreparedJoin(const PreparedJoin&) = delete;
  PreparedJoin& operator=(const PreparedJoin&) = delete;

  // The rows' series and arrays: B's, or A's for a self-join.
  const SeriesView& rows() const { return in.self() ? in.a : in.b; }
  const corvane_kernels::WindowArrays& rows_arrays() const {
    return in.self() ? arrays_a : arrays_b;
  }
};

// Diagonals per band of a join walked by walk_bands: the widest band.
ptrdiff_t band_width(const corvane_kernels::AccurateJoin& join, unsigned threads,
                     const TileShape& shape);

// A band of diagonals [d0, d1) of a join and the pairs it holds.
struct Band {
  ptrdiff_t d0, d1;
  uint64_t pairs;
};

// The join's bands of `width` diagonals, in the order of its diagonals.
std::vector<Band> join_bands(const corvane_kernels::AccurateJoin& join, ptrdiff_t width);

// Walks one tile on thread t: rows [r0, r1) of band [d0, d1), the rows of a
// band in order; returns the pairs visited.
using TileWalker =
    std::function<uint64_t(unsigned t, ptrdiff_t d0, ptrdiff_t d1, ptrdiff_t r0, ptrdiff_t r1)>;
// Called on thread t after a band's last tile.
using BandDone = std::function<void(unsigned t, const Band& band)>;

// Hands the bands of the join, largest first, to `threads` threads, each
// band walked tile by tile by walk_tile. Checks the cancel flag between
// tiles and throws JoinCancelled if it was set.
void walk_bands(const corvane_kernels::AccurateJoin& join, unsigned threads,
                const TileShape& shape, JoinControl* control, const TileWalker& walk_tile,
                const BandDone& band_done = {});

// The same for the given bands, handed out in their order; tiles of
// shape.tile_rows rows (0: chosen for the bands' width). A band cut short
// by the cancel flag is not reported to band_done.
void walk_band_list(const corvane_kernels::AccurateJoin& join, const std::vector<Band>& work,
                    unsigned threads, const TileShape& shape, JoinControl* control,
                    const TileWalker& walk_tile, const BandDone& band_done = {});

// Walks every band of the join, tile by tile, on `threads` threads; thread
// t walks with plans[t]. Checks the cancel flag between tiles and throws
// JoinCancelled if it was set. final_states, when given, receives each
// walked diagonal d's value after its last row at [d - join.grid.d_min].
void walk_join(const corvane_kernels::AccurateJoin& join,
               const std::vector<corvane_kernels::JoinPlan>& plans, unsigned threads,
               const TileShape& shape, JoinControl* control,
               double* final_states = nullptr);

// The ranked bests of a prepared join, before the finish: an AB-join's in
// nearest, a self-join's in left (each window's nearest before it) and
// right (after it). final_states as walk_join's.
JoinProfiles ranked_profiles(const corvane_kernels::RowKernels& k,
                             const PreparedJoin& prepared, unsigned threads,
                             const TileShape& shape, JoinControl* control,
                             double* final_states = nullptr);

}  // namespace corvane
