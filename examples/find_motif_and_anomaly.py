"""Find a repeated pattern (motif) and an anomaly (discord) in a series.

The series is a deterministic random walk into which one shape is planted
twice and one burst of noise once. The z-normalized self-join's profile is
smallest where a window has a near copy elsewhere and largest where a window
resembles nothing else.
"""
import numpy as np

import _corvane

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
    _corvane.initialize()
    try:
        profile = _corvane.selfjoin(series, M)
        raw = _corvane.selfjoin(series, M, normalize=False)
    finally:
        _corvane.finalize()

    motif = int(np.nanargmin(profile))
    # The motif's copy is the best window away from the first occurrence.
    elsewhere = profile.copy()
    elsewhere[max(0, motif - M):motif + M] = np.inf
    copy = int(np.nanargmin(elsewhere))
    finite = np.where(np.isfinite(profile), profile, -np.inf)
    discord = int(np.argmax(finite))
    print(f"series of {N} values, window length {M}")
    print(f"planted: motif at {MOTIF_AT} and {COPY_AT}, anomaly at {ANOMALY_AT}")
    print(f"found:   motif at {min(motif, copy)} and {max(motif, copy)} "
          f"(distance {profile[motif]:.4f})")
    print(f"found:   anomaly in window {discord}..{discord + M - 1} "
          f"(distance {profile[discord]:.4f}, the largest)")
    print(f"raw Euclidean profile: min {np.nanmin(raw):.4f}, "
          f"max {np.nanmax(raw):.4f}")


if __name__ == "__main__":
    main()
