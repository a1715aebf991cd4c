"""Find a repeated pattern (motif) and an anomaly (discord) in a series.

The series is the package's built-in example (corvane.example_series()): a
random walk in which one event shape is planted twice and one stretch is
shaken by noise. The matrix profile P is smallest where a window has a near
copy elsewhere (and I points at that copy) and largest where a window
resembles nothing else. The picture of both is written to a PNG (needs
matplotlib; the path can be given as the first argument).

    python examples/find_motif_and_anomaly.py [OUT.png]
"""
import os
import sys

import numpy as np

import corvane

M = 100  # window length
MOTIF_AT, COPY_AT, ANOMALY_AT = 300, 1400, 950  # where the example plants them
N = 2000


def example_series() -> np.ndarray:
    """The series searched: corvane's built-in example."""
    return corvane.example_series()


def main(argv):
    out = argv[1] if len(argv) > 1 else "motif_and_anomaly.png"
    series = example_series()
    mp = corvane.matrix_profile(series, M)
    P, I = mp
    motif = mp.motifs(k=1)[0]
    discord = mp.discords(k=1)[0]
    print(f"series of {len(series)} values, window length {M}")
    print(f"planted: motif at {MOTIF_AT} and {COPY_AT}, anomaly at {ANOMALY_AT}")
    print(f"found:   motif at {motif.i} and {motif.j} (distance {motif.distance:.4f}; "
          f"I[{motif.i}] = {I[motif.i]})")
    print(f"found:   anomaly in window {discord.i}..{discord.i + M - 1} "
          f"(distance {discord.distance:.4f}, the largest)")
    try:
        mp.plot(path=out)
    except ImportError as error:
        print(f"no plot: {error}")
        return
    print(f"plot:    {os.path.abspath(out)}")


if __name__ == "__main__":
    main(sys.argv)
