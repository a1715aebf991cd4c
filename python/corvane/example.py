"""The built-in example series."""
from __future__ import annotations

import io
from importlib import resources

import numpy as np


def example_series() -> np.ndarray:
    """A small series to try the library on: 2000 values of a random walk
    with a planted motif and a planted anomaly.

    For windows of ``m = 100``: one event shape occurs at 300 and again at
    1400 (at another level and 1.3 times the size, with noise of its own),
    and the stretch from 950 to 1029 is shaken by noise. The file ships with
    the package (``corvane/data/example.npy``, float32, 8 kB; made by
    ``scripts/make_example_series.py``).

    Returns
    -------
    numpy.ndarray of float64
        A new array on every call.

    Examples
    --------
    >>> import corvane
    >>> T = corvane.example_series()
    >>> len(T)
    2000
    """
    data = resources.files("corvane").joinpath("data").joinpath("example.npy").read_bytes()
    return np.load(io.BytesIO(data)).astype(np.float64)
