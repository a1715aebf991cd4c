"""Find a repeated pattern (motif) and an anomaly (discord) in a series.

The series is a deterministic random walk into which one shape is planted
twice and one burst of noise once. The matrix profile P is smallest where a
window has a near copy elsewhere (and I points at that copy) and largest
where a window resembles nothing else.
"""
import numpy as np

import corvane

N, M = 20_000, 100
MOTIF_AT, COPY_AT, ANOMALY_AT = 3_000, 14_000, 9_000


def example_series():
    rng = np.random.default_rng(7)
    series = np.cumsum(rng.normal(size=N))
    shape = 8.0 * np.sin(np.linspace(0.0, 6.0 * np.pi, M)) * np.hanning(M)
    for start in (MOTIF_AT, COPY_AT):
        series[start:start + M] = series[start] + shape
    series[ANOMALY_AT:ANOMALY_AT + M] += rng.normal(scale=6.0, size=M)
    return series


def main():
    series = example_series()
    P, I = corvane.matrix_profile(series, M)
    motif = int(np.argmin(P))
    pair = sorted((motif, int(I[motif])))
    discord = int(np.argmax(np.where(I >= 0, P, -np.inf)))
    print(f"series of {N} values, window length {M}")
    print(f"planted: motif at {MOTIF_AT} and {COPY_AT}, anomaly at {ANOMALY_AT}")
    print(f"found:   motif at {pair[0]} and {pair[1]} (distance {P[motif]:.6f})")
    print(f"found:   anomaly in window {discord}..{discord + M - 1} "
          f"(distance {P[discord]:.4f}, the largest)")


if __name__ == "__main__":
    main()
