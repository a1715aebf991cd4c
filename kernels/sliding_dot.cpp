// Sliding dot products: by FFT for the Python entry, by direct fma chains
// (bit-exact, dispatched to the widest vector unit) for the joins.
#include "kernels/kernels.h"
#include "kernels/joins/join_rows.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>

#include "pocketfft_hdronly.h"

namespace {

using complex_t = std::complex<double>;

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
  std::unique_ptr<double[]> block(new double[2 * N + 4 * bins]);
  double* series = block.get();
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
