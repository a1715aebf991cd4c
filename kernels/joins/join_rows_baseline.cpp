// Portable baseline target: one column per step in plain C++, compiled for
// the build's default instruction set (SSE2 on x86-64, NEON on arm64), which
// the compiler may vectorise across columns without changing any result.
#include "kernels/joins/join_rows.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "kernels/joins/neighbour_lists.h"
#include "kernels/joins/order_key.h"
#include "kernels/joins/ranking.h"

namespace corvane_kernels {
namespace baseline {

#include "kernels/joins/join_rows-inl.h"
#include "kernels/joins/top_k-inl.h"
#include "kernels/joins/multi_dim-inl.h"

bool supported() { return true; }

}  // namespace baseline

extern const RowKernels kBaselineRowKernels =
    baseline::make_row_kernels<baseline::ScalarOps>("baseline", &baseline::supported,
        baseline::top_k_passes<baseline::ScalarOps>(),
        baseline::multi_dim_passes<baseline::ScalarOps>());

}  // namespace corvane_kernels
