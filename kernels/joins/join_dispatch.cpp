// Chooses the row kernels once, from the CPU's features: the first target
// in priority order (widest first) that the CPU supports.
#include "kernels/joins/join_rows.h"

namespace corvane_kernels {

#if defined(CORVANE_X86_TARGETS)
extern const RowKernels kAvx512RowKernels;
extern const RowKernels kAvx2RowKernels;
#endif
extern const RowKernels kBaselineRowKernels;

const std::vector<const RowKernels*>& compiled_row_kernels() {
  static const std::vector<const RowKernels*> targets = {
#if defined(CORVANE_X86_TARGETS)
      &kAvx512RowKernels,
      &kAvx2RowKernels,
#endif
      &kBaselineRowKernels,
  };
  return targets;
}

std::vector<const RowKernels*> supported_row_kernels() {
  std::vector<const RowKernels*> usable;
  for (const RowKernels* target : compiled_row_kernels())
    if (target->supported()) usable.push_back(target);
  return usable;
}

const RowKernels& best_row_kernels() {
  static const RowKernels* const best = supported_row_kernels().front();
  return *best;
}

const RowKernels& baseline_row_kernels() { return kBaselineRowKernels; }

}  // namespace corvane_kernels
