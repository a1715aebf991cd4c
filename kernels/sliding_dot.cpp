// Sliding dot products: by FFT for the Python entry, by direct fma chains
// (bit-exact, dispatched to the widest vector unit) for the joins.
#include "kernels/kernels.h"
#include "kernels/joins/join_rows.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "pocketfft_hdronly.h"

namespace {

using complex_t = std::complex<double>;

// The transforms' buffers: tens of MiB for long series, all of it first
// touched by the transforms. Large ones are mapped on huge pages where the
// system allows it, so that first touches cost a few faults instead of one
// per 4 KiB page (a fifth of a long call's time otherwise).
class Scratch {
 public:
  explicit Scratch(size_t count) {
#if defined(__linux__)
    const size_t bytes = count * sizeof(double);
    if (bytes >= kMapFrom) {
      map(bytes);
      return;
    }
#endif
    heap_.reset(new double[count]);
    data_ = heap_.get();
  }
  ~Scratch() {
#if defined(__linux__)
    if (mapping_ != nullptr) munmap(mapping_, mapped_bytes_);
#endif
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  double* data() const { return data_; }

 private:
#if defined(__linux__)
  static constexpr size_t kHugePage = size_t{1} << 21;
  static constexpr size_t kMapFrom = 4 * kHugePage;

  // A private anonymous mapping with a huge-page-aligned stretch of `bytes`.
  void map(size_t bytes) {
    mapped_bytes_ = bytes + kHugePage;
    void* p = mmap(nullptr, mapped_bytes_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    mapping_ = p;
    const uintptr_t start =
        (reinterpret_cast<uintptr_t>(p) + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
    // Advice only: without huge pages the buffer works the same.
    madvise(reinterpret_cast<void*>(start), bytes, MADV_HUGEPAGE);
    data_ = reinterpret_cast<double*>(start);
  }

  void* mapping_ = nullptr;
  size_t mapped_bytes_ = 0;
#endif
  std::unique_ptr<double[]> heap_;
  double* data_ = nullptr;
};

// Pointwise product of two half spectra, written into b. Each part uses one
// rounded product and one fused multiply-add/subtract.
void multiply_spectra(const complex_t* a, complex_t* b, size_t bins) {
  for (size_t k = 0; k < bins; ++k) {
    const double a_re = a[k].real(), a_im = a[k].imag();
    const double b_re = b[k].real(), b_im = b[k].imag();
    b[k] = complex_t(std::fma(-b_im, a_im, b_re * a_re),
                     std::fma(b_im, a_re, b_re * a_im));
  }
}

void forward_transform(const double* in, complex_t* out, size_t N) {
  pocketfft::r2c<double>({N}, {sizeof(double)}, {sizeof(complex_t)}, 0,
                         pocketfft::FORWARD, in, out, 1.0, 1);
}

void backward_transform(const complex_t* in, double* out, size_t N) {
  const double scale = 1.0 / static_cast<double>(N);
  pocketfft::c2r<double>({N}, {sizeof(complex_t)}, {sizeof(double)}, 0,
                         pocketfft::BACKWARD, in, out, scale, 1);
}

}  // namespace

void sliding_dot_product_fft(const double* T, const double* Q, double* out,
                             size_t n, size_t m) {
  // Nothing would be written for these lengths; skip the transforms.
  if (m == 0 || m > n) return;
  const size_t N = 2 * n, bins = n + 1;

  // One block: series buffer, query buffer, two half spectra. Only the zero
  // padding is filled; the transforms write their outputs completely.
  const Scratch block(2 * N + 4 * bins);
  double* series = block.data();
  double* query = series + N;
  auto* series_spectrum = reinterpret_cast<complex_t*>(query + N);
  complex_t* query_spectrum = series_spectrum + bins;

  std::copy(T, T + n, series);
  std::fill(series + n, series + N, 0.0);
  std::reverse_copy(Q, Q + m, query);
  std::fill(query + m, query + N, 0.0);

  forward_transform(query, query_spectrum, N);
  forward_transform(series, series_spectrum, N);
  multiply_spectra(series_spectrum, query_spectrum, bins);
  backward_transform(query_spectrum, query, N);

  std::copy(query + (m - 1), query + n, out);
}

void sliding_dot_product_naive(const double* T, const double* Q, double* out,
                               size_t n, size_t m) {
  corvane_kernels::sliding_dot_product_naive(
      corvane_kernels::best_row_kernels(), T, Q, out, n, m);
}
