"""The distance of one query to every window of a series."""
from __future__ import annotations

from typing import Any

import numpy as np

from . import _engine
from ._inputs import as_flag, as_series

_METHODS = ("auto", "direct", "fft")


def as_query(Q: Any, T: np.ndarray) -> np.ndarray:
    """`Q` as a float64 array: complete (finite) and no longer than `T`."""
    Q = as_series(Q, "Q")
    if len(Q) == 0:
        raise ValueError("the query Q is empty")
    if len(Q) > len(T):
        raise ValueError(
            f"the query Q ({len(Q)} values) is longer than the series T ({len(T)})"
        )
    if not np.isfinite(Q).all():
        raise ValueError("the query Q holds a missing value (NaN or inf); a query must be complete")
    return Q


def distance_profile(Q: Any, T: Any, normalize: bool = True, *, method: str = "auto") -> np.ndarray:
    """Distance of the query `Q` to every window of `T` (the MASS profile).

    Parameters
    ----------
    Q : array_like
        The query: ``m`` real values, all finite, ``1 <= m <= len(T)``.
    T : array_like
        The series searched. Windows holding NaN or an infinity are missing.
    normalize : bool, default True
        z-normalize the query and every window before comparing; False
        compares raw values (Euclidean distance).
    method : {"auto", "direct", "fft"}, default "auto"
        How the dot products are formed. "direct" sums every window exactly
        (one fused multiply-add chain per window, the kernel the matrix
        profile starts its diagonals with); "fft" correlates by FFT in
        overlap-save blocks and rolls the window statistics. "auto" takes
        "direct" for queries of at most 40 values (z-normalized) or 160
        values (raw), and for series with only a few windows; "fft"
        otherwise (the crossovers measured by
        ``benchmarks/bench_distance_profile.py``). Both keep the promise
        of :func:`matrix_profile`: within 1e-8 of the true distance
        (z-normalized) or 1e-10 of the window's scale (raw: its spread plus
        the distance), at any level and magnitude; windows the fast
        arithmetic cannot vouch for (close matches among them) are
        recomputed from their values either way.

    Returns
    -------
    numpy.ndarray of float64
        ``len(T) - len(Q) + 1`` distances: ``D[i]`` is the distance of `Q` to
        the window ``T[i : i + m]``; ``inf`` where that window holds a missing
        value.

    Raises
    ------
    ValueError
        If `Q` is empty, longer than `T` or holds NaN or an infinity.

    Notes
    -----
    Under z-normalization a constant window (all values equal) is at distance
    0 from a constant query and ``sqrt(m)`` from any other, as in
    :func:`matrix_profile`. Offsets and magnitudes do not hurt: the query
    and the series are taken relative to nearby values and scaled by powers
    of two to work at the scale of their variation, so values from 1e-300
    to 1e300 never overflow or underflow (a window's distance is ``inf``
    only where it holds a missing value), and a window that is a copy of
    the query at another level, or times a power of two, is at distance
    exactly 0.

    Examples
    --------
    >>> import numpy as np, corvane
    >>> T = np.sin(np.arange(1000) / 10.0)
    >>> D = corvane.distance_profile(T[100:150], T)
    >>> int(np.argmin(D))
    100
    """
    T = as_series(T, "T")
    Q = as_query(Q, T)
    normalize = as_flag(normalize, "normalize")
    if method not in _METHODS:
        raise ValueError(f"method must be one of {', '.join(map(repr, _METHODS))}, not {method!r}")
    return _engine.distance_profile(Q, T, normalize, method)
