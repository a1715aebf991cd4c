#include "kernels/joins/close_matches.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kernels/joins/ranking.h"

namespace corvane_kernels {
namespace {

// A match closer than this many units per window value is searched again:
// the correlations of candidates that close differ by less than the
// ranking's rounding can resolve (about 1e-14 of a correlation moves a
// distance d by m * 1e-14 / d).
constexpr double kCloseMatchPerValue = 1e-5;
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// sqrt(m * sum of (x[t] - y[t])^2) for the z-normalized values x of the
// query and the window w: the sum in four interleaved chains (t mod 4, then
// added in order), each term rounded and added (no fused operation, which
// would cost a library call where the target lacks it): a fixed order, so
// the same bits on every machine. Only candidates are compared this way;
// the distance reported is znorm_distance's.
//
// Gives up, returning inf, once the distance must exceed `beyond`: the
// chains only grow, and rounding is monotone, so the distance is at least
// what the chains so far give; squares are compared with a margin that
// covers the rounding of m * sum and of the square root.
double shape_distance(const double* x, const CentredWindow& w, size_t m,
                      double beyond) {
  constexpr size_t kCheckEvery = 16;
  const double md = static_cast<double>(m);
  const double limit = beyond * beyond * (1.0 + 16.0 * kEpsilon);
  double sum[4] = {0.0, 0.0, 0.0, 0.0};
  size_t t = 0;
  for (; t + 4 <= m; t += 4) {
    for (size_t k = 0; k < 4; ++k) {
      const double u = x[t + k] - ((w.values[t + k] - w.shift) - w.mean) * w.inv;
      sum[k] += u * u;
    }
    if ((t + 4) % kCheckEvery == 0 && md * (((sum[0] + sum[1]) + sum[2]) + sum[3]) > limit)
      return kInfinity;
  }
  for (; t < m; ++t) {
    const double u = x[t] - ((w.values[t] - w.shift) - w.mean) * w.inv;
    sum[t % 4] += u * u;
  }
  return std::sqrt(md * (((sum[0] + sum[1]) + sum[2]) + sum[3]));
}

// The sign of entry t of direction l: bits of a fixed hash, so the
// directions are the same everywhere and far from parallel to each other
// or to the shapes of real data.
double direction_sign(size_t l, size_t t) {
  uint64_t x = (uint64_t(l) << 32) + uint64_t(t) + 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return ((x ^ (x >> 31)) & 1) ? 1.0 : -1.0;
}

}  // namespace

CloseMatches::CloseMatches(const AccurateJoin& join, MatchSide side, SeriesData a,
                           const WindowArrays& arrays_a, SeriesData b,
                           const WindowArrays& arrays_b, const CopyIndex& copies,
                           const double* value, const int64_t* index, size_t p_a,
                           size_t p_b)
    : join_(join), side_(side), a_(a), b_(b), arrays_a_(arrays_a), arrays_b_(arrays_b),
      copies_(copies) {
  for (size_t i = 0; i < p_a; ++i)
    if (searched(join, a.kinds[i], value[i], index[i], b.kinds)) windows_.push_back(i);
  if (windows_.empty()) return;

  const size_t m = join.m;
  signs_.resize(kDirections * m);
  for (size_t l = 0; l < kDirections; ++l)
    for (size_t t = 0; t < m; ++t) signs_[l * m + t] = direction_sign(l, t);
  // A projection sums m terms of magnitude |z[t]|, whose sum is at most
  // sqrt(m) times their norm (1, give or take a rounding; 2 is ample).
  const double md = static_cast<double>(m);
  rounding_ = 2.0 * (md + 2.0) * kEpsilon * 2.0 * std::sqrt(md);
  // Candidates: the valid windows of B, one per set of exact copies.
  std::vector<double> z(m);
  for (size_t j = 0; j < p_b; ++j)
    if (kind_of(b.kinds[j]) == kValidWindow && copies.first(int64_t(j)) == int64_t(j)) {
      const CentredWindow w = window_b(j);
      z_values(w, z.data());
      candidates_.push_back({project(z.data()), w.shift, w.mean, w.inv, int64_t(j)});
    }
  std::sort(candidates_.begin(), candidates_.end(),
            [](const Candidate& x, const Candidate& y) {
              return x.q[0] != y.q[0] ? x.q[0] < y.q[0] : x.window < y.window;
            });
}

bool CloseMatches::searched(const AccurateJoin& join, uint8_t kind_a, double value,
                            int64_t index, const uint8_t* kinds_b) {
  const double close = kCloseMatchPerValue * static_cast<double>(join.m);
  return join.normalize && index >= 0 && value < close && value > kSettledMatch &&
         kind_of(kind_a) == kValidWindow && kind_of(kinds_b[size_t(index)]) == kValidWindow;
}

// Window w's z-normalized values (unit norm), as znorm_distance makes them.
void CloseMatches::z_values(const CentredWindow& w, double* z) const {
  for (size_t t = 0; t < join_.m; ++t) z[t] = ((w.values[t] - w.shift) - w.mean) * w.inv;
}

CloseMatches::Projections CloseMatches::project(const double* z) const {
  Projections q{};
  for (size_t l = 0; l < kDirections; ++l) {
    const double* s = &signs_[l * join_.m];
    for (size_t t = 0; t < join_.m; ++t) q[l] += s[t] * z[t];
  }
  return q;
}

// Exactly, |q(x) - q(y)| <= sqrt(m) * |z(x) - z(y)| = d; the computed d may
// be low by (m + 3) roundings, and each projection off by rounding_.
double CloseMatches::reach(double d) const {
  const double md = static_cast<double>(join_.m);
  return d * (1.0 + 4.0 * (md + 4.0) * kEpsilon) + 2.0 * rounding_;
}

template <class Visit>
void CloseMatches::scan(const Projections& q, const double& within, Visit visit) const {
  const auto first = std::lower_bound(
      candidates_.begin(), candidates_.end(), q[0] - within,
      [](const Candidate& c, double bound) { return c.q[0] < bound; });
  for (auto c = first; c != candidates_.end() && c->q[0] <= q[0] + within; ++c) {
    bool near = true;
    for (size_t l = 1; l < kDirections; ++l) near = near && std::fabs(c->q[l] - q[l]) <= within;
    if (near) visit(*c);
  }
}

void CloseMatches::rerank(size_t i, double& value, int64_t& index) const {
  const size_t m = join_.m;
  std::vector<double> query(m);
  z_values(window_a(i), query.data());
  const Projections q = project(query.data());
  // The ranked match is the first bound: the nearest window is no farther.
  Best best{shape_distance(query.data(), window_b(size_t(index)), m, kInfinity), index};
  double within = reach(best.value);
  scan(q, within, [&](const Candidate& c) {
    const double d = shape_distance(
        query.data(), {b_.values + c.window, c.shift, c.mean, c.inv}, m, best.value);
    if (d > best.value) return;
    const int64_t j = copies_.first_admissible(c.window, ptrdiff_t(i), side_);
    if (j >= 0 && (d < best.value || j < best.index)) {
      best = {d, j};
      within = reach(d);
    }
  });
  index = best.index;
  value = znorm_distance(window_a(i), window_b(size_t(best.index)), m);
}

void CloseMatches::rerank_nearest(size_t i, double* value, int64_t* index,
                                  size_t k) const {
  const size_t m = join_.m;
  std::vector<double> query(m);
  z_values(window_a(i), query.data());
  const Projections q = project(query.data());
  // The list so far, by shape distance; its last entry bounds the search
  // once it holds k windows.
  std::vector<Best> list;
  auto bound = [&] { return list.size() < k ? kInfinity : list.back().value; };
  auto offer = [&](Best b) {
    if (std::any_of(list.begin(), list.end(), [&](const Best& x) { return x.index == b.index; }))
      return;
    const auto at = std::find_if(list.begin(), list.end(), [&](const Best& x) {
      return IndexRanking<false>::precedes(b, x);
    });
    if (at == list.end() && list.size() >= k) return;
    list.insert(at, b);
    if (list.size() > k) list.pop_back();
  };
  // Constant windows keep their conventional distance; the others are
  // searched again.
  std::vector<Best> kept;
  for (size_t e = 0; e < k && index[e] >= 0; ++e) {
    if (kind_of(b_.kinds[size_t(index[e])]) != kValidWindow)
      kept.push_back({value[e], index[e]});
    else
      offer({shape_distance(query.data(), window_b(size_t(index[e])), m, kInfinity),
             index[e]});
  }
  double within = reach(bound());
  scan(q, within, [&](const Candidate& c) {
    const double d = shape_distance(
        query.data(), {b_.values + c.window, c.shift, c.mean, c.inv}, m, bound());
    if (d > bound()) return;
    for (int64_t w : copies_.admissible_copies(c.window, ptrdiff_t(i), side_, k))
      if (kind_of(b_.kinds[size_t(w)]) == kValidWindow) offer({d, w});
    within = reach(bound());
  });
  // Each set of copies at one distance, measured at its smallest window
  // in the list.
  std::vector<std::pair<int64_t, int64_t>> smallest;  // (set, window)
  for (const Best& b : list) {
    const int64_t set = copies_.first(b.index);
    auto known = std::find_if(smallest.begin(), smallest.end(),
                              [&](const auto& x) { return x.first == set; });
    if (known == smallest.end())
      smallest.push_back({set, b.index});
    else
      known->second = std::min(known->second, b.index);
  }
  for (auto& [set, window] : smallest) {
    const double d = znorm_distance(window_a(i), window_b(size_t(window)), m);
    for (Best& b : list)
      if (copies_.first(b.index) == set) b.value = d;
  }
  list.insert(list.end(), kept.begin(), kept.end());
  std::sort(list.begin(), list.end(), IndexRanking<false>::precedes);
  for (size_t e = 0; e < k; ++e) {
    value[e] = e < list.size() ? list[e].value : kInfinity;
    index[e] = e < list.size() ? list[e].index : -1;
  }
}

}  // namespace corvane_kernels
