// The library's matrix profile: accurate arithmetic on real data (gaps,
// flat stretches, offsets), the index of every window's best match, and a
// pool of threads, with the same bits for every thread count and tile shape
// (kernels/joins/accurate.h describes the arithmetic).
//
// Self-join: for every window of A, the nearest window of A outside its
// exclusion zone (|i - j| > ceil(m/4) by default), and the nearest before
// and after it. AB-join: for every window of A, the nearest window of B
// (outside an exclusion zone, if given). Windows holding NaN or +-inf get P = inf and I = -1
// and are never anyone's match; so does a window with nothing admissible to
// match. Among matches at the same ranked distance the smallest index wins.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace corvane_kernels {
struct RowKernels;
}

namespace corvane {

// Progress and cancellation, shared with whoever watches a running join.
struct JoinControl {
  std::atomic<uint64_t> pairs_done{0};
  std::atomic<bool> cancel{false};
};

// Whether a join watched by control (null: unwatched) was asked to stop.
inline bool cancelled(const JoinControl* control) {
  return control && control->cancel.load(std::memory_order_relaxed);
}

// Thrown by matrix_profile when its control's cancel flag was set.
class JoinCancelled : public std::runtime_error {
 public:
  JoinCancelled() : std::runtime_error("matrix profile cancelled") {}
};

// How the pair matrix is cut into work: diagonals per band and rows per
// tile; 0 chooses. Any shape gives the same result.
struct TileShape {
  ptrdiff_t band_width = 0;
  ptrdiff_t tile_rows = 0;
};

struct Profile {
  std::vector<double> P;   // distance of every window of A to its match
  std::vector<int64_t> I;  // the match's window index (of B for AB-joins), or -1
};

// What a join gives: every window's nearest match and, for a self-join, its
// nearest window before it (left) and after it (right), outside the
// exclusion zone; left and right are empty for an AB-join.
struct JoinProfiles {
  Profile nearest, left, right;
};

// The exclusion zone by default: ceil(m/4) for a self-join, -1 (none) for
// an AB-join.
ptrdiff_t default_exclusion_zone(size_t m, bool self);

// Pairs of windows a join compares (what JoinControl::pairs_done counts up
// to). B null: self-join of A.
uint64_t matrix_profile_pairs(size_t n_a, const double* B, size_t n_b,
                              size_t m, ptrdiff_t exclusion_zone);

// Windows i of A and j of B (of A) are compared only when |i - j| >
// exclusion_zone (-1: every pair, for AB-joins only). Requires 1 <= m <=
// n_a (and m <= n_b for an AB-join), threads >= 1 and exclusion_zone >= 0
// for a self-join; throws std::invalid_argument otherwise, std::bad_alloc
// when memory runs out, JoinCancelled when cancelled. The threads check
// the cancel flag between tiles.
JoinProfiles matrix_profile(const double* A, size_t n_a, const double* B,
                            size_t n_b, size_t m, bool normalize,
                            ptrdiff_t exclusion_zone, unsigned threads,
                            JoinControl* control = nullptr, TileShape shape = {});

// The same with a chosen SIMD target (the one above uses the widest the
// CPU supports; every target gives the same bits).
JoinProfiles matrix_profile(const corvane_kernels::RowKernels& kernels,
                            const double* A, size_t n_a, const double* B,
                            size_t n_b, size_t m, bool normalize,
                            ptrdiff_t exclusion_zone, unsigned threads,
                            JoinControl* control, TileShape shape);

}  // namespace corvane
