// A quick first guess at a join: a good candidate for every window in time
// linear in the series, before an anytime join walks its first band.
//
// Every window's z-normalized values (raw values for Euclidean distances)
// are summed over a few segments, and the sums projected onto a few random
// directions of +-1 entries; windows near each other in a projection's
// order tend to be near each other in distance. Every s-th window of A
// (s = ceil(m / 4)) takes the nearest of its neighbours in each order, by
// direct distance; the pair is then followed along its diagonal s windows
// either way, where a motif's neighbouring windows usually find theirs.
// Where windows are long enough (m >= 96), the series averaged over four
// values in a row is joined too (a sixteenth of the pairs, on the join's
// own engine), and every window tries the windows near where its coarse
// window's match puts it. Last, a sweep forward and one back: each window
// tries its neighbour's match moved along the diagonal, and its match's
// match.
//
// The result holds ranked bests as a join's walk leaves them (correlations,
// or squared distances), ready for finish_join; every candidate is an
// admissible pair, so the finished distances bound the join's from above.
// The same seed gives the same bits on every target and thread count.
#pragma once

#include <cstdint>

#include "backend/join_walk.h"
#include "backend/matrix_profile.h"

namespace corvane {

JoinProfiles seed_matches(const corvane_kernels::RowKernels& k, const PreparedJoin& prepared,
                          uint64_t seed, unsigned threads);

// The seeded bests improved by the walked ones: each window tries its
// neighbour's match moved along the diagonal, and its match's match.
JoinProfiles spread_matches(const corvane_kernels::RowKernels& k, const PreparedJoin& prepared,
                            JoinProfiles&& seeded, const JoinProfiles& walked);

// The next value of a splitmix64 sequence whose state is `state`: the
// library's seeded choices, the same on every platform.
uint64_t splitmix64(uint64_t& state);

}  // namespace corvane
