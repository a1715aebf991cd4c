// The corvane backend for the CPU: one device, ignored stream numbers, and
// data operations that refuse the lengths a kernel cannot take before any
// kernel runs.
#include "backend/corvane.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <thread>

#include "kernels/kernels.h"

namespace corvane {
namespace {

bool backend_initialized = false;

constexpr const char* kWindowTooShort = "window length m must be at least 1";

void require_window(size_t m) {
  if (m == 0) throw std::invalid_argument(kWindowTooShort);
}

// A larger m wraps the window count around to a number that has nothing to
// do with the series.
void require_window_fits(size_t n, size_t m) {
  if (m > n + 1)
    throw std::invalid_argument(
        "window length m exceeds the series length plus one");
}

}  // namespace

void initialize() {
  if (backend_initialized)
    throw std::runtime_error(
        "corvane already initialized. Call finalize() first.");
  backend_initialized = true;
}

void finalize() {
  if (!backend_initialized)
    throw std::runtime_error("corvane not initialized.");
  backend_initialized = false;
}

int get_device_count() { return 1; }

void use_device(int device) {
  if (device != 0)
    throw std::runtime_error("CPU backend only supports device 0.");
}

int get_current_device() { return 0; }

int get_stream_count() {
  unsigned threads = std::thread::hardware_concurrency();
  return threads == 0 ? 1 : static_cast<int>(threads);
}

void sleep_us(unsigned long long microseconds, int /*stream*/) {
  // usleep takes 32 bits: larger counts sleep for their low 32 bits.
  usleep(static_cast<useconds_t>(static_cast<uint32_t>(microseconds)));
}

void check_compute_mean_std(size_t n, size_t m) {
  require_window(m);
  require_window_fits(n, m);
}

void check_sliding_dot_product(size_t n, size_t m) {
  if (m > n + 1)
    throw std::invalid_argument(
        "query length exceeds the series length plus one");
}

void check_selfjoin(size_t n, size_t m) {
  require_window(m);
  require_window_fits(n, m);
}

void check_abjoin(size_t N1, size_t N2, size_t m) {
  require_window(m);
  if (m > N1 + 1)
    throw std::invalid_argument(
        "window length m exceeds the length of T1 plus one");
  // T2's window count wraps around: its scratch can never be allocated.
  if (m > N2 + 1) throw std::bad_alloc();
  if (m == N2 + 1)
    throw std::invalid_argument("T2 has no window of length m");
}

void compute_mean_std(const double* T, double* means, double* deviations,
                      size_t n, size_t m, int /*stream*/) {
  check_compute_mean_std(n, m);
  ::compute_mean_std(T, means, deviations, n, m);
}

void sliding_dot_product(const double* T, const double* Q, double* out,
                         size_t n, size_t m, int /*stream*/) {
  check_sliding_dot_product(n, m);
  if (m == 0) {  // every window's dot product with an empty query
    std::fill(out, out + n + 1, 0.0);
    return;
  }
  // No window: the FFT kernel would copy Q past its buffer when n == 0.
  if (n - m + 1 == 0) return;
  ::sliding_dot_product_fft(T, Q, out, n, m);
}

void selfjoin(const double* T, double* P, size_t n, size_t m, int /*stream*/,
              bool normalize) {
  check_selfjoin(n, m);
  if (m == n + 1) return;  // empty profile
  if (normalize)
    ::selfjoin(T, P, n, m);
  else
    ::selfjoin_ed(T, P, n, m);
}

void abjoin(const double* T1, const double* T2, double* P, size_t N1,
            size_t N2, size_t m, int /*stream*/, bool normalize) {
  check_abjoin(N1, N2, m);
  if (m == N1 + 1) return;  // empty profile
  if (normalize)
    ::abjoin(T1, T2, P, N1, N2, m);
  else
    ::abjoin_ed(T1, T2, P, N1, N2, m);
}

}  // namespace corvane
