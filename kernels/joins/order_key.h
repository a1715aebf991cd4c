// Ordered 64-bit keys of doubles. The key of x compares as x does, with -0
// below +0, so IEEE 754-2008 maxNum/minNum over the non-NaN values become an
// integer max/min. NaN is mapped to the identity of the operation
// (kMaxIdentity for max, kMinIdentity for min), which is below or above the
// key of every number, so a NaN never wins against a number.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>

namespace corvane_kernels {

constexpr int64_t kMaxIdentity = std::numeric_limits<int64_t>::min();
constexpr int64_t kMinIdentity = std::numeric_limits<int64_t>::max();

// Flips the magnitude bits of negative values; an involution.
inline int64_t flip_negative(int64_t bits) {
  return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
}

inline int64_t order_key(double x, int64_t nan_key) {
  if (x != x) return nan_key;
  int64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return flip_negative(bits);
}

// The identities map back to NaN, so an all-NaN best stays NaN.
inline double from_order_key(int64_t key) {
  const int64_t bits = flip_negative(key);
  double x;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

inline int64_t load_key(const double* slot) {
  int64_t key;
  std::memcpy(&key, slot, sizeof key);
  return key;
}

inline void store_key(double* slot, int64_t key) {
  std::memcpy(slot, &key, sizeof key);
}

}  // namespace corvane_kernels
