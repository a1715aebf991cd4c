// The thread-pool driver of the library's join: each thread walks its
// bands (join_walk.h) into a private profile; the private profiles are
// merged (value, then smallest index: order-free) and finished in
// parallel.
#include "backend/matrix_profile.h"

#include <algorithm>
#include <atomic>

#include "backend/join_tiles.h"
#include "backend/join_walk.h"
#include "kernels/joins/accurate.h"
#include "kernels/joins/join_rows.h"
#include "kernels/joins/tiles.h"

namespace corvane {
namespace ck = corvane_kernels;

ptrdiff_t default_exclusion_zone(size_t m, bool self) {
  return self ? ptrdiff_t(ck::exclusion_zone(m)) : -1;
}

// Returns 0 for sizes or a zone that matrix_profile would refuse, instead of throwing. The test
// must precede the subtraction, which would wrap for m > n_a. With n_a = 100 and m = 10 there are
// 91 windows.
uint64_t matrix_profile_pairs(size_t n_a, const double* B, size_t n_b,
                              size_t m, ptrdiff_t exclusion_zone) {
  if (m == 0 || m > n_a || (B && m > n_b) || (!B && exclusion_zone < 0)) return 0;
  const size_t p_a = n_a - m + 1, p_b = B ? n_b - m + 1 : p_a;
  return ck::join_pairs(ck::accurate_join(p_a, p_b, m, true, !B, exclusion_zone));
}

JoinProfiles matrix_profile(const double* A, size_t n_a, const double* B,
                            size_t n_b, size_t m, bool normalize,
                            ptrdiff_t exclusion_zone, unsigned threads,
                            JoinControl* control, TileShape shape) {
  return matrix_profile(ck::best_row_kernels(), A, n_a, B, n_b, m, normalize,
                        exclusion_zone, threads, control, shape);
}

JoinProfiles matrix_profile(const ck::RowKernels& k, const double* A, size_t n_a,
                            const double* B, size_t n_b, size_t m, bool normalize,
                            ptrdiff_t exclusion_zone, unsigned threads,
                            JoinControl* control, TileShape shape) {
  // Throws on bad arguments before any pair is walked. It has to outlive both the walk and the
  // finish, as `in` points into its series.
  const PreparedJoin prepared(k, A, n_a, B, n_b, m, normalize, exclusion_zone, threads);
  // These are still ranked values, already merged over the threads; finish_join works on them in
  // place.
  JoinProfiles profiles = ranked_profiles(k, prepared, threads, shape, control);
  const JoinInputs& in = prepared.in;
  // In a self-join arrays_b was never filled and is passed empty; the rows' arrays are then
  // arrays_a.
  finish_join(k, in, prepared.arrays_a, prepared.arrays_b, profiles, threads, control);
  return profiles;
}

}  // namespace corvane
