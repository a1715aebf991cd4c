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
  static V load(const double* p) { return *p; }
  static void store(double* p, V v) { *p = v; }
  static V set1(double x) { return x; }
  static V fma(V a, V b, V c) { return std::fma(a, b, c); }
  static V fnma(V a, V b, V c) { return std::fma(-a, b, c); }
  static V mul(V a, V b) { return a * b; }
  static V add(V a, V b) { return a + b; }
  static V sub(V a, V b) { return a - b; }
  static V max(V a, V b) { return a > b ? a : b; }
  static V min(V a, V b) { return a < b ? a : b; }
  static double reduce_max(V v) { return v; }
  static double reduce_min(V v) { return v; }
  static K load_keys(const double* p) { return slot_key(*p); }
  static void store_keys(double* p, K k) { *p = key_slot(k); }
  static K set1_key(int64_t k) { return k; }
  static K keys(V x, K nan_key) { return order_key(x, nan_key); }
  static K max_keys(K a, K b) { return a > b ? a : b; }
  static K min_keys(K a, K b) { return a < b ? a : b; }
  static int64_t reduce_max_key(K k) { return k; }
  static int64_t reduce_min_key(K k) { return k; }
};

// Scaled correlation c = fma(-M_k, mu[l], q) * (s_k * s[l]); best = max.
struct ZNormMetric {
  static constexpr bool kMax = true;
  template <class O>
  static typename O::V value(typename O::V q, typename O::V row_stat,
                             typename O::V row_inv, const double* stat,
                             const double* inv) {
    return O::mul(O::fnma(row_stat, O::load(stat), q),
                  O::mul(row_inv, O::load(inv)));
  }
};

// Squared distance d = (S[l] + S_k) - (q + q); best = min.
struct EuclidMetric {
  static constexpr bool kMax = false;
  template <class O>
  static typename O::V value(typename O::V q, typename O::V row_stat,
                             typename O::V, const double* stat,
                             const double*) {
    return O::sub(O::add(O::load(stat), row_stat), O::add(q, q));
  }
};

// Running bests as ordered keys: exact for every input (KeyRanking).
template <class O, bool kMax>
struct KeyRank {
  using R = typename O::K;
  using Slots = KeyRanking<kMax>;
  static R identity() { return O::set1_key(KeyRanking<kMax>::kIdentityKey); }
  static R rank(typename O::V value) { return O::keys(value, identity()); }
  static R better(R a, R b) {
    return kMax ? O::max_keys(a, b) : O::min_keys(a, b);
  }
  static R load(const double* p) { return O::load_keys(p); }
  static void store(double* p, R r) { O::store_keys(p, r); }
  static double reduce(R r) {
    return key_slot(kMax ? O::reduce_max_key(r) : O::reduce_min_key(r));
  }
  template <size_t r>
  static R shift_in(R cur, R prev) { return O::template shift_in<r>(cur, prev); }
};

// Running bests as the values themselves: only for joins whose candidates
// are all finite numbers (FloatRanking).
template <class O, bool kMax>
struct FloatRank {
  using R = typename O::V;
  using Slots = FloatRanking<kMax>;
  static R identity() { return O::set1(FloatRanking<kMax>::identity()); }
  static R rank(R value) { return value; }
  static R better(R a, R b) { return kMax ? O::max(a, b) : O::min(a, b); }
  static R load(const double* p) { return O::load(p); }
  static void store(double* p, R r) { O::store(p, r); }
  static double reduce(R r) {
    return kMax ? O::reduce_max(r) : O::reduce_min(r);
  }
  template <size_t r>
  static R shift_in(R cur, R prev) {
    return O::from_keys(O::template shift_in<r>(O::to_keys(cur), O::to_keys(prev)));
  }
};

// Dot product of one row on columns j .. j + O::kLanes - 1, from the same
// columns' diagonal predecessors in q: leaving pair first, entering second.
template <class O>
inline typename O::V next_dot(typename O::V q, typename O::V a_out,
                              typename O::V a_in, const double* b_out,
                              const double* b_in) {
  return O::fma(a_in, O::load(b_in), O::fnma(a_out, O::load(b_out), q));
}

// Broadcast scalars of one row.
template <class O>
struct RowVectors {
  typename O::V a_out, a_in, stat, inv;
  explicit RowVectors(const RowScalars& r)
      : a_out(O::set1(r.a_out)), a_in(O::set1(r.a_in)), stat(O::set1(r.stat)),
        inv(O::set1(r.inv)) {}
};

// Columns j .. j + O::kLanes - 1 of one row step.
template <class O, class Metric, class Rank, bool kRowBest>
inline void step_lanes(const RowVectors<O>& row, const double* b_out,
                       const double* b_in, const double* stat,
                       const double* inv, double* best, double* qt,
                       typename Rank::R& row_best) {
  const typename O::V q =
      next_dot<O>(O::load(qt), row.a_out, row.a_in, b_out, b_in);
  O::store(qt, q);
  const typename Rank::R ranked = Rank::rank(
      Metric::template value<O>(q, row.stat, row.inv, stat, inv));
  Rank::store(best, Rank::better(ranked, Rank::load(best)));
  if (kRowBest) row_best = Rank::better(ranked, row_best);
}

template <class Ops, class Metric, template <class, bool> class RankOf,
          bool kRowBest>
double row_step(const RowScalars& row, const double* b_out,
                const double* b_in, const double* stat, const double* inv,
                double* best, double* qt, size_t len) {
  using VecRank = RankOf<Ops, Metric::kMax>;
  using OneRank = RankOf<ScalarOps, Metric::kMax>;
  constexpr size_t L = Ops::kLanes;
  typename VecRank::R row_best = VecRank::identity();
  const RowVectors<Ops> rv(row);
  size_t j = 0;
  for (; j + L <= len; j += L)
    step_lanes<Ops, Metric, VecRank, kRowBest>(rv, b_out + j, b_in + j,
                                               stat + j, inv + j, best + j,
                                               qt + j, row_best);
  typename OneRank::R tail_best = OneRank::identity();
  const RowVectors<ScalarOps> rs(row);
  for (; j < len; ++j)
    step_lanes<ScalarOps, Metric, OneRank, kRowBest>(
        rs, b_out + j, b_in + j, stat + j, inv + j, best + j, qt + j,
        tail_best);
  return VecRank::Slots::better(OneRank::reduce(tail_best),
                                VecRank::reduce(row_best));
}

// Keys of row r of a group, moved r lanes up so that they line up with the
// group's columns: lane i takes lane i - r of cur, or lane L - r + i of prev
// (the same row's previous block) for i < r.
template <class Rank>
inline typename Rank::R align_row(size_t r, typename Rank::R cur,
                                  typename Rank::R prev) {
  switch (r) {
    case 1: return Rank::template shift_in<1>(cur, prev);
    case 2: return Rank::template shift_in<2>(cur, prev);
    case 3: return Rank::template shift_in<3>(cur, prev);
    default: return cur;
  }
}

// kGroupRows consecutive rows of a band over the same diagonals. Row r's
// column for diagonal lane j is one column right of row r-1's, so the
// dot-product state stays in its lane from row to row (loaded and stored
// once per group) while each row's ranked values are shifted into column
// order and merged before one update of best. Pointers are offset for row
// 0; len[r] is row r's run (non-increasing in r). Every column gets exactly
// the arithmetic of row_step.
template <class Ops, class Metric, template <class, bool> class RankOf,
          bool kRowBest>
void group_step(const RowScalars* rows, const size_t* len,
                const double* b_out, const double* b_in, const double* stat,
                const double* inv, double* best, double* qt,
                double* row_best) {
  using Rank = RankOf<Ops, Metric::kMax>;
  using R = typename Rank::R;
  constexpr size_t L = Ops::kLanes, G = kGroupRows;
  static_assert(L >= G, "a group's shifts must fit in one vector");
  static_assert(G == 4, "the row vectors below are spelled out for 4 rows");
  const R none = Rank::identity();
  const RowVectors<Ops> rv[G] = {RowVectors<Ops>(rows[0]), RowVectors<Ops>(rows[1]),
                                 RowVectors<Ops>(rows[2]), RowVectors<Ops>(rows[3])};
  R acc[G] = {none, none, none, none};
  R prev[G] = {none, none, none, none};
  const size_t vec_len = len[G - 1] / L * L;
  for (size_t j = 0; j < vec_len; j += L) {
    typename Ops::V q = Ops::load(qt + j);
    R column = none;
    for (size_t r = 0; r < G; ++r) {
      q = next_dot<Ops>(q, rv[r].a_out, rv[r].a_in, b_out + r + j, b_in + r + j);
      const R ranked = Rank::rank(Metric::template value<Ops>(
          q, rv[r].stat, rv[r].inv, stat + r + j, inv + r + j));
      if (kRowBest) acc[r] = Rank::better(ranked, acc[r]);
      column = Rank::better(align_row<Rank>(r, ranked, prev[r]), column);
      prev[r] = ranked;
    }
    Ops::store(qt + j, q);
    Rank::store(best + j, Rank::better(column, Rank::load(best + j)));
  }
  using OneRank = RankOf<ScalarOps, Metric::kMax>;
  // Lanes of rows 1 .. G-1 that stick out past the last full block.
  if (vec_len > 0) {
    for (size_t r = 1; r < G; ++r) {
      double lanes[L];
      Rank::store(lanes, prev[r]);
      for (size_t lane = L - r; lane < L; ++lane) {
        double* slot = best + vec_len + r + lane - L;
        OneRank::store(slot, OneRank::better(OneRank::load(lanes + lane),
                                             OneRank::load(slot)));
      }
    }
  }
  for (size_t r = 0; r < G; ++r) {
    const double tail = row_step<Ops, Metric, RankOf, kRowBest>(
        rows[r], b_out + r + vec_len, b_in + r + vec_len, stat + r + vec_len,
        inv + r + vec_len, best + r + vec_len, qt + vec_len, len[r] - vec_len);
    row_best[r] = Rank::Slots::better(tail, Rank::reduce(acc[r]));
  }
}

// Targets narrower than a group run its rows one after another.
template <class Ops, class Metric, template <class, bool> class RankOf,
          bool kRowBest>
void group_by_rows(const RowScalars* rows, const size_t* len,
                   const double* b_out, const double* b_in, const double* stat,
                   const double* inv, double* best, double* qt,
                   double* row_best) {
  for (size_t r = 0; r < kGroupRows; ++r)
    row_best[r] = row_step<Ops, Metric, RankOf, kRowBest>(
        rows[r], b_out + r, b_in + r, stat + r, inv + r, best + r, qt, len[r]);
}

template <class Ops, class Metric, template <class, bool> class RankOf,
          bool kRowBest>
constexpr RowPass row_pass() {
  if constexpr (Ops::kLanes >= kGroupRows)
    return {&row_step<Ops, Metric, RankOf, kRowBest>,
            &group_step<Ops, Metric, RankOf, kRowBest>};
  else
    return {&row_step<Ops, Metric, RankOf, kRowBest>,
            &group_by_rows<Ops, Metric, RankOf, kRowBest>};
}

template <class Ops, template <class, bool> class RankOf>
constexpr JoinPasses join_passes() {
  return {row_pass<Ops, ZNormMetric, RankOf, true>(),
          row_pass<Ops, ZNormMetric, RankOf, false>(),
          row_pass<Ops, EuclidMetric, RankOf, true>(),
          row_pass<Ops, EuclidMetric, RankOf, false>()};
}

// out[i] += T[i+t] * Q[t] as one fma, t ascending for every i. The outputs
// are processed in chunks that stay in L1 while t runs over the query.
template <class Ops>
void dot_rows(const double* T, const double* Q, double* out, size_t p,
              size_t m) {
  constexpr size_t kChunk = 2048, L = Ops::kLanes;
  for (size_t i0 = 0; i0 < p; i0 += kChunk) {
    const size_t i1 = p - i0 < kChunk ? p : i0 + kChunk;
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
constexpr RowKernels make_row_kernels(const char* name, bool (*supported)()) {
  return RowKernels{name, supported, &dot_rows<Ops>,
                    join_passes<Ops, KeyRank>(), join_passes<Ops, FloatRank>()};
}
