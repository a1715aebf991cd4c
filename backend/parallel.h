// A fork-join of std::threads for one call: no pool outlives it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>

namespace corvane {

// Runs body(t) for t = 0 .. threads-1, body(0) on the calling thread, and
// rethrows the first exception any of them threw once all have ended.
void run_parallel(unsigned threads, const std::function<void(unsigned)>& body);

// Threads that meet at wait() again and again: none passes until all have
// arrived. Waiting threads yield, so more threads than cores still move.
class Barrier {
 public:
  explicit Barrier(unsigned count) : count_(count) {}
  void wait() {
    const unsigned round = round_.load(std::memory_order_acquire);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == count_) {
      arrived_.store(0, std::memory_order_relaxed);
      round_.fetch_add(1, std::memory_order_acq_rel);
      return;
    }
    while (round_.load(std::memory_order_acquire) == round) std::this_thread::yield();
  }

 private:
  const unsigned count_;
  std::atomic<unsigned> arrived_{0}, round_{0};
};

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
