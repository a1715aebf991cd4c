// Benchmarks of corvane's kernels alone, without Python.
//
//   cmake -S . -B build-bench -DCORVANE_BUILD_BENCHMARKS=ON
//   cmake --build build-bench -j2
//   build-bench/benchmarks/cpp/bench_kernels [--benchmark_filter=selfjoin/]
//
// Every join driver runs once per SIMD target this CPU supports (the target
// name is part of the benchmark name), at m = 100: self-joins for
// n = 2^13 .. 2^17 (and 2^18 .. 2^20 on the widest target, where the series
// leaves the caches) and AB-joins for 2^15 x 2^15. The counter "pairs/s" is
// pair-updates per second: self-join pairs (i, j) with i < j and
// j - i > ceil(m/4), AB-join pairs p1 * p2. The statistics and FFT kernels
// run at n = 2^20 and report "values/s"; next to the FFT kernel,
// sliding_dot_product_fft_floor times its three pocketfft transforms alone.
// Inputs are fixed random walks. On x86-64, core_clock measures the clock the
// core runs at (a chain of dependent additions, one per cycle) and
// fma256_throughput and fma512_throughput how many 256-bit and 512-bit fused
// multiply-adds it retires per second, so that pair rates can be turned into
// cycles per pair and set against the core's arithmetic.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kernels/joins/join_rows.h"
#include "kernels/kernels.h"
#include "pocketfft_hdronly.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr size_t kM = 100;

std::vector<double> random_walk(size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> step(0.0, 1.0);
  std::vector<double> T(n);
  double x = 0.0;
  for (double& v : T) v = x += step(gen);
  return T;
}

double self_pairs(size_t n) {
  const double p = static_cast<double>(n - kM + 1);
  const double k = p - std::ceil(static_cast<double>(kM) / 4.0) - 1.0;
  return k * (k + 1.0) / 2.0;
}

double ab_pairs(size_t n1, size_t n2) {
  return static_cast<double>(n1 - kM + 1) * static_cast<double>(n2 - kM + 1);
}

using SelfDriver = void (*)(const corvane_kernels::RowKernels&, const double*,
                            double*, size_t, size_t);
using AbDriver = void (*)(const corvane_kernels::RowKernels&, const double*,
                          const double*, double*, size_t, size_t, size_t);

void run_self(benchmark::State& state, const corvane_kernels::RowKernels* k,
              SelfDriver join) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::vector<double> T = random_walk(n, 1);
  std::vector<double> P(n - kM + 1);
  for (auto _ : state) {
    join(*k, T.data(), P.data(), n, kM);
    benchmark::DoNotOptimize(P.data());
    benchmark::ClobberMemory();
  }
  state.counters["pairs/s"] = benchmark::Counter(
      self_pairs(n), benchmark::Counter::kIsIterationInvariantRate);
}

void run_ab(benchmark::State& state, const corvane_kernels::RowKernels* k,
            AbDriver join) {
  const size_t n1 = static_cast<size_t>(state.range(0));
  const size_t n2 = static_cast<size_t>(state.range(1));
  const std::vector<double> T1 = random_walk(n1, 1);
  const std::vector<double> T2 = random_walk(n2, 2);
  std::vector<double> P(n1 - kM + 1);
  for (auto _ : state) {
    join(*k, T1.data(), T2.data(), P.data(), n1, n2, kM);
    benchmark::DoNotOptimize(P.data());
    benchmark::ClobberMemory();
  }
  state.counters["pairs/s"] = benchmark::Counter(
      ab_pairs(n1, n2), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_compute_mean_std(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::vector<double> T = random_walk(n, 1);
  std::vector<double> mu(n - kM + 1), sigma(n - kM + 1);
  for (auto _ : state) {
    compute_mean_std(T.data(), mu.data(), sigma.data(), n, kM);
    benchmark::DoNotOptimize(mu.data());
    benchmark::DoNotOptimize(sigma.data());
    benchmark::ClobberMemory();
  }
  state.counters["values/s"] = benchmark::Counter(
      static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_compute_mean_std)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_sliding_dot_product_fft(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::vector<double> T = random_walk(n, 1);
  const std::vector<double> Q = random_walk(kM, 3);
  std::vector<double> out(n - kM + 1);
  for (auto _ : state) {
    sliding_dot_product_fft(T.data(), Q.data(), out.data(), n, kM);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["values/s"] = benchmark::Counter(
      static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_sliding_dot_product_fft)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);

// The floor under sliding_dot_product_fft: its three transforms of length
// 2n alone, as pocketfft's own r2c/c2r entries run them (a plan per call,
// inputs and outputs copied through pocketfft's scratch), on buffers that are
// allocated, zero-padded and filled before the timing. Nothing else: no
// allocation, padding, spectrum product or output copy.
void BM_sliding_dot_product_fft_floor(benchmark::State& state) {
  using complex_t = std::complex<double>;
  const size_t n = static_cast<size_t>(state.range(0));
  const size_t N = 2 * n, bins = n + 1;
  const std::vector<double> T = random_walk(n, 1);
  const std::vector<double> Q = random_walk(kM, 3);
  std::vector<double> series(N, 0.0), query(N, 0.0), result(N);
  std::copy(T.begin(), T.end(), series.begin());
  std::reverse_copy(Q.begin(), Q.end(), query.begin());
  std::vector<complex_t> series_spectrum(bins), query_spectrum(bins);
  for (auto _ : state) {
    pocketfft::r2c<double>({N}, {sizeof(double)}, {sizeof(complex_t)}, 0,
                           pocketfft::FORWARD, query.data(),
                           query_spectrum.data(), 1.0, 1);
    pocketfft::r2c<double>({N}, {sizeof(double)}, {sizeof(complex_t)}, 0,
                           pocketfft::FORWARD, series.data(),
                           series_spectrum.data(), 1.0, 1);
    pocketfft::c2r<double>({N}, {sizeof(complex_t)}, {sizeof(double)}, 0,
                           pocketfft::BACKWARD, query_spectrum.data(),
                           result.data(), 1.0 / static_cast<double>(N), 1);
    benchmark::DoNotOptimize(series_spectrum.data());
    benchmark::DoNotOptimize(result.data());
    benchmark::ClobberMemory();
  }
  state.counters["values/s"] = benchmark::Counter(
      static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_sliding_dot_product_fft_floor)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);

#if defined(__x86_64__)
// Dependent integer additions of a register retire one per cycle on every
// x86-64 core, so their rate is the clock of the core while it runs the
// benchmarks. (Additions of an immediate will not do: recent cores fold
// chains of them at register renaming, several per cycle.)
void BM_core_clock(benchmark::State& state) {
  constexpr uint64_t kBlocks = uint64_t{1} << 22, kAddsPerBlock = 8;
  for (auto _ : state) {
    uint64_t x = 0, one = 1;
    for (uint64_t i = 0; i < kBlocks; ++i)
      asm volatile(
          "add %1, %0\n\tadd %1, %0\n\tadd %1, %0\n\tadd %1, %0\n\t"
          "add %1, %0\n\tadd %1, %0\n\tadd %1, %0\n\tadd %1, %0"
          : "+r"(x)
          : "r"(one));
    benchmark::DoNotOptimize(x);
  }
  state.counters["cycles/s"] = benchmark::Counter(
      static_cast<double>(kBlocks * kAddsPerBlock),
      benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_core_clock)->Unit(benchmark::kMillisecond);

// Independent 512-bit fused multiply-adds, enough chains in flight to hide
// their latency: the core's peak rate for the joins' main operation.
__attribute__((target("avx512f"))) void BM_fma512_throughput(benchmark::State& state) {
  constexpr int kChains = 16;
  constexpr uint64_t kRounds = uint64_t{1} << 20;
  const __m512d a = _mm512_set1_pd(0.999999), b = _mm512_set1_pd(1e-9);
  for (auto _ : state) {
    __m512d acc[kChains];
    for (int c = 0; c < kChains; ++c) acc[c] = _mm512_set1_pd(c);
    for (uint64_t i = 0; i < kRounds; ++i)
      for (int c = 0; c < kChains; ++c) acc[c] = _mm512_fmadd_pd(acc[c], a, b);
    for (int c = 0; c < kChains; ++c) benchmark::DoNotOptimize(acc[c]);
  }
  state.counters["fma512/s"] = benchmark::Counter(
      static_cast<double>(kRounds * kChains), benchmark::Counter::kIsIterationInvariantRate);
}

// The same with 256-bit operations, on AVX2 cores: 12 chains cover two
// units of 5 cycles' latency, and with the two constants fit AVX2's 16
// registers.
__attribute__((target("avx2,fma"))) void BM_fma256_throughput(benchmark::State& state) {
  constexpr int kChains = 12;
  constexpr uint64_t kRounds = uint64_t{1} << 21;
  const __m256d a = _mm256_set1_pd(0.999999), b = _mm256_set1_pd(1e-9);
  for (auto _ : state) {
    __m256d acc[kChains];
    for (int c = 0; c < kChains; ++c) acc[c] = _mm256_set1_pd(c);
    for (uint64_t i = 0; i < kRounds; ++i)
      for (int c = 0; c < kChains; ++c) acc[c] = _mm256_fmadd_pd(acc[c], a, b);
    for (int c = 0; c < kChains; ++c) benchmark::DoNotOptimize(acc[c]);
  }
  state.counters["fma256/s"] = benchmark::Counter(
      static_cast<double>(kRounds * kChains), benchmark::Counter::kIsIterationInvariantRate);
}

void register_clock_calibration() {
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
    benchmark::RegisterBenchmark("fma256_throughput", BM_fma256_throughput)
        ->Unit(benchmark::kMillisecond);
  if (__builtin_cpu_supports("avx512f"))
    benchmark::RegisterBenchmark("fma512_throughput", BM_fma512_throughput)
        ->Unit(benchmark::kMillisecond);
}
#else
void register_clock_calibration() {}
#endif

// The join drivers, registered once per supported SIMD target.
void register_joins() {
  using namespace corvane_kernels;
  const struct {
    const char* name;
    SelfDriver join;
  } selfs[] = {{"selfjoin", &corvane_kernels::selfjoin},
               {"selfjoin_ed", &corvane_kernels::selfjoin_ed}};
  const struct {
    const char* name;
    AbDriver join;
  } abs_[] = {{"abjoin", &corvane_kernels::abjoin},
              {"abjoin_ed", &corvane_kernels::abjoin_ed}};
  for (const RowKernels* k : supported_row_kernels()) {
    for (const auto& s : selfs) {
      const std::string name = std::string(s.name) + "/" + k->name;
      auto* bench = benchmark::RegisterBenchmark(name.c_str(), run_self, k, s.join)
                        ->RangeMultiplier(2)
                        ->Range(1 << 13, 1 << 17)
                        ->Unit(benchmark::kMillisecond);
      // Past the caches, on the widest target only (2^20: minutes a call on
      // the others).
      if (k == &best_row_kernels())
        for (int log_n = 18; log_n <= 20; ++log_n) bench->Arg(int64_t{1} << log_n);
    }
    for (const auto& a : abs_) {
      const std::string name = std::string(a.name) + "/" + k->name;
      benchmark::RegisterBenchmark(name.c_str(), run_ab, k, a.join)
          ->Args({1 << 15, 1 << 15})
          ->Unit(benchmark::kMillisecond);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_clock_calibration();
  register_joins();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("m", std::to_string(kM));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
