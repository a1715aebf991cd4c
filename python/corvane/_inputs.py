"""Argument checks shared by the package's functions."""
from __future__ import annotations

import math
import operator
import os
from typing import Any, Optional, Tuple

import numpy as np

_REAL_KINDS = "biuf"


def as_series(values: Any, name: str) -> np.ndarray:
    """Return `values` as a one-dimensional C-contiguous float64 array.

    An aligned float64 C-contiguous array is returned as it is (no copy);
    other real arrays and sequences are converted (and one whose data lie
    at an address no double may be read from is copied).
    """
    array = np.asarray(values)
    if array.dtype.kind not in _REAL_KINDS:
        raise TypeError(f"{name} must hold real numbers, not {array.dtype}")
    if array.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional, not {array.ndim}-dimensional")
    return np.require(array, dtype=np.float64, requirements=["C", "A"])


def is_multi_dimensional(values: Any) -> bool:
    """Whether `values` is a table of several series: a two-dimensional
    array or a pandas DataFrame."""
    if type(values).__name__ == "DataFrame" and hasattr(values, "columns"):
        return True
    return getattr(values, "ndim", None) == 2 or (
        isinstance(values, (list, tuple)) and np.ndim(values) == 2)


def as_multi_series(values: Any, name: str) -> Tuple[np.ndarray, Optional[Tuple[str, ...]]]:
    """Return `values` as a C-contiguous float64 array of shape ``(d, n)``
    (one series per row; a DataFrame's columns are its series) and the
    series' names (a DataFrame's columns, else None)."""
    names = None
    if type(values).__name__ == "DataFrame" and hasattr(values, "columns"):
        names = tuple(str(c) for c in values.columns)
        values = values.to_numpy().T
    array = np.asarray(values)
    if array.dtype.kind not in _REAL_KINDS:
        raise TypeError(f"{name} must hold real numbers, not {array.dtype}")
    if array.ndim != 2:
        raise ValueError(f"{name} must be two-dimensional, not {array.ndim}-dimensional")
    if array.shape[0] == 0:
        raise ValueError(f"{name} must hold at least one series")
    return np.require(array, dtype=np.float64, requirements=["C", "A"]), names


def as_count(value: Any, name: str, minimum: int = 1) -> int:
    """Return `value` as a Python int of at least `minimum`."""
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be an integer, not a bool")
    try:
        count = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    if count < minimum:
        raise ValueError(f"{name} must be at least {minimum}, not {count}")
    return count


def as_flag(value: Any, name: str) -> bool:
    """Return `value` as a bool; only True and False are accepted."""
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be True or False, not {type(value).__name__}")
    return bool(value)


def window_length(m: Any, *series: tuple[str, np.ndarray]) -> int:
    """Return `m` checked against the lengths of the named series."""
    m = as_count(m, "m")
    for name, values in series:
        if m > len(values):
            raise ValueError(
                f"window length m = {m} exceeds the length of {name} ({len(values)})"
            )
    return m


def check_znormalized_window(m: int) -> None:
    """z-normalized distances need windows of at least 3 values."""
    if m < 3:
        raise ValueError(
            f"z-normalized distances need m >= 3, not {m}: a window of one value has no "
            "spread to normalize by, and windows of two values all normalize to (-1, 1) "
            "or (1, -1), so every distance is 0 or 2*sqrt(2); use normalize=False "
            "(raw Euclidean distance) for shorter windows")


def default_exclusion_zone(m: int) -> int:
    """A self-join's exclusion zone by default: ``ceil(m / 4)``."""
    return math.ceil(m / 4)


def join_arguments(T: Any, m: Any, T_B: Any, normalize: Any, exclusion_zone: Any
                   ) -> Tuple[np.ndarray, int, Optional[np.ndarray], bool, Optional[int]]:
    """A one-dimensional join's arguments checked and converted, in this
    order: (T, m, T_B, normalize, exclusion_zone), the zone defaulted for a
    self-join (None: an AB-join without one)."""
    T = as_series(T, "T")
    if T_B is not None:
        T_B = as_series(T_B, "T_B")
        m = window_length(m, ("T", T), ("T_B", T_B))
    else:
        m = window_length(m, ("T", T))
    normalize = as_flag(normalize, "normalize")
    if normalize:
        check_znormalized_window(m)
    if exclusion_zone is not None:
        exclusion_zone = as_count(exclusion_zone, "exclusion_zone", minimum=0)
    elif T_B is None:
        exclusion_zone = default_exclusion_zone(m)
    return T, m, T_B, normalize, exclusion_zone


def usable_cpus() -> int:
    """The number of CPUs this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # platforms without affinity masks
        return os.cpu_count() or 1


def thread_count(threads: Optional[Any]) -> int:
    """`threads`, or every usable CPU when it is None."""
    return usable_cpus() if threads is None else as_count(threads, "threads")


def tile_pairs_of(tile_pairs: Any, client: Any) -> Optional[int]:
    """The task size of a join on a Dask client, which only such a join
    takes."""
    if tile_pairs is None:
        return None
    if client is None:
        raise ValueError("tile_pairs sets the task size of a join on a client")
    return as_count(tile_pairs, "tile_pairs")


def as_share(fraction: Any) -> float:
    """A share of a computation, from 0 to 1."""
    if isinstance(fraction, (bool, np.bool_)) or not isinstance(fraction, (int, float, np.number)):
        raise TypeError(f"fraction must be a number between 0 and 1, not {fraction!r}")
    fraction = float(fraction)
    if not 0.0 <= fraction <= 1.0:
        raise ValueError(f"fraction must lie between 0 and 1, not {fraction}")
    return fraction


def as_seconds(seconds: Any) -> Optional[float]:
    """A time limit in seconds (at least 0), or None."""
    if seconds is None:
        return None
    if isinstance(seconds, (bool, np.bool_)) or not isinstance(seconds, (int, float, np.number)):
        raise TypeError(f"seconds must be a number, not {seconds!r}")
    seconds = float(seconds)
    if not seconds >= 0.0:
        raise ValueError(f"seconds must be at least 0, not {seconds}")
    return seconds


def as_seed(seed: Any) -> int:
    """A seed of the library's random choices: an integer in [0, 2**64)."""
    if isinstance(seed, (bool, np.bool_)) or not isinstance(seed, (int, np.integer)):
        raise TypeError(f"seed must be an integer, not {seed!r}")
    if not 0 <= int(seed) < 2**64:
        raise ValueError(f"seed must lie in [0, 2**64), not {seed}")
    return int(seed)
