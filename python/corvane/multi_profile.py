"""The multi-dimensional join: the matrix profile of many series of one
length (sensors recorded together), with the dimensions each match lives
in. Its result, :class:`corvane.MultiMatrixProfile`, comes from
:mod:`corvane._profiles`."""
from __future__ import annotations

from typing import Any, List, Optional, Sequence, Tuple

import numpy as np

from . import _engine
from ._inputs import (as_count, as_flag, as_multi_series, check_znormalized_window,
                      default_exclusion_zone, thread_count, tile_pairs_of, window_length)
from ._interrupts import Interrupts, deferred_interrupts
from ._profiles import MultiMatrixProfile
from ._progress import progress_bar


def multi_matrix_profile(
    T: Any,
    m: Any,
    T_B: Any = None,
    *,
    normalize: Any = True,
    exclusion_zone: Any = None,
    include: Optional[Sequence[int]] = None,
    discords: Any = False,
    threads: Any = None,
    progress: Any = False,
    client: Any = None,
    tile_pairs: Any = None,
) -> MultiMatrixProfile:
    """The multi-dimensional profile of `T` (``d`` series of one length);
    :func:`corvane.matrix_profile` calls it for a two-dimensional `T`, and
    checks the arguments in the same order as for one series."""
    values, names = as_multi_series(T, "T")
    if T_B is not None:
        raise ValueError("T_B: AB-joins take one-dimensional series; a multi-dimensional T "
                         "is matched against itself")
    m = window_length(m, ("T", values[0]))
    normalize = as_flag(normalize, "normalize")
    if normalize:
        check_znormalized_window(m)
    zone = (default_exclusion_zone(m) if exclusion_zone is None
            else as_count(exclusion_zone, "exclusion_zone", minimum=0))
    dims = _included(include, len(values))
    discords = as_flag(discords, "discords")
    threads = thread_count(threads)
    tile_pairs = tile_pairs_of(tile_pairs, client)
    progress = as_flag(progress, "progress")
    with deferred_interrupts() as interrupts:
        if client is not None:
            from ._distributed import run_multi_on_cluster

            (P, I), cost = run_multi_on_cluster(client, values, m, normalize, zone, dims,
                                                discords, threads, tile_pairs, progress,
                                                interrupts)
        else:
            P, I = _run_here(values, m, normalize, zone, dims, discords, threads, progress,
                             interrupts)
    profile = MultiMatrixProfile(P, I, m, values, normalize, zone, include=dims or None,
                                 discords=discords, names=names)
    if client is not None:
        profile.tasks, profile.transfer_bytes = cost
    return profile


def _run_here(values: np.ndarray, m: int, normalize: bool, zone: int, dims: List[int],
              discords: bool, threads: int, progress: bool,
              interrupts: Interrupts) -> Tuple[np.ndarray, np.ndarray]:
    """(P, I) from the engine's thread pool, polled for Ctrl-C and the
    progress bar every 50 ms."""
    total = _engine.pair_count(values.shape[1], m, None, zone)
    with progress_bar(total, progress) as report:

        def poll(done: int) -> None:
            interrupts.check()
            if report is not None:
                report(done)

        return _engine.multi_matrix_profile(values.ravel(), len(values), m, normalize, zone,
                                            dims, discords, threads, poll)


def _included(include: Optional[Sequence[int]], d: int) -> List[int]:
    """`include` as a list of distinct dimensions of ``d``."""
    if include is None:
        return []
    if isinstance(include, (str, bytes)) or not hasattr(include, "__iter__"):
        raise TypeError("include must be a sequence of dimension numbers")
    dims = [as_count(x, "include's dimension", minimum=0) for x in include]
    for x in dims:
        if x >= d:
            raise ValueError(f"include names dimension {x}, but T has {d} (0 to {d - 1})")
    if len(set(dims)) != len(dims):
        raise ValueError(f"include names a dimension twice: {list(include)}")
    return dims
