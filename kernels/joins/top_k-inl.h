// Per-target body of the passes that keep each window's k nearest
// (TopKPasses), included by each join_rows_<target>.cpp after
// join_rows-inl.h, whose recurrences and ranked values it shares. A lane
// computes its column's value exactly as the k = 1 passes do; a value that
// reaches a list's worst entry is taken into the list one at a time
// (insert_neighbour), which is rare once the lists have filled, and the
// lists do not depend on the order of their candidates, so every target
// gives the scalar loop's lists.

// The values of lanes j .. j + lanes of one row: advanced (State double) or
// ranked as they are (const), then offered to their columns' lists and, with
// kRowLists, to the row's. row_worst is the row's worst entry.
template <class O, class Metric, bool kRowLists, class State>
inline void top_k_lanes(const RowVectors<O>& rv, const RowScalars& row,
                        const Columns& cols, size_t j, State* qt,
                        double& row_worst) {
  constexpr bool kMax = Metric::kMax;
  typename O::V q = O::load(qt + j);
  if constexpr (!std::is_const_v<State>) {
    q = Metric::template next<O>(q, rv, cols.out + j, cols.in + j);
    O::store(qt + j, q);
  }
  const typename O::V value =
      Metric::template value<O>(q, rv, cols.stat + j, cols.inv + j);
  const typename O::V column_worst = O::load(cols.best + j);
  typename O::M reach = kMax ? O::ge(value, column_worst) : O::le(value, column_worst);
  if constexpr (kRowLists) {
    const typename O::V own = O::set1(row_worst);
    reach = O::mask_or(reach, kMax ? O::ge(value, own) : O::le(value, own));
  }
  if (!O::any(reach)) return;
  double lanes[O::kLanes];
  O::store(lanes, value);
  for (size_t x = 0; x < O::kLanes; ++x) {
    const int64_t c = cols.first + int64_t(j + x);
    insert_neighbour<kMax>(*cols.lists, c, {lanes[x], row.index});
    if constexpr (kRowLists) {
      insert_neighbour<kMax>(*row.lists, row.index, {lanes[x], c});
      row_worst = row.lists->worst[row.index - row.lists->first];
    }
  }
}

// One row over len columns: the vector body, then a scalar tail.
template <class Ops, class Metric, bool kRowLists, class State>
Best top_k_row(const RowScalars& row, const Columns& columns, State* qt,
               size_t len) {
  const Columns cols = columns;
  const RowVectors<Ops> rv(row);
  const RowVectors<ScalarOps> rs(row);
  double row_worst =
      kRowLists ? row.lists->worst[row.index - row.lists->first] : 0.0;
  size_t j = 0;
  for (; j + Ops::kLanes <= len; j += Ops::kLanes)
    top_k_lanes<Ops, Metric, kRowLists>(rv, row, cols, j, qt, row_worst);
  for (; j < len; ++j)
    top_k_lanes<ScalarOps, Metric, kRowLists>(rs, row, cols, j, qt, row_worst);
  return {IndexRanking<Metric::kMax>::identity(), -1};
}

// A group's rows one after another (row r one column right of row r - 1,
// on the same diagonals).
template <class Ops, class Metric, bool kRowLists>
void top_k_group(const RowScalars* rows, const size_t* len, const Columns& cols,
                 double* qt, Best* row_best) {
  for (size_t r = 0; r < kGroupRows; ++r)
    row_best[r] = top_k_row<Ops, Metric, kRowLists, double>(
        rows[r], shifted(cols, r), qt, len[r]);
}

template <class Ops, class Metric, bool kRowLists>
constexpr RowPass top_k_pass() {
  return {&top_k_row<Ops, Metric, kRowLists, double>,
          &top_k_group<Ops, Metric, kRowLists>,
          &top_k_row<Ops, Metric, kRowLists, const double>};
}

template <class Ops>
constexpr TopKPasses top_k_passes() {
  return {top_k_pass<Ops, Covariance, true>(), top_k_pass<Ops, Covariance, false>(),
          top_k_pass<Ops, SquaredDifference, true>(),
          top_k_pass<Ops, SquaredDifference, false>()};
}
