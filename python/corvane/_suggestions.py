"""The window lengths where a motif ends, read off a pan matrix profile's
rows (see :meth:`corvane.PanMatrixProfile.best_windows` for the score)."""
from __future__ import annotations

from typing import List, Optional

import numpy as np

from ._inputs import as_count
from ._results import PanMatrixProfileData, Suggestion

# Pan distances below this count as this in the suggestions' ratio: exact
# repeats (distance 0) then score by how far their match gets, not as
# infinitely far.
NEAR_ZERO = 1e-3


def suggestions(pmp: PanMatrixProfileData, k: int = 2) -> List[Suggestion]:
    """Window lengths where a motif ends, best first, a length skipped when
    its window lies within ``max(m, m_chosen)`` positions of a chosen
    length's; see :meth:`corvane.PanMatrixProfile.suggestions`."""
    k = as_count(k, "k", minimum=0)
    scored = [s for s in (_jump(pmp, row) for row in range(len(pmp.windows) - 1))
              if s is not None]
    scored.sort(key=lambda s: (-s.score, s.m))
    chosen: List[Suggestion] = []
    for candidate in scored:
        if len(chosen) == k:
            break
        if all(abs(candidate.i - c.i) > max(candidate.m, c.m) for c in chosen):
            chosen.append(candidate)
    return chosen


def _jump(pmp: PanMatrixProfileData, row: int) -> Optional[Suggestion]:
    """Length ``windows[row]``'s score and the window that has it, or None
    when no window of it has one."""
    m, grown = int(pmp.windows[row]), int(pmp.windows[row + 1])
    here = pmp.PAN[row, :len(pmp.T) - m + 1]
    there = pmp.PAN[row + 1, :len(pmp.T) - grown + 1]
    # Rows not started are NaN; a window without a match is inf at
    # either length (inf - inf: NaN), and says nothing about where a
    # motif ends.
    with np.errstate(invalid="ignore"):
        gain = _covering_minimum(there, grown - m) / np.maximum(here, NEAR_ZERO)
    scored = np.isfinite(gain)
    if not scored.any():
        return None
    i = int(np.argmax(np.where(scored, gain, -np.inf)))
    return Suggestion(m, i, float(gain[i]))


def _covering_minimum(row: np.ndarray, grow: int) -> np.ndarray:
    """For each window ``i`` of a length `grow` shorter than `row`'s, the
    least of ``row[i - grow : i + 1]`` (clipped to `row`): the nearest
    match of the longer windows that cover window ``i``."""
    padding = np.full(grow, np.inf)
    return _running_minimum(np.concatenate([padding, row, padding]), grow + 1)


def _running_minimum(values: np.ndarray, width: int) -> np.ndarray:
    """``min(values[j : j + width])`` for every ``j`` where it fits, by
    doubling spans (O(n log width) rather than O(n width))."""
    least, span = values, 1
    while 2 * span <= width:
        least = np.minimum(least[:-span], least[span:])
        span *= 2
    # least[j] covers values[j : j + span]; two such spans, `rest` apart,
    # cover the whole width (rest < span, so they overlap or touch).
    rest = width - span
    return np.minimum(least[:-rest], least[rest:]) if rest else least
