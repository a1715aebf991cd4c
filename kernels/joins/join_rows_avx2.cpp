// AVX2 + FMA target: four columns per step. The ISA is enabled for this file
// only; join_dispatch.cpp runs it only where the CPU has both.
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
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif

namespace corvane_kernels {
namespace avx2 {

#include "kernels/joins/join_rows-inl.h"
#include "kernels/joins/top_k-inl.h"
#include "kernels/joins/multi_dim-inl.h"

// Vector primitives that the included join templates are instantiated with. V holds four doubles,
// K four 64-bit integers (order keys or indices) and M a comparison result. Loads and stores are
// the unaligned forms, so callers may start at any column.
struct Ops {
  // combine_columns steps by this width while a whole block fits and leaves the rest to ScalarOps:
  // a row of 10 columns takes two steps here and two scalar ones.
  static constexpr size_t kLanes = 4;
  using V = __m256d;
  using K = __m256i;
  using M = __m256d;  // all ones in a lane where true
  static V load(const double* p) { return _mm256_loadu_pd(p); }
  static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
  static V set1(double x) { return _mm256_set1_pd(x); }
  // The product is not rounded before the addition, so mul followed by add could give different
  // bits.
  static V fma(V a, V b, V c) { return _mm256_fmadd_pd(a, b, c); }
  static V fnma(V a, V b, V c) { return _mm256_fnmadd_pd(a, b, c); }
  static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
  static V add(V a, V b) { return _mm256_add_pd(a, b); }
  static V sub(V a, V b) { return _mm256_sub_pd(a, b); }
  static V div(V a, V b) { return _mm256_div_pd(a, b); }
  // Keys travel through arrays of double as raw bits, with no numeric conversion; what store_keys
  // wrote must be read back as keys, not as values.
  static K load_keys(const double* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  static void store_keys(double* p, K k) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), k);
  }
  static K set1_key(int64_t k) { return _mm256_set1_epi64x(k); }
  // Maps doubles to integers whose signed order is the numeric order. Non-negative values keep
  // their bits; negative ones have the 63 bits below the sign flipped, since a larger magnitude
  // must rank lower. So -0.0 becomes -1, just below +0.0 at 0. NaN lanes take nan_key, whatever
  // their sign or payload.
  static K keys(V x, K nan_key) {
    const K bits = _mm256_castpd_si256(x);
    // AVX2 has no 64-bit arithmetic right shift, so a compare with zero spreads the sign; shifting
    // that by one leaves the sign bit out of the flip.
    const K negative = _mm256_cmpgt_epi64(_mm256_setzero_si256(), bits);
    const K key = _mm256_xor_si256(bits, _mm256_srli_epi64(negative, 1));
    const K is_nan = _mm256_castpd_si256(_mm256_cmp_pd(x, x, _CMP_UNORD_Q));
    return _mm256_blendv_epi8(key, nan_key, is_nan);
  }
  // AVX2 lacks a 64-bit integer maximum, hence compare and blend.
  static K max_keys(K a, K b) {
    return _mm256_blendv_epi8(b, a, _mm256_cmpgt_epi64(a, b));
  }
  static K min_keys(K a, K b) {
    return _mm256_blendv_epi8(a, b, _mm256_cmpgt_epi64(a, b));
  }
  // When either operand is NaN the second is returned, so operand order matters: block_distances
  // passes zero first to let a NaN through.
  static V max(V a, V b) { return _mm256_max_pd(a, b); }
  static V min(V a, V b) { return _mm256_min_pd(a, b); }
  static V sqrt(V a) { return _mm256_sqrt_pd(a); }
  // In single precision: squares past its range count as its largest.
  static V rough_sqrt(V a) {
    // The cap keeps the narrowing from overflowing to infinity. A square of 1e40 gives about
    // 1.7e19 instead of 1e20, which only loosens the lower bound in beaten_block.
    const __m128 single = _mm256_cvtpd_ps(_mm256_min_pd(a, _mm256_set1_pd(3e38)));
    return _mm256_cvtps_pd(_mm_sqrt_ps(single));
  }
  // Ordered comparisons are false in a NaN lane, so all() over one of them also rejects NaN.
  static M gt(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
  static M lt(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
  static M eq(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
  static M ge(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_GE_OQ); }
  static M le(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_LE_OQ); }
  static bool any(M m) { return _mm256_movemask_pd(m) != 0; }
  static bool all(M m) { return _mm256_movemask_pd(m) == 0xF; }
  // Only a greater-than compare exists for 64-bit integers, so the operands are swapped.
  static M lt_keys(K a, K b) { return _mm256_castsi256_pd(_mm256_cmpgt_epi64(b, a)); }
  static M mask_or(M a, M b) { return _mm256_or_pd(a, b); }
  static M mask_and(M a, M b) { return _mm256_and_pd(a, b); }
  // The blend looks at just the top bit of each mask lane.
  static V blend(M take_b, V a, V b) { return _mm256_blendv_pd(a, b, take_b); }
  static K blend_keys(M take_b, K a, K b) {
    return _mm256_castpd_si256(_mm256_blendv_pd(
        _mm256_castsi256_pd(a), _mm256_castsi256_pd(b), take_b));
  }
  static K iota(int64_t first) {
    return _mm256_add_epi64(_mm256_set1_epi64x(first),
                            _mm256_setr_epi64x(0, 1, 2, 3));
  }
  static K add_keys(K a, int64_t b) {
    return _mm256_add_epi64(a, _mm256_set1_epi64x(b));
  }
  static K load_index(const int64_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  // The scale of 8 bytes makes the indices count doubles.
  static V gather(const double* base, K index) {
    return _mm256_i64gather_pd(base, index, 8);
  }
  static void store_index(int64_t* p, K k) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), k);
  }
  // Lane 3 of prev, then lanes 0 .. 2 of cur.
  static V shift_up(V cur, V prev) {
    const V middle = _mm256_permute2f128_pd(prev, cur, 0x21);  // p2 p3 c0 c1
    // Picks the high element of middle and the low one of cur in each 128-bit half: p3 c0, then c1
    // c2.
    return _mm256_shuffle_pd(middle, cur, 0b0101);
  }
};

// FMA has its own CPU feature bit, so AVX2 alone is not enough for fma and fnma.
bool supported() {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

}  // namespace avx2

// A namespace-scope const has internal linkage by default; extern lets other source files link to
// this table.
extern const RowKernels kAvx2RowKernels =
    avx2::make_row_kernels<avx2::Ops>("avx2", &avx2::supported,
        avx2::top_k_passes<avx2::Ops>(),
        avx2::multi_dim_passes<avx2::Ops>());

}  // namespace corvane_kernels

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
