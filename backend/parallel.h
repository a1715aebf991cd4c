// A fork-join of std::threads for one call: no pool outlives it.
#pragma once

#include <functional>

namespace corvane {

// Runs body(t) for t = 0 .. threads-1, body(0) on the calling thread, and
// rethrows the first exception any of them threw once all have ended.
void run_parallel(unsigned threads, const std::function<void(unsigned)>& body);

}  // namespace corvane
