// Close matches, z-normalized: where a window's best match is within a few
// thousandths of a unit, ranking by correlation cannot order its
// candidates (their correlations agree to the last digits the recurrences
// keep), and the match picked may be twice as far as the best. The windows
// that matched one another that closely, or whose z-normalized values
// round alike, form groups (a repeated shape and its near copies); each
// such window is re-ranked against every window of its group by direct
// distance, ties to the smallest index (exact copies count once, and the
// match goes to the smallest admissible copy, as in the finish). A match
// already within a rounding of the library's tolerance of 0 is left: no
// other can be more than that nearer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/joins/accurate.h"

namespace corvane_kernels {

// value/index: the finished distances and matches of the p_a windows of A
// (B holds p_b windows; for a self-join B is A). Updates both in place.
void rerank_close_matches(const AccurateJoin& join, SeriesData a,
                          const WindowArrays& arrays_a, SeriesData b,
                          const WindowArrays& arrays_b, const CopyIndex& copies,
                          double* value, int64_t* index, size_t p_a, size_t p_b);

}  // namespace corvane_kernels
