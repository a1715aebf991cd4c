// A join's series prepared as a cluster driver prepares them, for tests
// that run a join tile by tile.
#pragma once

#include <cstddef>
#include <vector>

#include "backend/join_tiles.h"

namespace testutil {

// Not copyable: in points into a and b.
struct PreparedInputs {
  corvane::PreparedSeries a, b;
  corvane::JoinInputs in{};

  PreparedInputs(const std::vector<double>& A, const std::vector<double>& B, size_t m,
                 bool normalize, ptrdiff_t zone) {
    const int scale = corvane::join_scale(A.data(), A.size(), B.empty() ? nullptr : B.data(),
                                          B.size(), m, normalize);
    a = corvane::prepare_join_series(A.data(), A.size(), m, normalize, scale);
    if (!B.empty()) b = corvane::prepare_join_series(B.data(), B.size(), m, normalize, scale);
    in = {{a.values.data(), a.kinds.data(), a.values.size()},
          {B.empty() ? nullptr : b.values.data(), b.kinds.data(), b.values.size()},
          m,
          normalize,
          zone,
          scale};
  }
  PreparedInputs(const PreparedInputs&) = delete;
  PreparedInputs& operator=(const PreparedInputs&) = delete;
};

}  // namespace testutil
