// A fork-join of std::threads for one call: no pool outlives it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>

namespace corvane {

// Runs body(t) for t = 0 .. threads-1, body(0) on the calling thread, and
// rethrows the first exception any of them threw once all have ended.
void run_parallel(unsigned threads, const std::function<void(unsigned)>& body);

// Runs work(i) for i = 0 .. count-1 on `threads` threads, taking `chunk`
// items at a time; a thread stops taking more once stop() is true.
template <class Stop, class Work>
void run_chunks(size_t count, size_t chunk, unsigned threads, const Stop& stop,
                const Work& work) {
  std::atomic<size_t> next{0};
  run_parallel(threads, [&](unsigned) {
    for (size_t c = next.fetch_add(chunk); c < count; c = next.fetch_add(chunk)) {
      if (stop()) return;
      for (size_t i = c; i < std::min(c + chunk, count); ++i) work(i);
    }
  });
}

}  // namespace corvane
