"""Accuracy of the pattern search (corvane.distance_profile, and so match
and the motifs' occurrences) against the brute force, on hard data.

Usage:
    python benchmarks/accuracy_search.py [--n 3000] [--peers]

For every family (a random walk at an offset of 1e12, near constant, at
1e-160, 1e-170 and 1e200, with one value of 1e200, with a spike of 1e9, a
level jump of 1e9, a quiet stretch 1e7 times smaller, a period repeated
with noise of 1e-8), query length (8, 41, 120), distance and method, the
largest error over every window of two queries (a near copy of a window and
a walk of another scale) against the brute force of tests/python/reference.py
(each window on its own, relative to its first value and scaled by a power
of two, distances computed directly): z-normalized absolute, raw relative
to the window's scale (its spread plus the distance). Windows where the
search is finite and the brute force is not (or the other way round) are
counted apart. With --peers, STUMPY's mass (z-normalized) beside it.
Prints a markdown table; the targets are 1e-8 and 1e-10.
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python"))
import hard_data  # noqa: E402

import corvane  # noqa: E402


def walk(n, rng):
    return np.cumsum(rng.standard_normal(n))


def spiked(n, rng, size):
    T = walk(n, rng)
    T[n // 2] = size
    return T


FAMILIES = {
    "walk + 1e12": lambda n, rng: 1e12 + walk(n, rng),
    "1 + 1e-10 walk": lambda n, rng: 1.0 + 1e-10 * walk(n, rng),
    "walk x 1e-160": lambda n, rng: 1e-160 * walk(n, rng),
    "walk x 1e-170": lambda n, rng: 1e-170 * walk(n, rng),
    "walk x 1e200": lambda n, rng: 1e200 * walk(n, rng),
    "one value of 1e200": lambda n, rng: spiked(n, rng, 1e200),
    "spike 1e9": lambda n, rng: hard_data.hard_series("spike", 1e9, n, rng),
    "jump 1e9": lambda n, rng: hard_data.hard_series("jump", 1e9, n, rng),
    "quiet 1e-7": lambda n, rng: hard_data.hard_series("quiet", 1e-7, n, rng),
    "near repeats 1e-8": lambda n, rng: hard_data.hard_series("near repeats", 1e-8, n, rng),
}


def queries(T, m, rng):
    at = len(T) // 3
    W = T[at:at + m]
    near = W + 1e-3 * np.ptp(W) * rng.standard_normal(m)
    other = T[2 * at] + np.ptp(W) * np.cumsum(rng.standard_normal(m))
    return near, other


def largest_error(search, T, m, normalize, rng):
    worst, wrong = 0.0, 0
    for Q in queries(T, m, rng):
        try:
            D = search(Q, T, normalize)
        except ValueError as error:
            return f"raises: {error}"
        errors, wrong_kind = hard_data.profile_errors(Q, T, normalize, D)
        worst = max(worst, float(np.nanmax(errors, initial=0.0)))
        wrong += wrong_kind.size
    return f"{worst:.1e}" + (f" ({wrong} wrongly (in)finite)" if wrong else "")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=3000, help="series length")
    parser.add_argument("--peers", action="store_true", help="also measure STUMPY's mass")
    args = parser.parse_args()
    searches = {
        "direct": lambda Q, T, normalize: corvane.distance_profile(Q, T, normalize, method="direct"),
        "fft": lambda Q, T, normalize: corvane.distance_profile(Q, T, normalize, method="fft"),
    }
    header = "| family | m | distance | direct | fft |"
    if args.peers:
        import stumpy

        searches["STUMPY mass"] = lambda Q, T, normalize: (
            stumpy.mass(Q, T) if normalize else np.full(len(T) - len(Q) + 1, np.nan))
        header += " STUMPY mass |"
    print(header)
    print("|" + "---|" * (header.count("|") - 1))
    for family, make in FAMILIES.items():
        for m in (8, 41, 120):
            for normalize in (True, False):
                cells = []
                for search in searches.values():
                    rng = np.random.default_rng(m)
                    T = make(args.n, rng)
                    cells.append(largest_error(search, T, m, normalize, rng))
                distance = "z-normalized" if normalize else "raw"
                print(f"| {family} | {m} | {distance} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
