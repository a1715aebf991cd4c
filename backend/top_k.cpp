// The k-nearest join: each thread walks its bands (join_walk.h), or each
// tile runs on its own (run_nearest_tile), into private lists; the lists
// are merged (order-free); their first entries are the k = 1 join's bests,
// finished as matrix_profile finishes them; and every window's candidates
// are finished into its k nearest in parallel.
#include "backend/top_k.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>

#include "backend/join_walk.h"
#include "backend/parallel.h"
#include "kernels/joins/close_matches.h"

namespace corvane {
namespace {

namespace ck = corvane_kernels;

// Windows a thread claims at a time in finish_lists. The split sets only how the work is shared,
// since each window's entries are written by the one chunk that holds it.
constexpr ptrdiff_t kWindowsPerChunk = 1024;

// Called first by the public entry points. Beyond having no meaning, k = 0 would divide by zero
// where search_close_lists recovers the window count from out.P.size() / k.
void require_neighbours(size_t k) {
  if (k == 0) throw std::invalid_argument("k must be at least 1");
}

// Each window's first entry: what the k = 1 join ranks.
Profile first_entries(const double* value, const int64_t* index, size_t count,
                      size_t k) {
  Profile p{std::vector<double>(count), std::vector<int64_t>(count)};
  for (size_t w = 0; w < count; ++w) {
    // Lists are flat with a stride of k: with k = 3, window 2 owns entries 6 to 8 and its first is
    // entry 6.
    p.P[w] = value[w * k];
    p.I[w] = index[w * k];
  }
  return p;
}

// Windows with a close neighbour searched again (close_matches.h): every
// window's search writes only its own entries. A window is searched when
// one of its entries is close and not settled: the first such entry stands
// for it.
void search_close_lists(const ck::AccurateJoin& join, const JoinInputs& in,
                        const ck::WindowArrays& arrays_a,
                        const ck::WindowArrays& rows_arrays, const ck::CopyIndex& copies,
                        size_t k, NearestProfiles& out, unsigned threads,
                        JoinControl* control) {
  const size_t p_a = out.P.size() / k;
  std::vector<double> probe_value(p_a);
  std::vector<int64_t> probe_index(p_a);
  for (size_t i = 0; i < p_a; ++i) {
    // Steps past settled entries while a further neighbour exists, so e ends on the first
    // unsettled entry or on the last one present. With k = 3, two settled entries and then index
    // -1, e stops at 1. A window with no neighbour keeps e = 0 and passes on its -1.
    size_t e = 0;
    while (e + 1 < k && out.I[i * k + e + 1] >= 0 && out.P[i * k + e] <= ck::kSettledMatch) ++e;
    probe_value[i] = out.P[i * k + e];
    probe_index[i] = out.I[i * k + e];
  }
  search_close_windows(join, ck::MatchSide::kEither, in, arrays_a, rows_arrays, copies,
                       probe_value.data(), probe_index.data(), threads, control,
                       [&](const ck::CloseMatches& close, size_t i) {
                         close.rerank_nearest(i, out.P.data() + i * k,
                                              out.I.data() + i * k, k);
                       });
}

// Borrowed pointers to k entries a window; the arrays behind them must outlive the finish_lists
// call that reads them.
struct MergedLists {
  const double* cols_value;
  const int64_t* cols_index;
  const double* rows_value;  // null for an AB-join
  const int64_t* rows_index;
};

// Shared end of the threaded join and the tile driver. It finishes the first entries as a k = 1
// join, uses those nearest windows together with the merged lists as candidates for the k nearest,
// searches close matches again, and last undoes the scaling.
NearestProfiles finish_lists(const ck::RowKernels& kernels, const JoinInputs& in,
                             const ck::WindowArrays& arrays_a,
                             const ck::WindowArrays& arrays_b, size_t k,
                             const MergedLists& lists, unsigned threads,
                             JoinControl* control) {
  const ck::AccurateJoin join = join_of(in);
  const size_t p_a = in.a.n - in.m + 1;
  JoinProfiles firsts;
  if (in.self()) {
    firsts.left = first_entries(lists.cols_value, lists.cols_index, p_a, k);
    firsts.right = first_entries(lists.rows_value, lists.rows_index, p_a, k);
  } else {
    firsts.nearest = first_entries(lists.cols_value, lists.cols_index, p_a, k);
  }
  // Must come before the candidates are built: for a self-join only left and right are filled
  // above, while the candidates read firsts.nearest.
  finish_join(kernels, in, arrays_a, arrays_b, firsts, threads, control);

  NearestProfiles out;
  out.k = k;
  out.P.resize(p_a * k);
  out.I.resize(p_a * k);
  // A self-join takes its rows from A as well, so arrays_b is not used for the partners there.
  const SeriesView& rows = in.self() ? in.a : in.b;
  const ck::WindowArrays& rows_arrays = in.self() ? arrays_a : arrays_b;
  const size_t p_rows = rows.n - in.m + 1;
  const ck::PartnerIndex kinds(join, rows.kinds, p_rows);
  const ck::CopyIndex copies(join, ck::distance_windows(rows.values, rows_arrays, in.normalize),
                            rows.kinds, p_rows);
  const ck::Partners partners{kinds, copies};
  const ck::RankedCandidates candidates{{lists.cols_index, lists.rows_index}, k,
                                        firsts.nearest.I.data()};
  // Rounded up so that a partial chunk counts: 2500 windows give 3 chunks, the last covering
  // windows 2048 to 2499.
  const ptrdiff_t chunks = (ptrdiff_t(p_a) + kWindowsPerChunk - 1) / kWindowsPerChunk;
  std::atomic<ptrdiff_t> next_chunk{0};
  run_parallel(threads, [&](unsigned) {
    // The atomic increment gives each chunk to exactly one thread, and chunks cover disjoint
    // ranges of out, so the writes need no lock.
    for (ptrdiff_t c = next_chunk++; c < chunks; c = next_chunk++) {
      if (cancelled(control)) return;
      const ptrdiff_t w0 = c * kWindowsPerChunk;
      const ptrdiff_t w1 = std::min(w0 + kWindowsPerChunk, ptrdiff_t(p_a));
      ck::finish_top_k(kernels, join, {in.a.values, in.a.kinds}, arrays_a,
                       {rows.values, rows.kinds}, rows_arrays, partners, candidates, k,
                       out.P.data() + size_t(w0) * k, out.I.data() + size_t(w0) * k,
                       w0, w1);
    }
  });
  // Threads that saw the flag returned with chunks undone, so the result is dropped here before
  // anything reads the partly filled lists.
  if (cancelled(control)) throw JoinCancelled();
  // Runs before the scaling is undone, because the distances it compares with kSettledMatch are
  // still those of the scaled series.
  search_close_lists(join, in, arrays_a, rows_arrays, copies, k, out, threads, control);
  // Raw distances of scaled series, scaled back; past the largest double a
  // distance is inf and has no window.
  if (in.scale != 0)
    for (size_t x = 0; x < out.P.size(); ++x) {
      // The inverse power of two: with scale -3, a stored distance of 2 becomes 2 * 2^3 = 16.
      out.P[x] = std::ldexp(out.P[x], -in.scale);
      if (std::isinf(out.P[x])) out.I[x] = -1;
    }
  out.left = std::move(firsts.left);
  out.right = std::move(firsts.right);
  return out;
}

}  // namespace

NearestProfiles nearest_profiles(const double* A, size_t n_a, const double* B,
                                 size_t n_b, size_t m, bool normalize,
                                 ptrdiff_t exclusion_zone, size_t k, unsigned threads,
                                 JoinControl* control, TileShape shape) {
  return nearest_profiles(ck::best_row_kernels(), A, n_a, B, n_b, m, normalize,
                          exclusion_zone, k, threads, control, shape);
}

// A null B means a self-join. Every thread fills lists covering all windows of A, so memory grows
// with threads * p_a * k, and twice that for a self-join.
NearestProfiles nearest_profiles(const ck::RowKernels& kernels, const double* A,
                                 size_t n_a, const double* B, size_t n_b, size_t m,
                                 bool normalize, ptrdiff_t exclusion_zone, size_t k,
                                 unsigned threads, JoinControl* control,
                                 TileShape shape) {
  require_neighbours(k);
  const PreparedJoin prepared(kernels, A, n_a, B, n_b, m, normalize, exclusion_zone,
                              threads);
  const JoinInputs& in = prepared.in;
  const ck::AccurateJoin& join = prepared.join;
  const size_t p_a = n_a - m + 1;
  // Each thread's lists: the columns' and a self-join's rows'. The views
  // are made once the stores stay put, and the plans point at them.
  std::vector<ck::NeighbourListStore> cols, rows;
  // An AB-join keeps no row lists, so its row stores are made with zero windows.
  for (unsigned t = 0; t < threads; ++t) {
    cols.emplace_back(join, 0, p_a, k);
    rows.emplace_back(join, 0, B ? 0 : p_a, k);
  }
  std::vector<ck::NeighbourLists> col_views, row_views;
  for (unsigned t = 0; t < threads; ++t) {
    col_views.push_back(cols[t].view());
    row_views.push_back(rows[t].view());
  }
  // Plan t points only at thread t's stores, which lets the threads walk without locking. For an
  // AB-join the column view merely fills the row argument.
  std::vector<ck::JoinPlan> plans;
  for (unsigned t = 0; t < threads; ++t)
    plans.push_back(ck::top_k_plan(kernels, join, prepared.rows().values,
                                   prepared.rows_arrays(), in.a.values,
                                   prepared.arrays_a, col_views[t],
                                   B ? col_views[t] : row_views[t]));
  walk_join(join, plans, threads, shape, control);
  // Thread 0's lists are the target, hence the start at 1 and the need for at least one thread.
  for (unsigned t = 1; t < threads; ++t) {
    ck::merge_lists(join.normalize, 0, p_a, cols[t].value.data(), cols[t].index.data(),
                    col_views[0]);
    if (!B)
      ck::merge_lists(join.normalize, 0, p_a, rows[t].value.data(), rows[t].index.data(),
                      row_views[0]);
  }
  // Points into cols[0] and rows[0], which stay alive until finish_lists has returned.
  const MergedLists merged{cols[0].value.data(), cols[0].index.data(),
                           B ? nullptr : rows[0].value.data(),
                           B ? nullptr : rows[0].index.data()};
  return finish_lists(kernels, in, prepared.arrays_a, prepared.arrays_b, k, merged,
                      threads, control);
}

// Returns the column lists first and, for a self-join, the row lists second, each covering only
// the windows the tile touches. A tile with no pairs gives an empty vector.
std::vector<TileLists> run_nearest_tile(const JoinInputs& in, size_t k, ptrdiff_t d0,
                                        ptrdiff_t d1, ptrdiff_t r0, ptrdiff_t r1,
                                        double* state) {
  require_neighbours(k);
  const TileFrame frame(in, d0, d1, r0, r1);
  if (frame.empty()) return {};
  std::vector<TileLists> parts;
  parts.push_back({false, ck::NeighbourListStore(frame.join, frame.c0,
                                                 size_t(frame.c1 - frame.c0), k)});
  if (in.self())
    parts.push_back({true, ck::NeighbourListStore(frame.join, frame.r0,
                                                  size_t(frame.r1 - frame.r0), k)});
  // Views are taken after both push_backs, since growing parts moves the stores they point into.
  const ck::NeighbourLists cols = parts[0].lists.view();
  const ck::NeighbourLists rows = in.self() ? parts[1].lists.view() : cols;
  frame.walk(ck::top_k_plan(frame.kernels, frame.join,
                            (in.self() ? in.a : in.b).values, frame.rows_arrays(),
                            in.a.values, frame.col_arrays, cols, rows),
             state);
  return parts;
}

// Lists are changed in place without locking, so merges that share windows must not run at once.
// The running lists must use the tile's k, which sets the stride here.
void merge_tile_lists(bool normalize, const TileLists& tile, double* value,
                      int64_t* index, size_t count) {
  const ck::NeighbourListStore& from = tile.lists;
  // The sign is tested before the cast to size_t. A tile of 50 windows starting at 100 needs count
  // to be at least 150.
  if (from.first < 0 || size_t(from.first) + from.count() > count ||
      from.value.size() != from.count() * from.k ||
      from.index.size() != from.value.size())
    throw std::invalid_argument("tile lists outside the profile");
  // Only the tile's windows change: their worst entries are scratch here.
  std::vector<double> worst(from.count());
  // Offset of the tile's first window: with first = 100 and k = 3, entry 300. The view starts
  // there and carries from.first, so windows keep their numbers in the whole profile.
  const size_t at = size_t(from.first) * from.k;
  const ck::NeighbourLists into{value + at, index + at, worst.data(), from.first, from.k};
  ck::merge_lists(normalize, from.first, from.count(), from.value.data(),
                  from.index.data(), into);
}

NearestProfiles finish_nearest(const JoinInputs& in, size_t k, const double* cols_value,
                               const int64_t* cols_index, const double* rows_value,
                               const int64_t* rows_index, unsigned threads,
                               JoinControl* control) {
  require_neighbours(k);
  const ck::WindowArrays arrays_a = all_window_arrays(in.a, in.m, in.normalize);
  // Left empty for a self-join, where finish_lists takes the rows' arrays from arrays_a.
  const ck::WindowArrays arrays_b =
      in.self() ? ck::WindowArrays{} : all_window_arrays(in.b, in.m, in.normalize);
  return finish_lists(ck::best_row_kernels(), in, arrays_a, arrays_b, k,
                      {cols_value, cols_index, rows_value, rows_index}, threads,
                      control);
}

}  // namespace corvane
