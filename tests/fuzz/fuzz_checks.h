// The differential checks of one fuzz case, shared by the libFuzzer harness
// (fuzz_core.cpp) and the C++ test that replays the kept corpus.
//
// For every SIMD target this CPU supports: the four joins and the direct
// sliding dot product against the scalar reference, bit for bit (any NaN
// equals any NaN). The rolling statistics against their scalar reference,
// bit for bit. The backend entries with the decoded window and with window
// lengths around and far past the series lengths: each either refuses with
// the documented exception, leaving its outputs untouched, or gives the
// reference's result (the FFT sliding dot product within a rounding bound).
// The library's engine on every target, with a thread count and tile shape
// chosen by the input, against the scalar target on one thread (P bit for
// bit, I exactly), and the promises of every profile: no NaN, missing
// windows inf and -1 and nobody's match, matches outside the exclusion zone.
// The multi-dimensional profile of short series likewise on every target,
// and against its brute force.
// Inputs live in allocations of exactly their length and outputs between
// sentinel guards, so under AddressSanitizer any read or write outside them
// is caught.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_case.h"

namespace fuzzcase {

// Empty when every check passes; otherwise a report of the first failure.
std::string check(const FuzzCase& c);

inline std::string check_bytes(const uint8_t* data, size_t size) {
  return check(decode(data, size));
}

}  // namespace fuzzcase
