// The left candidates of every window of a stream that keeps only its last
// values. A window's candidates are the windows before it whose pair with
// it ranks ahead of the pair of every later window: its best over every
// stretch of windows that ends at it, a few (about ln n on noisy data)
// per window. When the oldest windows leave the stream, each window whose
// best left takes its next candidate, and its pairs need not be walked
// again. A window keeps all its candidates: as it ages every one of them
// leaves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels/joins/join_rows.h"

namespace corvane {

class LeftStairs {
 public:
  // Forgets every window; the next one added is window 0.
  void clear();

  // Adds the next window's candidates, latest first (as a scan back from
  // the window finds them).
  void add(const std::vector<corvane_kernels::Best>& latest_first);

  // The windows before `first` leave. Each window whose best was one of
  // them takes its next candidate into best_value/best_index (indexed by
  // window), or `identity` and -1 when it has none left.
  void leave(ptrdiff_t first, double identity, double* best_value, int64_t* best_index);

  // Windows are numbered from `windows` on (after leave(f) with f >=
  // windows): the first ones are forgotten, with the candidates that left.
  void drop_front(ptrdiff_t windows);

 private:
  struct Held {
    int64_t best;    // the index of the window's best
    int64_t window;
    bool operator>(const Held& o) const {
      return best != o.best ? best > o.best : window > o.window;
    }
  };

  // Every window's candidates, oldest first, at [begin_[w], end_[w]).
  std::vector<double> value_;
  std::vector<int64_t> index_;
  std::vector<size_t> begin_, end_;
  std::vector<Held> heap_;    // windows with candidates, oldest best first
};

}  // namespace corvane
