// Anytime joins: a join whose bands of diagonals are walked a few at a time,
// in a random order fixed by a seed, with a profile to show after every
// step.
//
// A quick seed pass (seed_pass.h) first gives most windows a good
// candidate. At every step the profile is, window by window, the nearer of
// the seed pass's match and the walked bands' (ties to the smaller index),
// each finished as the join finishes (direct distances): every P is the
// distance to the window I names, so it bounds the exact profile from
// above (to the rounding of that distance). Once every band is walked the
// profile is the walked bands' alone, which equals corvane::matrix_profile
// bit for bit: bests merge order-free, whatever the bands' order, the
// thread count or how the walk was cut into steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "backend/join_walk.h"
#include "backend/matrix_profile.h"
#include "kernels/joins/accurate.h"

namespace corvane {

class AnytimeJoin {
 public:
  // The join of matrix_profile (B null: self-join of A), its bands in the
  // order of `seed`, after the seed pass unless `pre_pass` is false. Throws
  // as matrix_profile does.
  AnytimeJoin(const double* A, size_t n_a, const double* B, size_t n_b, size_t m,
              bool normalize, ptrdiff_t exclusion_zone, uint64_t seed, bool pre_pass,
              unsigned threads);
  AnytimeJoin(const corvane_kernels::RowKernels& kernels, const double* A, size_t n_a,
              const double* B, size_t n_b, size_t m, bool normalize,
              ptrdiff_t exclusion_zone, uint64_t seed, bool pre_pass, unsigned threads);

  uint64_t total_pairs() const { return total_pairs_; }
  // Pairs of the bands walked to their end.
  uint64_t pairs_done() const { return pairs_done_; }
  bool complete() const { return pairs_done_ == total_pairs_; }

  // Walks the next bands in order until pairs_done() reaches `target` (or
  // every band is walked), on `threads` threads. The same target gives the
  // same bands, so the same bits, whatever the thread count. Throws
  // JoinCancelled when control's flag is set: the bands walked to their end
  // count, and the pairs of a band cut short still improve the profile
  // (the band is walked again, whole, later; its pairs rank as they did).
  void walk(uint64_t target, unsigned threads, JoinControl* control = nullptr);

  // The profile now, finished on `threads` threads. After a step, the
  // seed pass's matches first spread from the walked bests (seed_pass.h).
  JoinProfiles profiles(unsigned threads, JoinControl* control = nullptr);

 private:
  void merge_walked(const JoinProfiles& from);
  JoinProfiles finished(JoinProfiles ranked, unsigned threads, JoinControl* control) const;

  const corvane_kernels::RowKernels& k_;
  PreparedJoin prepared_;
  std::vector<Band> order_;
  std::vector<char> walked_band_;
  size_t first_unwalked_ = 0;
  uint64_t total_pairs_ = 0, pairs_done_ = 0;
  JoinProfiles walked_;  // ranked, as the walk leaves them
  bool has_seed_pass_;
  bool spread_pending_ = false;  // walked since the seed pass's last spread
  JoinProfiles seeded_ranked_;   // the seed pass's bests, spread from the walked ones
  JoinProfiles seeded_;          // the same, finished
  // A self-join's windows with the same values, for its nearest side.
  std::unique_ptr<corvane_kernels::CopyIndex> copies_;
};

}  // namespace corvane
