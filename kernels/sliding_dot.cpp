// Sliding dot products: by FFT for the Python entry, by direct fma chains
// (bit-exact, dispatched to the widest vector unit) for the joins.
#include "kernels/kernels.h"
#include "kernels/joins/join_rows.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>

#include "pocketfft_hdronly.h"

namespace {

// b = a * b for one frequency bin, one rounded product and one fused
// multiply-add/subtract per part.
inline void multiply_bin(double a_re, double a_im, double& b_re,
                         double& b_im) {
  const double re = std::fma(-b_im, a_im, b_re * a_re);
  const double im = std::fma(b_im, a_re, b_re * a_im);
  b_re = re;
  b_im = im;
}

// Pointwise product of two half spectra of even length N, written into b.
// Both are in pocketfft's packed real layout: bin 0's real part, then the
// real and imaginary parts of bins 1 .. N/2-1, then bin N/2's real part.
// Bins 0 and N/2 are real: their imaginary parts enter as +0 (as in a
// complex spectrum) and only the real part is kept, which is all the inverse
// transform reads of them.
void multiply_spectra(const double* a, double* b, size_t N) {
  double unused_im = 0.0;
  multiply_bin(a[0], 0.0, b[0], unused_im);
  for (size_t i = 1; i + 1 < N; i += 2) {
    multiply_bin(a[i], a[i + 1], b[i], b[i + 1]);
  }
  unused_im = 0.0;
  multiply_bin(a[N - 1], 0.0, b[N - 1], unused_im);
}

}  // namespace

void sliding_dot_product_fft(const double* T, const double* Q, double* out,
                             size_t n, size_t m) {
  // Nothing would be written for these lengths; skip the transforms.
  if (m == 0 || m > n) return;
  const size_t N = 2 * n;

  // One plan serves all three transforms; it is this call's own. The
  // transforms run in place in two buffers, series and query, each
  // zero-padded to N: pocketfft's r2c/c2r entries would copy every input and
  // output through a scratch buffer of their own and plan once per call.
  // Same plan, same data, same scale factors: the same bits as those entries.
  const pocketfft::detail::pocketfft_r<double> plan(N);
  std::unique_ptr<double[]> block(new double[2 * N]);
  double* series = block.get();
  double* query = series + N;

  std::copy(T, T + n, series);
  std::fill(series + n, series + N, 0.0);
  std::reverse_copy(Q, Q + m, query);
  std::fill(query + m, query + N, 0.0);

  plan.exec(query, 1.0, true);
  plan.exec(series, 1.0, true);
  multiply_spectra(series, query, N);
  plan.exec(query, 1.0 / static_cast<double>(N), false);

  std::copy(query + (m - 1), query + n, out);
}

void sliding_dot_product_naive(const double* T, const double* Q, double* out,
                               size_t n, size_t m) {
  corvane_kernels::sliding_dot_product_naive(
      corvane_kernels::best_row_kernels(), T, Q, out, n, m);
}
