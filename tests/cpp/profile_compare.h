// Bit-exact comparison of join profiles for the tests.
#pragma once

#include <gtest/gtest.h>

#include "backend/matrix_profile.h"
#include "bit_compare.h"

namespace testutil {

inline testing::AssertionResult same_side(const corvane::Profile& want,
                                          const corvane::Profile& got) {
  testing::AssertionResult p = bits_equal(want.P, got.P);
  if (!p) return p << " (P)";
  // Comparing the whole vectors first means the loop runs only on a known mismatch, to name the
  // first index that differs.
  if (want.I != got.I) {
    for (size_t i = 0; i < want.I.size(); ++i)
      if (want.I[i] != got.I[i])
        return testing::AssertionFailure()
               << "I[" << i << "]: want " << want.I[i] << ", got " << got.I[i];
    return testing::AssertionFailure() << "I has " << got.I.size() << " entries, not "
                                       << want.I.size();
  }
  return testing::AssertionSuccess();
}

// The nearest, left and right profiles, bit for bit.
inline testing::AssertionResult same_profile(const corvane::JoinProfiles& want,
                                             const corvane::JoinProfiles& got) {
  // A failed side returns at once with its own name appended, so a message can end in "(P)
  // (left)".
  testing::AssertionResult r = same_side(want.nearest, got.nearest);
  if (!r) return r << " (nearest)";
  r = same_side(want.left, got.left);
  if (!r) return r << " (left)";
  r = same_side(want.right, got.right);
  if (!r) return r << " (right)";
  return testing::AssertionSuccess();
}

}  // namespace testutil
