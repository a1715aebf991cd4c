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
  // Row r's diagonal predecessors on a block: row r-1's values one column to
  // the left, i.e. cur moved up one lane with prev's last lane in lane 0.
  static V shift_up(V, V prev) { return prev; }
  static K load_keys(const double* p) { return slot_key(*p); }
  static void store_keys(double* p, K k) { *p = key_slot(k); }
  static K set1_key(int64_t k) { return k; }
  static K keys(V x, K nan_key) { return order_key(x, nan_key); }
  static K max_keys(K a, K b) { return a > b ? a : b; }
  static K min_keys(K a, K b) { return a < b ? a : b; }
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

// The best of a vector's lanes, as a slot of the ranking (once per row, so
// through memory).
template <class Slots, size_t L>
double fold_lanes(const double* lanes) {
  double best = lanes[0];
  for (size_t i = 1; i < L; ++i) best = Slots::better(lanes[i], best);
  return best;
}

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
    double lanes[O::kLanes];
    store(lanes, r);
    return fold_lanes<Slots, O::kLanes>(lanes);
  }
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
    double lanes[O::kLanes];
    store(lanes, r);
    return fold_lanes<Slots, O::kLanes>(lanes);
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

// Rows one after another: for rows too short to share a block of columns,
// and on the scalar target.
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

// Columns [x, end) of a tile, where every row of the group has a column:
// each block of columns is loaded once for all rows. carry[r] is row r's
// dot products on the previous block; acc[r] row r's running best. Returns
// where it stopped (the last whole block).
template <class O, class Metric, class Rank, bool kRowBest>
size_t tile_columns(const RowVectors<O>* rv, size_t x, size_t end,
                    const double* b_out, const double* b_in,
                    const double* stat, const double* inv, double* best,
                    double* qt, typename O::V* carry, typename Rank::R* acc) {
  constexpr size_t L = O::kLanes;
  for (; x + L <= end; x += L) {
    typename O::V q = O::load(qt + x);
    typename Rank::R column = Rank::identity();
    for (size_t r = 0; r < kGroupRows; ++r) {
      if (r > 0) {
        const typename O::V below = O::shift_up(q, carry[r - 1]);
        carry[r - 1] = q;
        q = below;
      }
      q = next_dot<O>(q, rv[r].a_out, rv[r].a_in, b_out + x, b_in + x);
      const typename Rank::R ranked = Rank::rank(Metric::template value<O>(
          q, rv[r].stat, rv[r].inv, stat + x, inv + x));
      if (kRowBest) acc[r] = Rank::better(ranked, acc[r]);
      column = Rank::better(ranked, column);
    }
    O::store(qt + x - (kGroupRows - 1), q);
    Rank::store(best + x, Rank::better(column, Rank::load(best + x)));
  }
  return x;
}

// kGroupRows consecutive rows of a band, walked column block by column
// block: the four column arrays are loaded once per block for all rows, and
// row r takes its diagonal predecessors from row r-1's block moved one lane
// (the diagonal state lives in registers between the rows). Row r's run
// starts r columns right of row 0's (pointers are offset for row 0's first
// column) and len is non-increasing, so the rows share columns [G-1, len[0]);
// the few columns before and after, where only some rows have one, go row
// by row: the left ones first, the right ones last, which keeps every
// diagonal's rows in order. Every column gets exactly the arithmetic of
// row_step.
template <class Ops, class Metric, template <class, bool> class RankOf,
          bool kRowBest>
void tile_step(const RowScalars* rows, const size_t* len, const double* b_out,
               const double* b_in, const double* stat, const double* inv,
               double* best, double* qt, double* row_best) {
  using Rank = RankOf<Ops, Metric::kMax>;
  using OneRank = RankOf<ScalarOps, Metric::kMax>;
  using Slots = typename Rank::Slots;
  constexpr size_t G = kGroupRows, L = Ops::kLanes;
  const size_t shared_from = G - 1, end = len[0];
  if (end < shared_from + L) {
    group_by_rows<Ops, Metric, RankOf, kRowBest>(rows, len, b_out, b_in, stat,
                                                 inv, best, qt, row_best);
    return;
  }
  for (size_t r = 0; r < G; ++r) row_best[r] = Slots::identity();
  for (size_t r = 0; r < shared_from; ++r)
    row_best[r] = row_step<Ops, Metric, RankOf, kRowBest>(
        rows[r], b_out + r, b_in + r, stat + r, inv + r, best + r, qt,
        shared_from - r);

  const auto rv = row_vectors<Ops>(rows);
  typename Ops::V carry[G - 1];
  for (size_t r = 0; r + 1 < G; ++r) carry[r] = Ops::set1(qt[G - 2 - r]);
  typename Rank::R acc[G];
  for (auto& a : acc) a = Rank::identity();
  const size_t x = tile_columns<Ops, Metric, Rank, kRowBest>(
      rv.data(), shared_from, end, b_out, b_in, stat, inv, best, qt, carry, acc);

  const auto rs = row_vectors<ScalarOps>(rows);
  double tail_carry[G - 1];
  for (size_t r = 0; r + 1 < G; ++r) tail_carry[r] = last_lane<Ops>(carry[r]);
  typename OneRank::R tail_acc[G];
  for (auto& a : tail_acc) a = OneRank::identity();
  tile_columns<ScalarOps, Metric, OneRank, kRowBest>(
      rs.data(), x, end, b_out, b_in, stat, inv, best, qt, tail_carry, tail_acc);
  // Rows 0 .. G-2 end their shared columns on diagonals no later row of the
  // group reaches inside them; leave their last values for the right side.
  for (size_t r = 0; r + 1 < G; ++r) qt[end - 1 - r] = tail_carry[r];

  for (size_t r = 0; r < G; ++r) {
    double row = Slots::better(OneRank::reduce(tail_acc[r]), Rank::reduce(acc[r]));
    if (r > 0 && r + len[r] > end)
      row = Slots::better(row_step<Ops, Metric, RankOf, kRowBest>(
                              rows[r], b_out + end, b_in + end, stat + end,
                              inv + end, best + end, qt + end - r,
                              r + len[r] - end),
                          row);
    row_best[r] = Slots::better(row, row_best[r]);
  }
}

template <class Ops, class Metric, template <class, bool> class RankOf,
          bool kRowBest>
constexpr RowPass row_pass() {
  // One column at a time a tile saves nothing over plain rows (which the
  // compiler may vectorise), so the scalar target keeps rows.
  if constexpr (Ops::kLanes > 1)
    return {&row_step<Ops, Metric, RankOf, kRowBest>,
            &tile_step<Ops, Metric, RankOf, kRowBest>};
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
