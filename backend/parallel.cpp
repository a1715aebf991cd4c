/*
 * Forks threads - 1 workers, runs share 0 on the caller, and joins them all before reporting a
 * failure.
 */
#include "backend/parallel.h"

#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane {

void run_parallel(unsigned threads, const std::function<void(unsigned)>& body) {
  std::exception_ptr error;
  std::mutex error_lock;
  // An exception escaping a std::thread's function would call std::terminate.
  auto guarded = [&](unsigned t) {
    try {
      body(t);
    } catch (...) {
      std::lock_guard<std::mutex> hold(error_lock);
      if (!error) error = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  // Zero threads would wrap around; body(0) still runs then.
  pool.reserve(threads > 0 ? threads - 1 : 0);
  try {
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(guarded, t);
  } catch (...) {
    // Destroying a joinable thread terminates the program, so those already started are joined
    // first.
    for (std::thread& th : pool) th.join();
    throw;
  }
  guarded(0);
  for (std::thread& th : pool) th.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace corvane
