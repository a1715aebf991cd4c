// Bit-exact comparison of double arrays for the kernel tests.
//
// Two values match when both are NaN (any payload) or when their bit patterns
// are identical, so +0.0 and -0.0 differ. A mismatch report names the first
// differing index with both values in decimal and in hex, and the number of
// differing entries.
#pragma once

#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace testutil {

inline uint64_t bits_of(double x) {
  uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

inline double from_bits(uint64_t u) {
  double x;
  std::memcpy(&x, &u, sizeof x);
  return x;
}

inline bool same_value(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  return bits_of(a) == bits_of(b);
}

inline std::string describe(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g (0x%016" PRIx64 ")", x, bits_of(x));
  return buf;
}

inline ::testing::AssertionResult bits_equal(const double* expected,
                                             const double* actual, size_t n) {
  size_t first = n;
  size_t count = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!same_value(expected[i], actual[i])) {
      if (first == n) first = i;
      ++count;
    }
  }
  if (count == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << count << " of " << n << " entries differ; first at index " << first
         << ": expected " << describe(expected[first]) << ", got "
         << describe(actual[first]);
}

inline ::testing::AssertionResult bits_equal(const std::vector<double>& expected,
                                             const std::vector<double>& actual) {
  if (expected.size() != actual.size()) {
    return ::testing::AssertionFailure()
           << "length differs: expected " << expected.size() << ", got "
           << actual.size();
  }
  return bits_equal(expected.data(), actual.data(), expected.size());
}

// A signalling-NaN pattern that no kernel produces: marks memory that must
// stay untouched.
constexpr uint64_t kSentinelBits = 0x7ff4c0ffee000001ULL;

inline double sentinel() { return from_bits(kSentinelBits); }

inline bool is_sentinel(double x) { return bits_of(x) == kSentinelBits; }

// Index of the first element of [p, p+n) that no longer holds the sentinel,
// or n when all of them still do.
inline size_t first_non_sentinel(const double* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (!is_sentinel(p[i])) return i;
  }
  return n;
}

// Output buffer with sentinel guards of kGuard elements on both sides, to
// catch writes before or past the region a kernel may write.
class GuardedBuffer {
 public:
  static constexpr size_t kGuard = 4;

  explicit GuardedBuffer(size_t n) : n_(n), buf_(n + 2 * kGuard, sentinel()) {}

  double* data() { return buf_.data() + kGuard; }
  size_t size() const { return n_; }
  void fill(double v) {
    for (size_t i = 0; i < n_; ++i) buf_[kGuard + i] = v;
  }
  void fill(const std::vector<double>& values) {
    for (size_t i = 0; i < n_; ++i) buf_[kGuard + i] = values[i % values.size()];
  }
  std::vector<double> contents() const {
    return std::vector<double>(buf_.begin() + kGuard,
                               buf_.begin() + static_cast<std::ptrdiff_t>(kGuard + n_));
  }
  ::testing::AssertionResult guards_intact() const {
    for (size_t i = 0; i < kGuard; ++i) {
      if (!is_sentinel(buf_[i])) {
        return ::testing::AssertionFailure()
               << "write before the output, at offset -"
               << (kGuard - i) << ": " << describe(buf_[i]);
      }
      if (!is_sentinel(buf_[kGuard + n_ + i])) {
        return ::testing::AssertionFailure()
               << "write past the output of " << n_ << " values, at index "
               << (n_ + i) << ": " << describe(buf_[kGuard + n_ + i]);
      }
    }
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult untouched() const {
    size_t i = first_non_sentinel(buf_.data(), buf_.size());
    if (i == buf_.size()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "buffer written at offset " << static_cast<long long>(i) -
                  static_cast<long long>(kGuard)
           << ": " << describe(buf_[i]);
  }

 private:
  size_t n_;
  std::vector<double> buf_;
};

}  // namespace testutil
