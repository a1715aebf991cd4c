#include "kernels/joins/accurate.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "kernels/joins/ranking.h"

namespace corvane_kernels {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Zones: a window whose summed rounding weight passes kZoneBudget times its
// own centred sum of squares begins a new zone; the bound on a pair's
// rounding, relative to the product of its windows' spreads, is then a few
// units of roundoff times the budget.
constexpr double kZoneBudget = 0x1p26;
// Shifts (z-normalized): a window's values are taken relative to the first
// value of its segment, which begins at every kShiftGrid-th window and at
// every zone start, so the shift follows the data's level within a few
// hundred values wherever it goes.
constexpr ptrdiff_t kShiftGrid = 128;
// Rows between fresh starts of every diagonal: far enough apart that their
// direct sums (m products each) cost a few percent at most.
constexpr ptrdiff_t kMinRestart = 4096;
constexpr ptrdiff_t kRestartPerWindowValue = 64;

// Windows holding a non-finite value.
std::vector<uint8_t> missing_windows(const double* T, size_t n, size_t m) {
  std::vector<uint8_t> kinds(n - m + 1, kValidWindow);
  size_t bad = 0;  // non-finite values in the current window
  for (size_t t = 0; t < n; ++t) {
    bad += !std::isfinite(T[t]);
    if (t >= m) bad -= !std::isfinite(T[t - m]);
    if (t + 1 >= m && bad > 0) kinds[t + 1 - m] = kMissingWindow;
  }
  return kinds;
}

// Scales z-normalized values into range (range_shift); the distance does
// not change.
void scale_into_range(std::vector<double>& values, size_t m) {
  double largest = 0.0;
  for (double v : values) largest = std::max(largest, std::fabs(v));
  const int shift = range_shift(largest, m);
  if (shift != 0)
    for (double& v : values) v = std::ldexp(v, shift);
}

// runs[t]: equal values from t on (the exact test of a constant window).
std::vector<size_t> equal_runs(const double* T, size_t n) {
  std::vector<size_t> run(n, 1);
  for (size_t t = n - 1; t-- > 0;)
    if (T[t] == T[t + 1]) run[t] = run[t + 1] + 1;
  return run;
}

bool begins_segment(const uint8_t* kinds, ptrdiff_t w) {
  return w % kShiftGrid == 0 || starts_zone(kinds[w]);
}

// The first window of the shift segment holding window w.
ptrdiff_t segment_start(const uint8_t* kinds, ptrdiff_t w) {
  while (!begins_segment(kinds, w)) --w;
  return w;
}

// The moments of windows [w0, w1) of values shifted by `shift`.
void shifted_moments(const RowKernels& k, const double* values, size_t m,
                     double shift, ptrdiff_t w0, ptrdiff_t w1,
                     std::vector<double>& y, double* mean, double* m2) {
  const size_t span = size_t(w1 - w0) + m - 1;
  y.resize(span);
  for (size_t t = 0; t < span; ++t) y[t] = values[size_t(w0) + t] - shift;
  k.moments(y.data(), mean, m2, size_t(w1 - w0), m);
}

// Window w's rounding weight in the recurrences: z-normalized its spread,
// the terms it moves along a diagonal and the bound of their rounding (from
// its values and means relative to its shift); raw its spread, the values
// it moves and its mean's drift from its segment's first window's.
struct ZoneWeights {
  const double* y;  // values less the segment's shift, at window w0
  ptrdiff_t w0;
  size_t m;
  bool normalize;
  double first_mean;  // the segment's first window's mean (raw)

  double squared(ptrdiff_t w, double mean, double m2, double mean_before) const {
    const double enter = y[w - w0 + ptrdiff_t(m) - 1], leave = y[w - w0 - 1];
    if (normalize) {
      const double df = (enter - leave) * 0.5;
      const double dg = (enter - mean) + (leave - mean_before);
      const double rounding = 4.0 * (std::fabs(mean) + std::fabs(mean_before) +
                                     std::fabs(enter) + std::fabs(leave));
      const double h = std::sqrt(m2) + std::fabs(df) + std::fabs(dg) + rounding;
      return h * h;
    }
    const double out = leave - mean, in = enter - mean, drift = mean - first_mean;
    return m2 + out * out + in * in + static_cast<double>(m) * drift * drift;
  }
};

// Whether window w must begin a zone: its summed weight passes the budget
// of its spread, or (z-normalized) its spread vanishes in the current shift
// although its values differ (a quiet stretch far from the shift's level
// loses its digits there; in a shift of its own it keeps them). Missing
// windows never do, nor z-normalized windows whose values are all equal
// (raw, a flat window after a level change must: its distance to a copy is
// an exact 0 only from a fresh start).
bool begins_zone(uint8_t kind, bool normalize, bool constant_run, double m2,
                 double weight) {
  if (kind_of(kind) != kValidWindow || (normalize && constant_run)) return false;
  if (normalize && std::isnan(inverse_norm(m2))) return true;
  return !(weight <= kZoneBudget * m2);
}

// Whether window w is the first valid window after a missing one. A raw
// join's diagonals carry squared differences: through a gap (filled with
// the last value before it) they gather terms of the size of the series'
// variation, and what they shed after it leaves their rounding behind,
// which can pass the distance of two near repeats and change which of
// them wins. So in raw joins such a window begins a zone.
bool leaves_gap(const uint8_t* kinds, ptrdiff_t w) {
  return w > 0 && kind_of(kinds[w]) == kValidWindow && kind_of(kinds[w - 1]) == kMissingWindow;
}

// Whether each of windows [0, count) holds m equal values (runs: equal
// values from each value on).
std::vector<uint8_t> flat_windows(const std::vector<size_t>& runs, size_t count,
                                  size_t m) {
  std::vector<uint8_t> flat(count);
  for (size_t w = 0; w < count; ++w) flat[w] = runs[w] >= m;
  return flat;
}

}  // namespace

ZoneCutter::ZoneCutter(size_t m, bool normalize) : m_(m), normalize_(normalize) {}

// Segment by segment: a zone start ends the segment, and the windows from
// it on are taken again in the new one's shift.
void ZoneCutter::cut(const RowKernels& k, const double* values, ptrdiff_t p,
                     const uint8_t* flat, uint8_t* kinds, double* m2) {
  const ptrdiff_t first = next_;
  if (first == 0 && p > 0) kinds[0] |= kZoneStart;
  while (next_ < p) {
    const ptrdiff_t s1 = std::min(p, (segment_ / kShiftGrid + 1) * kShiftGrid);
    const double shift = normalize_ ? values[size_t(segment_)] : 0.0;
    const ptrdiff_t from = next_ > 0 ? next_ - 1 : 0;  // the window before, for dg
    mean_.resize(size_t(s1 - from));
    seg_m2_.resize(size_t(s1 - from));
    shifted_moments(k, values, m_, shift, from, s1, y_, mean_.data(), seg_m2_.data());
    if (next_ == segment_) first_mean_ = mean_[size_t(segment_ - from)];
    const ZoneWeights zw{y_.data(), from, m_, normalize_, first_mean_};
    ptrdiff_t w = next_;
    bool cut_at_w = false;
    for (; w < s1 && !cut_at_w; ++w) {
      const size_t x = size_t(w - from);
      m2[w - first] = seg_m2_[x];
      if (starts_zone(kinds[w])) {
        weight_ = 0.0;
        continue;
      }
      weight_ += zw.squared(w, mean_[x], seg_m2_[x], mean_[x - 1]);
      cut_at_w = begins_zone(kinds[w], normalize_, flat[w - first] != 0, seg_m2_[x],
                             weight_) ||
                 (!normalize_ && leaves_gap(kinds, w));
      if (cut_at_w) kinds[w] |= kZoneStart;
    }
    if (cut_at_w) {
      // The zone's first window begins a segment: taken again in its shift.
      segment_ = next_ = w - 1;
    } else {
      next_ = s1;
      if (s1 % kShiftGrid == 0) segment_ = s1;
    }
  }
}

void ZoneCutter::drop_front(ptrdiff_t windows) {
  segment_ -= windows;
  next_ -= windows;
}

int range_shift(double largest, size_t m) {
  if (!(largest > 0.0) || !std::isfinite(largest)) return 0;
  int exponent = 0;
  std::frexp(largest, &exponent);  // largest < 2^exponent
  int log2_m = 0;
  while ((size_t{1} << log2_m) < m) ++log2_m;
  // m squares of differences of values below 2^top stay below 2^1021.
  const int top = 509 - (log2_m + 1) / 2;
  constexpr int kSmallest = -400;
  return exponent <= top && exponent >= kSmallest ? 0 : top - exponent;
}

double inverse_norm(double m2) {
  const double inv = 1.0 / std::sqrt(m2);
  return m2 > 0.0 && m2 < kInf && inv < kInf ? inv : kNaN;
}

void mark_constant_windows(const double* T, size_t n, size_t m,
                           const double* m2, uint8_t* kinds) {
  size_t run = 0;  // equal values from t on
  for (size_t t = n; t-- > 0;) {
    run = t + 1 < n && T[t] == T[t + 1] ? run + 1 : 1;
    if (t + m > n || kind_of(kinds[t]) != kValidWindow) continue;
    const uint8_t zone = kinds[t] & kZoneStart;
    if (run >= m)
      kinds[t] = zone | kConstantWindow;
    else if (!(m2[t] < kInf))
      kinds[t] = zone | kMissingWindow;
    else if (std::isnan(inverse_norm(m2[t])))
      kinds[t] = zone | kConstantWindow;
  }
}

PreparedSeries prepare_values(const double* T, size_t n, size_t m) {
  PreparedSeries s;
  s.values.resize(n);
  // Values before the first finite one take its value (+0 if none).
  const double* first = std::find_if(T, T + n, [](double x) { return std::isfinite(x); });
  double fill = first == T + n ? 0.0 : *first;
  for (size_t t = 0; t < n; ++t) {
    if (std::isfinite(T[t])) fill = T[t];
    s.values[t] = fill;
  }
  s.kinds = missing_windows(T, n, m);
  return s;
}

PreparedSeries prepare_series(const RowKernels& k, const double* T, size_t n,
                              size_t m, bool normalize) {
  PreparedSeries s = prepare_values(T, n, m);
  if (normalize) scale_into_range(s.values, m);
  const size_t p = n - m + 1;
  const std::vector<uint8_t> flat = flat_windows(equal_runs(T, n), p, m);
  std::vector<double> m2(p);
  s.zones = ZoneCutter(m, normalize);
  s.zones.cut(k, s.values.data(), ptrdiff_t(p), flat.data(), s.kinds.data(), m2.data());
  if (normalize) mark_constant_windows(T, n, m, m2.data(), s.kinds.data());
  return s;
}

namespace {

// The own shifts, means and inverse norms of a's windows (z-normalized),
// for direct distances. A valid window whose spread would vanish in its
// own shift (never seen: its values' differences are exact) keeps its
// segment's, so that every valid window has a finite distance.
void own_window_arrays(const RowKernels& k, const double* values, const uint8_t* kinds,
                       size_t m, WindowArrays& a) {
  const size_t count = a.shift.size();
  a.own_shift.resize(count);
  a.own_mean.resize(count);
  a.own_inv.resize(count);
  std::vector<double> m2(count);
  k.own_moments(values + a.first, a.own_mean.data(), m2.data(), count, m);
  for (size_t x = 0; x < count; ++x) {
    const ptrdiff_t w = a.first + ptrdiff_t(x);
    a.own_shift[x] = values[w];
    a.own_inv[x] = kind_of(kinds[w]) == kValidWindow ? inverse_norm(m2[x]) : kNaN;
    if (kind_of(kinds[w]) == kValidWindow && std::isnan(a.own_inv[x])) {
      a.own_shift[x] = a.shift[x];
      a.own_mean[x] = a.mean[x];
      a.own_inv[x] = a.inv[x];
    }
  }
}

}  // namespace

WindowArrays window_arrays(const RowKernels& k, const double* values,
                           const uint8_t* kinds, size_t m, bool normalize,
                           ptrdiff_t first, ptrdiff_t end) {
  WindowArrays a;
  a.first = first;
  const size_t count = size_t(end - first);
  for (ptrdiff_t w = first; w < end; ++w)
    if (w == 0 || starts_zone(kinds[w])) a.lines.push_back(w);
  if (!normalize) {
    a.pen.resize(count);
    for (size_t x = 0; x < count; ++x)
      a.pen[x] = kind_of(kinds[first + ptrdiff_t(x)]) == kMissingWindow ? kNaN : 0.0;
    return a;
  }
  a.shift.resize(count);
  a.mean.resize(count);
  a.centre.resize(count);
  a.inv.resize(count);
  a.df.assign(count, 0.0);
  a.dg.assign(count, 0.0);
  std::vector<double> y, mean, m2;
  // Segment by segment, each in its own shift, with the window before its
  // first for dg.
  for (ptrdiff_t s0 = segment_start(kinds, first); s0 < end;) {
    ptrdiff_t s1 = s0 + 1;
    while (s1 < end && !begins_segment(kinds, s1)) ++s1;
    const double shift = values[s0];
    const ptrdiff_t w0 = std::max(first, s0);
    const ptrdiff_t from = w0 > 0 ? w0 - 1 : w0;
    mean.resize(size_t(s1 - from));
    m2.resize(size_t(s1 - from));
    shifted_moments(k, values, m, shift, from, s1, y, mean.data(), m2.data());
    for (ptrdiff_t w = w0; w < s1; ++w) {
      const size_t x = size_t(w - first), i = size_t(w - from);
      a.shift[x] = shift;
      a.mean[x] = mean[i];
      a.centre[x] = shift + mean[i];
      a.inv[x] = kind_of(kinds[w]) == kValidWindow ? inverse_norm(m2[i]) : kNaN;
      if (w == 0) continue;
      const double enter = y[i + m - 1], leave = y[i - 1];
      a.df[x] = (enter - leave) * 0.5;
      a.dg[x] = (enter - mean[i]) + (leave - mean[i - 1]);
    }
    s0 = s1;
  }
  own_window_arrays(k, values, kinds, m, a);
  return a;
}

AccurateJoin accurate_join(size_t p_a, size_t p_b, size_t m, bool normalize,
                           bool self, ptrdiff_t excl) {
  AccurateJoin j{};
  j.m = m;
  j.normalize = normalize;
  j.self = self;
  j.excl = std::max<ptrdiff_t>(excl, -1);
  j.grid.rows = ptrdiff_t(self ? p_a : p_b);
  j.grid.cols = ptrdiff_t(p_a);
  j.grid.d_min = self ? std::min(j.excl + 1, j.grid.cols) : 1 - j.grid.rows;
  j.grid.d_max = j.grid.cols;
  j.restart = std::max(kMinRestart, kRestartPerWindowValue * ptrdiff_t(m));
  return j;
}

std::vector<std::pair<ptrdiff_t, ptrdiff_t>> join_diagonals(const AccurateJoin& join) {
  const PairGrid& g = join.grid;
  if (join.self || join.excl < 0) return {{g.d_min, g.d_max}};
  std::vector<std::pair<ptrdiff_t, ptrdiff_t>> out;
  const ptrdiff_t below = std::min(-join.excl, g.d_max);
  const ptrdiff_t above = std::max(join.excl + 1, g.d_min);
  if (g.d_min < below) out.push_back({g.d_min, below});
  if (above < g.d_max) out.push_back({above, g.d_max});
  return out;
}

ptrdiff_t rebase_period(const AccurateJoin& join) {
  return std::lcm(join.restart, kShiftGrid);
}

uint64_t join_pairs(const AccurateJoin& join) {
  uint64_t pairs = 0;
  for (const auto& [d0, d1] : join_diagonals(join))
    pairs += tile_pairs(join.grid, d0, d1, 0, join.grid.rows);
  return pairs;
}

namespace {

// The first window after window i and its exclusion zone.
ptrdiff_t first_after(const AccurateJoin& join, ptrdiff_t i) {
  return i + std::max<ptrdiff_t>(join.excl, 0) + 1;
}

}  // namespace

bool admissible(const AccurateJoin& join, ptrdiff_t i, ptrdiff_t j, MatchSide side) {
  if (j < join.first_match) return false;
  if (side == MatchSide::kBefore && j >= i) return false;
  if (side == MatchSide::kAfter && j <= i) return false;
  return join.excl < 0 || j < i - join.excl || j > i + join.excl;
}

double accurate_identity(const AccurateJoin& join) {
  return join.normalize ? IndexRanking<true>::identity()
                        : IndexRanking<false>::identity();
}

namespace {

Side accurate_side(const AccurateJoin& join, const double* values,
                   const WindowArrays& a, bool row) {
  const double* series = values + a.first;
  Side side;
  if (!join.normalize) {
    side = {a.first, series, nullptr, series, -1,
            series,  ptrdiff_t(join.m) - 1, a.pen.data(), a.pen.data(), 1.0};
  } else {
    // Row k and column l add df[k] * dg[l] and dg[k] * df[l]; direct starts
    // centre the query window precisely and the others on their centres.
    const double* out = row ? a.df.data() : a.dg.data();
    const double* in = row ? a.dg.data() : a.df.data();
    side = {a.first,       series,       a.centre.data(), out, 0, in, 0,
            a.mean.data(), a.inv.data(), 1.0};
    side.shift = a.shift.data();
  }
  side.lines = a.lines.data();
  side.line_count = a.lines.size();
  return side;
}

}  // namespace

JoinPlan accurate_plan(const RowKernels& k, const AccurateJoin& join,
                       const double* row_values, const WindowArrays& rows,
                       const double* col_values, const WindowArrays& cols,
                       const Bests& col_bests, const Bests& row_bests) {
  const RowPass& pass =
      join.normalize ? (join.self ? k.covariance_self : k.covariance_ab)
                     : (join.self ? k.sqdiff_self : k.sqdiff_ab);
  BestMerge merge_row = nullptr;
  if (join.self)
    merge_row = join.normalize ? &merge_indexed<true> : &merge_indexed<false>;
  return {join.grid,
          join.m,
          accurate_side(join, row_values, rows, true),
          accurate_side(join, col_values, cols, false),
          pass,
          join.normalize ? k.centred_starts : k.sqdiff_starts,
          join.restart,
          merge_row,
          col_bests,
          row_bests};
}

void merge_bests(bool normalize, const double* from_value,
                 const int64_t* from_index, double* into_value,
                 int64_t* into_index, size_t count) {
  const Bests into{into_value, into_index, 0};
  for (size_t w = 0; w < count; ++w) {
    const Best b{from_value[w], from_index[w]};
    if (normalize)
      merge_indexed<true>(into, ptrdiff_t(w), b);
    else
      merge_indexed<false>(into, ptrdiff_t(w), b);
  }
}

PartnerIndex::PartnerIndex(const AccurateJoin& join, const uint8_t* kinds_b,
                           size_t p_b)
    : join_(join), next_constant_(p_b + 1, -1), next_valid_(p_b + 1, -1) {
  for (size_t w = p_b; w-- > 0;) {
    next_constant_[w] =
        kind_of(kinds_b[w]) == kConstantWindow ? int64_t(w) : next_constant_[w + 1];
    next_valid_[w] =
        kind_of(kinds_b[w]) == kValidWindow ? int64_t(w) : next_valid_[w + 1];
  }
}

int64_t PartnerIndex::from(WindowKind kind, ptrdiff_t start, ptrdiff_t i,
                           MatchSide side) const {
  const std::vector<int64_t>& next =
      kind == kConstantWindow ? next_constant_ : next_valid_;
  start = std::max(start, join_.first_match);
  if (start >= ptrdiff_t(next.size())) return -1;
  const int64_t w = next[size_t(start)];
  if (w < 0 || admissible(join_, i, w, side)) return w;
  if (side == MatchSide::kBefore) return -1;
  // The first window after i (and its zone) holds the smallest after it.
  const ptrdiff_t after = std::max(start, first_after(join_, i));
  if (after >= ptrdiff_t(next.size())) return -1;
  const int64_t later = next[size_t(after)];
  return later >= 0 && admissible(join_, i, later, side) ? later : -1;
}

void PartnerIndex::append(uint8_t kind) {
  const int64_t w = int64_t(next_valid_.size()) - 1;  // the sentinel's place
  next_constant_.push_back(-1);
  next_valid_.push_back(-1);
  std::vector<int64_t>* next = kind_of(kind) == kConstantWindow ? &next_constant_
                               : kind_of(kind) == kValidWindow  ? &next_valid_
                                                                : nullptr;
  if (!next) return;
  // Every window since the kind's last one now finds w: each is set once.
  for (int64_t x = w; x >= 0 && (*next)[size_t(x)] < 0; --x) (*next)[size_t(x)] = w;
}

namespace {

// A window's values as 64 bits, -0 as +0 (equal values, equal keys), mixed
// so that nearby doubles spread over the hash.
uint64_t value_key(double v) {
  v += 0.0;
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  bits ^= bits >> 31;
  bits *= 0x9e3779b97f4a7c15ULL;
  return bits ^ (bits >> 29);
}

double double_from(uint64_t bits) {
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// Polynomial hashes (mod 2^64) of p windows of len keys each, window w
// holding key(w), ..., key(w + len - 1): rolled.
template <class Key>
std::vector<uint64_t> rolled_hashes(size_t p, size_t len, Key key) {
  constexpr uint64_t kBase = 0x100000001b3ULL;
  std::vector<uint64_t> h(p, 0);
  if (len == 0) return h;
  uint64_t top = 1;  // kBase^(len-1)
  for (size_t t = 1; t < len; ++t) top *= kBase;
  uint64_t rolling = 0;
  for (size_t t = 0; t < len; ++t) rolling = rolling * kBase + key(t);
  for (size_t w = 0; w < p; ++w) {
    h[w] = rolling;
    if (w + 1 < p) rolling = (rolling - key(w) * top) * kBase + key(w + len);
  }
  return h;
}

// A difference of consecutive values as 64 bits that scaling by a power of
// two leaves as they are: its sign and significand (+-0 as +0).
uint64_t difference_key(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  constexpr uint64_t kExponent = 0x7ff0000000000000ULL;
  if ((bits & kExponent) != 0) return value_key(double_from(bits & ~kExponent));
  int exponent = 0;  // zero or subnormal
  return value_key(std::frexp(d, &exponent));
}

// Whether copies of window j are told apart by its z-normalized values
// (z-normalized valid windows) rather than by its values.
bool keyed_by_shape(const DistanceWindows& w, const uint8_t* kinds, int64_t j) {
  return w.shift != nullptr && kind_of(kinds[j]) == kValidWindow;
}

// Entry t of window j's key: its z-normalized value as the pair distances
// compute it, or its value.
double key_entry(const DistanceWindows& w, bool shape, int64_t j, size_t t) {
  const double v = w.values[size_t(j) + t];
  if (!shape) return v;
  const ptrdiff_t x = ptrdiff_t(j) - w.first;
  return ((v - w.shift[x]) - w.mean[x]) * w.inv[x];
}

// The hash of every window's key: its values; z-normalized (valid
// windows), the differences of its consecutive values up to a power of
// two, which copies at another level or times a power of two share (and
// which, unlike their z-normalized values, roll from window to window).
// Windows with equal keys but other differences (a rare coincidence of
// rounding, not a copy in real arithmetic) are not taken for copies.
std::vector<uint64_t> window_key_hashes(const DistanceWindows& w, const uint8_t* kinds,
                                        size_t p, size_t m) {
  const double* x = w.values;
  std::vector<uint64_t> h = rolled_hashes(p, m, [x](size_t t) { return value_key(x[t]); });
  if (w.shift == nullptr) return h;
  const std::vector<uint64_t> shape = rolled_hashes(
      p, m - 1, [x](size_t t) { return difference_key(x[t + 1] - x[t]); });
  for (size_t j = 0; j < p; ++j)
    if (keyed_by_shape(w, kinds, int64_t(j))) h[j] = shape[j];
  return h;
}

// Whether window a of one series and window b of another are copies: the
// same kind of key, equal entries.
bool same_keys(const DistanceWindows& wa, const uint8_t* kinds_a, int64_t a,
               const DistanceWindows& wb, const uint8_t* kinds_b, int64_t b, size_t m) {
  const bool shape = keyed_by_shape(wa, kinds_a, a);
  if (shape != keyed_by_shape(wb, kinds_b, b)) return false;
  for (size_t t = 0; t < m; ++t)
    if (!(key_entry(wa, shape, a, t) == key_entry(wb, shape, b, t))) return false;
  return true;
}

// The same within one series.
bool same_keys(const DistanceWindows& w, const uint8_t* kinds, int64_t a, int64_t b,
               size_t m) {
  return same_keys(w, kinds, a, w, kinds, b, m);
}

// Window j's key hash alone.
uint64_t key_hash(const DistanceWindows& w, const uint8_t* kinds, int64_t j, size_t m) {
  const ptrdiff_t x = ptrdiff_t(j) - w.first;
  const DistanceWindows from_j{w.values + j, w.shift ? w.shift + x : nullptr,
                               w.shift ? w.mean + x : nullptr, w.shift ? w.inv + x : nullptr,
                               0};
  return window_key_hashes(from_j, kinds + j, 1, m).front();
}

}  // namespace

CopyIndex::CopyIndex(const AccurateJoin& join, const DistanceWindows& windows_b,
                     const uint8_t* kinds_b, size_t p_b)
    : join_(join), leader_(p_b) {
  const std::vector<uint64_t> hash = window_key_hashes(windows_b, kinds_b, p_b, join.m);
  std::vector<int64_t> order(p_b);
  for (size_t w = 0; w < p_b; ++w) order[w] = int64_t(w);
  std::sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
    return hash[size_t(a)] != hash[size_t(b)] ? hash[size_t(a)] < hash[size_t(b)]
                                              : a < b;
  });
  // Within a run of equal hashes (ascending windows), each window joins the
  // first earlier one it equals, or leads copies of its own. A missing
  // window is a copy of nothing.
  std::vector<int64_t> leaders;
  for (size_t k = 0; k < order.size(); ++k) {
    if (k == 0 || hash[size_t(order[k])] != hash[size_t(order[k - 1])]) leaders.clear();
    const int64_t w = order[k];
    leader_[size_t(w)] = w;
    if (kind_of(kinds_b[w]) == kMissingWindow) continue;
    size_t g = 0;
    while (g < leaders.size() && !same_keys(windows_b, kinds_b, leaders[g], w, join.m))
      ++g;
    if (g == leaders.size()) leaders.push_back(w);
    leader_[size_t(w)] = leaders[g];
  }
  // The sets of copies, each ascending.
  for (size_t w = 0; w < p_b; ++w) {
    const int64_t lead = leader_[w];
    if (lead == int64_t(w)) continue;
    std::vector<int64_t>& set = sets_[lead];
    if (set.empty()) set.push_back(lead);
    set.push_back(int64_t(w));
  }
  if (join.self) return;
  windows_b_ = windows_b;
  kinds_b_ = kinds_b;
  for (size_t w = 0; w < p_b; ++w)
    if (leader_[w] == int64_t(w) && kind_of(kinds_b[w]) != kMissingWindow)
      leaders_by_hash_.push_back({hash[w], int64_t(w)});
  std::sort(leaders_by_hash_.begin(), leaders_by_hash_.end());
}

int64_t CopyIndex::copy_of(const DistanceWindows& windows_a, const uint8_t* kinds_a,
                           int64_t i, MatchSide side) const {
  const uint64_t hash = key_hash(windows_a, kinds_a, i, join_.m);
  auto at = std::lower_bound(leaders_by_hash_.begin(), leaders_by_hash_.end(),
                             std::pair<uint64_t, int64_t>{hash, -1});
  for (; at != leaders_by_hash_.end() && at->first == hash; ++at)
    if (same_keys(windows_a, kinds_a, i, windows_b_, kinds_b_, at->second, join_.m))
      return first_admissible(at->second, ptrdiff_t(i), side);
  return -1;
}

void CopyIndex::append(const DistanceWindows& windows_b, const uint8_t* kinds_b) {
  const size_t m = join_.m;
  if (by_hash_.empty()) {
    // The leaders so far; a missing window leads no copies.
    const std::vector<uint64_t> hash =
        window_key_hashes(windows_b, kinds_b, leader_.size(), m);
    for (size_t w = 0; w < leader_.size(); ++w)
      if (leader_[w] == int64_t(w) && kind_of(kinds_b[w]) != kMissingWindow)
        by_hash_[hash[w]].push_back(int64_t(w));
  }
  const int64_t w = int64_t(leader_.size());
  leader_.push_back(w);
  if (kind_of(kinds_b[w]) == kMissingWindow) return;
  std::vector<int64_t>& leaders = by_hash_[key_hash(windows_b, kinds_b, w, m)];
  for (const int64_t lead : leaders)
    if (same_keys(windows_b, kinds_b, lead, w, m)) {
      leader_.back() = lead;
      std::vector<int64_t>& set = sets_[lead];
      if (set.empty()) set.push_back(lead);
      set.push_back(w);
      return;
    }
  leaders.push_back(w);
}

std::pair<const int64_t*, const int64_t*> CopyIndex::copies_of(int64_t j) const {
  const int64_t& lead = leader_[size_t(j)];
  const auto set = sets_.find(lead);
  if (set == sets_.end()) return {&lead, &lead + 1};
  return {set->second.data(), set->second.data() + set->second.size()};
}

int64_t CopyIndex::first_admissible(int64_t j, ptrdiff_t i, MatchSide side) const {
  const auto [begin, end] = copies_of(j);
  // The first copy still in the join; after it, the rest lie nearer, or
  // after window i.
  const int64_t* w = std::lower_bound(begin, end, int64_t(join_.first_match));
  if (w != end && admissible(join_, i, *w, side)) return *w;
  if (side == MatchSide::kBefore) return -1;
  w = std::lower_bound(w, end, int64_t(first_after(join_, i)));
  return w != end && admissible(join_, i, *w, side) ? *w : -1;
}

std::vector<int64_t> CopyIndex::admissible_copies(int64_t j, ptrdiff_t i,
                                                  MatchSide side,
                                                  size_t count) const {
  const auto [begin, end] = copies_of(j);
  std::vector<int64_t> out;
  auto take = [&](const int64_t* from, const int64_t* to) {
    for (const int64_t* w = from; w != to && out.size() < count; ++w)
      if (admissible(join_, i, *w, side)) out.push_back(*w);
  };
  if (join_.excl < 0) {
    take(begin, end);
    return out;
  }
  // Before window i's zone, then after it, without walking the zone.
  const int64_t* zone = std::lower_bound(begin, end, int64_t(i - join_.excl));
  take(begin, zone);
  take(std::lower_bound(zone, end, int64_t(first_after(join_, i))), end);
  return out;
}

int64_t CopyIndex::smallest(int64_t j, ptrdiff_t i, MatchSide side) const {
  const int64_t w = first_admissible(j, i, side);
  return w >= 0 && w < j ? w : j;
}

DistanceWindows distance_windows(const double* values, const WindowArrays& arrays,
                                 bool normalize) {
  if (!normalize) return {values, nullptr, nullptr, nullptr, 0};
  return {values, arrays.own_shift.data(), arrays.own_mean.data(), arrays.own_inv.data(),
          arrays.first};
}

// One home for the distance chains: the scalar target's pair kernel.
double znorm_distance(const CentredWindow& x, const CentredWindow& y, size_t m) {
  const DistanceWindows xw{x.values, &x.shift, &x.mean, &x.inv, 0};
  const DistanceWindows yw{y.values, &y.shift, &y.mean, &y.inv, 0};
  const int64_t first = 0;
  double out = 0.0;
  baseline_row_kernels().pair_distances(xw, yw, &first, &first, &out, 1, m);
  return out;
}

double euclidean_distance(const double* x, const double* y, size_t m) {
  const DistanceWindows xw{x, nullptr, nullptr, nullptr, 0};
  const DistanceWindows yw{y, nullptr, nullptr, nullptr, 0};
  const int64_t first = 0;
  double out = 0.0;
  baseline_row_kernels().pair_distances(xw, yw, &first, &first, &out, 1, m);
  return out;
}

namespace {


// The correlation a constant window gives: 1 against a constant window
// (distance 0), 1/2 against any other (distance sqrt(m)).
constexpr double kBothConstant = 1.0;
constexpr double kOneConstant = 0.5;

// Window i's best with the constant windows' convention applied.
Best apply_constant_convention(const PartnerIndex& partners, WindowKind kind,
                               ptrdiff_t i, MatchSide side, Best best) {
  const int64_t constant = partners.smallest(kConstantWindow, i, side);
  if (kind == kConstantWindow) {
    if (constant >= 0) return {kBothConstant, constant};
    const int64_t other = partners.smallest(kValidWindow, i, side);
    return other >= 0 ? Best{kOneConstant, other} : best;
  }
  if (constant < 0) return best;
  return IndexRanking<true>::better(Best{kOneConstant, constant}, best);
}

}  // namespace

void finish_profile(const RowKernels& k, const AccurateJoin& join, MatchSide side,
                    SeriesData a, const WindowArrays& arrays_a, SeriesData b,
                    const WindowArrays& arrays_b, const Partners& partners,
                    double* value, int64_t* index, ptrdiff_t w0, ptrdiff_t w1) {
  const DistanceWindows windows_a = distance_windows(a.values, arrays_a, join.normalize);
  // Windows whose distance is computed directly, and their matches.
  std::vector<int64_t> direct, matches;
  for (ptrdiff_t i = w0; i < w1; ++i) {
    const auto kind = kind_of(a.kinds[size_t(i)]);
    Best best{value[i], index[i]};
    if (kind == kMissingWindow) best = {0.0, -1};
    if (join.normalize && kind != kMissingWindow)
      best = apply_constant_convention(partners.kinds, kind, i, side, best);
    if (best.index >= 0) best.index = partners.copies.smallest(best.index, i, side);
    // A window with an exact copy it may match is at distance exactly 0
    // from it, and from nothing else: the ranking may have preferred a near
    // repeat, whose diagonal carried less rounding.
    if (kind == kValidWindow) {
      const int64_t copy = join.self ? partners.copies.first_admissible(i, i, side)
                                     : partners.copies.copy_of(windows_a, a.kinds, i, side);
      if (copy >= 0) best.index = copy;
    }
    index[i] = best.index;
    if (best.index < 0) {
      value[i] = kInf;
    } else if (join.normalize && (kind == kConstantWindow ||
                                  kind_of(b.kinds[size_t(best.index)]) == kConstantWindow)) {
      value[i] = best.value == kBothConstant ? 0.0
                                             : std::sqrt(static_cast<double>(join.m));
    } else {
      direct.push_back(i);
      matches.push_back(best.index);
    }
  }
  std::vector<double> distance(direct.size());
  k.pair_distances(distance_windows(a.values, arrays_a, join.normalize),
                   distance_windows(b.values, arrays_b, join.normalize),
                   direct.data(), matches.data(), distance.data(), direct.size(),
                   join.m);
  for (size_t x = 0; x < direct.size(); ++x) value[direct[x]] = distance[x];
}

}  // namespace corvane_kernels
