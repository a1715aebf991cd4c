// How a join holds its running bests in P while it runs, one element per
// window ("slot"), and how a slot turns back into the best value at the end.
//
// KeyRanking is exact for every input: a slot holds the ordered key of the
// best value (order_key.h), so IEEE 754-2008 maxNum/minNum become integer
// comparisons and a NaN never wins.
//
// FloatRanking holds the best value itself and compares with a plain > or <.
// It is used only when every candidate value of the join is a finite number
// (finite_candidates in joins.cpp), so no NaN can appear; the one difference from
// maxNum/minNum that remains is which zero wins between +0 and -0, and no
// distance shows it: a scaled correlation of +-0 and a squared distance of
// +0 (sums of squares are never -0) give the same distance either way.
//
// IndexRanking is the library's: a slot holds the best value itself and a
// second array its index. Comparisons are ordered, so a NaN never wins;
// among equal values (+0 and -0 included) the smaller index wins, which
// makes every merge independent of the order of the candidates.
#pragma once

#include <cstdint>
#include <limits>

#include "kernels/joins/join_rows.h"
#include "kernels/joins/order_key.h"

namespace corvane_kernels {

template <bool kMax>
struct KeyRanking {
  static constexpr int64_t kIdentityKey = kMax ? kMaxIdentity : kMinIdentity;
  static double identity() { return key_slot(kIdentityKey); }
  static double encode(double value) {
    return key_slot(order_key(value, kIdentityKey));
  }
  static double decode(double slot) { return from_order_key(slot_key(slot)); }
  static double better(double a, double b) {
    const int64_t ka = slot_key(a), kb = slot_key(b);
    return (kMax ? ka > kb : ka < kb) ? a : b;
  }
};

template <bool kMax>
struct FloatRanking {
  static double identity() {
    return kMax ? -std::numeric_limits<double>::infinity()
                : std::numeric_limits<double>::infinity();
  }
  static double encode(double value) { return value; }
  static double decode(double slot) { return slot; }
  static double better(double a, double b) {
    return (kMax ? a > b : a < b) ? a : b;
  }
};

template <bool kMax>
struct IndexRanking {
  static double identity() {
    return kMax ? -std::numeric_limits<double>::infinity()
                : std::numeric_limits<double>::infinity();
  }
  // Whether a comes before b: a better value, or the same and a smaller
  // index.
  static bool precedes(Best a, Best b) {
    const bool a_wins = kMax ? a.value > b.value : a.value < b.value;
    const bool tie = a.value == b.value && a.index < b.index;
    return a_wins || tie;
  }
  static Best better(Best a, Best b) { return precedes(a, b) ? a : b; }
};

}  // namespace corvane_kernels
