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

// A key travels in the bytes of a double (an element of P).
inline double key_slot(int64_t key) {
  double slot;
  std::memcpy(&slot, &key, sizeof slot);
  return slot;
}

inline int64_t slot_key(double slot) {
  int64_t key;
  std::memcpy(&key, &slot, sizeof key);
  return key;
}

// Flips the magnitude bits of negative values; an involution.
inline int64_t flip_negative(int64_t bits) {
  return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
}

inline int64_t order_key(double x, int64_t nan_key) {
  return x != x ? nan_key : flip_negative(slot_key(x));
}

// The identities map back to NaN, so an all-NaN best stays NaN.
inline double from_order_key(int64_t key) {
  return key_slot(flip_negative(key));
}

}  // namespace corvane_kernels
