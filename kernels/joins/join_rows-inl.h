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

// Columns j .. j + O::kLanes - 1 of one row step.
template <class O, class Metric, bool kRowBest>
inline void step_lanes(typename O::V a_out, typename O::V a_in,
                       typename O::V row_stat, typename O::V row_inv,
                       typename O::K nan_key, const double* b_out,
                       const double* b_in, const double* stat,
                       const double* inv, double* best, double* qt,
                       typename O::K& row_best) {
  const typename O::V leaving = O::fnma(a_out, O::load(b_out), O::load(qt));
  const typename O::V q = O::fma(a_in, O::load(b_in), leaving);
  O::store(qt, q);
  const typename O::K key =
      O::keys(Metric::template value<O>(q, row_stat, row_inv, stat, inv),
              nan_key);
  O::store_keys(best, Metric::template better<O>(O::load_keys(best), key));
  if (kRowBest) row_best = Metric::template better<O>(row_best, key);
}

template <class Ops, class Metric, bool kRowBest>
int64_t row_step(const RowScalars& row, const double* b_out,
                 const double* b_in, const double* stat, const double* inv,
                 double* best, double* qt, size_t len) {
  constexpr size_t L = Ops::kLanes;
  typename Ops::K row_best = Ops::set1_key(Metric::kIdentity);
  const typename Ops::K nan_key = Ops::set1_key(Metric::kIdentity);
  const typename Ops::V a_out = Ops::set1(row.a_out), a_in = Ops::set1(row.a_in);
  const typename Ops::V rs = Ops::set1(row.stat), ri = Ops::set1(row.inv);
  // An inverse deviation pointer is unused by the Euclidean metric and may
  // be null; never offset it then.
  const bool has_inv = inv != nullptr;
  size_t j = 0;
  for (; j + L <= len; j += L)
    step_lanes<Ops, Metric, kRowBest>(a_out, a_in, rs, ri, nan_key,
                                      b_out + j, b_in + j, stat + j,
                                      has_inv ? inv + j : nullptr, best + j,
                                      qt + j, row_best);
  int64_t tail_best = Metric::template reduce<Ops>(row_best);
  for (; j < len; ++j)
    step_lanes<ScalarOps, Metric, kRowBest>(
        row.a_out, row.a_in, row.stat, row.inv, Metric::kIdentity, b_out + j,
        b_in + j, stat + j, has_inv ? inv + j : nullptr, best + j, qt + j,
        tail_best);
  return tail_best;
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
                    &row_step<Ops, ZNormMetric, true>,
                    &row_step<Ops, ZNormMetric, false>,
                    &row_step<Ops, EuclidMetric, true>,
                    &row_step<Ops, EuclidMetric, false>};
}
