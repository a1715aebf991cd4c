// The library's join arithmetic: accurate on real data (gaps, flat
// stretches, offsets, spikes, level jumps, loud and quiet stretches), with
// the index of every window's best match, and the same bits on every
// target, thread count and tile shape.
//
//  * Series are prepared once: missing values (NaN, +-inf) are replaced by
//    the last finite value before them (the first finite value before
//    that), so every diagonal stays finite, and
//    every window that held one is marked missing: it never matches and is
//    never matched. Values that would overflow or underflow when squared
//    are scaled by a power of two (exact): a z-normalized series on its
//    own (the distance does not change), the two series of a raw join
//    together, by the driver, which scales the distances back.
//  * Shifts (z-normalized): a window's values are taken relative to the
//    first value of its segment; segments begin every few hundred windows
//    and at every zone start, so the arithmetic works at the scale of the
//    data's local variation, not of its offset or level. Covariances do
//    not depend on the shift, so windows of different segments still
//    continue each other's diagonals.
//  * Zones: a window's rounding weight h (its spread, the values it moves
//    along a diagonal and, z-normalized, its values' and means' distance
//    from its shift, which bounds their rounding) is summed from its zone's
//    first window on; a window whose sum passes kZoneBudget times its own
//    centred sum of squares begins a new zone. The rounding a diagonal
//    carries to a pair, relative to the product of the pair's spreads, is
//    then at most a few units of roundoff times the budget: a spike, a
//    level jump or the end of a loud stretch begins a zone where it leaves,
//    and clean data keep one zone. Zone starts are flagged in the window
//    kinds, so every driver and tile sees the same ones.
//  * Every diagonal starts afresh from a direct sum at its first row, on
//    every row that is a multiple of the restart period, and where its row
//    or its column is the first window of a zone (a "line"), never where a
//    tile happens to begin.
//  * Window statistics are direct sums per window (mean with one
//    correction pass, then the centred sum of squares), never differences
//    of global prefix sums. Z-normalized: each diagonal carries the centred
//    covariance of its pair of windows, updated by the two products of
//    differences centred on window means: cov += df[r] * dg[c] + dg[r] *
//    df[c], with df[w] = (x[w+m-1] - x[w-1]) / 2 and
//    dg[w] = (x[w+m-1] - mean[w]) + (x[w-1] - mean[w-1]), all in window w's
//    shift. A pair is ranked by its Pearson correlation cov * s[r] * s[c]
//    with s = 1 / sqrt(centred sum of squares).
//  * Raw Euclidean: each diagonal carries the squared distance, updated by
//    the squares of the differences leaving and entering it.
//  * Constant windows (all values equal, or a spread too small to invert)
//    take no part in the ranking; the finish gives them the usual
//    convention: two constant windows are at distance 0, a constant and a
//    non-constant one at sqrt(m). A window whose spread overflows counts
//    as missing.
//  * The finish recomputes every window's distance directly against its
//    best match (two-pass z-normalization, or plain differences).
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kernels/joins/join_rows.h"
#include "kernels/joins/tiles.h"

namespace corvane_kernels {

enum WindowKind : uint8_t { kValidWindow = 0, kMissingWindow = 1, kConstantWindow = 2 };

// A flag on a window's kind: the window is the first of a zone.
constexpr uint8_t kZoneStart = 0x80;
inline WindowKind kind_of(uint8_t kind) { return WindowKind(kind & ~kZoneStart); }
inline bool starts_zone(uint8_t kind) { return (kind & kZoneStart) != 0; }

// Cuts windows into zones window after window, so that a series growing at
// its end is cut as the whole series would be (prepare_series cuts all
// windows in one call).
class ZoneCutter {
 public:
  ZoneCutter() = default;
  ZoneCutter(size_t m, bool normalize);
  // Cuts windows [next(), p) of the prepared values (which hold p + m - 1
  // values), flagging zone starts in kinds; flat[w - next()] tells whether
  // window w's values (as given, before filling) are all equal, and
  // m2[w - next()] receives window w's centred sum of squares in its
  // segment's shift (z-normalized) or unshifted.
  void cut(const RowKernels& k, const double* values, ptrdiff_t p,
           const uint8_t* flat, uint8_t* kinds, double* m2);
  ptrdiff_t next() const { return next_; }
  // The first `windows` windows are dropped from the series (a multiple of
  // rebase_period, none after the current segment's first): the cutter
  // goes on as if the series had started there.
  void drop_front(ptrdiff_t windows);

 private:
  size_t m_ = 1;
  bool normalize_ = true;
  ptrdiff_t segment_ = 0;  // the current shift segment's first window
  ptrdiff_t next_ = 0;     // the first window not cut yet
  double weight_ = 0.0;    // summed since the zone's start
  double first_mean_ = 0.0;  // the segment's first window's mean
  std::vector<double> mean_, seg_m2_, y_;
};

// A series ready for the join: finite values and the kind of every window;
// zones: where the cutting of zones stopped (at the last window), so that
// the series can grow.
struct PreparedSeries {
  std::vector<double> values;
  std::vector<uint8_t> kinds;
  ZoneCutter zones;
};

// Missing values filled and missing windows marked; no zones, no scaling.
// Requires 1 <= m <= n.
PreparedSeries prepare_values(const double* T, size_t n, size_t m);

// The series ready for the join: prepare_values, then (z-normalized) the
// power-of-two scaling, the zones and the constant windows. Requires
// 1 <= m <= n.
PreparedSeries prepare_series(const RowKernels& k, const double* T, size_t n,
                              size_t m, bool normalize);

// The power of two to scale values by (0: none) when the largest magnitude
// among them would let m squares (of differences) overflow, or is so small
// that squares underflow: afterwards it lies just under 2^(509 -
// ceil(log2(m) / 2)). Scaling by a power of two is exact, and
// every sum, product and square root scales with it, bit for bit.
int range_shift(double largest, size_t m);

// 1 / sqrt(m2), or NaN where a window's centred sum of squares m2 is zero,
// too small to invert, or overflows.
double inverse_norm(double m2);

// Among the windows of T (n values) still marked valid, marks those whose
// values are all equal, or whose m2 is too small to invert, as constant,
// and those whose m2 overflows as missing (keeping their zone flags). m2
// holds every window's centred sum of squares.
void mark_constant_windows(const double* T, size_t n, size_t m,
                           const double* m2, uint8_t* kinds);

// Direct distances of two windows of m values: z-normalized (two-pass: each
// value less its window's shift, less its window's mean in that shift,
// times its inverse norm) and raw Euclidean.
struct CentredWindow {
  const double* values;
  double shift, mean, inv;
};
double znorm_distance(const CentredWindow& x, const CentredWindow& y, size_t m);
double euclidean_distance(const double* x, const double* y, size_t m);

// The per-window arrays of windows [first, end) of a prepared series:
// z-normalized the zone's shift, the mean in that shift, the centre
// (shift + mean, what direct sums centre the unshifted values on), s, df,
// dg, and for direct distances the window's own shift (its first value),
// the mean and the inverse norm in it; raw Euclidean the penalty (+0, NaN
// for missing windows); both the zone starts among the windows, ascending.
// Each window's entries depend on that window, its predecessor and its
// zone's first value alone, so any range gives the same bits for its
// windows.
//
// Direct distances take each window relative to its own first value, so
// that windows whose values differ by a constant (exactly: integers at
// another level) or by a power-of-two factor have the same z-normalized
// values to the bit: they are at distance exactly 0 from each other, at
// the same distance from every other window, and copies of each other
// (CopyIndex).
struct WindowArrays {
  ptrdiff_t first = 0;
  std::vector<double> shift, mean, centre, inv, df, dg, pen;
  std::vector<double> own_shift, own_mean, own_inv;
  std::vector<ptrdiff_t> lines;
};

WindowArrays window_arrays(const RowKernels& k, const double* values,
                           const uint8_t* kinds, size_t m, bool normalize,
                           ptrdiff_t first, ptrdiff_t end);

// The windows of a prepared series as the pair kernels read them: with
// each window's own shift, mean and inverse norm when z-normalized, the
// values alone for raw distances.
DistanceWindows distance_windows(const double* values, const WindowArrays& arrays,
                                 bool normalize);

// The shape of a join: rows are windows of B (of A for a self-join),
// columns windows of A; the profile is the columns'. Window i of A and
// window j of B (or A) are compared only when |i - j| > excl (excl -1: all
// pairs, an AB-join's default). A self-join walks the diagonals past the
// zone; an AB-join with a zone walks the grid's diagonals but those of the
// zone, [-excl, excl].
struct AccurateJoin {
  size_t m;
  bool normalize;
  bool self;
  ptrdiff_t excl;
  PairGrid grid;
  ptrdiff_t restart;
  // Windows of B before this one have left the join (a stream that keeps
  // its last values): no window may match them.
  ptrdiff_t first_match = 0;
};

// Requires excl >= 0 for a self-join.
AccurateJoin accurate_join(size_t p_a, size_t p_b, size_t m, bool normalize,
                           bool self, ptrdiff_t excl);

// The ranges [d0, d1) of diagonals the join walks, ascending.
std::vector<std::pair<ptrdiff_t, ptrdiff_t>> join_diagonals(const AccurateJoin& join);

// Pairs of windows the join compares.
uint64_t join_pairs(const AccurateJoin& join);

// A series that drops a multiple of this many windows from its front keeps
// the arithmetic of every later window (in a join of the same m): its
// restart rows and shift segments fall where they fell.
ptrdiff_t rebase_period(const AccurateJoin& join);

// Which matches a window may take: any admissible window, or (self-joins)
// only those before it (its left neighbours) or after it (right).
enum class MatchSide : uint8_t { kEither, kBefore, kAfter };

// Whether window i of A may match window j of B on this side (j at or
// after the join's first_match).
bool admissible(const AccurateJoin& join, ptrdiff_t i, ptrdiff_t j, MatchSide side);

// The ranking's identity value (before any candidate).
double accurate_identity(const AccurateJoin& join);

// A plan over the given window arrays (for a self-join, rows and cols are
// the same series and arrays); col_bests hold the ranked values and indices
// of the columns, row_bests those of a self-join's rows (unused for an
// AB-join). A self-join compares each row only with later columns, so a
// column's best is its nearest window before it, a row's its nearest after
// it; the two may be the same arrays.
JoinPlan accurate_plan(const RowKernels& k, const AccurateJoin& join,
                       const double* row_values, const WindowArrays& rows,
                       const double* col_values, const WindowArrays& cols,
                       const Bests& col_bests, const Bests& row_bests);

// Merges bests (ranked value, index) of windows [0, count) of `from` into
// `into` by value, then smallest index, ranked as a z-normalized join
// (normalize) or a raw one ranks them.
void merge_bests(bool normalize, const double* from_value,
                 const int64_t* from_index, double* into_value,
                 int64_t* into_index, size_t count);

// The smallest window of B of each kind that a window of A may match.
class PartnerIndex {
 public:
  PartnerIndex(const AccurateJoin& join, const uint8_t* kinds_b, size_t p_b);
  // The smallest admissible window of B of this kind for window i of A on
  // this side, or -1.
  int64_t smallest(WindowKind kind, ptrdiff_t i, MatchSide side) const {
    return from(kind, 0, i, side);
  }
  // The same among windows start and later (and not before the join's
  // first_match).
  int64_t from(WindowKind kind, ptrdiff_t start, ptrdiff_t i, MatchSide side) const;
  // B grows by one window of this kind (amortized constant time).
  void append(uint8_t kind);

 private:
  const AccurateJoin& join_;
  // next_[w]: the first window of the kind at or after w; -1 past the last.
  std::vector<int64_t> next_constant_, next_valid_;
};

// Windows of B that are copies of each other: raw, windows that hold
// exactly the same values; z-normalized, windows whose z-normalized values
// (as the distances compute them, DistanceWindows) are the same to the bit
// and whose differences of consecutive values are the same up to a power
// of two, as for exact copies at another level or times a power of two
// (constant windows: the same values). A match at one of them is a match
// at any, at the same distance to the bit, so the finish takes the
// smallest one that is admissible (the tie rule, which rounding in the
// ranking cannot keep among exact repeats).
class CopyIndex {
 public:
  // windows_b: B's windows as distance_windows gives them.
  CopyIndex(const AccurateJoin& join, const DistanceWindows& windows_b,
            const uint8_t* kinds_b, size_t p_b);
  // The smallest window with window j's values that window i may match on
  // this side, or j itself when none is smaller.
  int64_t smallest(int64_t j, ptrdiff_t i, MatchSide side) const;
  // The smallest window with window j's values.
  int64_t first(int64_t j) const { return leader_[size_t(j)]; }
  // The smallest window with window j's values that window i may match on
  // this side, or -1 when none may.
  int64_t first_admissible(int64_t j, ptrdiff_t i, MatchSide side) const;
  // The first count windows with window j's values that window i may match
  // on this side, ascending (fewer if there are fewer).
  std::vector<int64_t> admissible_copies(int64_t j, ptrdiff_t i, MatchSide side,
                                         size_t count) const;
  // The smallest window of B that is a copy of window i of A (an AB-join's
  // other series, whose windows are windows_a) that window i may match on
  // this side, or -1.
  int64_t copy_of(const DistanceWindows& windows_a, const uint8_t* kinds_a, int64_t i,
                  MatchSide side) const;
  // B grows by one window (the next); windows_b and kinds_b hold B's
  // windows and kinds so far, the new window's included.
  void append(const DistanceWindows& windows_b, const uint8_t* kinds_b);

 private:
  // Window j's set of copies, ascending: a single window or a stored set.
  std::pair<const int64_t*, const int64_t*> copies_of(int64_t j) const;

  const AccurateJoin& join_;
  std::vector<int64_t> leader_;  // each window's smallest copy (itself if none)
  // The sets of more than one window, by leader, ascending.
  std::unordered_map<int64_t, std::vector<int64_t>> sets_;
  // For append: the leaders by the hash of their values (built on first use).
  std::unordered_map<uint64_t, std::vector<int64_t>> by_hash_;
  // For copy_of (AB-joins): B's windows, kinds, and leaders with their
  // hashes, by hash.
  DistanceWindows windows_b_{};
  const uint8_t* kinds_b_ = nullptr;
  std::vector<std::pair<uint64_t, int64_t>> leaders_by_hash_;
};

// A prepared series as the finish reads it.
struct SeriesData {
  const double* values;
  const uint8_t* kinds;
};

struct Partners {
  const PartnerIndex& kinds;
  const CopyIndex& copies;
};

// Turns the ranked bests of windows [w0, w1) of A into distances: applies
// the constant-window convention, moves each match to its smallest copy
// admissible on this side, then recomputes each distance directly against
// it. value/index are indexed by window of A; the arrays must cover the
// windows of A in [w0, w1) and every window of B.
void finish_profile(const RowKernels& k, const AccurateJoin& join, MatchSide side,
                    SeriesData a, const WindowArrays& arrays_a, SeriesData b,
                    const WindowArrays& arrays_b, const Partners& partners,
                    double* value, int64_t* index, ptrdiff_t w0, ptrdiff_t w1);

}  // namespace corvane_kernels
