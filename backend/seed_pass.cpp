// The seed pass of anytime joins (seed_pass.h): sketches, their orders
// along random directions, each sampled window's nearest neighbour among
// its neighbours in those orders, and the walk along that pair's diagonal.
#include "backend/seed_pass.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "backend/parallel.h"
#include "kernels/joins/accurate.h"
#include "kernels/joins/join_rows.h"
#include "kernels/joins/ranking.h"

namespace corvane {
namespace {

namespace ck = corvane_kernels;

constexpr size_t kSegments = 8;
constexpr size_t kDirections = 8;
// Admissible neighbours taken on each side of a window in each order, and
// the positions looked at for them (a window's own trivial matches lie
// next to it in every order).
constexpr size_t kNeighbours = 8;
constexpr size_t kScanLimit = 64;
// Sweeps forward and back over every window (sweep).
constexpr int kRounds = 1;
// The coarse join: the series averaged over kCoarse values, windows of m /
// kCoarse; 1/16 of the join's pairs. Only where those windows are at least
// kCoarseWindow long: shorter ones match too much by chance.
constexpr size_t kCoarse = 4;
constexpr size_t kCoarseWindow = 24;

// The windows of one series as the seed pass reads them.
struct SeriesSketch {
  const double* values;
  const uint8_t* kinds;
  const ck::WindowArrays* arrays;
  size_t windows;
  std::vector<double> keys;  // kDirections keys per window; NaN if not valid
};

bool valid(const uint8_t* kinds, size_t w) {
  return ck::kind_of(kinds[w]) == ck::kValidWindow;
}

// Each direction's sign for each segment.
std::vector<double> random_signs(uint64_t seed) {
  std::vector<double> signs(kDirections * kSegments);
  uint64_t state = seed;
  for (double& s : signs) s = (splitmix64(state) >> 63) ? 1.0 : -1.0;
  return signs;
}

// Window w's values as the distance compares them: z-normalized (to unit
// norm) or raw, summed over kSegments segments, then projected.
void project_window(const SeriesSketch& s, size_t m, bool normalize,
                    const std::vector<double>& signs, size_t w, double* keys) {
  double sums[kSegments] = {};
  const double* x = s.values + w;
  const size_t segments = std::min(kSegments, m);
  for (size_t g = 0; g < segments; ++g) {
    const size_t u0 = g * m / segments, u1 = (g + 1) * m / segments;
    double sum = 0.0;
    if (normalize) {
      const double shift = s.arrays->shift[w], mean = s.arrays->mean[w];
      for (size_t u = u0; u < u1; ++u) sum += (x[u] - shift) - mean;
      sum *= s.arrays->inv[w];
    } else {
      for (size_t u = u0; u < u1; ++u) sum += x[u];
    }
    sums[g] = sum;
  }
  for (size_t d = 0; d < kDirections; ++d) {
    double key = 0.0;
    for (size_t g = 0; g < segments; ++g) key += signs[d * kSegments + g] * sums[g];
    keys[d] = key;
  }
}

SeriesSketch sketch(const double* values, const uint8_t* kinds,
                    const ck::WindowArrays& arrays, size_t windows, size_t m,
                    bool normalize, const std::vector<double>& signs, unsigned threads) {
  SeriesSketch s{values, kinds, &arrays, windows,
                 std::vector<double>(windows * kDirections, NAN)};
  run_parallel(threads, [&](unsigned t) {
    for (size_t w = t; w < windows; w += threads)
      if (valid(kinds, w)) project_window(s, m, normalize, signs, w, &s.keys[w * kDirections]);
  });
  return s;
}

// The valid windows of a series by one direction's key, then by index.
std::vector<int64_t> order_by_key(const SeriesSketch& s, size_t d) {
  std::vector<int64_t> order;
  for (size_t w = 0; w < s.windows; ++w)
    if (valid(s.kinds, w)) order.push_back(int64_t(w));
  std::sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
    const double ka = s.keys[size_t(a) * kDirections + d];
    const double kb = s.keys[size_t(b) * kDirections + d];
    return ka < kb || (ka == kb && a < b);
  });
  return order;
}

// A thread's ranked bests: an AB-join's nearest, or a self-join's left
// (nearest before) and right (nearest after).
class Offers {
 public:
  Offers(const ck::AccurateJoin& join, size_t windows)
      : join_(join), left_(identity(windows)), right_(identity(join.self ? windows : 0)) {}
  Offers(const ck::AccurateJoin& join, JoinProfiles&& start)
      : join_(join),
        left_(std::move(join.self ? start.left : start.nearest)),
        right_(std::move(start.right)) {}

  // Takes the nearer of its own bests and those of `bests`.
  void merge_from(const JoinProfiles& bests) {
    auto merge = [&](const Profile& from, Profile& to) {
      ck::merge_bests(join_.normalize, from.P.data(), from.I.data(), to.P.data(), to.I.data(),
                      from.P.size());
    };
    merge(join_.self ? bests.left : bests.nearest, left_);
    if (join_.self) merge(bests.right, right_);
  }

  // Windows a of A and b of B (of A) at direct distance d.
  void offer(int64_t a, int64_t b, double d) {
    const double value = join_.normalize ? 1.0 - d * d / (2.0 * double(join_.m)) : d * d;
    if (!join_.self) return keep(left_, a, {value, b});
    const int64_t first = std::min(a, b), second = std::max(a, b);
    keep(right_, first, {value, second});
    keep(left_, second, {value, first});
  }

  // Window w's best match so far on either side, or -1.
  int64_t match(int64_t w) const {
    const size_t x = size_t(w);
    if (!join_.self) return left_.I[x];
    return precedes({right_.P[x], right_.I[x]}, {left_.P[x], left_.I[x]}) ? right_.I[x]
                                                                         : left_.I[x];
  }

  void merge_into(Offers& into) const {
    auto merge = [&](const Profile& from, Profile& to) {
      ck::merge_bests(join_.normalize, from.P.data(), from.I.data(), to.P.data(), to.I.data(),
                      from.P.size());
    };
    merge(left_, into.left_);
    merge(right_, into.right_);
  }

  JoinProfiles profiles() && {
    JoinProfiles out;
    if (join_.self) {
      out.left = std::move(left_);
      out.right = std::move(right_);
    } else {
      out.nearest = std::move(left_);
    }
    return out;
  }

 private:
  Profile identity(size_t windows) const {
    return {std::vector<double>(windows, ck::accurate_identity(join_)),
            std::vector<int64_t>(windows, -1)};
  }
  bool precedes(ck::Best a, ck::Best b) const {
    return join_.normalize ? ck::IndexRanking<true>::precedes(a, b)
                           : ck::IndexRanking<false>::precedes(a, b);
  }
  void keep(Profile& p, int64_t w, ck::Best candidate) const {
    const ck::Best held{p.P[size_t(w)], p.I[size_t(w)]};
    if (precedes(candidate, held)) {
      p.P[size_t(w)] = candidate.value;
      p.I[size_t(w)] = candidate.index;
    }
  }

  const ck::AccurateJoin& join_;
  Profile left_, right_;
};

// The pairs of a join as the seed pass compares them: directly, one
// distance at a time, only where the join would compare them.
class WindowPairs {
 public:
  WindowPairs(const ck::RowKernels& k, const PreparedJoin& prepared)
      : k_(k),
        join_(prepared.join),
        m_(prepared.in.m),
        cols_kinds_(prepared.in.a.kinds),
        rows_kinds_(prepared.rows().kinds),
        cols_(prepared.in.a.n - m_ + 1),
        rows_(prepared.rows().n - m_ + 1),
        cols_windows_(ck::distance_windows(prepared.in.a.values, prepared.arrays_a,
                                           prepared.in.normalize)),
        rows_windows_(ck::distance_windows(prepared.rows().values, prepared.rows_arrays(),
                                           prepared.in.normalize)) {}

  const ck::AccurateJoin& join() const { return join_; }
  size_t columns() const { return cols_; }
  bool valid_column(int64_t i) const { return valid(cols_kinds_, size_t(i)); }

  // Whether the join compares window i of A with window j of B (of A).
  bool compared(int64_t i, int64_t j) const {
    return i >= 0 && j >= 0 && size_t(i) < cols_ && size_t(j) < rows_ &&
           valid(cols_kinds_, size_t(i)) && valid(rows_kinds_, size_t(j)) &&
           ck::admissible(join_, i, j, ck::MatchSide::kEither);
  }

  std::vector<double> distances(const std::vector<int64_t>& as,
                                const std::vector<int64_t>& bs) const {
    std::vector<double> out(as.size());
    k_.pair_distances(cols_windows_, rows_windows_, as.data(), bs.data(), out.data(),
                      as.size(), m_);
    return out;
  }

 private:
  const ck::RowKernels& k_;
  const ck::AccurateJoin& join_;
  size_t m_;
  const uint8_t *cols_kinds_, *rows_kinds_;
  size_t cols_, rows_;
  ck::DistanceWindows cols_windows_, rows_windows_;
};

// Every window in turn tries the match its predecessor's match suggests
// (the next window along that diagonal), the diagonal carried from its
// predecessor, and its match's match. The carried diagonal is the nearer
// of the two diagonals the predecessor tried, whether or not it won there:
// a motif's diagonal then runs on through windows that hold a different
// match. One thread, in order: the same bits for every thread count.
void sweep(const WindowPairs& pairs, Offers& offers, bool forward) {
  const int64_t windows = int64_t(pairs.columns()), step = forward ? 1 : -1;
  std::vector<int64_t> as, bs;
  int64_t carried = -1;  // a window of B for the predecessor, or -1
  for (int64_t i = forward ? 0 : windows - 1; i >= 0 && i < windows; i += step) {
    as.clear();
    bs.clear();
    auto consider = [&](int64_t j) {
      if (!pairs.compared(i, j) || std::find(bs.begin(), bs.end(), j) != bs.end()) return;
      as.push_back(i);
      bs.push_back(j);
    };
    const int64_t before = i - step;
    if (before >= 0 && before < windows && offers.match(before) >= 0)
      consider(offers.match(before) + step);
    if (carried >= 0) consider(carried + step);
    const size_t along_diagonals = bs.size();
    if (pairs.join().self && offers.match(i) >= 0) consider(offers.match(offers.match(i)));
    const std::vector<double> distance = pairs.distances(as, bs);
    carried = -1;
    for (size_t x = 0; x < as.size(); ++x) {
      offers.offer(as[x], bs[x], distance[x]);
      if (x < along_diagonals && (carried < 0 || distance[x] < distance[0])) carried = bs[x];
    }
  }
}

void spread(const WindowPairs& pairs, Offers& offers) {
  for (int round = 0; round < kRounds; ++round)
    for (bool forward : {true, false}) sweep(pairs, offers, forward);
}

// Means of kCoarse values in a row, in order.
std::vector<double> averaged(const SeriesView& s) {
  std::vector<double> out(s.n / kCoarse);
  for (size_t c = 0; c < out.size(); ++c) {
    double sum = 0.0;
    for (size_t u = 0; u < kCoarse; ++u) sum += s.values[c * kCoarse + u];
    out[c] = sum / double(kCoarse);
  }
  return out;
}

// Each coarse window's match in the join of the averaged series (window c
// covers windows c * kCoarse .. of the series), or nothing where its
// windows would be too short.
std::vector<int64_t> coarse_matches(const ck::RowKernels& k, const PreparedJoin& prepared,
                                    unsigned threads) {
  const JoinInputs& in = prepared.in;
  const size_t m = in.m / kCoarse;
  if (m < kCoarseWindow) return {};
  const std::vector<double> a = averaged(in.a);
  const std::vector<double> b = in.self() ? std::vector<double>{} : averaged(prepared.rows());
  if (a.size() < m || (!in.self() && b.size() < m)) return {};
  const ptrdiff_t zone = in.excl < 0 ? -1 : (in.excl + ptrdiff_t(kCoarse) - 1) / ptrdiff_t(kCoarse);
  return matrix_profile(k, a.data(), a.size(), in.self() ? nullptr : b.data(), b.size(), m,
                        in.normalize, zone, threads, nullptr, {})
      .nearest.I;
}

class SeedPass {
 public:
  SeedPass(const ck::RowKernels& k, const PreparedJoin& prepared, uint64_t seed,
           unsigned threads)
      : k_(k),
        prepared_(prepared),
        pairs_(k, prepared),
        step_(std::max<size_t>(ck::exclusion_zone(prepared.in.m), 1)) {
    const std::vector<double> signs = random_signs(seed);
    const size_t m = prepared.in.m;
    const bool normalize = prepared.in.normalize;
    const SeriesView& a = prepared.in.a;
    const SeriesView& b = prepared.rows();
    cols_ = sketch(a.values, a.kinds, prepared.arrays_a, a.n - m + 1, m, normalize, signs,
                   threads);
    if (prepared.in.self())
      rows_ = cols_;
    else
      rows_ = sketch(b.values, b.kinds, prepared.rows_arrays(), b.n - m + 1, m, normalize,
                     signs, threads);
    for (size_t d = 0; d < kDirections; ++d) orders_[d] = order_by_key(rows_, d);
  }

  JoinProfiles run(unsigned threads) const {
    const std::vector<int64_t> coarse = coarse_matches(k_, prepared_, threads);
    const size_t samples = (cols_.windows + step_ - 1) / step_;
    std::vector<Offers> offers(threads, Offers(pairs_.join(), cols_.windows));
    run_parallel(threads, [&](unsigned t) {
      const size_t s0 = samples * t / threads, s1 = samples * (t + 1) / threads;
      for (size_t s = s0; s < s1; ++s) follow_sample(int64_t(s * step_), offers[t]);
      if (coarse.empty()) return;
      const size_t w0 = cols_.windows * t / threads, w1 = cols_.windows * (t + 1) / threads;
      for (size_t w = w0; w < w1; ++w) follow_coarse(coarse, int64_t(w), offers[t]);
    });
    for (unsigned t = 1; t < threads; ++t) offers[t].merge_into(offers[0]);
    spread(pairs_, offers[0]);
    return std::move(offers[0]).profiles();
  }

 private:
  // Window i's match near where its coarse window's match puts it: the
  // same offset into the coarse window, give or take kCoarse - 1.
  void follow_coarse(const std::vector<int64_t>& coarse, int64_t i, Offers& offers) const {
    const int64_t r = int64_t(kCoarse);
    const int64_t c = std::min(i / r, int64_t(coarse.size()) - 1);
    if (coarse[size_t(c)] < 0) return;
    const int64_t at = coarse[size_t(c)] * r + (i - c * r);
    std::vector<int64_t> as, bs;
    for (int64_t j = at - r + 1; j < at + r; ++j)
      if (pairs_.compared(i, j)) {
        as.push_back(i);
        bs.push_back(j);
      }
    const std::vector<double> distance = pairs_.distances(as, bs);
    for (size_t x = 0; x < as.size(); ++x) offers.offer(as[x], bs[x], distance[x]);
  }

  // Window i's nearest candidate among its neighbours in every order, then
  // the pairs along that match's diagonal.
  void follow_sample(int64_t i, Offers& offers) const {
    if (!pairs_.valid_column(i)) return;
    std::vector<int64_t> candidates;
    for (size_t d = 0; d < kDirections; ++d) neighbours(i, d, candidates);
    if (candidates.empty()) return;
    const std::vector<double> distance =
        pairs_.distances(std::vector<int64_t>(candidates.size(), i), candidates);
    size_t best = 0;
    for (size_t c = 1; c < candidates.size(); ++c)
      if (distance[c] < distance[best] ||
          (distance[c] == distance[best] && candidates[c] < candidates[best]))
        best = c;
    along_diagonal(i, candidates[best], offers);
  }

  // Up to kNeighbours compared windows on each side of window i in order d.
  void neighbours(int64_t i, size_t d, std::vector<int64_t>& out) const {
    const std::vector<int64_t>& order = orders_[d];
    const double key = cols_.keys[size_t(i) * kDirections + d];
    const auto at = std::lower_bound(order.begin(), order.end(), key,
                                     [&](int64_t j, double k) {
                                       const double kj = rows_.keys[size_t(j) * kDirections + d];
                                       return kj < k || (kj == k && j < i);
                                     });
    const ptrdiff_t pos = at - order.begin(), size = ptrdiff_t(order.size());
    for (int dir : {1, -1}) {
      size_t taken = 0;
      ptrdiff_t p = dir > 0 ? pos : pos - 1;
      for (size_t scanned = 0;
           scanned < kScanLimit && taken < kNeighbours && p >= 0 && p < size;
           ++scanned, p += dir) {
        const int64_t j = order[size_t(p)];
        if (pairs_.compared(i, j)) {
          out.push_back(j);
          ++taken;
        }
      }
    }
  }

  // The pairs (i + o, j + o), |o| <= step, that the join compares.
  void along_diagonal(int64_t i, int64_t j, Offers& offers) const {
    std::vector<int64_t> as, bs;
    const int64_t reach = int64_t(step_);
    for (int64_t o = -reach; o <= reach; ++o)
      if (pairs_.compared(i + o, j + o)) {
        as.push_back(i + o);
        bs.push_back(j + o);
      }
    const std::vector<double> distance = pairs_.distances(as, bs);
    for (size_t x = 0; x < as.size(); ++x) offers.offer(as[x], bs[x], distance[x]);
  }

  const ck::RowKernels& k_;
  const PreparedJoin& prepared_;
  WindowPairs pairs_;
  size_t step_;
  SeriesSketch cols_, rows_;
  std::vector<int64_t> orders_[kDirections];
};

}  // namespace

uint64_t splitmix64(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

JoinProfiles seed_matches(const ck::RowKernels& k, const PreparedJoin& prepared,
                          uint64_t seed, unsigned threads) {
  return SeedPass(k, prepared, seed, threads).run(threads);
}

JoinProfiles spread_matches(const ck::RowKernels& k, const PreparedJoin& prepared,
                            JoinProfiles&& seeded, const JoinProfiles& walked) {
  Offers offers(prepared.join, std::move(seeded));
  offers.merge_from(walked);
  spread(WindowPairs(k, prepared), offers);
  return std::move(offers).profiles();
}

}  // namespace corvane
