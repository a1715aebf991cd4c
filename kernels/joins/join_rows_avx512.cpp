// AVX-512 target: eight columns per step. The ISA is enabled for this file
// only; join_dispatch.cpp runs it only where the CPU has AVX-512F.
#include "kernels/joins/join_rows.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "kernels/joins/neighbour_lists.h"
#include "kernels/joins/order_key.h"
#include "kernels/joins/ranking.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,fma")
#endif
// GCC 12 warns about the deliberately undefined pass-through operand inside
// its own AVX-512 intrinsics (reported where templates are instantiated, at
// the end of this file, so the suppression covers the whole file).
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace corvane_kernels {
namespace avx512 {

#include "kernels/joins/join_rows-inl.h"
#include "kernels/joins/top_k-inl.h"
#include "kernels/joins/multi_dim-inl.h"

// The same set of primitives at eight lanes, for the same included templates. The main difference
// is M: one bit per lane in a mask register instead of a full-width vector, so mask logic is
// integer arithmetic and selections are masked instructions.
struct Ops {
  // A row of 21 columns takes two steps in combine_columns and leaves five columns to ScalarOps.
  static constexpr size_t kLanes = 8;
  using V = __m512d;
  using K = __m512i;
  using M = __mmask8;
  static V load(const double* p) { return _mm512_loadu_pd(p); }
  static void store(double* p, V v) { _mm512_storeu_pd(p, v); }
  static V set1(double x) { return _mm512_set1_pd(x); }
  static V fma(V a, V b, V c) { return _mm512_fmadd_pd(a, b, c); }
  static V fnma(V a, V b, V c) { return _mm512_fnmadd_pd(a, b, c); }
  static V mul(V a, V b) { return _mm512_mul_pd(a, b); }
  static V add(V a, V b) { return _mm512_add_pd(a, b); }
  static V sub(V a, V b) { return _mm512_sub_pd(a, b); }
  static V div(V a, V b) { return _mm512_div_pd(a, b); }
  // Moves raw bits: an array of doubles may hold keys while a join runs, and they mean nothing as
  // numbers until decoded.
  static K load_keys(const double* p) { return _mm512_loadu_si512(p); }
  static void store_keys(double* p, K k) { _mm512_storeu_si512(p, k); }
  static K set1_key(int64_t k) { return _mm512_set1_epi64(k); }
  // Gives integers that sort as the doubles do. For example -1.0 (0xBFF0000000000000) becomes
  // 0xC00FFFFFFFFFFFFF and -2.0 (0xC000000000000000) becomes 0xBFFFFFFFFFFFFFFF, which is the
  // smaller signed integer, as it must be. The results have to match the other targets' keys bit
  // for bit, or the rankings would differ.
  static K keys(V x, K nan_key) {
    const K bits = _mm512_castpd_si512(x);
    const __mmask8 negative = _mm512_cmplt_epi64_mask(bits, _mm512_setzero_si512());
    // Lanes outside the negative mask pass through unchanged; INT64_MAX flips everything except
    // the sign bit.
    const K key = _mm512_mask_xor_epi64(bits, negative, bits,
                                        _mm512_set1_epi64(INT64_MAX));
    // The ordered self-compare is true for non-NaN lanes, so those take key and the others keep
    // nan_key.
    return _mm512_mask_mov_epi64(nan_key, _mm512_cmp_pd_mask(x, x, _CMP_ORD_Q),
                                 key);
  }
  // AVX-512F has signed 64-bit maximum and minimum instructions, so no compare and blend is
  // needed.
  static K max_keys(K a, K b) { return _mm512_max_epi64(a, b); }
  static K min_keys(K a, K b) { return _mm512_min_epi64(a, b); }
  // Not symmetric for NaN: the second operand is returned if either is NaN, so swapping arguments
  // can change a result.
  static V max(V a, V b) { return _mm512_max_pd(a, b); }
  static V min(V a, V b) { return _mm512_min_pd(a, b); }
  static V sqrt(V a) { return _mm512_sqrt_pd(a); }
  // a / sqrt(a) from the reciprocal root estimate (within 2^-14).
  static V rough_sqrt(V a) { return _mm512_mul_pd(a, _mm512_rsqrt14_pd(a)); }
  // A NaN in either operand clears the lane's bit, for each of these five comparisons.
  static M gt(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ); }
  static M lt(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
  static M eq(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ); }
  static M ge(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_GE_OQ); }
  static M le(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_LE_OQ); }
  static bool any(M m) { return m != 0; }
  // 0xFF is one set bit for each of the eight lanes; it has to change together with kLanes.
  static bool all(M m) { return m == 0xFF; }
  static M lt_keys(K a, K b) { return _mm512_cmplt_epi64_mask(a, b); }
  // The operands are promoted to int by the operator, hence the cast back to the mask type.
  static M mask_or(M a, M b) { return static_cast<M>(a | b); }
  static M mask_and(M a, M b) { return static_cast<M>(a & b); }
  // A set bit selects b, a clear one a.
  static V blend(M take_b, V a, V b) { return _mm512_mask_blend_pd(take_b, a, b); }
  static K blend_keys(M take_b, K a, K b) {
    return _mm512_mask_blend_epi64(take_b, a, b);
  }
  // Consecutive integers from first in lane order: first = 16 gives 16 to 23.
  static K iota(int64_t first) {
    return _mm512_add_epi64(_mm512_set1_epi64(first),
                            _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7));
  }
  static K add_keys(K a, int64_t b) {
    return _mm512_add_epi64(a, _mm512_set1_epi64(b));
  }
  static K load_index(const int64_t* p) { return _mm512_loadu_si512(p); }
  // This intrinsic takes the index before the base, the reverse of the AVX2 one; the scale again
  // counts in doubles.
  static V gather(const double* base, K index) {
    return _mm512_i64gather_pd(index, base, 8);
  }
  static void store_index(int64_t* p, K k) { _mm512_storeu_si512(p, k); }
  // Lane 7 of prev, then lanes 0 .. 6 of cur.
  static V shift_up(V cur, V prev) {
    // Treats cur as the upper half and prev as the lower half of a 16-element row, and keeps the
    // eight elements from position 7 on. The casts only reinterpret bits.
    return _mm512_castsi512_pd(_mm512_alignr_epi64(
        _mm512_castpd_si512(cur), _mm512_castpd_si512(prev), 7));
  }
};

bool supported() { return __builtin_cpu_supports("avx512f"); }

}  // namespace avx512

// Here the templates are instantiated with the eight-lane Ops; extern gives the const table
// external linkage.
extern const RowKernels kAvx512RowKernels =
    avx512::make_row_kernels<avx512::Ops>("avx512", &avx512::supported,
        avx512::top_k_passes<avx512::Ops>(),
        avx512::multi_dim_passes<avx512::Ops>());

}  // namespace corvane_kernels

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
