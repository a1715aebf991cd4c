// Per-target body of the join row kernels. Included by each
// join_rows_<target>.cpp inside its own namespace with its ISA enabled; the
// file then instantiates make_row_kernels<Ops> with its own vector
// operations, so every template here is compiled once per target. Includes
// nothing itself.
//
// Every lane computes exactly what the scalar loop computes for its column;
// the scalar tail runs the same templates with ScalarOps, so a column's bits
// do not depend on whether it falls in the vector body or the tail.

// One column at a time, with std::fma (a single instruction where the
// target has FMA, the C library's exact fma otherwise).
struct ScalarOps {
  static constexpr size_t kLanes = 1;
  using V = double;
  using K = int64_t;
  using M = bool;
  static V load(const double* p) { return *p; }
  static void store(double* p, V v) { *p = v; }
  static V set1(double x) { return x; }
  static V fma(V a, V b, V c) { return std::fma(a, b, c); }
  static V fnma(V a, V b, V c) { return std::fma(-a, b, c); }
  static V mul(V a, V b) { return a * b; }
  static V div(V a, V b) { return a / b; }
  static V add(V a, V b) { return a + b; }
  static V sub(V a, V b) { return a - b; }
  static V max(V a, V b) { return a > b ? a : b; }
  static V min(V a, V b) { return a < b ? a : b; }
  static V sqrt(V a) { return std::sqrt(a); }
  // A square root to a few digits (within 2^-12), for bounds.
  static V rough_sqrt(V a) { return std::sqrt(a); }
  // Row r's diagonal predecessors on a block: row r-1's values one column to
  // the left, i.e. cur moved up one lane with prev's last lane in lane 0.
  static V shift_up(V, V prev) { return prev; }
  static K load_keys(const double* p) { return slot_key(*p); }
  static void store_keys(double* p, K k) { *p = key_slot(k); }
  static K set1_key(int64_t k) { return k; }
  static K keys(V x, K nan_key) { return order_key(x, nan_key); }
  static K max_keys(K a, K b) { return a > b ? a : b; }
  static K min_keys(K a, K b) { return a < b ? a : b; }
  // Comparisons are ordered: false when either operand is NaN.
  static M gt(V a, V b) { return a > b; }
  static M lt(V a, V b) { return a < b; }
  static M eq(V a, V b) { return a == b; }
  static M ge(V a, V b) { return a >= b; }
  static M le(V a, V b) { return a <= b; }
  static bool any(M m) { return m; }
  static bool all(M m) { return m; }
  static M lt_keys(K a, K b) { return a < b; }
  static M mask_or(M a, M b) { return a || b; }
  static M mask_and(M a, M b) { return a && b; }
  static V blend(M take_b, V a, V b) { return take_b ? b : a; }
  static K blend_keys(M take_b, K a, K b) { return take_b ? b : a; }
  static K iota(int64_t first) { return first; }
  static K add_keys(K a, int64_t b) { return a + b; }
  static K load_index(const int64_t* p) { return *p; }
  static V gather(const double* base, K index) { return base[index]; }
  static void store_index(int64_t* p, K k) { *p = k; }
};

// ---------------------------------------------------------------------------
// Recurrences and ranked values (join_rows.h). Row scalars arrive broadcast.

template <class O>
struct RowVectors {
  typename O::V a_out, a_in, stat, inv;
  typename O::K index;
  explicit RowVectors(const RowScalars& r)
      : a_out(O::set1(r.a_out)), a_in(O::set1(r.a_in)), stat(O::set1(r.stat)),
        inv(O::set1(r.inv)), index(O::set1_key(r.index)) {}
};

// Dot product along a diagonal: leaving pair subtracted first, entering
// pair added second.
struct DotRecurrence {
  template <class O>
  static typename O::V next(typename O::V q, const RowVectors<O>& row,
                            const double* out, const double* in) {
    return O::fma(row.a_in, O::load(in), O::fnma(row.a_out, O::load(out), q));
  }
};

// Scaled correlation c = fma(-M_k, mu[l], q) * (s_k * s[l]); best = max.
struct DotZNorm : DotRecurrence {
  static constexpr bool kMax = true;
  template <class O>
  static typename O::V value(typename O::V q, const RowVectors<O>& row,
                             const double* stat, const double* inv) {
    return O::mul(O::fnma(row.stat, O::load(stat), q),
                  O::mul(row.inv, O::load(inv)));
  }
};

// Squared distance d = (S[l] + S_k) - (q + q); best = min.
struct DotEuclid : DotRecurrence {
  static constexpr bool kMax = false;
  template <class O>
  static typename O::V value(typename O::V q, const RowVectors<O>& row,
                             const double* stat, const double*) {
    return O::sub(O::add(O::load(stat), row.stat), O::add(q, q));
  }
};

// Centred covariance: q += df_k * dg[l], then q += dg_k * df[l]; the value
// is the Pearson correlation q * (s_k * s[l]); best = max.
struct Covariance {
  static constexpr bool kMax = true;
  template <class O>
  static typename O::V next(typename O::V q, const RowVectors<O>& row,
                            const double* out, const double* in) {
    return O::fma(row.a_in, O::load(in), O::fma(row.a_out, O::load(out), q));
  }
  template <class O>
  static typename O::V value(typename O::V q, const RowVectors<O>& row,
                             const double*, const double* inv) {
    return O::mul(q, O::mul(row.inv, O::load(inv)));
  }
};

// Squared distance along a diagonal from the differences of the values
// leaving and entering it; the value adds the windows' penalties (+0, or
// NaN for a window that must never match); best = min.
struct SquaredDifference {
  static constexpr bool kMax = false;
  template <class O>
  static typename O::V next(typename O::V q, const RowVectors<O>& row,
                            const double* out, const double* in) {
    const typename O::V u = O::sub(row.a_out, O::load(out));
    const typename O::V v = O::sub(row.a_in, O::load(in));
    return O::fma(v, v, O::fnma(u, u, q));
  }
  template <class O>
  static typename O::V value(typename O::V q, const RowVectors<O>& row,
                             const double* stat, const double*) {
    return O::add(q, O::add(row.stat, O::load(stat)));
  }
};

// ---------------------------------------------------------------------------
// Rankings: how running bests are held in registers and in the best arrays.
// Each has a Tag carried beside a ranked vector (the candidates' indices, or
// nothing) and:
//   take(best, tag, cand, cand_tag)  keeps cand where it is strictly better
//                                    (earlier candidates win ties);
//   merge(best*, index*, cand, tag)  the same against the best arrays;
//   reduce(r, tag)                   the best lane as a Best;
//   better(a, b)                     the better of two Bests, order-free.

struct NoTag {};

// Shared by the rankings without index; Derived is the ranking itself.
template <class O, class Slots, class Derived>
struct UntaggedRank {
  using Tag = NoTag;
  static Tag no_tag() { return {}; }
  static Tag row_tag(const RowVectors<O>&) { return {}; }
  static Tag column_tags(int64_t) { return {}; }
  static Tag advance(Tag t) { return t; }
  static Best better(Best a, Best b) {
    return {Slots::better(a.value, b.value), -1};
  }
  // The rows of a register tile each take their candidates.
  template <class R>
  static void take_rows(R* acc, Tag*, const R* cand, Tag) {
    for (size_t r = 0; r < kGroupRows; ++r) acc[r] = Derived::pick(cand[r], acc[r]);
  }
  static Best fold(const double* lanes) {
    double best = lanes[0];
    for (size_t i = 1; i < O::kLanes; ++i) best = Slots::better(lanes[i], best);
    return {best, -1};
  }
};

// Running bests as ordered keys: exact for every input (KeyRanking).
template <class O, bool kMax>
struct KeyRank : UntaggedRank<O, KeyRanking<kMax>, KeyRank<O, kMax>> {
  using Base = UntaggedRank<O, KeyRanking<kMax>, KeyRank<O, kMax>>;
  using R = typename O::K;
  using Slots = KeyRanking<kMax>;
  static R identity() { return O::set1_key(Slots::kIdentityKey); }
  static R rank(typename O::V value) { return O::keys(value, identity()); }
  static R pick(R a, R b) {
    return kMax ? O::max_keys(a, b) : O::min_keys(a, b);
  }
  static void take(R& best, NoTag&, R cand, NoTag) { best = pick(cand, best); }
  static void merge(double* best, int64_t*, R cand, NoTag) {
    O::store_keys(best, pick(cand, O::load_keys(best)));
  }
  static R column_pick(R column, R cand) { return pick(cand, column); }
  static void merge_column(double* best, int64_t*, R column, const R*,
                           const RowVectors<O>*) {
    merge(best, nullptr, column, NoTag{});
  }
  static Best reduce(R r, NoTag) {
    double lanes[O::kLanes];
    O::store_keys(lanes, r);
    return Base::fold(lanes);
  }
};

// Running bests as the values themselves: only for joins whose candidates
// are all finite numbers (FloatRanking).
template <class O, bool kMax>
struct FloatRank : UntaggedRank<O, FloatRanking<kMax>, FloatRank<O, kMax>> {
  using Base = UntaggedRank<O, FloatRanking<kMax>, FloatRank<O, kMax>>;
  using R = typename O::V;
  using Slots = FloatRanking<kMax>;
  static R identity() { return O::set1(Slots::identity()); }
  static R rank(R value) { return value; }
  static R pick(R a, R b) { return kMax ? O::max(a, b) : O::min(a, b); }
  static void take(R& best, NoTag&, R cand, NoTag) { best = pick(cand, best); }
  static void merge(double* best, int64_t*, R cand, NoTag) {
    O::store(best, pick(cand, O::load(best)));
  }
  static R column_pick(R column, R cand) { return pick(cand, column); }
  static void merge_column(double* best, int64_t*, R column, const R*,
                           const RowVectors<O>*) {
    merge(best, nullptr, column, NoTag{});
  }
  static Best reduce(R r, NoTag) {
    double lanes[O::kLanes];
    O::store(lanes, r);
    return Base::fold(lanes);
  }
};

// Values with the index of each: the library's ranking. A NaN never wins
// (ordered comparisons); among equal values the smaller index wins. The
// identity is (-inf or +inf, -1), which no candidate replaces unless it is
// strictly better.
template <class O, bool kMax>
struct IndexRank {
  using R = typename O::V;
  using Tag = typename O::K;
  using Slots = IndexRanking<kMax>;
  static R identity() { return O::set1(Slots::identity()); }
  static Tag no_tag() { return O::set1_key(-1); }
  static Tag row_tag(const RowVectors<O>& row) { return row.index; }
  static Tag column_tags(int64_t first) { return O::iota(first); }
  static Tag advance(Tag t) { return O::add_keys(t, int64_t(O::kLanes)); }
  static R rank(R value) { return value; }
  static typename O::M wins(R a, R b) { return kMax ? O::gt(a, b) : O::lt(a, b); }
  static void take(R& best, Tag& tag, R cand, Tag cand_tag) {
    const typename O::M w = wins(cand, best);
    best = O::blend(w, best, cand);
    tag = O::blend_keys(w, tag, cand_tag);
  }
  // The rows of a register tile take their candidates, row r's from the
  // block r blocks left of row 0's (whose columns' tags are cand_tag). A
  // row's best soon settles and most blocks then improve no lane of any
  // row: those are told by one test, and the rows' indices stay untouched
  // in memory.
  static void take_rows(R* acc, Tag* acc_tag, const R* cand, Tag cand_tag) {
    typename O::M improves = wins(cand[0], acc[0]);
    for (size_t r = 1; r < kGroupRows; ++r)
      improves = O::mask_or(improves, wins(cand[r], acc[r]));
    if (!O::any(improves)) return;
    for (size_t r = 0; r < kGroupRows; ++r)
      take(acc[r], acc_tag[r], cand[r],
           O::add_keys(cand_tag, -int64_t(r * O::kLanes)));
  }
  static void merge(double* best, int64_t* index, R cand, Tag cand_tag) {
    const R old = O::load(best);
    // Once the bests have settled, most candidates lose in every lane: then
    // nothing is stored, and the indices are not read.
    if (!O::any(kMax ? O::ge(cand, old) : O::le(cand, old))) return;
    merge_into(best, index, old, cand, cand_tag);
  }
  // The merge where the bests old (loaded from best) may lose somewhere.
  static void merge_into(double* best, int64_t* index, R old, R cand, Tag cand_tag) {
    const Tag old_index = O::load_index(index);
    const typename O::M w = O::mask_or(
        wins(cand, old),
        O::mask_and(O::eq(cand, old), O::lt_keys(cand_tag, old_index)));
    O::store(best, O::blend(w, old, cand));
    O::store_index(index, O::blend_keys(w, old_index, cand_tag));
  }
  // A group's best of one column block, by value alone (a NaN candidate
  // keeps the running value: the max/min operations return their second
  // operand when either is NaN).
  static R column_pick(R column, R cand) {
    return kMax ? O::max(cand, column) : O::min(cand, column);
  }
  // Merges a group's column best into the arrays. Only where it can win is
  // its row found: the first row of the group whose candidate equals it.
  static void merge_column(double* best, int64_t* index, R column,
                           const R* cand, const RowVectors<O>* rv) {
    const R old = O::load(best);
    if (!O::any(kMax ? O::ge(column, old) : O::le(column, old))) return;
    Tag tag = no_tag();
    for (size_t r = kGroupRows; r-- > 0;)
      tag = O::blend_keys(O::eq(cand[r], column), tag, rv[r].index);
    merge_into(best, index, old, column, tag);
  }
  static Best better(Best a, Best b) { return Slots::better(a, b); }
  static Best reduce(R r, Tag tag) {
    double lanes[O::kLanes];
    int64_t tags[O::kLanes];
    O::store(lanes, r);
    O::store_index(tags, tag);
    Best best{lanes[0], tags[0]};
    for (size_t i = 1; i < O::kLanes; ++i) best = better(Best{lanes[i], tags[i]}, best);
    return best;
  }
};

// ---------------------------------------------------------------------------
// Row steps.

// State is double when advancing (the state is written), const double when
// only ranking.
template <class O, class Metric, class Rank, bool kRowBest, class State>
inline void step_lanes(const RowVectors<O>& row, const typename Rank::Tag& row_tag,
                       const Columns& cols, size_t j, State* qt,
                       typename Rank::R& best, typename Rank::Tag& best_tag,
                       typename Rank::Tag column_tags) {
  typename O::V q = O::load(qt + j);
  if constexpr (!std::is_const_v<State>) {
    q = Metric::template next<O>(q, row, cols.out + j, cols.in + j);
    O::store(qt + j, q);
  }
  const typename Rank::R ranked = Rank::rank(
      Metric::template value<O>(q, row, cols.stat + j, cols.inv + j));
  Rank::merge(cols.best + j, cols.index ? cols.index + j : nullptr, ranked,
              row_tag);
  if (kRowBest) Rank::take(best, best_tag, ranked, column_tags);
}

// One row over len columns; the vector body first, then a scalar tail. The
// columns are copied into a local (as in tile_columns): its pointers stay
// in registers, where those of a reference would be reloaded after every
// store.
template <class Ops, class Metric, template <class, bool> class RankOf,
          bool kRowBest, class State>
Best row_walk(const RowScalars& row, const Columns& columns, State* qt,
              size_t len) {
  const Columns cols = columns;
  using VecRank = RankOf<Ops, Metric::kMax>;
  using OneRank = RankOf<ScalarOps, Metric::kMax>;
  constexpr size_t L = Ops::kLanes;
  const RowVectors<Ops> rv(row);
  const typename VecRank::Tag vec_row_tag = VecRank::row_tag(rv);
  // Two running bests, for alternate blocks: each block's comparison then
  // waits on the block before last, not the last (the merge of the two
  // is order-free).
  typename VecRank::R best = VecRank::identity(), other = VecRank::identity();
  typename VecRank::Tag best_tag = VecRank::no_tag(), other_tag = VecRank::no_tag();
  typename VecRank::Tag tags = VecRank::column_tags(cols.first);
  size_t j = 0;
  for (; j + 2 * L <= len; j += 2 * L) {
    step_lanes<Ops, Metric, VecRank, kRowBest>(
        rv, vec_row_tag, cols, j, qt, best, best_tag, tags);
    tags = VecRank::advance(tags);
    step_lanes<Ops, Metric, VecRank, kRowBest>(
        rv, vec_row_tag, cols, j + L, qt, other, other_tag, tags);
    tags = VecRank::advance(tags);
  }
  for (; j + L <= len; j += L) {
    step_lanes<Ops, Metric, VecRank, kRowBest>(
        rv, vec_row_tag, cols, j, qt, best, best_tag, tags);
    tags = VecRank::advance(tags);
  }
  const RowVectors<ScalarOps> rs(row);
  const typename OneRank::Tag one_row_tag = OneRank::row_tag(rs);
  typename OneRank::R tail = OneRank::identity();
  typename OneRank::Tag tail_tag = OneRank::no_tag();
  for (; j < len; ++j)
    step_lanes<ScalarOps, Metric, OneRank, kRowBest>(
        rs, one_row_tag, cols, j, qt, tail, tail_tag,
        OneRank::column_tags(cols.first + int64_t(j)));
  return VecRank::better(OneRank::reduce(tail, tail_tag),
                         VecRank::better(VecRank::reduce(best, best_tag),
                                         VecRank::reduce(other, other_tag)));
}

template <class Ops, class Metric, template <class, bool> class RankOf,
          bool kRowBest>
Best row_step(const RowScalars& row, const Columns& cols, double* qt,
              size_t len) {
  return row_walk<Ops, Metric, RankOf, kRowBest>(row, cols, qt, len);
}

template <class Ops, class Metric, template <class, bool> class RankOf,
          bool kRowBest>
Best rank_step(const RowScalars& row, const Columns& cols, const double* qt,
               size_t len) {
  return row_walk<Ops, Metric, RankOf, kRowBest>(row, cols, qt, len);
}

// The columns of a run that starts `by` columns later.
inline Columns shifted(const Columns& c, size_t by) {
  return {c.out + by,   c.in + by,
          c.stat + by,  c.inv + by,
          c.best + by,  c.index ? c.index + by : nullptr,
          c.first + int64_t(by), c.lists};
}

// Rows one after another: for rows too short to share a block of columns,
// and on the scalar target.
template <class Ops, class Metric, template <class, bool> class RankOf,
          bool kRowBest>
void group_by_rows(const RowScalars* rows, const size_t* len,
                   const Columns& cols, double* qt, Best* row_best) {
  for (size_t r = 0; r < kGroupRows; ++r)
    row_best[r] = row_step<Ops, Metric, RankOf, kRowBest>(
        rows[r], shifted(cols, r), qt, len[r]);
}

template <class O>
inline double last_lane(typename O::V v) {
  if constexpr (O::kLanes == 1) {
    return v;
  } else {
    double lanes[O::kLanes];
    O::store(lanes, v);
    return lanes[O::kLanes - 1];
  }
}

// A register tile's rows walk their shared columns skewed (tile_columns):
// step i runs row r on block i - r. Between steps, row r's state on its
// latest block (cur) and on the block before (prev), which row r+1 reads
// next step.
template <class O>
struct SkewedRows {
  static constexpr size_t G = kGroupRows;
  typename O::V cur[G - 1], prev[G - 1];
};

// Each block's candidates, rows in order, until its last row is done (at
// block modulo G). The column pick reads them there instead of carrying a
// partial pick per row from step to step: with as few registers as AVX2
// has, those carried picks pushed the rows' state out to memory.
template <class Rank>
using CandidateRing = typename Rank::R[kGroupRows][kGroupRows];

// What one step of the skewed rows works on.
template <class O, class Rank>
struct SkewedStep {
  const RowVectors<O>* rv;
  const Columns& cols;
  double* qt;
  size_t x, blocks;  // the first block's column, and the block count
  SkewedRows<O>& s;
  CandidateRing<Rank>& ring;
  typename Rank::R* acc;
  typename Rank::Tag* acc_tag;
};

// Row r of a group on block b = i - r of step i, if it has that block
// (always, when kEveryRow): advances its diagonals, ranks the values
// (cand[r]), and on the last row merges the block's column bests. In whole
// steps the rows' bests take their candidates together (skewed_step);
// otherwise each row takes its own at once.
template <class O, class Metric, class Rank, bool kRowBest, bool kEveryRow, size_t r>
[[gnu::always_inline]] inline void row_on_block(const SkewedStep<O, Rank>& t, size_t i,
                                                typename Rank::R* cand) {
  constexpr size_t G = kGroupRows, L = O::kLanes;
  using R = typename Rank::R;
  if constexpr (!kEveryRow)
    if (r > i || i - r >= t.blocks) return;
  const size_t b = i - r, at = t.x + b * L;
  const Columns& cols = t.cols;
  SkewedRows<O>& s = t.s;
  typename O::V q;
  if constexpr (r == 0)
    q = O::load(t.qt + at);
  else
    q = O::shift_up(s.cur[r - 1], s.prev[r - 1]);
  q = Metric::template next<O>(q, t.rv[r], cols.out + at, cols.in + at);
  cand[r] = Rank::rank(Metric::template value<O>(q, t.rv[r], cols.stat + at,
                                                  cols.inv + at));
  const size_t slot = b % G;
  t.ring[slot][r] = cand[r];
  if constexpr (r + 1 < G) {
    s.prev[r] = s.cur[r];
    s.cur[r] = q;
  } else {
    O::store(t.qt + at - (G - 1), q);
    R column = Rank::identity();
    for (size_t row = 0; row < G; ++row)
      column = Rank::column_pick(column, t.ring[slot][row]);
    Rank::merge_column(cols.best + at, cols.index ? cols.index + at : nullptr,
                       column, t.ring[slot], t.rv);
  }
  if constexpr (!kEveryRow && kRowBest)
    Rank::take(t.acc[r], t.acc_tag[r], cand[r],
               Rank::column_tags(cols.first + int64_t(at)));
}

// Step i of the skewed rows: rows from the last to the first, each on its
// block. `tags` are the column tags of row 0's block (whole steps only).
template <class O, class Metric, class Rank, bool kRowBest, bool kEveryRow, size_t... k>
[[gnu::always_inline]] inline void skewed_step(const SkewedStep<O, Rank>& t, size_t i,
                                               typename Rank::Tag tags,
                                               std::index_sequence<k...>) {
  typename Rank::R cand[kGroupRows];
  (row_on_block<O, Metric, Rank, kRowBest, kEveryRow, kGroupRows - 1 - k>(t, i, cand), ...);
  if constexpr (kEveryRow && kRowBest) Rank::take_rows(t.acc, t.acc_tag, cand, tags);
}

// Columns [x, end) of a tile, where every row of the group has a column,
// as whole blocks of L columns. Row r takes its diagonal predecessors from
// row r-1 on the same block and the block before, so the rows of one block
// form a chain of G dependent recurrence steps, longer than the core can
// look ahead past. The rows are therefore skewed: step i runs row r on
// block i - r, from the last row to the first, and the rows of a step
// depend only on earlier steps. Each row still walks its blocks in order,
// each diagonal its rows, and each column's pick takes its rows in order.
// carry[r] is row r's state on the block before the first (on return, on
// the last); acc[r] row r's running best. Returns where the blocks stopped.
// Always inlined: in its caller the rows' state lives in registers, where
// behind pointers (the compiler outlines the larger metrics) every block
// would load and store it.
template <class O, class Metric, class Rank, bool kRowBest>
[[gnu::always_inline]] inline size_t tile_columns(const RowVectors<O>* rv, size_t x, size_t end,
                    const Columns& columns, double* qt, typename O::V* carry,
                    typename Rank::R* acc, typename Rank::Tag* acc_tag) {
  constexpr size_t L = O::kLanes, G = kGroupRows;
  constexpr auto rows = std::make_index_sequence<G>();
  const Columns cols = columns;
  const size_t blocks = end >= x + L ? (end - x) / L : 0;
  SkewedRows<O> s;
  for (size_t r = 0; r + 1 < G; ++r) s.prev[r] = s.cur[r] = carry[r];
  CandidateRing<Rank> ring;
  const SkewedStep<O, Rank> t{rv, cols, qt, x, blocks, s, ring, acc, acc_tag};
  const typename Rank::Tag no_tags = Rank::no_tag();
  // The pipeline filling, whole steps, and the pipeline draining.
  size_t i = 0;
  for (; i < G - 1 && i < blocks; ++i)
    skewed_step<O, Metric, Rank, kRowBest, false>(t, i, no_tags, rows);
  typename Rank::Tag tags = Rank::column_tags(cols.first + int64_t(x + i * L));
  for (; i < blocks; ++i) {
    skewed_step<O, Metric, Rank, kRowBest, true>(t, i, tags, rows);
    tags = Rank::advance(tags);
  }
  for (; i < blocks + G - 1; ++i)
    skewed_step<O, Metric, Rank, kRowBest, false>(t, i, no_tags, rows);
  for (size_t r = 0; r + 1 < G; ++r) carry[r] = s.cur[r];
  return x + blocks * L;
}

template <class O, size_t... r>
std::array<RowVectors<O>, sizeof...(r)> row_vectors(
    const RowScalars* rows, std::index_sequence<r...>) {
  return {RowVectors<O>(rows[r])...};
}

// The broadcast scalars of a group's rows.
template <class O>
std::array<RowVectors<O>, kGroupRows> row_vectors(const RowScalars* rows) {
  return row_vectors<O>(rows, std::make_index_sequence<kGroupRows>());
}

// kGroupRows consecutive rows of a band, walked column block by column
// block (tile_columns): row r takes its diagonal predecessors from row
// r-1's block moved one lane (the diagonal state lives in registers
// between the rows). Row r's run
// starts r columns right of row 0's (cols is at row 0's first column) and
// len is non-increasing, so the rows share columns [G-1, len[0]); the few
// columns before and after, where only some rows have one, go row by row:
// the left ones first, the right ones last, which keeps every diagonal's
// rows in order and every column's rows in increasing order. Every column
// gets exactly the arithmetic of row_step.
template <class Ops, class Metric, template <class, bool> class RankOf,
          bool kRowBest>
void tile_step(const RowScalars* rows, const size_t* len, const Columns& cols,
               double* qt, Best* row_best) {
  using Rank = RankOf<Ops, Metric::kMax>;
  using OneRank = RankOf<ScalarOps, Metric::kMax>;
  constexpr size_t G = kGroupRows, L = Ops::kLanes;
  const size_t shared_from = G - 1, end = len[0];
  if (end < shared_from + L) {
    group_by_rows<Ops, Metric, RankOf, kRowBest>(rows, len, cols, qt, row_best);
    return;
  }
  for (size_t r = 0; r < G; ++r) row_best[r] = Best{OneRank::Slots::identity(), -1};
  for (size_t r = 0; r < shared_from; ++r)
    row_best[r] = row_step<Ops, Metric, RankOf, kRowBest>(
        rows[r], shifted(cols, r), qt, shared_from - r);

  const auto rv = row_vectors<Ops>(rows);
  typename Ops::V carry[G - 1];
  for (size_t r = 0; r + 1 < G; ++r) carry[r] = Ops::set1(qt[G - 2 - r]);
  typename Rank::R acc[G];
  typename Rank::Tag acc_tag[G];
  for (size_t r = 0; r < G; ++r) {
    acc[r] = Rank::identity();
    acc_tag[r] = Rank::no_tag();
  }
  const size_t x = tile_columns<Ops, Metric, Rank, kRowBest>(
      rv.data(), shared_from, end, cols, qt, carry, acc, acc_tag);

  const auto rs = row_vectors<ScalarOps>(rows);
  double tail_carry[G - 1];
  for (size_t r = 0; r + 1 < G; ++r) tail_carry[r] = last_lane<Ops>(carry[r]);
  typename OneRank::R tail_acc[G];
  typename OneRank::Tag tail_tag[G];
  for (size_t r = 0; r < G; ++r) {
    tail_acc[r] = OneRank::identity();
    tail_tag[r] = OneRank::no_tag();
  }
  tile_columns<ScalarOps, Metric, OneRank, kRowBest>(
      rs.data(), x, end, cols, qt, tail_carry, tail_acc, tail_tag);
  // Rows 0 .. G-2 end their shared columns on diagonals no later row of the
  // group reaches inside them; leave their last values for the right side.
  for (size_t r = 0; r + 1 < G; ++r) qt[end - 1 - r] = tail_carry[r];

  for (size_t r = 0; r < G; ++r) {
    Best row = Rank::better(OneRank::reduce(tail_acc[r], tail_tag[r]),
                            Rank::reduce(acc[r], acc_tag[r]));
    if (r > 0 && r + len[r] > end)
      row = Rank::better(row_step<Ops, Metric, RankOf, kRowBest>(
                             rows[r], shifted(cols, end), qt + end - r,
                             r + len[r] - end),
                         row);
    row_best[r] = Rank::better(row, row_best[r]);
  }
}

template <class Ops, class Metric, template <class, bool> class RankOf,
          bool kRowBest>
constexpr RowPass row_pass() {
  // One column at a time a tile saves nothing over plain rows (which the
  // compiler may vectorise), so the scalar target keeps rows.
  constexpr GroupStep group =
      Ops::kLanes > 1 ? &tile_step<Ops, Metric, RankOf, kRowBest>
                      : &group_by_rows<Ops, Metric, RankOf, kRowBest>;
  return {&row_step<Ops, Metric, RankOf, kRowBest>, group,
          &rank_step<Ops, Metric, RankOf, kRowBest>};
}

template <class Ops, template <class, bool> class RankOf>
constexpr JoinPasses join_passes() {
  return {row_pass<Ops, DotZNorm, RankOf, true>(),
          row_pass<Ops, DotZNorm, RankOf, false>(),
          row_pass<Ops, DotEuclid, RankOf, true>(),
          row_pass<Ops, DotEuclid, RankOf, false>()};
}

// ---------------------------------------------------------------------------
// Direct sums over windows. Outputs are processed in chunks that stay in L1
// while t runs over the window; every output is its own chain in t order.

constexpr size_t kDirectChunk = 2048;

// out[i] += T[i+t] * Q[t] as one fma, t ascending for every i.
template <class Ops>
void dot_rows(const double* T, const double* Q, double* out, size_t p,
              size_t m) {
  constexpr size_t L = Ops::kLanes;
  for (size_t i0 = 0; i0 < p; i0 += kDirectChunk) {
    const size_t i1 = p - i0 < kDirectChunk ? p : i0 + kDirectChunk;
    for (size_t t = 0; t < m; ++t) {
      const typename Ops::V q = Ops::set1(Q[t]);
      size_t i = i0;
      for (; i + L <= i1; i += L)
        Ops::store(out + i, Ops::fma(Ops::load(T + i + t), q, Ops::load(out + i)));
      for (; i < i1; ++i) out[i] = std::fma(T[i + t], Q[t], out[i]);
    }
  }
}

template <class Ops>
void dot_starts(const double* series, const double*, const double* query,
                double* out, size_t count, size_t m) {
  std::fill(out, out + count, 0.0);
  dot_rows<Ops>(series, query, out, count, m);
}

// One term of a direct start, on a vector or a scalar.
template <class O>
struct CentredTerm {
  static typename O::V add(typename O::V acc, const double* series,
                           const double* mean, double query) {
    return O::fma(O::set1(query), O::sub(O::load(series), O::load(mean)), acc);
  }
};
template <class O>
struct SquaredDifferenceTerm {
  static typename O::V add(typename O::V acc, const double* series,
                           const double*, double query) {
    const typename O::V u = O::sub(O::load(series), O::set1(query));
    return O::fma(u, u, acc);
  }
};

template <class Ops, template <class> class Term>
void direct_starts(const double* series, const double* mean,
                   const double* query, double* out, size_t count, size_t m) {
  constexpr size_t L = Ops::kLanes;
  std::fill(out, out + count, 0.0);
  for (size_t i0 = 0; i0 < count; i0 += kDirectChunk) {
    const size_t i1 = count - i0 < kDirectChunk ? count : i0 + kDirectChunk;
    for (size_t t = 0; t < m; ++t) {
      size_t i = i0;
      for (; i + L <= i1; i += L)
        Ops::store(out + i, Term<Ops>::add(Ops::load(out + i), series + i + t,
                                           mean ? mean + i : nullptr, query[t]));
      for (; i < i1; ++i)
        out[i] = Term<ScalarOps>::add(out[i], series + i + t,
                                      mean ? mean + i : nullptr, query[t]);
    }
  }
}

// Window means and centred sums of squares, one window per lane; with
// kOwnOrigin each window's values taken relative to its first value.
template <class O, bool kOwnOrigin>
void moments_lanes(const double* X, double* mean, double* m2, size_t x,
                   size_t m) {
  using V = typename O::V;
  const V origin = kOwnOrigin ? O::load(X + x) : O::set1(0.0);
  auto value = [&](size_t t) {
    return kOwnOrigin ? O::sub(O::load(X + x + t), origin) : O::load(X + x + t);
  };
  const V count = O::set1(static_cast<double>(m));
  V sum = O::set1(0.0);
  for (size_t t = 0; t < m; ++t) sum = O::add(sum, value(t));
  V mu = O::div(sum, count);
  // One correction pass: the mean's error drops from m roundings of the
  // values' size to about one of its own.
  V resid = O::set1(0.0);
  for (size_t t = 0; t < m; ++t) resid = O::add(resid, O::sub(value(t), mu));
  mu = O::add(mu, O::div(resid, count));
  V acc = O::set1(0.0);
  for (size_t t = 0; t < m; ++t) {
    const V u = O::sub(value(t), mu);
    acc = O::fma(u, u, acc);
  }
  O::store(mean + x, mu);
  O::store(m2 + x, acc);
}

template <class Ops, bool kOwnOrigin>
void window_moments(const double* X, double* mean, double* m2, size_t count,
                    size_t m) {
  size_t x = 0;
  for (; x + Ops::kLanes <= count; x += Ops::kLanes)
    moments_lanes<Ops, kOwnOrigin>(X, mean, m2, x, m);
  for (; x < count; ++x) moments_lanes<ScalarOps, kOwnOrigin>(X, mean, m2, x, m);
}

// Lanes of pairs: each lane one pair's chain, so every width gives the
// scalar chain's bits.
template <class O, bool kNormalize>
void pair_distance_lanes(const DistanceWindows& x, const DistanceWindows& y,
                         const int64_t* x_index, const int64_t* y_index,
                         double* out, size_t m) {
  using V = typename O::V;
  const auto xi = O::load_index(x_index), yi = O::load_index(y_index);
  V xs{}, xm{}, xv{}, ys{}, ym{}, yv{};
  if constexpr (kNormalize) {
    const auto xw = O::add_keys(xi, -x.first), yw = O::add_keys(yi, -y.first);
    xs = O::gather(x.shift, xw), xm = O::gather(x.mean, xw), xv = O::gather(x.inv, xw);
    ys = O::gather(y.shift, yw), ym = O::gather(y.mean, yw), yv = O::gather(y.inv, yw);
  }
  V sum = O::set1(0.0);
  for (size_t t = 0; t < m; ++t) {
    const V a = O::gather(x.values, O::add_keys(xi, int64_t(t)));
    const V b = O::gather(y.values, O::add_keys(yi, int64_t(t)));
    V u;
    if constexpr (kNormalize)
      u = O::sub(O::mul(O::sub(O::sub(a, xs), xm), xv),
                 O::mul(O::sub(O::sub(b, ys), ym), yv));
    else
      u = O::sub(a, b);
    sum = O::fma(u, u, sum);
  }
  O::store(out, sum);
}

template <class Ops, bool kNormalize>
void pair_distance_sums(const DistanceWindows& x, const DistanceWindows& y,
                        const int64_t* x_index, const int64_t* y_index,
                        double* out, size_t count, size_t m) {
  size_t k = 0;
  for (; k + Ops::kLanes <= count; k += Ops::kLanes)
    pair_distance_lanes<Ops, kNormalize>(x, y, x_index + k, y_index + k, out + k, m);
  for (; k < count; ++k)
    pair_distance_lanes<ScalarOps, kNormalize>(x, y, x_index + k, y_index + k, out + k, m);
}

template <class Ops>
void pair_distances(const DistanceWindows& x, const DistanceWindows& y,
                    const int64_t* x_index, const int64_t* y_index, double* out,
                    size_t count, size_t m) {
  const bool normalize = x.shift != nullptr;
  if (normalize)
    pair_distance_sums<Ops, true>(x, y, x_index, y_index, out, count, m);
  else
    pair_distance_sums<Ops, false>(x, y, x_index, y_index, out, count, m);
  const double scale = normalize ? static_cast<double>(m) : 1.0;
  for (size_t k = 0; k < count; ++k) out[k] = std::sqrt(scale * out[k]);
}

// top_k and multi_dim are the target's passes of top_k-inl.h and
// multi_dim-inl.h.
template <class Ops>
constexpr RowKernels make_row_kernels(const char* name, bool (*supported)(),
                                      TopKPasses top_k, MultiDimPasses multi_dim) {
  return RowKernels{name,
                    supported,
                    &dot_rows<Ops>,
                    join_passes<Ops, KeyRank>(),
                    join_passes<Ops, FloatRank>(),
                    row_pass<Ops, Covariance, IndexRank, true>(),
                    row_pass<Ops, Covariance, IndexRank, false>(),
                    row_pass<Ops, SquaredDifference, IndexRank, true>(),
                    row_pass<Ops, SquaredDifference, IndexRank, false>(),
                    top_k,
                    multi_dim,
                    &dot_starts<Ops>,
                    &direct_starts<Ops, CentredTerm>,
                    &direct_starts<Ops, SquaredDifferenceTerm>,
                    &window_moments<Ops, false>,
                    &window_moments<Ops, true>,
                    &pair_distances<Ops>};
}
