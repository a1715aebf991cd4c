// Per-target body of the multi-dimensional join's passes (join_rows.h).
// Included by each join_rows_<target>.cpp after join_rows-inl.h, inside the
// target's namespace. Lanes hold independent columns; every sum runs in
// the dimensions' order, so every target gives the scalar loop's bits.

// A ranking that ranks nothing: each pair's value is stored in the
// columns' best array, where the combine step reads it.
template <class O, bool>
struct StoreValue {
  using R = typename O::V;
  using Tag = NoTag;
  static R identity() { return O::set1(0.0); }
  static Tag no_tag() { return {}; }
  static Tag row_tag(const RowVectors<O>&) { return {}; }
  static Tag column_tags(int64_t) { return {}; }
  static Tag advance(Tag t) { return t; }
  static R rank(R value) { return value; }
  static void take(R&, Tag&, R, Tag) {}
  static void merge(double* out, int64_t*, R value, Tag) { O::store(out, value); }
  static Best reduce(R, Tag) { return {0.0, -1}; }
  static Best better(Best a, Best) { return a; }
};

template <class Ops, class Metric>
constexpr RowPass value_pass() {
  return {&row_step<Ops, Metric, StoreValue, false>,
          &group_by_rows<Ops, Metric, StoreValue, false>,
          &rank_step<Ops, Metric, StoreValue, false>};
}

// Dimensions a row's distances are sorted in registers for; more are sorted
// in memory by the same network.
constexpr size_t kRegisterDims = 16;

// The squared distance of each dimension of one block of columns from its
// value: 2 m (1 - rho) z-normalized, q raw (a NaN for a missing or
// constant window).
template <class O>
inline void block_squares(const MultiRow& row, size_t count, size_t x,
                          typename O::V* square) {
  using V = typename O::V;
  const V one = O::set1(1.0), two_m = O::set1(2.0 * static_cast<double>(row.m));
  for (size_t k = 0; k < count; ++k) {
    const V value = O::load(row.dims[k].value + x);
    square[k] = row.normalize ? O::mul(two_m, O::sub(one, value)) : value;
  }
}

// Whether dimension k's distance d of the pair of the row and column c is
// recomputed directly: a NaN, or below the row's close distance and, raw,
// below the column window's too (MultiDimension::close).
inline bool needs_direct(const MultiRow& row, size_t k, int64_t c, double d) {
  if (d >= row.close[k]) return false;
  if (row.normalize) return true;
  const MultiDimension& dim = row.dims[k];
  return !(d >= dim.close[c - dim.close_first]);
}

// The squares turned into distances, in place. Where a square cannot give
// the distance (needs_direct) the row's direct function does.
template <class O>
inline void block_distances(const MultiRow& row, size_t count, size_t x,
                            typename O::V* dist) {
  using V = typename O::V;
  const V zero = O::set1(0.0), close = O::set1(row.settled);
  bool settled = true;
  for (size_t k = 0; k < count; ++k) {
    // max(0, NaN) is NaN: the NaN reaches the check below.
    dist[k] = O::sqrt(O::max(zero, dist[k]));
    settled = settled && O::all(O::ge(dist[k], close));
  }
  if (settled) return;
  for (size_t k = 0; k < count; ++k) {
    double lanes[O::kLanes];
    O::store(lanes, dist[k]);
    for (size_t l = 0; l < O::kLanes; ++l) {
      const int64_t c = row.first + int64_t(x + l);
      if (needs_direct(row, k, c, lanes[l])) lanes[l] = row.direct(row, k, c);
    }
    dist[k] = O::load(lanes);
  }
}

// Sorts dist[from, count) (no NaN among them) by a network of
// compare-exchanges: ascending, or descending.
template <class O>
inline void sort_distances(typename O::V* dist, size_t from, size_t count,
                           bool descending) {
  // Unrolled, a known count keeps every value in a register.
#pragma GCC unroll 16
  for (size_t i = from + 1; i < count; ++i)
#pragma GCC unroll 16
    for (size_t j = i; j > from; --j) {
      const typename O::V lo = O::min(dist[j - 1], dist[j]);
      const typename O::V hi = O::max(dist[j - 1], dist[j]);
      dist[j - 1] = descending ? hi : lo;
      dist[j] = descending ? lo : hi;
    }
}

// Whether no pair of a block can be a best of its row or its column, so
// that the block may be skipped. A pair's sum of k + 1 distances is at
// least the sum of its k + 1 smallest; where a lower bound of that sum,
// from square roots to a few digits, exceeds in every lane what the
// column's window and the row's window already have (limit[k] for the
// row), the pair would lose every comparison, and skipping it changes no
// result. Blocks with a distance below the row's settled distance (which
// may be computed directly) are never skipped.
// square: the block's squares; rough: scratch.
template <class O>
inline bool beaten_block(const MultiRow& row, size_t count, size_t x,
                         const typename O::V* square, typename O::V* rough,
                         const MultiBests& cols, const double* limit) {
  using V = typename O::V;
  const double close = row.settled;
  // Squares this far from the direct range give distances outside it,
  // whatever the rounding of the square root; and the rough roots are
  // those of normal numbers only (of 0 or inf they may be NaN, which the
  // sort would not order).
  const V low = O::set1(std::max(close * close * (1.0 + 1e-9),
                                 std::numeric_limits<double>::min()));
  const V high = O::set1(std::numeric_limits<double>::max());
  for (size_t k = 0; k < count; ++k) {
    if (!O::all(O::mask_and(O::ge(square[k], low), O::le(square[k], high)))) return false;
    rough[k] = O::rough_sqrt(square[k]);
  }
  sort_distances<O>(rough, 0, count, false);
  // The rough roots are within 2^-12 of the roots; the sums they bound
  // add a few roundings more.
  const V shrink = O::set1(1.0 - 1e-3);
  const size_t column = size_t(row.first - cols.first) + x;
  V total = rough[0];
  for (size_t k = 0; k < count; ++k) {
    if (k > 0) total = O::add(total, rough[k]);
    const V best = O::max(O::load(cols.value + k * cols.stride + column), O::set1(limit[k]));
    if (!O::all(O::gt(O::mul(total, shrink), best))) return false;
  }
  return true;
}

// Columns [x, end) of a row in blocks of the target's lanes. D > 0: the
// row has D dimensions, none included, sorted ascending (the network then
// unrolls into registers); D = 0: any row. acc/acc_tag: the row's running
// best sum of k + 1 dimensions per lane. Where the row's limits are given,
// blocks that cannot win are skipped (beaten_block).
template <class O, size_t D>
size_t combine_columns(const MultiRow& row, size_t x, size_t end, const MultiBests& cols,
                       const double* limit, typename O::V* dist, typename O::V* rough,
                       typename O::V* acc, typename O::K* acc_tag) {
  using Rank = IndexRank<O, false>;
  const size_t count = D > 0 ? D : row.count;
  const typename O::K row_tag = O::set1_key(row.row);
  const ptrdiff_t column0 = ptrdiff_t(row.first) - cols.first;
  for (; x + O::kLanes <= end; x += O::kLanes) {
    block_squares<O>(row, count, x, dist);
    if (limit && beaten_block<O>(row, count, x, dist, rough, cols, limit)) continue;
    block_distances<O>(row, count, x, dist);
    if (D > 0)
      sort_distances<O>(dist, 0, count, false);
    else
      sort_distances<O>(dist, row.included, count, row.descending);
    const typename O::K tags = Rank::column_tags(row.first + int64_t(x));
    typename O::V sum = dist[0];
    for (size_t k = 0; k < count; ++k) {
      if (k > 0) sum = O::add(sum, dist[k]);
      Rank::take(acc[k], acc_tag[k], sum, tags);
      const size_t at = k * cols.stride + size_t(column0) + x;
      Rank::merge(cols.value + at, cols.index + at, sum, row_tag);
    }
  }
  return x;
}

// The best of each row's running bests, per dimension count.
template <class O>
inline void reduce_rows(size_t count, const typename O::V* acc,
                        const typename O::K* acc_tag, Best* row_best) {
  using Rank = IndexRank<O, false>;
  for (size_t k = 0; k < count; ++k)
    row_best[k] = Rank::better(Rank::reduce(acc[k], acc_tag[k]), row_best[k]);
}

// The row's limits: its window's best sums so far (either side of the
// diagonal, where the arrays hold them).
inline void row_limits(const MultiRow& row, const MultiBests& cols, const MultiBests& rows,
                       size_t count, double* limit) {
  auto at = [&](const MultiBests& b, size_t k) {
    const ptrdiff_t x = ptrdiff_t(row.row) - b.first;
    return x >= 0 && size_t(x) < b.stride ? b.value[k * b.stride + size_t(x)]
                                          : std::numeric_limits<double>::infinity();
  };
  for (size_t k = 0; k < count; ++k) limit[k] = std::min(at(cols, k), at(rows, k));
}

template <class Ops, size_t D>
void combine_row(const MultiRow& row, const MultiBests& cols, const MultiBests& rows,
                 Best* row_best, typename Ops::V* dist, typename Ops::V* rough,
                 typename Ops::V* acc, typename Ops::K* acc_tag, double* one_dist,
                 double* one_acc, int64_t* one_tag) {
  using Rank = IndexRank<Ops, false>;
  using OneRank = IndexRank<ScalarOps, false>;
  const size_t count = D > 0 ? D : row.count;
  for (size_t k = 0; k < count; ++k) {
    acc[k] = Rank::identity();
    acc_tag[k] = Rank::no_tag();
    one_acc[k] = OneRank::identity();
    one_tag[k] = OneRank::no_tag();
    row_best[k] = Best{OneRank::identity(), -1};
  }
  // one_dist holds the limits until the scalar tail needs it.
  row_limits(row, cols, rows, count, one_dist);
  const size_t x =
      combine_columns<Ops, D>(row, 0, row.len, cols, one_dist, dist, rough, acc, acc_tag);
  combine_columns<ScalarOps, D>(row, x, row.len, cols, nullptr, one_dist, nullptr, one_acc,
                                one_tag);
  reduce_rows<Ops>(count, acc, acc_tag, row_best);
  reduce_rows<ScalarOps>(count, one_acc, one_tag, row_best);
}

template <class Ops, size_t D>
void combine_in_registers(const MultiRow& row, const MultiBests& cols, const MultiBests& rows,
                          Best* row_best) {
  typename Ops::V dist[D], rough[D], acc[D];
  typename Ops::K acc_tag[D];
  double one_dist[D], one_acc[D];
  int64_t one_tag[D];
  combine_row<Ops, D>(row, cols, rows, row_best, dist, rough, acc, acc_tag, one_dist,
                      one_acc, one_tag);
}

// A vector in a std::vector, which would drop the vector's alignment as a
// template argument: the slot states it. A pointer to a slot is a pointer
// to its vector.
template <class O>
struct alignas(sizeof(typename O::V)) VectorSlot {
  typename O::V v;
};
template <class O>
struct alignas(sizeof(typename O::K)) KeySlot {
  typename O::K v;
};

template <class Ops>
void combine_in_memory(const MultiRow& row, const MultiBests& cols, const MultiBests& rows,
                       Best* row_best) {
  const size_t d = row.count;
  std::vector<VectorSlot<Ops>> dist(d), rough(d), acc(d);
  std::vector<KeySlot<Ops>> acc_tag(d);
  std::vector<double> one_dist(d), one_acc(d);
  std::vector<int64_t> one_tag(d);
  combine_row<Ops, 0>(row, cols, rows, row_best, &dist[0].v, &rough[0].v, &acc[0].v,
                      &acc_tag[0].v, one_dist.data(), one_acc.data(), one_tag.data());
}

template <class Ops, size_t... D>
void combine_plain(const MultiRow& row, const MultiBests& cols, const MultiBests& rows,
                   Best* row_best, std::index_sequence<D...>) {
  static constexpr MultiCombine by_count[] = {&combine_in_registers<Ops, D + 1>...};
  by_count[row.count - 1](row, cols, rows, row_best);
}

// Rows of up to kRegisterDims dimensions, none included, ascending: the
// sorting network for their count; any other row in memory.
template <class Ops>
void combine(const MultiRow& row, const MultiBests& cols, const MultiBests& rows,
             Best* row_best) {
  if (row.included == 0 && !row.descending && row.count <= kRegisterDims)
    combine_plain<Ops>(row, cols, rows, row_best, std::make_index_sequence<kRegisterDims>());
  else
    combine_in_memory<Ops>(row, cols, rows, row_best);
}

template <class Ops>
constexpr MultiDimPasses multi_dim_passes() {
  return {value_pass<Ops, Covariance>(), value_pass<Ops, SquaredDifference>(),
          &combine<Ops>};
}
