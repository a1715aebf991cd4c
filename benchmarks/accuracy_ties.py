"""Ties of the matrix profile against an exact oracle: which window I names
where several are at the same distance in real arithmetic.

Usage:
    python benchmarks/accuracy_ties.py [--n 600]

Every value of a double is a dyadic rational, so the series is turned
into integers by one power of two and every window's nearest distance is
decided exactly in integer arithmetic: raw, the squared distance;
z-normalized, the correlation m C / sqrt(m S_a m S_b) with C the centred
sum of products and S the centred sums of squares, compared by sign and
square (constant windows by the joins' convention). For each family and
distance, the rows whose I is not the smallest index among the windows at
the exact nearest distance (the tie rule; target 0), the rows whose P is
not within 1e-8 (z-normalized) or 1e-10 of the window's scale (raw) of
that distance, and the rows where the AB-join of the series with itself
(with the self-join's exclusion zone) names another window than the
self-join. Prints a markdown table.
"""
import argparse
import math
from fractions import Fraction

import numpy as np

import corvane


def integer_walk(n, rng):
    return np.cumsum(rng.integers(-3, 4, n)).astype(float)


def planted_copies(n, rng):
    """An integer walk with copies of one stretch at another level, times 4
    and over 8."""
    T = integer_walk(n, rng)
    shape = T[50:90].copy()
    for at, copy in ((n // 4, shape + 1000.0), (n // 2, 4.0 * shape - 77.0),
                     (3 * n // 4, shape / 8.0)):
        T[at:at + 40] = copy
    return T


def decimal_walk(n, rng):
    """Readings of 0.1 ppm around 315 (one binade: offset copies are exact)."""
    return np.round(315.0 + np.cumsum(rng.integers(-2, 3, n)) * 0.1, 1)


def repeated_walk(n, rng):
    T = np.cumsum(rng.standard_normal(n))
    for at in range(n // 4, n - 60, n // 4):
        T[at:at + 60] = T[10:70]
    return T


FAMILIES = {
    "integers -2..2, m = 6": (lambda n, rng: rng.integers(-2, 3, n).astype(float), 6),
    "integer walk with copies at other levels and scales, m = 40": (planted_copies, 40),
    "0.1 ppm readings, m = 4": (decimal_walk, 4),
    "walk with exact repeats, m = 50": (repeated_walk, 50),
}


def as_integers(T):
    """T times one power of two, as Python integers (exact)."""
    _, exponents = np.frexp(T[T != 0]) if np.any(T != 0) else (None, np.array([0]))
    shift = 53 - int(exponents.min())
    return [int(v) for v in (Fraction(x) * 2 ** shift for x in T)]


def exact_nearest(X, m, normalize, zone):
    """For every window: the set of windows at its exact nearest distance."""
    p = len(X) - m + 1
    windows = [X[i:i + m] for i in range(p)]
    sums = [sum(w) for w in windows]
    spreads = [m * sum(v * v for v in w) - s * s for w, s in zip(windows, sums)]
    nearest = []
    for i in range(p):
        best, at = None, []
        for j in range(p):
            if abs(i - j) <= zone:
                continue
            if normalize:
                key = correlation_key(windows[i], windows[j], sums[i], sums[j], spreads[i],
                                      spreads[j], m)
            else:
                key = -sum((a - b) ** 2 for a, b in zip(windows[i], windows[j]))
            if best is None or key > best:
                best, at = key, [j]
            elif key == best:
                at.append(j)
        nearest.append(at)
    return nearest


class Correlation:
    """m C / sqrt(m S_j), ordered exactly (larger: nearer), for one row."""

    def __init__(self, product, spread):
        self.product, self.spread = product, spread

    def _cmp(self, other):
        a, b = self.product, other.product
        sa, sb = (a > 0) - (a < 0), (b > 0) - (b < 0)
        if sa != sb:
            return sa - sb
        left, right = a * a * other.spread, b * b * self.spread
        return ((left > right) - (left < right)) * sa

    def __gt__(self, other):
        return self._cmp(other) > 0

    def __eq__(self, other):
        return self._cmp(other) == 0


def correlation_key(a, b, sum_a, sum_b, spread_a, spread_b, m):
    constant_a, constant_b = spread_a == 0, spread_b == 0
    if constant_a or constant_b:  # the convention: rho 1 or 1/2, as fractions of 1
        rho = Fraction(1) if constant_a and constant_b else Fraction(1, 2)
        return Correlation(rho.numerator, rho.denominator ** 2)
    product = m * sum(x * y for x, y in zip(a, b)) - sum_a * sum_b
    # rho = product / sqrt(spread_a spread_b); spread_a is the row's.
    return Correlation(product, spread_b * spread_a)


def measure(T, m, normalize):
    zone = math.ceil(m / 4)
    mp = corvane.matrix_profile(T, m, normalize=normalize)
    ab = corvane.matrix_profile(T, m, T, normalize=normalize, exclusion_zone=zone)
    nearest = exact_nearest(as_integers(T), m, normalize, zone)
    tie_rule = sum(1 for i, at in enumerate(nearest) if mp.I[i] != min(at))
    W = np.lib.stride_tricks.sliding_window_view(T, m)
    wrong_p = 0
    for i, at in enumerate(nearest):
        if normalize:
            want = corvane.distance_profile(W[i], W[at[0]])[0]
            wrong_p += abs(mp.P[i] - want) > 1e-8
        else:
            want = math.sqrt(sum((Fraction(x) - Fraction(y)) ** 2 for x, y in zip(W[i], W[at[0]])))
            scale = np.linalg.norm(W[i] - W[i].mean()) + want
            wrong_p += abs(mp.P[i] - want) > 1e-10 * scale
    return tie_rule, wrong_p, int(np.sum(ab.I != mp.I)), len(nearest)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=600, help="series length")
    args = parser.parse_args()
    print("| family | distance | rows | I breaks the tie rule | P off | AB-join with itself differs |")
    print("|---|---|---|---|---|---|")
    for family, (make, m) in FAMILIES.items():
        T = make(args.n, np.random.default_rng(1))
        for normalize in (True, False):
            tie_rule, wrong_p, ab, rows = measure(T, m, normalize)
            distance = "z-normalized" if normalize else "raw"
            print(f"| {family} | {distance} | {rows} | {tie_rule} | {wrong_p} | {ab} |", flush=True)


if __name__ == "__main__":
    main()
