"""Writes the package's built-in example series, python/corvane/data/example.npy.

A random walk (2000 values) in which one event shape occurs twice, at
different levels and sizes and with a little noise of its own (a motif for
windows of m = 100 from 300 and 1400), and one stretch of 80 values is
shaken by noise (an anomaly from 950). Stored as float32 (8 kB); the seed
makes the file the same on every run.

    python scripts/make_example_series.py
"""
from pathlib import Path

import numpy as np

N, M = 2000, 100
MOTIF_AT, COPY_AT, ANOMALY_AT = 300, 1400, 950
OUT = Path(__file__).resolve().parent.parent / "python" / "corvane" / "data" / "example.npy"


def make() -> np.ndarray:
    rng = np.random.default_rng(2)
    steps = rng.normal(scale=0.5, size=N)
    t = np.linspace(0.0, 1.0, M)
    event = 6.0 * np.sin(2 * np.pi * 3 * t**1.5) * np.exp(-2 * t)
    for start, size in ((MOTIF_AT, 1.0), (COPY_AT, 1.3)):
        shape = size * event + rng.normal(scale=0.1, size=M)
        steps[start + 1:start + M] = np.diff(shape)
    series = np.cumsum(steps)
    series[ANOMALY_AT:ANOMALY_AT + 80] += rng.normal(scale=3.0, size=80)
    return series.astype(np.float32)


if __name__ == "__main__":
    np.save(OUT, make())
    print(OUT, OUT.stat().st_size, "bytes")
