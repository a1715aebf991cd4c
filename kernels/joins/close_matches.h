// Close matches, z-normalized: where a window's best match is within a few
// thousandths of a unit, ranking by correlation cannot order its
// candidates (their correlations agree to the last digits the recurrences
// keep), and the match picked may be twice as far as the best. Each such
// window is searched again among every window of B by direct distance,
// ties to the smallest index (exact copies count once, and the match goes
// to the smallest admissible copy, as in the finish).
//
// The search is exhaustive without comparing every pair: every window's
// z-normalized values are projected onto a few fixed directions of
// +-1 entries. Two windows at distance d (sqrt(m) times the distance of
// their unit-norm values) have projections at most d apart, so a window
// whose projections differ from the query's by more than the best distance
// so far (plus their rounding) cannot be nearer, and is skipped; the
// windows are sorted by their first projection, so only a band of them is
// visited. A match already within a rounding of the library's tolerance of
// 0 is left: no other can be more than that nearer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels/joins/accurate.h"

namespace corvane_kernels {

// A match this close to 0 is settled: no other can be nearer by more than
// the library's tolerance (1e-8).
constexpr double kSettledMatch = 5e-9;

class CloseMatches {
 public:
  // value/index: the finished distances and matches of the p_a windows of A
  // (B holds p_b windows; for a self-join B is A), each window's match taken
  // on the given side. The arrays must cover every window of A and of B; all
  // of them must outlive this object.
  CloseMatches(const AccurateJoin& join, MatchSide side, SeriesData a,
               const WindowArrays& arrays_a,
               SeriesData b, const WindowArrays& arrays_b, const CopyIndex& copies,
               const double* value, const int64_t* index, size_t p_a, size_t p_b);

  // Whether a window of A with this finished match (a window of B, or -1)
  // is searched again.
  static bool searched(const AccurateJoin& join, uint8_t kind_a, double value,
                       int64_t index, const uint8_t* kinds_b);

  // The windows of A to search again, ascending.
  const std::vector<size_t>& windows() const { return windows_; }

  // Window i's nearest admissible window of B (one of windows()): its
  // direct distance into value, its index into index. Reads nothing that
  // another window's search writes.
  void rerank(size_t i, double& value, int64_t& index) const;

  // The same for window i's k nearest (value[e], index[e], e < k, nearest
  // first, as the finish of k-nearest joins leaves them): the k nearest
  // admissible windows by direct distance, ties to the smallest index,
  // exact copies each a window of its own at one distance.
  void rerank_nearest(size_t i, double* value, int64_t* index, size_t k) const;

 private:
  static constexpr size_t kDirections = 4;
  using Projections = std::array<double, kDirections>;
  // A window of B with what its z-normalized values are made of, so that
  // the search reads one record per candidate.
  struct Candidate {
    Projections q;
    double shift, mean, inv;
    int64_t window;
  };

  CentredWindow window_a(size_t i) const {
    const size_t x = i - size_t(arrays_a_.first);
    return {a_.values + i, arrays_a_.own_shift[x], arrays_a_.own_mean[x], arrays_a_.own_inv[x]};
  }
  CentredWindow window_b(size_t j) const {
    const size_t x = j - size_t(arrays_b_.first);
    return {b_.values + j, arrays_b_.own_shift[x], arrays_b_.own_mean[x], arrays_b_.own_inv[x]};
  }
  void z_values(const CentredWindow& w, double* z) const;
  Projections project(const double* z) const;
  // How far apart two windows' projections may be when their distance is d.
  double reach(double d) const;
  // Calls visit(candidate) for every candidate whose projections lie within
  // `within` of q, which visit may narrow as it goes.
  template <class Visit>
  void scan(const Projections& q, const double& within, Visit visit) const;

  const AccurateJoin& join_;
  MatchSide side_;
  SeriesData a_, b_;
  const WindowArrays &arrays_a_, &arrays_b_;
  const CopyIndex& copies_;
  std::vector<size_t> windows_;
  std::vector<double> signs_;  // kDirections rows of m entries +-1
  std::vector<Candidate> candidates_;  // by first projection, then window
  double rounding_ = 0.0;  // the projections' rounding, at most
};

}  // namespace corvane_kernels
