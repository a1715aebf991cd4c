/*
 * Keeps the candidates of all windows in two flat arrays, with a min-heap of the windows keyed by
 * the index of their current best. When old windows leave, only heap entries whose best is gone
 * are touched: each advances its window's start to the next candidate and goes back in.
 * Renumbering comes after that step, since it relies on no held best lying before the new window
 * 0.
 */
#include "backend/left_stairs.h"

#include <algorithm>
#include <functional>

namespace corvane {

void LeftStairs::clear() {
  value_.clear();
  index_.clear();
  begin_.clear();
  end_.clear();
  heap_.clear();
}

void LeftStairs::add(const std::vector<corvane_kernels::Best>& latest_first) {
  const int64_t window = int64_t(begin_.size());
  begin_.push_back(value_.size());
  for (size_t x = latest_first.size(); x-- > 0;) {
    value_.push_back(latest_first[x].value);
    index_.push_back(latest_first[x].index);
  }
  end_.push_back(value_.size());
  // A window without candidates keeps an empty range and never enters the heap.
  if (latest_first.empty()) return;
  heap_.push_back({index_[begin_.back()], window});
  std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
}

void LeftStairs::leave(ptrdiff_t first, double identity, double* best_value,
                       int64_t* best_index) {
  while (!heap_.empty() && heap_.front().best < first) {
    std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
    const int64_t w = heap_.back().window;
    heap_.pop_back();
    if (w < first) continue;  // the window itself has left
    // A reference, so the advance is kept for later calls. With candidates 2, 5, 9 and first 6,
    // the window's best becomes 9.
    size_t& at = begin_[size_t(w)];
    while (at < end_[size_t(w)] && index_[at] < first) ++at;
    if (at == end_[size_t(w)]) {
      best_value[w] = identity;
      best_index[w] = -1;
      continue;
    }
    best_value[w] = value_[at];
    best_index[w] = index_[at];
    heap_.push_back({index_[at], w});
    std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
  }
}

// Copies the remaining candidates into new arrays and lowers their indices: with 6 windows
// dropped, index 9 becomes 3.
void LeftStairs::drop_front(ptrdiff_t windows) {
  std::vector<double> value;
  std::vector<int64_t> index;
  const size_t count = begin_.size() - size_t(windows);
  for (size_t w = 0; w < count; ++w) {
    const size_t from = begin_[size_t(windows) + w], to = end_[size_t(windows) + w];
    begin_[w] = value.size();
    for (size_t x = from; x < to; ++x) {
      value.push_back(value_[x]);
      index.push_back(index_[x] - windows);
    }
    end_[w] = value.size();
  }
  begin_.resize(count);
  end_.resize(count);
  value_ = std::move(value);
  index_ = std::move(index);
  // Every window held has its best at or after `windows` (the earlier ones
  // left), so the heap keeps its order.
  for (Held& h : heap_) {
    h.best -= windows;
    h.window -= windows;
  }
}

}  // namespace corvane
