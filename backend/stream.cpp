#include "backend/stream.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "backend/join_walk.h"
#include "backend/parallel.h"
#include "kernels/joins/close_matches.h"
#include "kernels/joins/join_rows.h"
#include "kernels/joins/tiles.h"

namespace corvane {
namespace {

namespace ck = corvane_kernels;

// A block of rows of a column is ranked again for its left candidates
// only when it holds one, a sub-block of these rows at a time.
constexpr ptrdiff_t kCandidateBlock = 256;
constexpr ptrdiff_t kCandidateSubBlock = 16;

// The blocks of rows [r0, r1).
size_t blocks_of(ptrdiff_t r0, ptrdiff_t r1) {
  return r1 > r0 ? size_t((r1 - r0 + kCandidateBlock - 1) / kCandidateBlock) : 0;
}
// A stream with egress drops the windows that left from its arrays once
// they are this many times as many as it keeps (and a whole number of
// rebase periods).
constexpr ptrdiff_t kWindowsLeftHeld = 2;

template <class T>
void append_to(std::vector<T>& into, const std::vector<T>& from) {
  into.insert(into.end(), from.begin(), from.end());
}

template <class T>
void drop_front_of(std::vector<T>& v, ptrdiff_t count) {
  v.erase(v.begin(), v.begin() + std::min(count, ptrdiff_t(v.size())));
}

// Indices into a series that dropped `count` windows from its front: -1
// for those dropped.
void drop_front_of_indices(std::vector<int64_t>& I, ptrdiff_t count) {
  drop_front_of(I, count);
  for (int64_t& i : I) i = i >= count ? i - count : -1;
}

// Appends the window arrays of later windows to those of the earlier ones.
void append_arrays(ck::WindowArrays& into, const ck::WindowArrays& more) {
  append_to(into.shift, more.shift);
  append_to(into.mean, more.mean);
  append_to(into.centre, more.centre);
  append_to(into.inv, more.inv);
  append_to(into.df, more.df);
  append_to(into.dg, more.dg);
  append_to(into.own_shift, more.own_shift);
  append_to(into.own_mean, more.own_mean);
  append_to(into.own_inv, more.own_inv);
  append_to(into.pen, more.pen);
  append_to(into.lines, more.lines);
}

}  // namespace

ProfileStream::ProfileStream(const double* T, size_t n, size_t m, bool normalize,
                             ptrdiff_t exclusion_zone, unsigned threads,
                             JoinControl* control, bool egress)
    : m_(m),
      normalize_(normalize),
      excl_(exclusion_zone),
      threads_(threads),
      kernels_(ck::best_row_kernels()),
      T_(T, T + n) {
  keep_ = egress ? n : 0;
  if (exclusion_zone < 0)
    throw std::invalid_argument("a self-join needs an exclusion zone of at least 0");
  start(threads, control);
}

ck::DistanceWindows ProfileStream::distance_windows() const {
  return ck::distance_windows(prepared_.values.data(), arrays_, normalize_);
}

JoinInputs ProfileStream::inputs() const {
  const PreparedSeries& s = prepared_;
  return {{s.values.data(), s.kinds.data(), s.values.size()},
          {nullptr, nullptr, 0},
          m_,
          normalize_,
          excl_,
          normalize_ ? 0 : scale_,
          first_};
}

// One join of the whole series, keeping what the next column needs: the
// prepared series with its zone cutter, every diagonal's last value and the
// ranked bests. With egress, the pairs are walked column by column, so that
// every window finds its left candidates.
void ProfileStream::start(unsigned threads, JoinControl* control) {
  PreparedJoin prepared(kernels_, T_.data(), T_.size(), nullptr, 0, m_, normalize_,
                        excl_, threads);
  join_ = std::make_unique<ck::AccurateJoin>(prepared.join);
  const ck::PairGrid& grid = join_->grid;
  std::vector<double> last;
  JoinProfiles ranked;
  if (!keep_) {
    last.resize(size_t(std::max<ptrdiff_t>(grid.d_max - grid.d_min, 0)));
    ranked = ranked_profiles(kernels_, prepared, threads, {}, control, last.data());
  }
  prepared_ = std::move(prepared.a);
  arrays_ = std::move(prepared.arrays_a);
  left_ = std::move(ranked.left);
  right_ = std::move(ranked.right);

  const ptrdiff_t p = ptrdiff_t(windows());
  states_.assign(size_t(2 * p + 64), 0.0);
  base_ = ptrdiff_t(states_.size()) - 1 + excl_ + 1;
  if (keep_) {
    first_ = 0;
    stairs_.clear();
    peaks_.clear();
    peaks_head_ = 0;
    position_ = 0;
    for (const double v : T_) push_peak(v);
    walk_start_columns(threads, control);
  } else {
    for (ptrdiff_t d = grid.d_min; d < grid.d_max; ++d)
      states_[size_t(base_ - d)] = last[size_t(d - grid.d_min)];
  }

  largest_ = 0.0;
  any_finite_ = false;
  for (const double v : T_)
    if (std::isfinite(v)) {
      largest_ = std::max(largest_, std::fabs(v));
      fill_ = v;
      any_finite_ = true;
    }
  if (!any_finite_) fill_ = 0.0;
  scale_ = ck::range_shift(largest_, m_);
  // The non-finite values among the last m, and the run of equal values
  // at the end, as the join sees the values.
  bad_ = 0;
  equal_run_ = 0;
  for (size_t t = T_.size() - m_; t < T_.size(); ++t) {
    const double seen = as_prepared(T_[t]);
    bad_ += !std::isfinite(seen);
    const double before = t > 0 ? as_prepared(T_[t - 1]) : seen;
    equal_run_ = t > T_.size() - m_ && seen == before ? equal_run_ + 1 : 1;
  }

  kinds_index_ = std::make_unique<ck::PartnerIndex>(*join_, prepared_.kinds.data(), size_t(p));
  copies_ = std::make_unique<ck::CopyIndex>(*join_, distance_windows(), prepared_.kinds.data(),
                                            size_t(p));
  finished_left_ = Profile{};
  finish_left(0, size_t(p), threads);
}

// A largest magnitude that changes the scale, or the first finite value
// after a start without any, changes what the whole series prepares to.
bool ProfileStream::prepares_differently(double largest, bool any_finite) const {
  return (any_finite && !any_finite_) || ck::range_shift(largest, m_) != scale_;
}

// Whether appending these values does (the scale only grows with the
// largest magnitude, so the last one tells).
bool ProfileStream::changes_preparation(const double* values, size_t count) const {
  double largest = largest_;
  bool any_finite = false;
  for (size_t x = 0; x < count; ++x)
    if (std::isfinite(values[x])) {
      largest = std::max(largest, std::fabs(values[x]));
      any_finite = true;
    }
  return prepares_differently(largest, any_finite);
}

void ProfileStream::start_again() {
  if (keep_) T_.erase(T_.begin(), T_.end() - ptrdiff_t(keep_));
  start(threads_, nullptr);
  ++restarts_;
}

void ProfileStream::append(const double* values, size_t count, double* scores) {
  if (keep_) {
    for (size_t x = 0; x < count; ++x) scores[x] = slide(values[x]);
    return;
  }
  const size_t first = windows();
  if (changes_preparation(values, count)) {
    T_.insert(T_.end(), values, values + count);
    start_again();
  } else {
    prepare_values(values, count);
    walk_new_columns(first);
    finish_left(first, windows(), 1);
  }
  std::copy(finished_left_.P.begin() + ptrdiff_t(first), finished_left_.P.end(), scores);
}

// One value in, the oldest out: the new window's pairs with the windows
// kept are walked, and the windows whose match left take their next
// candidates. Returns the new window's score.
double ProfileStream::slide(double value) {
  const ptrdiff_t kept_windows = ptrdiff_t(keep_ - m_ + 1);
  const ptrdiff_t period = ck::rebase_period(*join_);
  if (first_ >= std::max(kWindowsLeftHeld * kept_windows, period))
    drop_front((first_ / period) * period);
  // The values kept set the scale: it changes as the largest leave, too.
  push_peak(value);
  const double largest = peaks_head_ < peaks_.size() ? peaks_[peaks_head_].second : 0.0;
  if (prepares_differently(largest, std::isfinite(value))) {
    T_.push_back(value);
    start_again();
  } else {
    prepare_values(&value, 1);
    const ptrdiff_t c = ptrdiff_t(windows()) - 1;
    keep_windows_from(c - kept_windows + 1);
    walk_new_columns(size_t(c));
    finish_left(size_t(c), size_t(c) + 1, 1);
  }
  return finished_left_.P.back();
}

// Drops the first `count` windows, which left (a multiple of the rebase
// period): every array and index then counts from the next, and the
// arithmetic of the windows to come is what it would have been.
void ProfileStream::drop_front(ptrdiff_t count) {
  drop_front_of(T_, count);
  drop_front_of(prepared_.values, count);
  drop_front_of(prepared_.kinds, count);
  prepared_.zones.drop_front(count);
  for (std::vector<double>* v : {&arrays_.shift, &arrays_.mean, &arrays_.centre, &arrays_.inv,
                                 &arrays_.df, &arrays_.dg, &arrays_.own_shift,
                                 &arrays_.own_mean, &arrays_.own_inv, &arrays_.pen})
    drop_front_of(*v, count);
  std::vector<ptrdiff_t>& lines = arrays_.lines;
  lines.erase(lines.begin(), std::lower_bound(lines.begin(), lines.end(), count));
  for (ptrdiff_t& line : lines) line -= count;
  for (Profile* side : {&left_, &right_, &finished_left_}) {
    drop_front_of(side->P, count);
    drop_front_of_indices(side->I, count);
  }
  // Diagonals (column less row) are what they were: their states stay.
  stairs_.drop_front(count);
  first_ -= count;
  const size_t p = windows();
  *join_ = ck::accurate_join(p, p, m_, normalize_, true, excl_);
  join_->first_match = first_;
  kinds_index_ = std::make_unique<ck::PartnerIndex>(*join_, prepared_.kinds.data(), p);
  copies_ = std::make_unique<ck::CopyIndex>(*join_, distance_windows(), prepared_.kinds.data(),
                                            p);
}

void ProfileStream::push_peak(double value) {
  const uint64_t at = position_++;
  while (peaks_head_ < peaks_.size() && peaks_[peaks_head_].first + keep_ <= at)
    ++peaks_head_;
  if (!std::isfinite(value)) return;
  const double magnitude = std::fabs(value);
  while (peaks_.size() > peaks_head_ && peaks_.back().second <= magnitude) peaks_.pop_back();
  if (peaks_head_ > keep_) {  // no allocation: the queue moves to the front
    peaks_.erase(peaks_.begin(), peaks_.begin() + ptrdiff_t(peaks_head_));
    peaks_head_ = 0;
  }
  peaks_.push_back({at, magnitude});
}

// The windows before `first` leave.
void ProfileStream::keep_windows_from(ptrdiff_t first) {
  first_ = first;
  join_->first_match = first;
  stairs_.leave(first, ck::accurate_identity(*join_), left_.P.data(), left_.I.data());
}

double ProfileStream::as_prepared(double v) const {
  return normalize_ ? v : std::ldexp(v, scale_);
}

// Each value completes one window: its kind, its zone, its window arrays,
// as preparing the whole series gives them.
void ProfileStream::prepare_values(const double* values, size_t count) {
  PreparedSeries& s = prepared_;
  const size_t p0 = windows();
  flat_.clear();
  for (size_t x = 0; x < count; ++x) {
    const double v = values[x];
    const double leaving = as_prepared(T_[T_.size() - m_]);
    const double last = as_prepared(T_.back());
    T_.push_back(v);
    if (std::isfinite(v)) {
      largest_ = std::max(largest_, std::fabs(v));
      fill_ = v;
    }
    bad_ = bad_ - !std::isfinite(leaving) + !std::isfinite(as_prepared(v));
    equal_run_ = as_prepared(v) == last ? equal_run_ + 1 : 1;
    s.values.push_back(std::ldexp(fill_, scale_));
    s.kinds.push_back(bad_ > 0 ? ck::kMissingWindow : ck::kValidWindow);
    flat_.push_back(equal_run_ >= m_);
  }
  const size_t p1 = windows();
  m2_.resize(p1 - p0);
  s.zones.cut(kernels_, s.values.data(), ptrdiff_t(p1), flat_.data(), s.kinds.data(),
              m2_.data());
  if (normalize_)
    ck::mark_constant_windows(T_.data() + p0, T_.size() - p0, m_, m2_.data(),
                              s.kinds.data() + p0);
  append_arrays(arrays_, ck::window_arrays(kernels_, s.values.data(), s.kinds.data(), m_,
                                           normalize_, ptrdiff_t(p0), ptrdiff_t(p1)));
  for (size_t w = p0; w < p1; ++w) {
    kinds_index_->append(s.kinds[w]);
    copies_->append(distance_windows(), s.kinds.data());
  }
  *join_ = ck::accurate_join(p1, p1, m_, normalize_, true, excl_);
  join_->first_match = first_;
}

// Diagonal c - r's value at row r, for the rows of column c: diagonals live
// at states_[base_ - d], so a column reads them in row order. The buffer
// grows at its front, doubling.
double* ProfileStream::column_state(ptrdiff_t c) {
  if (c > base_) {
    const ptrdiff_t d0 = excl_ + 1;
    const size_t live = size_t(std::max<ptrdiff_t>(c - d0, 0));
    std::vector<double> grown(2 * states_.size() + size_t(c - base_));
    std::copy(states_.end() - ptrdiff_t(live), states_.end(), grown.end() - ptrdiff_t(live));
    base_ = ptrdiff_t(grown.size()) - 1 + d0;
    states_ = std::move(grown);
  }
  return states_.data() + (base_ - c);
}

// Every window's sides sized, and a plan over the arrays so far.
ck::JoinPlan ProfileStream::column_plan() {
  const size_t p = windows();
  const double identity = ck::accurate_identity(*join_);
  for (Profile* side : {&left_, &right_}) {
    side->P.resize(p, identity);
    side->I.resize(p, -1);
  }
  return ck::accurate_plan(kernels_, *join_, prepared_.values.data(), arrays_,
                           prepared_.values.data(), arrays_,
                           {left_.P.data(), left_.I.data(), 0},
                           {right_.P.data(), right_.I.data(), 0});
}

void ProfileStream::walk_new_columns(size_t first_window) {
  const ck::JoinPlan plan = column_plan();
  for (ptrdiff_t c = ptrdiff_t(first_window); c < ptrdiff_t(windows()); ++c) {
    const ptrdiff_t rows = c - excl_;
    if (keep_) {
      double* state = column_state(c) + first_;
      blocks_.resize(std::max(blocks_.size(), blocks_of(first_, rows)));
      walk_blocks(plan, c, first_, rows, state, 0, 1);
      keep_candidates(plan, c, first_, rows, state);
    } else if (rows > 0) {
      ck::walk_column(plan, c, 0, rows, column_state(c));
    }
  }
}

// The start of a stream with egress: the columns one after another, each
// column's blocks shared among the threads, and its candidates kept by the
// first thread while the others wait. Each row's best is merged by one
// thread a column, so the result is the same on any number of threads.
void ProfileStream::walk_start_columns(unsigned threads, JoinControl* control) {
  const ck::JoinPlan plan = column_plan();
  const ptrdiff_t p = ptrdiff_t(windows());
  if (p == 0) return;
  column_state(p - 1);  // the states' buffer holds every column's
  blocks_.resize(std::max(blocks_.size(), blocks_of(0, p)));
  Barrier barrier(threads);
  std::atomic<bool> stop{false};
  std::exception_ptr error;
  std::mutex error_lock;
  const auto guarded = [&](const auto& work) {
    try {
      work();
    } catch (...) {
      std::lock_guard<std::mutex> hold(error_lock);
      if (!error) error = std::current_exception();
      stop = true;
    }
  };
  run_parallel(threads, [&](unsigned t) {
    for (ptrdiff_t c = 0; c < p; ++c) {
      const ptrdiff_t rows = c - excl_;
      double* state = column_state(c);
      if (!stop) guarded([&] { walk_blocks(plan, c, 0, rows, state, t, threads); });
      barrier.wait();
      if (t == 0 && !stop) {
        guarded([&] { keep_candidates(plan, c, 0, rows, state); });
        if (control)
          control->pairs_done.fetch_add(uint64_t(std::max<ptrdiff_t>(rows, 0)),
                                        std::memory_order_relaxed);
        if (cancelled(control)) stop = true;
      }
      barrier.wait();
      if (stop) return;
    }
  });
  if (error) std::rethrow_exception(error);
  if (cancelled(control)) throw JoinCancelled();
}

// Blocks first_block, first_block + step, ... of column c's rows [r0, r1)
// (the windows kept before it), each walked with its best kept apart in
// blocks_ (sized for them).
void ProfileStream::walk_blocks(const ck::JoinPlan& plan, ptrdiff_t c, ptrdiff_t r0,
                                ptrdiff_t r1, double* state, size_t first_block,
                                size_t step) {
  const size_t count = blocks_of(r0, r1);
  ck::Best block;
  ck::JoinPlan block_plan = plan;
  block_plan.col_bests = {&block.value, &block.index, c};
  for (size_t k = first_block; k < count; k += step) {
    const ptrdiff_t a = r0 + ptrdiff_t(k) * kCandidateBlock;
    block = {ck::accurate_identity(*join_), -1};
    ck::walk_column(block_plan, c, a, std::min(a + kCandidateBlock, r1), state + (a - r0));
    blocks_[k] = block;
  }
}

// Column c's best from its blocks', then the window's left candidates: the
// rows ranking ahead of every later row, found from the last block back by
// ranking again the blocks, and then the sub-blocks, that hold one.
void ProfileStream::keep_candidates(const ck::JoinPlan& plan, ptrdiff_t c, ptrdiff_t r0,
                                    ptrdiff_t r1, const double* state) {
  const size_t count = blocks_of(r0, r1);
  for (size_t k = 0; k < count; ++k) plan.merge_row(plan.col_bests, c, blocks_[k]);
  const auto ahead = [&](ck::Best x, ck::Best y) {
    return normalize_ ? ck::IndexRanking<true>::precedes(x, y)
                      : ck::IndexRanking<false>::precedes(x, y);
  };
  const auto rank = [&](ptrdiff_t a, ptrdiff_t b) {
    return ck::rank_column(plan, c, a, b, state + (a - r0));
  };
  found_.clear();
  ck::Best latest{ck::accurate_identity(*join_), -1};
  for (size_t k = count; k-- > 0;) {
    if (!ahead(blocks_[k], latest)) continue;
    const ptrdiff_t a = r0 + ptrdiff_t(k) * kCandidateBlock;
    for (ptrdiff_t b = std::min(a + kCandidateBlock, r1); b > a; b -= kCandidateSubBlock) {
      const ptrdiff_t s = std::max(a, b - kCandidateSubBlock);
      if (!ahead(rank(s, b), latest)) continue;
      for (ptrdiff_t r = b; r-- > s;) {
        const ck::Best x = rank(r, r + 1);
        if (ahead(x, latest)) {
          found_.push_back(x);
          latest = x;
        }
      }
    }
  }
  stairs_.add(found_);
}

// The left profile's entries of windows [w0, w1), finished as the whole
// series' join finishes them: they depend only on the windows before.
void ProfileStream::finish_left(size_t w0, size_t w1, unsigned threads) {
  Profile& out = finished_left_;
  out.P.resize(w1);
  out.I.resize(w1);
  std::copy(left_.P.begin() + ptrdiff_t(w0), left_.P.begin() + ptrdiff_t(w1),
            out.P.begin() + ptrdiff_t(w0));
  std::copy(left_.I.begin() + ptrdiff_t(w0), left_.I.begin() + ptrdiff_t(w1),
            out.I.begin() + ptrdiff_t(w0));
  finish_windows(kernels_, inputs(), ck::MatchSide::kBefore, arrays_, arrays_,
                 {*kinds_index_, *copies_}, out, w0, w1, threads, nullptr);
}

JoinProfiles ProfileStream::profiles(unsigned threads) const {
  JoinProfiles out;
  out.left = left_;
  out.right = right_;
  finish_join(kernels_, inputs(), arrays_, arrays_, out, threads, nullptr);
  if (first_ > 0)
    for (Profile* side : {&out.left, &out.right, &out.nearest}) *side = kept(*side);
  return out;
}

// The windows kept of a profile of every window since the start, indexed
// from the first kept.
Profile ProfileStream::kept(const Profile& all) const {
  Profile out;
  out.P.assign(all.P.begin() + first_, all.P.end());
  out.I.assign(all.I.begin() + first_, all.I.end());
  for (int64_t& i : out.I)
    if (i >= 0) i -= first_;
  return out;
}

}  // namespace corvane
