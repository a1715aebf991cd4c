// The thread-pool driver of the library's join: bands of diagonals are
// handed out, largest first, to a pool of threads; each thread walks its
// bands tile by tile into a private profile, checking the cancel flag
// between tiles; the private profiles are merged (value, then smallest
// index: order-free) and finished in parallel.
#include "backend/matrix_profile.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "kernels/joins/accurate.h"
#include "kernels/joins/join_rows.h"
#include "kernels/joins/tiles.h"

namespace corvane {
namespace {

namespace ck = corvane_kernels;

constexpr ptrdiff_t kBandWidth = 1024;
constexpr ptrdiff_t kMinBandWidth = 64;
constexpr ptrdiff_t kBandsPerThread = 4;
constexpr uint64_t kPairsPerTile = uint64_t{1} << 22;
constexpr ptrdiff_t kWindowsPerChunk = 4096;

// Runs body(thread) on `threads` threads and rethrows the first exception.
void run_parallel(unsigned threads, const std::function<void(unsigned)>& body) {
  std::exception_ptr error;
  std::mutex error_lock;
  auto guarded = [&](unsigned t) {
    try {
      body(t);
    } catch (...) {
      std::lock_guard<std::mutex> hold(error_lock);
      if (!error) error = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  try {
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(guarded, t);
  } catch (...) {
    for (std::thread& th : pool) th.join();
    throw;
  }
  guarded(0);
  for (std::thread& th : pool) th.join();
  if (error) std::rethrow_exception(error);
}

bool cancelled(const JoinControl* control) {
  return control && control->cancel.load(std::memory_order_relaxed);
}

struct Band {
  ptrdiff_t d0, d1;
  uint64_t pairs;
};

// Bands of the join, largest first, so the last ones handed out are small.
std::vector<Band> bands(const ck::JoinPlan& plan, ptrdiff_t width) {
  std::vector<Band> out;
  for (ptrdiff_t d0 = plan.d_min; d0 < plan.d_max; d0 += width) {
    const ptrdiff_t d1 = std::min(d0 + width, plan.d_max);
    out.push_back({d0, d1, ck::tile_pairs(plan, d0, d1, 0, plan.rows)});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Band& a, const Band& b) { return a.pairs > b.pairs; });
  return out;
}

ptrdiff_t band_width(const ck::AccurateJoin& join, unsigned threads,
                     const TileShape& shape) {
  if (shape.band_width > 0) return shape.band_width;
  const ptrdiff_t diagonals = std::max<ptrdiff_t>(join.d_max - join.d_min, 1);
  const ptrdiff_t for_balance = diagonals / (kBandsPerThread * ptrdiff_t(threads));
  return std::clamp(for_balance, kMinBandWidth, kBandWidth);
}

ptrdiff_t tile_rows(ptrdiff_t width, const TileShape& shape) {
  if (shape.tile_rows > 0) return shape.tile_rows;
  return std::max<ptrdiff_t>(ptrdiff_t(kPairsPerTile) / width, 64);
}

void require_arguments(size_t n_a, const double* B, size_t n_b, size_t m,
                       unsigned threads) {
  if (m == 0) throw std::invalid_argument("window length m must be at least 1");
  if (m > n_a)
    throw std::invalid_argument("window length m exceeds the length of T");
  if (B && m > n_b)
    throw std::invalid_argument("window length m exceeds the length of T_B");
  if (threads == 0) throw std::invalid_argument("threads must be at least 1");
}

// Each thread's own profile: ranked values and indices of every column.
struct PrivateBests {
  std::vector<double> value;
  std::vector<int64_t> index;
  PrivateBests(size_t count, double identity)
      : value(count, identity), index(count, -1) {}
};

}  // namespace

uint64_t matrix_profile_pairs(size_t n_a, const double* B, size_t n_b,
                              size_t m) {
  if (m == 0 || m > n_a || (B && m > n_b)) return 0;
  const size_t p_a = n_a - m + 1, p_b = B ? n_b - m + 1 : p_a;
  const ck::AccurateJoin join = ck::accurate_join(p_a, p_b, m, true, !B);
  ck::JoinPlan plan{};
  plan.rows = join.rows;
  plan.cols = join.cols;
  uint64_t pairs = 0;
  for (ptrdiff_t d0 = join.d_min; d0 < join.d_max; d0 += kBandWidth)
    pairs += ck::tile_pairs(plan, d0, std::min(d0 + kBandWidth, join.d_max), 0,
                            join.rows);
  return pairs;
}

Profile matrix_profile(const double* A, size_t n_a, const double* B,
                       size_t n_b, size_t m, bool normalize, unsigned threads,
                       JoinControl* control, TileShape shape) {
  return matrix_profile(ck::best_row_kernels(), A, n_a, B, n_b, m, normalize,
                        threads, control, shape);
}

Profile matrix_profile(const ck::RowKernels& k, const double* A, size_t n_a,
                       const double* B, size_t n_b, size_t m, bool normalize,
                       unsigned threads, JoinControl* control,
                       TileShape shape) {
  require_arguments(n_a, B, n_b, m, threads);
  const bool self = B == nullptr;
  const ck::PreparedSeries a = ck::prepare_series(k, A, n_a, m, normalize);
  const ck::PreparedSeries b =
      self ? ck::PreparedSeries{} : ck::prepare_series(k, B, n_b, m, normalize);
  const ck::PreparedSeries& rows_series = self ? a : b;
  const size_t p_a = n_a - m + 1, p_b = self ? p_a : n_b - m + 1;
  const ck::AccurateJoin join = ck::accurate_join(p_a, p_b, m, normalize, self);

  const ck::WindowArrays arrays_a = ck::window_arrays(
      k, a.values.data(), a.kinds.data(), m, normalize, 0, ptrdiff_t(p_a));
  const ck::WindowArrays arrays_b =
      self ? ck::WindowArrays{}
           : ck::window_arrays(k, b.values.data(), b.kinds.data(), m,
                               normalize, 0, ptrdiff_t(p_b));
  const ck::WindowArrays& rows_arrays = self ? arrays_a : arrays_b;

  const double identity = ck::accurate_identity(join);
  auto plan_for = [&](PrivateBests& bests) {
    return ck::accurate_plan(k, join, rows_series.values.data(), rows_arrays,
                             a.values.data(), arrays_a,
                             ck::Bests{bests.value.data(), bests.index.data(), 0});
  };
  const ptrdiff_t width = band_width(join, threads, shape);
  const ptrdiff_t step = tile_rows(width, shape);
  std::vector<PrivateBests> bests(threads, PrivateBests(p_a, identity));
  const std::vector<Band> work = bands(plan_for(bests[0]), width);
  std::atomic<size_t> next_band{0};
  run_parallel(threads, [&](unsigned t) {
    const ck::JoinPlan plan = plan_for(bests[t]);
    std::vector<double> state(static_cast<size_t>(width));
    for (size_t i = next_band++; i < work.size(); i = next_band++) {
      const Band& band = work[i];
      for (ptrdiff_t r0 = 0; r0 < plan.rows; r0 += step) {
        if (cancelled(control)) return;
        const uint64_t pairs =
            ck::walk_tile(plan, band.d0, band.d1, r0, r0 + step, state.data());
        if (control) control->pairs_done += pairs;
      }
    }
  });
  if (cancelled(control)) throw JoinCancelled();

  for (unsigned t = 1; t < threads; ++t)
    ck::merge_bests(join, bests[t].value.data(), bests[t].index.data(),
                    bests[0].value.data(), bests[0].index.data(), p_a);
  Profile profile{std::move(bests[0].value), std::move(bests[0].index)};
  bests.clear();

  const ck::PartnerIndex partners(join, rows_series.kinds.data(), p_b);
  const ptrdiff_t chunks = (ptrdiff_t(p_a) + kWindowsPerChunk - 1) / kWindowsPerChunk;
  std::atomic<ptrdiff_t> next_chunk{0};
  run_parallel(threads, [&](unsigned) {
    for (ptrdiff_t c = next_chunk++; c < chunks; c = next_chunk++) {
      if (cancelled(control)) return;
      const ptrdiff_t w0 = c * kWindowsPerChunk;
      ck::finish_profile(join, a, arrays_a, rows_series, rows_arrays, partners,
                         profile.P.data(), profile.I.data(), w0,
                         std::min(w0 + kWindowsPerChunk, ptrdiff_t(p_a)));
    }
  });
  if (cancelled(control)) throw JoinCancelled();
  return profile;
}

}  // namespace corvane
