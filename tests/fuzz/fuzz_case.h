// Turns a fuzzer's bytes into the inputs of one differential check: a
// window length, two series built from the hard cases of the joins, and the
// choices that steer the checks (which backend lengths to probe, what the
// output buffers held before).
//
// The bytes are a small program, so that short inputs give long series with
// structure a mutation keeps: a header, then segments that append to the
// current series (T1 first, T2 after a switch):
//
//   byte 0   window length: below 0xC0, m = 1 + b % 24; else m = 25 + next
//            byte (up to 280)
//   byte 1   bit 0: with no T2 segment, T2 is T1's own buffer (aliased);
//            bit 1: otherwise T2 is T1 reversed instead of a copy;
//            bits 2-6: backend length probe and output prefill;
//            bit 7: long T1 (up to kMaxLongSeries values, enough for a
//            self-join to cross the kernels' bands of diagonals) instead of
//            kMaxSeries
//   then     segments, each an opcode byte (mod 10) and its operands:
//     0 walk      len, seed, scale  random walk times a scale from a table
//                                   (1 .. 1e300, 2^200 and just past it,
//                                   subnormal scales)
//     1 constant  len, value        a run of one value from the table of
//                                   specials (signed zeros, NaNs, infinities,
//                                   subnormals, DBL_MAX, 2^200, ...)
//     2 raw       count, 8*count    arbitrary bit patterns (count <= 8)
//     3 repeat    len, back         copies the series from `back` values ago,
//                                   cyclically: exact repeats, periods
//     4 integers  len, len/2 bytes  values -3 .. 3, two per byte: ties
//     5 specials  len, pattern      NaN / +inf / -inf / -0 / subnormal runs
//     6 scaled    len, back, factor an earlier stretch times a power of two
//                                   (exact) or plus a large offset (inexact)
//     7 switch    -                 later segments go to T2 (once)
//     8 noise     len, seed, offset white noise around an offset
//     9 poke      pos (2 bytes), v  overwrites one value with a special
//
// Missing bytes read as zero. Segments past the cap are read but add nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzzcase {

// Short series keep the executions fast (every check is quadratic in the
// series length); long ones let a self-join cross the kernels' bands of
// 1024 diagonals.
constexpr size_t kMaxSeries = 128;
constexpr size_t kMaxLongSeries = 1060;

struct FuzzCase {
  size_t m = 1;
  std::vector<double> T1, T2;
  bool t2_aliases_t1 = false;  // T2 is T1's buffer, not a copy
  bool long_series = false;    // bit 7 of byte 1
  uint8_t probe = 0;           // bits 2-6 of byte 1
  uint32_t salt = 0;           // hash of all the bytes: minor choices
};

FuzzCase decode(const uint8_t* data, size_t size);

// One line per series: lengths, window, and the values (for reports).
std::string describe(const FuzzCase& c);

}  // namespace fuzzcase
