#include "kernels/joins/close_matches.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvane_kernels {
namespace {

// A match closer than this many units per window value is re-ranked: the
// correlations of candidates that close differ by less than the ranking's
// rounding can resolve (about 1e-14 of a correlation moves a distance d by
// m * 1e-14 / d).
constexpr double kCloseMatchPerValue = 1e-5;
// Groups larger than this are left as ranked (their re-ranking costs the
// square of their size).
constexpr size_t kMaxGroup = 4096;
// A match this close to 0 is settled: no other can be nearer by more than
// the library's tolerance (1e-8).
constexpr double kSettled = 5e-9;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

class DisjointSets {
 public:
  explicit DisjointSets(size_t n) : parent_(n) {
    std::iota(parent_.begin(), parent_.end(), size_t{0});
  }
  size_t find(size_t x) {
    while (parent_[x] != x) x = parent_[x] = parent_[parent_[x]];
    return x;
  }
  void join(size_t x, size_t y) {
    x = find(x);
    y = find(y);
    if (x != y) parent_[std::max(x, y)] = std::min(x, y);
  }

 private:
  std::vector<size_t> parent_;
};

CentredWindow centred(SeriesData s, const WindowArrays& arrays, size_t w) {
  const size_t x = w - size_t(arrays.first);
  return {s.values + w, arrays.shift[x], arrays.mean[x], arrays.inv[x]};
}

// Close windows that did not match each other directly still share a group
// when their z-normalized values (unit norm) round to the same grid points
// on one of two grids half a step apart: a value that sits near a line of
// one grid sits mid-cell in the other, so near copies (values far closer
// than a step) miss on both only when values of theirs sit near lines of
// both, which is rare. A search, not a proof.
constexpr double kGridStep = 0x1p-16;

uint64_t shape_key(const CentredWindow& w, size_t m, double offset) {
  uint64_t key = 0x9e3779b97f4a7c15ULL;
  for (size_t t = 0; t < m; ++t) {
    const double z = ((w.values[t] - w.shift) - w.mean) * w.inv;
    const int64_t point = static_cast<int64_t>(std::floor(z / kGridStep + offset));
    key = (key ^ static_cast<uint64_t>(point)) * 0x100000001b3ULL;
  }
  return key;
}

void group_by_shape(const std::vector<size_t>& nodes, size_t b_node,
                    SeriesData a, const WindowArrays& arrays_a, SeriesData b,
                    const WindowArrays& arrays_b, size_t m, DisjointSets& sets) {
  for (double offset : {0.0, 0.5}) {
    std::unordered_map<uint64_t, size_t> first;
    for (size_t node : nodes) {
      const CentredWindow w = node < b_node ? centred(a, arrays_a, node)
                                            : centred(b, arrays_b, node - b_node);
      const auto [it, fresh] = first.emplace(shape_key(w, m, offset), node);
      if (!fresh) sets.join(node, it->second);
    }
  }
}

// Window w's z-normalized values (unit norm), as znorm_distance makes them.
void z_values(const CentredWindow& w, size_t m, double* z) {
  for (size_t t = 0; t < m; ++t) z[t] = ((w.values[t] - w.shift) - w.mean) * w.inv;
}

// sqrt(m * sum of (x[t] - y[t])^2), the sum in four interleaved chains
// (t mod 4, then added in order): a fixed order, so the same bits on every
// machine, at four times the speed of one chain. Only candidates are
// compared this way; the distance reported is znorm_distance's.
double shape_distance(const double* x, const double* y, size_t m) {
  double sum[4] = {0.0, 0.0, 0.0, 0.0};
  size_t t = 0;
  for (; t + 4 <= m; t += 4)
    for (size_t k = 0; k < 4; ++k) {
      const double u = x[t + k] - y[t + k];
      sum[k] = std::fma(u, u, sum[k]);
    }
  for (; t < m; ++t) {
    const double u = x[t] - y[t];
    sum[t % 4] = std::fma(u, u, sum[t % 4]);
  }
  return std::sqrt(static_cast<double>(m) * (((sum[0] + sum[1]) + sum[2]) + sum[3]));
}

// Window i's nearest admissible candidate (the smallest admissible copy of
// its values), into value/index.
void rerank(const AccurateJoin& join, const CopyIndex& copies, size_t i,
            const CentredWindow& window, const std::vector<size_t>& candidates,
            const std::vector<double>& shapes, std::vector<double>& query,
            double& value, int64_t& index) {
  const size_t m = join.m;
  z_values(window, m, query.data());
  Best best{kInfinity, -1};
  for (size_t c = 0; c < candidates.size(); ++c) {
    const int64_t j = copies.first_admissible(int64_t(candidates[c]), ptrdiff_t(i));
    if (j < 0) continue;
    const double d = shape_distance(query.data(), &shapes[c * m], m);
    if (d < best.value || (d == best.value && j < best.index)) best = {d, j};
  }
  // The ranked match stays unless a candidate is nearer by direct distance.
  const int64_t current = copies.smallest(index, ptrdiff_t(i));
  const bool nearer = best.value < value || (best.value == value && best.index < current);
  index = best.index >= 0 && nearer ? best.index : current;
}

}  // namespace

void rerank_close_matches(const AccurateJoin& join, SeriesData a,
                          const WindowArrays& arrays_a, SeriesData b,
                          const WindowArrays& arrays_b, const CopyIndex& copies,
                          double* value, int64_t* index, size_t p_a, size_t p_b) {
  if (!join.normalize) return;
  const double close = kCloseMatchPerValue * static_cast<double>(join.m);
  // Nodes: windows of A, then (AB-joins) windows of B.
  const size_t b_node = join.self ? 0 : p_a;
  auto needs_ranking = [&](size_t i) {
    return index[i] >= 0 && value[i] < close && value[i] > kSettled &&
           kind_of(a.kinds[i]) == kValidWindow &&
           kind_of(b.kinds[size_t(index[i])]) == kValidWindow;
  };
  DisjointSets sets(b_node + p_b);
  std::vector<size_t> nodes;
  for (size_t i = 0; i < p_a; ++i)
    if (needs_ranking(i)) {
      const size_t j = b_node + size_t(index[i]);
      sets.join(i, j);
      nodes.push_back(i);
      nodes.push_back(j);
    }
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  group_by_shape(nodes, b_node, a, arrays_a, b, arrays_b, join.m, sets);
  // Each group's nodes, ascending, group after group.
  std::vector<std::pair<size_t, size_t>> groups;
  for (size_t node : nodes) groups.push_back({sets.find(node), node});
  std::sort(groups.begin(), groups.end());

  const size_t m = join.m;
  std::vector<size_t> candidates;
  std::vector<double> shapes, query(m);
  for (size_t g0 = 0; g0 < groups.size();) {
    size_t g1 = g0;
    while (g1 < groups.size() && groups[g1].first == groups[g0].first) ++g1;
    if (g1 - g0 <= kMaxGroup) {
      // Candidates: the group's windows of B, one per set of exact copies,
      // each as its z-normalized values.
      candidates.clear();
      for (size_t g = g0; g < g1; ++g) {
        const size_t node = groups[g].second;
        if (node < b_node) continue;
        const int64_t j = int64_t(node - b_node);
        if (copies.first(j) == j) candidates.push_back(size_t(j));
      }
      shapes.resize(candidates.size() * m);
      for (size_t c = 0; c < candidates.size(); ++c)
        z_values(centred(b, arrays_b, candidates[c]), m, &shapes[c * m]);
      for (size_t g = g0; g < g1; ++g) {
        const size_t i = groups[g].second;
        if (i >= p_a || !needs_ranking(i)) continue;  // a window of B, or settled
        rerank(join, copies, i, centred(a, arrays_a, i), candidates, shapes, query,
               value[i], index[i]);
        const int64_t j = index[i];
        value[i] = znorm_distance(centred(a, arrays_a, i),
                                  centred(b, arrays_b, size_t(j)), m);
      }
    }
    g0 = g1;
  }
}

}  // namespace corvane_kernels
