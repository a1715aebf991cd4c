// A self-join's matrix profile that grows with its series. Each value
// appended adds one window, and the window's pairs with the windows before
// it are one more step of every diagonal of the pair matrix (the pairs of
// one column, kernels/joins/tiles.h), so after any sequence of appends the
// profiles have the bits corvane::matrix_profile gives the whole series.
//
// A stream may instead keep its last n values (egress): each value
// appended pushes the oldest out, and the profiles are those of the n
// values kept, within the library's error targets (the arithmetic runs on
// since the last start, not from the oldest value kept). Each new window's
// pairs are walked with the windows kept only, and each window keeps its
// left candidates (left_stairs.h), so that a window whose match leaves
// takes the next one. Windows that left are dropped from the arrays in
// whole restart periods, so memory stays O(n) with the candidates.
//
// What the join prepares from a series (filled gaps, zones, shifts, window
// statistics) depends on the values up to each window alone, with two
// exceptions that a stream cannot know in advance: the power of two that
// scales extreme magnitudes into range, and the value that fills a gap at
// the very start. When an appended value changes either, the stream starts
// again from the whole series (one join; with egress, of the values kept),
// so the equality still holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "backend/join_tiles.h"
#include "backend/left_stairs.h"
#include "backend/matrix_profile.h"
#include "kernels/joins/accurate.h"

namespace corvane {

class ProfileStream {
 public:
  // Starts from T[0..n) with one join on `threads` threads, watched by
  // control (progress and cancellation, as matrix_profile's); with egress,
  // keeps the last n values from then on, and starts with a walk of the
  // pairs column by column (each column's rows shared among the threads).
  // Requires 1 <= m <= n,
  // exclusion_zone >= 0 and threads >= 1 (throws std::invalid_argument
  // otherwise).
  ProfileStream(const double* T, size_t n, size_t m, bool normalize,
                ptrdiff_t exclusion_zone, unsigned threads,
                JoinControl* control = nullptr, bool egress = false);
  ProfileStream(const ProfileStream&) = delete;
  ProfileStream& operator=(const ProfileStream&) = delete;

  // Appends values[0..count); scores[x] receives the distance of the window
  // that values[x] completes to its nearest window before it (its entry of
  // the left profile of the series so far, or of the values kept): inf
  // where it has none.
  void append(const double* values, size_t count, double* scores);

  // The profiles of the series so far (of the values kept, indexed from
  // the oldest), as corvane::matrix_profile gives them, finished on
  // `threads` threads.
  JoinProfiles profiles(unsigned threads) const;

  // The series as appended (gaps as given): values()[0..length()), the
  // values kept with egress.
  const double* values() const { return T_.data() + (T_.size() - length()); }
  size_t length() const { return keep_ ? keep_ : T_.size(); }
  // How many times the stream joined its values again after its start.
  uint64_t restarts() const { return restarts_; }
  size_t m() const { return m_; }
  bool normalize() const { return normalize_; }
  ptrdiff_t exclusion_zone() const { return excl_; }
  size_t windows() const { return prepared_.kinds.size(); }

 private:
  void start(unsigned threads, JoinControl* control);
  void start_again();
  // Whether appending these values changes what the whole series prepares
  // to (the scale, or the first finite value).
  bool prepares_differently(double largest, bool any_finite) const;
  bool changes_preparation(const double* values, size_t count) const;
  double slide(double value);
  void push_peak(double value);
  void keep_windows_from(ptrdiff_t first);
  void drop_front(ptrdiff_t count);
  void prepare_values(const double* values, size_t count);
  void walk_new_columns(size_t first_window);
  void walk_start_columns(unsigned threads, JoinControl* control);
  corvane_kernels::JoinPlan column_plan();
  void walk_blocks(const corvane_kernels::JoinPlan& plan, ptrdiff_t c, ptrdiff_t r0,
                   ptrdiff_t r1, double* state, size_t first_block, size_t step);
  void keep_candidates(const corvane_kernels::JoinPlan& plan, ptrdiff_t c, ptrdiff_t r0,
                       ptrdiff_t r1, const double* state);
  Profile kept(const Profile& all) const;
  void finish_left(size_t w0, size_t w1, unsigned threads);
  // A value as the join's preparation reads it (raw joins scale it first).
  double as_prepared(double v) const;
  double* column_state(ptrdiff_t c);
  JoinInputs inputs() const;
  // The windows so far as direct distances read them.
  corvane_kernels::DistanceWindows distance_windows() const;

  size_t m_;
  bool normalize_;
  ptrdiff_t excl_;
  unsigned threads_;
  const corvane_kernels::RowKernels& kernels_;
  std::vector<double> T_;

  // The prepared series, its window arrays and what the next value needs.
  int scale_ = 0;           // values are scaled by 2^scale_ (range_shift)
  double largest_ = 0.0;    // the largest finite magnitude so far
  double fill_ = 0.0;       // the last finite value (unscaled)
  bool any_finite_ = false;
  size_t bad_ = 0;          // non-finite values among the last m
  size_t equal_run_ = 0;    // equal values ending at the last
  PreparedSeries prepared_;
  corvane_kernels::WindowArrays arrays_;
  std::vector<uint8_t> flat_;
  std::vector<double> m2_;

  // The join: its shape, each diagonal's value after its last row (diagonal
  // d at states_[base_ - d], so one column's diagonals are in row order),
  // the ranked bests and the finished left profile.
  std::unique_ptr<corvane_kernels::AccurateJoin> join_;
  std::vector<double> states_;
  ptrdiff_t base_ = 0;
  Profile left_, right_;
  Profile finished_left_;
  std::unique_ptr<corvane_kernels::PartnerIndex> kinds_index_;
  std::unique_ptr<corvane_kernels::CopyIndex> copies_;
  uint64_t restarts_ = 0;

  // Egress: the values kept (0: every value), the first window kept and
  // every window's left candidates; scratch for a column's blocks and
  // candidates.
  size_t keep_ = 0;
  ptrdiff_t first_ = 0;
  // The finite magnitudes among the values kept that no later one exceeds,
  // with their positions in the stream (values appended since the start),
  // from peaks_head_ on: the first is the largest, which sets the scale.
  std::vector<std::pair<uint64_t, double>> peaks_;
  size_t peaks_head_ = 0;
  uint64_t position_ = 0;
  LeftStairs stairs_;
  std::vector<corvane_kernels::Best> blocks_, found_;
};

}  // namespace corvane
