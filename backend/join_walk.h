// What the thread-pool drivers of the library's joins share: the inputs
// prepared once, and the walk of every band of the pair matrix by a pool of
// threads, each thread with its own plan (and so its own bests).
#pragma once

#include <cstddef>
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
