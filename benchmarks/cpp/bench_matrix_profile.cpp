// Benchmarks of the library's join (backend/matrix_profile.h) without
// Python: every SIMD target on one thread, and the widest target on every
// thread count up to the CPUs of the machine, at m = 100 on random walks.
//
//   build/bench/benchmarks/cpp/bench_matrix_profile [--benchmark_filter=...]
//
// "pairs/s" counts the window pairs a join compares, as the progress bar
// does (corvane::matrix_profile_pairs).
#include <benchmark/benchmark.h>

#include <cstddef>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backend/matrix_profile.h"
#include "kernels/joins/join_rows.h"

namespace {

// Builds its benchmark list at run time, because the supported kernel tables are known only then.
// Each entry carries one table and two flags into a shared body, which reads the series length and
// thread count from the benchmark's two arguments. Registration has to precede the run in main.
constexpr size_t kM = 100;

std::vector<double> random_walk(size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> step(0.0, 1.0);
  std::vector<double> T(n);
  double x = 0.0;
  for (double& v : T) v = x += step(gen);
  return T;
}

void run(benchmark::State& state, const corvane_kernels::RowKernels* k,
         bool self, bool normalize) {
  const size_t n = static_cast<size_t>(state.range(0));
  const unsigned threads = static_cast<unsigned>(state.range(1));
  const std::vector<double> A = random_walk(n, 1);
  const std::vector<double> B = random_walk(n, 2);
  // The null pointer is what selects a self-join; B is still filled, but outside the timed loop.
  const double* b = self ? nullptr : B.data();
  for (auto _ : state) {
    corvane::JoinProfiles p = corvane::matrix_profile(
        *k, A.data(), n, b, n, kM, normalize,
        corvane::default_exclusion_zone(kM, self), threads, nullptr, {});
    benchmark::DoNotOptimize(p.nearest.P.data());
  }
  // The count is for one call; the library multiplies it by the iterations and divides by the
  // elapsed time.
  state.counters["pairs/s"] = benchmark::Counter(
      static_cast<double>(corvane::matrix_profile_pairs(
          n, b, n, kM, corvane::default_exclusion_zone(kM, self))),
      benchmark::Counter::kIsIterationInvariantRate);
}

void register_all() {
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  const long cpus = std::max(1u, std::thread::hardware_concurrency());
  for (const corvane_kernels::RowKernels* k :
       corvane_kernels::supported_row_kernels()) {
    // Relies on the list being ordered widest target first.
    const bool widest = k == corvane_kernels::supported_row_kernels().front();
    for (bool self : {true, false}) {
      for (bool normalize : {true, false}) {
        const std::string name = std::string(self ? "self" : "ab") + "/" +
                                 (normalize ? "znorm" : "raw") + "/" + k->name;
        // Wall time is needed because the main thread's CPU time would leave out work done on
        // other threads.
        auto* b = benchmark::RegisterBenchmark(name.c_str(), run, k, self, normalize)
                      ->Unit(benchmark::kMillisecond)
                      ->UseRealTime();
        for (long n : {1L << 14, 1L << 16, 1L << 17}) {
          // For n = 16384, AB joins two series of 8192, so 8093 windows each.
          b->Args({self ? n : n / 2, 1});
          // Thread counts double: 12 CPUs give 2, 4 and 8 besides the single-thread run.
          if (widest)
            for (long t = 2; t <= cpus; t *= 2) b->Args({self ? n : n / 2, t});
        }
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  // Strips the flags it recognizes from argv, so the next check sees only leftovers.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("m", std::to_string(kM));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
