/*
 * Sets up a join that keeps k neighbours per window, then turns what it kept into final distances.
 * The plan reuses the k = 1 join's, with the passes swapped and the bests pointing at neighbour
 * lists. Lists filled separately can be merged before the finish. The finish works window by
 * window, reusing one set of scratch vectors: it gathers candidates, measures them directly, then
 * sorts by distance and index.
 */
#include "kernels/joins/top_k.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvane_kernels {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// What one window's finish reads, and its scratch.
struct WindowFinish {
  const RowKernels& k;
  const AccurateJoin& join;
  SeriesData a, b;
  DistanceWindows windows_a, windows_b;
  const Partners& partners;
  size_t neighbours;
  std::vector<int64_t> valid, pair_i, pair_j;
  std::vector<size_t> sets;  // where each set of copies begins in found
  std::vector<double> pair_distance;
  std::vector<Best> found;  // (distance, window)

  // Up to `count` admissible windows of this kind for window i, ascending,
  // at one distance.
  void take_kind(WindowKind kind, ptrdiff_t i, size_t count, double distance) {
    for (int64_t w = partners.kinds.smallest(kind, i, MatchSide::kEither);
         w >= 0 && count > 0; --count) {
      found.push_back({distance, w});
      w = partners.kinds.from(kind, w + 1, i, MatchSide::kEither);
    }
  }

  // The candidates' sets of copies, each moved to its smallest admissible
  // members and measured once, directly, at its first.
  void take_valid(ptrdiff_t i) {
    const CopyIndex& copies = partners.copies;
    // Grouping copies side by side lets the loop below find each set as one run.
    std::sort(valid.begin(), valid.end(), [&](int64_t x, int64_t y) {
      const int64_t gx = copies.first(x), gy = copies.first(y);
      return gx != gy ? gx < gy : x < y;
    });
    sets.clear();
    pair_j.clear();
    for (size_t s = 0; s < valid.size();) {
      size_t e = s + 1;
      while (e < valid.size() && copies.first(valid[e]) == copies.first(valid[s])) ++e;
      // A copy whose spread its own shift cannot invert is no valid
      // window (values near the smallest doubles); it is passed over.
      const size_t start = found.size();
      // A set yields no more windows than it had candidates: if 40 and 90 are candidates and the
      // admissible copies are 7, 40 and 90, found receives 7 and 40.
      for (int64_t w : copies.admissible_copies(valid[s], i, MatchSide::kEither, neighbours))
        if (found.size() - start < e - s && kind_of(b.kinds[size_t(w)]) == kValidWindow)
          found.push_back({0.0, w});
      if (found.size() > start) {
        sets.push_back(start);
        pair_j.push_back(found[start].index);
      }
      s = e;
    }
    // The closing entry ends the last set. With three constant windows already in found and sets
    // of two and one, sets is {3, 5, 6}, so the loop below leaves the constants' distances alone.
    sets.push_back(found.size());
    pair_i.assign(pair_j.size(), i);
    pair_distance.resize(pair_j.size());
    k.pair_distances(windows_a, windows_b, pair_i.data(), pair_j.data(),
                     pair_distance.data(), pair_j.size(), join.m);
    for (size_t set = 0; set + 1 < sets.size(); ++set)
      for (size_t x = sets[set]; x < sets[set + 1]; ++x)
        found[x].value = pair_distance[set];
  }

  void run(ptrdiff_t i, const RankedCandidates& c, double* distance, int64_t* index) {
    found.clear();
    valid.clear();
    const WindowKind kind = kind_of(a.kinds[size_t(i)]);
    const double sqrt_m = std::sqrt(static_cast<double>(join.m));
    if (kind == kConstantWindow && join.normalize) {
      take_kind(kConstantWindow, i, neighbours, 0.0);
      // The subtraction cannot wrap, since the call above adds at most `neighbours` entries to an
      // empty found.
      take_kind(kValidWindow, i, neighbours - found.size(), sqrt_m);
    } else if (kind != kMissingWindow) {
      for (const int64_t* side : c.sides) {
        if (!side) continue;
        // Lists are indexed by the absolute window i, unlike the outputs, which start at w0.
        // Entries fill from the front, so the first negative one ends the list.
        const int64_t* list = side + size_t(i) * c.k;
        for (size_t e = 0; e < c.k && list[e] >= 0; ++e) valid.push_back(list[e]);
      }
      // Added only if absent: a duplicate would enlarge its set's count and admit an extra copy.
      const int64_t nearest = c.nearest[i];
      if (nearest >= 0 && kind_of(b.kinds[size_t(nearest)]) == kValidWindow &&
          std::find(valid.begin(), valid.end(), nearest) == valid.end())
        valid.push_back(nearest);
      // Even when constants alone fill `neighbours`, the valid candidates are still measured, as
      // they may be nearer than sqrt(m).
      if (join.normalize) take_kind(kConstantWindow, i, neighbours, sqrt_m);
      take_valid(i);
    }
    // A missing window leaves found empty, so kept is 0 and every output entry becomes inf and -1.
    const size_t kept = std::min(found.size(), neighbours);
    std::partial_sort(found.begin(), found.begin() + ptrdiff_t(kept), found.end(),
                      IndexRanking<false>::precedes);
    for (size_t e = 0; e < neighbours; ++e) {
      distance[e] = e < kept ? found[e].value : kInf;
      index[e] = e < kept ? found[e].index : -1;
    }
  }
};

}  // namespace

NeighbourListStore::NeighbourListStore(const AccurateJoin& join, ptrdiff_t first_window,
                                       size_t count, size_t k_)
    : first(first_window),
      k(k_),
      value(count * k_, accurate_identity(join)),
      worst(count, accurate_identity(join)),
      index(count * k_, -1) {}

JoinPlan top_k_plan(const RowKernels& k, const AccurateJoin& join,
                    const double* row_values, const WindowArrays& rows,
                    const double* col_values, const WindowArrays& cols,
                    const NeighbourLists& col_lists, const NeighbourLists& row_lists) {
  // The bests store the addresses of col_lists and row_lists, so those objects, not just their
  // arrays, must outlive the plan's use.
  const Bests col_bests{col_lists.worst, nullptr, col_lists.first, &col_lists};
  const Bests row_bests{row_lists.worst, nullptr, row_lists.first, &row_lists};
  JoinPlan plan = accurate_plan(k, join, row_values, rows, col_values, cols,
                                col_bests, row_bests);
  const TopKPasses& top = k.top_k;
  plan.pass = join.normalize ? (join.self ? top.covariance_self : top.covariance_ab)
                             : (join.self ? top.sqdiff_self : top.sqdiff_ab);
  // The passes keep the rows' lists themselves.
  plan.merge_row = nullptr;
  return plan;
}

void merge_lists(bool normalize, ptrdiff_t first, size_t count,
                 const double* value, const int64_t* index, const NeighbourLists& into) {
  // Both sides must share this k, because it is also the stride of the source: with k = 3, the
  // third window's entries start at 6.
  const size_t k = into.k;
  for (size_t x = 0; x < count; ++x)
    for (size_t e = 0; e < k && index[x * k + e] >= 0; ++e) {
      const Best b{value[x * k + e], index[x * k + e]};
      const ptrdiff_t w = first + ptrdiff_t(x);
      // Normalized joins rank larger values as nearer, raw ones smaller values.
      if (normalize)
        insert_neighbour<true>(into, w, b);
      else
        insert_neighbour<false>(into, w, b);
    }
}

void finish_top_k(const RowKernels& k, const AccurateJoin& join, SeriesData a,
                  const WindowArrays& arrays_a, SeriesData b,
                  const WindowArrays& arrays_b, const Partners& partners,
                  const RankedCandidates& candidates, size_t neighbours,
                  double* distance, int64_t* index, ptrdiff_t w0, ptrdiff_t w1) {
  WindowFinish finish{k, join, a, b,
                      distance_windows(a.values, arrays_a, join.normalize),
                      distance_windows(b.values, arrays_b, join.normalize),
                      partners, neighbours, {}, {}, {}, {}, {}, {}};
  for (ptrdiff_t i = w0; i < w1; ++i) {
    // Outputs are relative to w0: with w0 = 200 and 4 neighbours, window 203 writes from entry 12.
    const size_t x = size_t(i - w0) * neighbours;
    finish.run(i, candidates, distance + x, index + x);
  }
}

}  // namespace corvane_kernels
