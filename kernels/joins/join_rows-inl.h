// Per-target body of the join row kernels. Included by each
// join_rows_<target>.cpp inside its own namespace with its ISA enabled; the
// file then instantiates make_row_kernels<Ops> with its own vector
// operations, so every template here is compiled once per target. Includes
// nothing itself.
//
// Every lane computes exactly what the scalar loop computes for its column;
// the scalar tail runs the same template with ScalarOps, so a column's bits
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
  static K load_keys(const double* p) { return load_key(p); }
  static void store_keys(double* p, K k) { store_key(p, k); }
  static K set1_key(int64_t k) { return k; }
  static K keys(V x, K nan_key) { return order_key(x, nan_key); }
  static K max_keys(K a, K b) { return a > b ? a : b; }
  static K min_keys(K a, K b) { return a < b ? a : b; }
  static int64_t reduce_max(K k) { return k; }
  static int64_t reduce_min(K k) { return k; }
  template <class Metric>
  static int64_t better_keys(int64_t a, int64_t b) {
    return Metric::template better<ScalarOps>(a, b);
  }
};

// Scaled correlation c = fma(-M_k, mu[l], q) * (s_k * s[l]); best = maxNum.
struct ZNormMetric {
  static constexpr int64_t kIdentity = kMaxIdentity;
  template <class O>
  static typename O::V value(typename O::V q, typename O::V row_stat,
                             typename O::V row_inv, const double* stat,
                             const double* inv) {
    return O::mul(O::fnma(row_stat, O::load(stat), q),
                  O::mul(row_inv, O::load(inv)));
  }
  template <class O>
  static typename O::K better(typename O::K a, typename O::K b) {
    return O::max_keys(a, b);
  }
  template <class O>
  static int64_t reduce(typename O::K k) { return O::reduce_max(k); }
};

// Squared distance d = (S[l] + S_k) - (q + q); best = minNum.
struct EuclidMetric {
  static constexpr int64_t kIdentity = kMinIdentity;
  template <class O>
  static typename O::V value(typename O::V q, typename O::V row_stat,
                             typename O::V, const double* stat,
                             const double*) {
    return O::sub(O::add(O::load(stat), row_stat), O::add(q, q));
  }
  template <class O>
  static typename O::K better(typename O::K a, typename O::K b) {
    return O::min_keys(a, b);
  }
  template <class O>
  static int64_t reduce(typename O::K k) { return O::reduce_min(k); }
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
template <class O, class Metric, bool kRowBest>
inline void step_lanes(const RowVectors<O>& row, typename O::K nan_key,
                       const double* b_out, const double* b_in,
                       const double* stat, const double* inv, double* best,
                       double* qt, typename O::K& row_best) {
  const typename O::V q =
      next_dot<O>(O::load(qt), row.a_out, row.a_in, b_out, b_in);
  O::store(qt, q);
  const typename O::K key = O::keys(
      Metric::template value<O>(q, row.stat, row.inv, stat, inv), nan_key);
  O::store_keys(best, Metric::template better<O>(O::load_keys(best), key));
  if (kRowBest) row_best = Metric::template better<O>(row_best, key);
}

template <class Ops, class Metric, bool kRowBest>
int64_t row_step(const RowScalars& row, const double* b_out,
                 const double* b_in, const double* stat, const double* inv,
                 double* best, double* qt, size_t len) {
  constexpr size_t L = Ops::kLanes;
  const typename Ops::K nan_key = Ops::set1_key(Metric::kIdentity);
  typename Ops::K row_best = nan_key;
  const RowVectors<Ops> rv(row);
  size_t j = 0;
  for (; j + L <= len; j += L)
    step_lanes<Ops, Metric, kRowBest>(rv, nan_key, b_out + j, b_in + j,
                                      stat + j, inv + j, best + j, qt + j,
                                      row_best);
  int64_t tail_best = Metric::template reduce<Ops>(row_best);
  const RowVectors<ScalarOps> rs(row);
  for (; j < len; ++j)
    step_lanes<ScalarOps, Metric, kRowBest>(rs, Metric::kIdentity, b_out + j,
                                            b_in + j, stat + j, inv + j,
                                            best + j, qt + j, tail_best);
  return tail_best;
}

// Keys of row r of a group, moved r lanes up so that they line up with the
// group's columns: lane i takes lane i - r of cur, or lane L - r + i of prev
// (the same row's previous block) for i < r.
template <class Ops, size_t r>
inline typename Ops::K align_row(typename Ops::K cur, typename Ops::K prev) {
  return Ops::template shift_in<r>(cur, prev);
}

// kGroupRows consecutive rows of a band over the same diagonals. Row r's
// column for diagonal lane j is one column right of row r-1's, so the
// dot-product state stays in its lane from row to row (loaded and stored
// once per group) while each row's keys are shifted into column order and
// merged before one update of best. Pointers are offset for row 0; len[r]
// is row r's run (non-increasing in r). Every column gets exactly the
// arithmetic of row_step.
template <class Ops, class Metric, bool kRowBest>
void group_step(const RowScalars* rows, const size_t* len,
                const double* b_out, const double* b_in, const double* stat,
                const double* inv, double* best, double* qt,
                int64_t* row_best) {
  constexpr size_t L = Ops::kLanes, R = kGroupRows;
  static_assert(L >= R, "a group's shifts must fit in one vector");
  using K = typename Ops::K;
  const K nan_key = Ops::set1_key(Metric::kIdentity);
  const RowVectors<Ops> rv[R] = {RowVectors<Ops>(rows[0]), RowVectors<Ops>(rows[1]),
                                 RowVectors<Ops>(rows[2]), RowVectors<Ops>(rows[3])};
  K acc[R] = {nan_key, nan_key, nan_key, nan_key};
  K prev[R] = {nan_key, nan_key, nan_key, nan_key};
  const size_t vec_len = len[R - 1] / L * L;
  for (size_t j = 0; j < vec_len; j += L) {
    typename Ops::V q = Ops::load(qt + j);
    K column = nan_key;
    for (size_t r = 0; r < R; ++r) {
      q = next_dot<Ops>(q, rv[r].a_out, rv[r].a_in, b_out + r + j, b_in + r + j);
      const K key = Ops::keys(Metric::template value<Ops>(
                                  q, rv[r].stat, rv[r].inv, stat + r + j, inv + r + j),
                              nan_key);
      if (kRowBest) acc[r] = Metric::template better<Ops>(acc[r], key);
      K aligned = key;
      if (r == 1) aligned = align_row<Ops, 1>(key, prev[1]);
      if (r == 2) aligned = align_row<Ops, 2>(key, prev[2]);
      if (r == 3) aligned = align_row<Ops, 3>(key, prev[3]);
      column = Metric::template better<Ops>(column, aligned);
      prev[r] = key;
    }
    Ops::store(qt + j, q);
    Ops::store_keys(best + j, Metric::template better<Ops>(Ops::load_keys(best + j), column));
  }
  // Lanes of rows 1 .. R-1 that stick out past the last full block.
  if (vec_len > 0) {
    for (size_t r = 1; r < R; ++r) {
      int64_t lanes[L];
      Ops::store_key_lanes(lanes, prev[r]);
      for (size_t lane = L - r; lane < L; ++lane) {
        double* slot = best + vec_len + r + lane - L;
        store_key(slot, ScalarOps::template better_keys<Metric>(load_key(slot), lanes[lane]));
      }
    }
  }
  for (size_t r = 0; r < R; ++r) {
    const int64_t tail = row_step<Ops, Metric, kRowBest>(
        rows[r], b_out + r + vec_len, b_in + r + vec_len, stat + r + vec_len,
        inv + r + vec_len, best + r + vec_len, qt + vec_len, len[r] - vec_len);
    row_best[r] = ScalarOps::template better_keys<Metric>(
        tail, Metric::template reduce<Ops>(acc[r]));
  }
}

// Targets narrower than a group run its rows one after another.
template <class Ops, class Metric, bool kRowBest>
void group_by_rows(const RowScalars* rows, const size_t* len,
                   const double* b_out, const double* b_in, const double* stat,
                   const double* inv, double* best, double* qt,
                   int64_t* row_best) {
  for (size_t r = 0; r < kGroupRows; ++r)
    row_best[r] = row_step<Ops, Metric, kRowBest>(
        rows[r], b_out + r, b_in + r, stat + r, inv + r, best + r, qt, len[r]);
}

template <class Ops, class Metric, bool kRowBest>
constexpr GroupStep group_step_for() {
  if constexpr (Ops::kLanes >= kGroupRows)
    return &group_step<Ops, Metric, kRowBest>;
  else
    return &group_by_rows<Ops, Metric, kRowBest>;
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
  return RowKernels{name,
                    supported,
                    &dot_rows<Ops>,
                    {&row_step<Ops, ZNormMetric, true>,
                     group_step_for<Ops, ZNormMetric, true>()},
                    {&row_step<Ops, ZNormMetric, false>,
                     group_step_for<Ops, ZNormMetric, false>()},
                    {&row_step<Ops, EuclidMetric, true>,
                     group_step_for<Ops, EuclidMetric, true>()},
                    {&row_step<Ops, EuclidMetric, false>,
                     group_step_for<Ops, EuclidMetric, false>()}};
}
