"""The module's results to the bit, computed one value at a time in Python.

Every operation is IEEE 754 double arithmetic in round-to-nearest, as the
kernels specify it: Python floats for sums, differences and products,
``fma`` below for the fused operations (exact rational arithmetic, rounded
once), the same order of every sum, maxNum/minNum for the running bests, and
no clamping. Small series only: this is slow.
"""

import math
from fractions import Fraction

INF = math.inf
NAN = math.nan


def fma(a, b, c):
    """a * b + c with a single rounding."""
    if not (math.isfinite(a) and math.isfinite(b)):
        return a * b + c  # the product is exact: inf or NaN
    if not math.isfinite(c):
        return c + 0.0 * a  # a finite product never changes inf or NaN
    exact = Fraction(a) * Fraction(b) + Fraction(c)
    if exact == 0:
        # An exact zero is -0 only when both addends are -0.
        product_negative = (math.copysign(1.0, a) * math.copysign(1.0, b)) < 0
        if (a == 0 or b == 0) and product_negative and math.copysign(1.0, c) < 0:
            return -0.0
        return 0.0
    try:
        return float(exact)  # correctly rounded, subnormals included
    except OverflowError:
        return INF if exact > 0 else -INF


def div(a, b):
    """IEEE a / b (Python raises on a zero divisor)."""
    if b == 0:
        if a == 0 or math.isnan(a):
            return NAN
        return math.copysign(INF, a) * math.copysign(1.0, b)
    return a / b


def sqrt(x):
    """IEEE sqrt: NaN for negative numbers, sqrt(-0) = -0."""
    return NAN if x < 0 or math.isnan(x) else math.sqrt(x)


def max_num(a, b):
    if math.isnan(a):
        return b
    if math.isnan(b):
        return a
    if a == b:
        return b if math.copysign(1.0, a) < 0 else a
    return a if a > b else b


def min_num(a, b):
    if math.isnan(a):
        return b
    if math.isnan(b):
        return a
    if a == b:
        return a if math.copysign(1.0, a) < 0 else b
    return a if a < b else b


def exclusion_zone(m):
    return math.ceil(float(m) * 0.25)


def mean_std(T, m):
    """Means and deviations of every window: two prefix sums each."""
    r = div(1.0, float(m))
    S = Q = S_left = Q_left = 0.0
    means, devs = [], []
    for i, x in enumerate(T):
        S = x + S
        Q = fma(x, x, Q)
        if i + 1 >= m:
            j = i + 1 - m
            mu = (S - S_left) * r
            means.append(mu)
            devs.append(sqrt(fma(Q - Q_left, r, -(mu * mu))))
            S_left = T[j] + S_left
            Q_left = fma(T[j], T[j], Q_left)
    return means, devs


def squared_sum(T, m):
    Q = Q_left = 0.0
    out = []
    for i, x in enumerate(T):
        Q = fma(x, x, Q)
        if i + 1 >= m:
            j = i + 1 - m
            out.append(Q - Q_left)
            Q_left = fma(T[j], T[j], Q_left)
    return out


def dot(a, b):
    acc = 0.0
    for x, y in zip(a, b):
        acc = fma(x, y, acc)
    return acc


def _distances(P, m):
    md = float(m)
    two_m = md + md
    inv_m = div(1.0, md)
    return [sqrt(fma(-(x * inv_m), two_m, two_m)) for x in P]


def selfjoin(T, m, normalize):
    """The self-join profile; any n >= m (windows without a partner keep
    their start: sqrt(2m) or inf)."""
    T = [float(x) for x in T]
    n = len(T)
    p, excl, md = n - m + 1, exclusion_zone(m), float(m)
    prev = [dot(T[j:j + m], T[:m]) for j in range(p)]
    if normalize:
        mu, s = mean_std(T, m)
        s = [div(1.0, x) for x in s]
        P = [0.0] * p
        for j in range(excl + 1, p):
            P[j] = fma(-(mu[0] * md), mu[j], prev[j]) * (s[0] * s[j])
        for j in range(excl + 1, p):
            P[0] = max_num(P[0], P[j])
    else:
        S = squared_sum(T, m)
        P = [(S[j] + S[0]) - (prev[j] + prev[j]) for j in range(p)]
        for j in range(min(excl + 1, p)):
            P[j] = INF
        for j in range(excl + 1, p):
            P[0] = min_num(P[j], P[0])
    cur = [0.0] * p
    for k in range(1, p):
        r = P[k]
        for l in range(k + excl + 1, p):
            q = fma(-T[k - 1], T[l - 1], prev[l - 1])
            q = fma(T[k - 1 + m], T[l - 1 + m], q)
            cur[l] = q
            if normalize:
                c = fma(-(mu[k] * md), mu[l], q) * (s[k] * s[l])
                P[l] = max_num(P[l], c)
                r = max_num(r, c)
            else:
                d = (S[l] + S[k]) - (q + q)
                P[l] = min_num(d, P[l])
                r = min_num(d, r)
        P[k] = r
        prev, cur = cur, prev
    return _distances(P, m) if normalize else [sqrt(x) for x in P]


def abjoin(T1, T2, m, normalize):
    """The profile of T1 against T2; needs m <= len(T1), len(T2)."""
    T1 = [float(x) for x in T1]
    T2 = [float(x) for x in T2]
    p1, p2, md = len(T1) - m + 1, len(T2) - m + 1, float(m)
    prev = [dot(T1[i:i + m], T2[:m]) for i in range(p1)]
    if normalize:
        mu1, s1 = mean_std(T1, m)
        mu2, s2 = mean_std(T2, m)
        s1 = [div(1.0, x) for x in s1]
        s2 = [div(1.0, x) for x in s2]

        def value(j, i, q):
            return fma(-(md * mu2[j]), mu1[i], q) * (s1[i] * s2[j])

        P = [value(0, i, prev[i]) for i in range(p1)]
    else:
        S1, S2 = squared_sum(T1, m), squared_sum(T2, m)

        def value(j, i, q):
            return (S2[j] + S1[i]) - (q + q)

        P = [value(0, i, prev[i]) for i in range(p1)]
    for j in range(1, p2):
        cur = [dot(T1[:m], T2[j:j + m])]
        for i in range(1, p1):
            q = fma(-T2[j - 1], T1[i - 1], prev[i - 1])
            cur.append(fma(T2[j + m - 1], T1[i + m - 1], q))
        for i in range(p1):
            if normalize:
                P[i] = max_num(P[i], value(j, i, cur[i]))
            else:
                P[i] = min_num(value(j, i, cur[i]), P[i])
        prev = cur
    return _distances(P, m) if normalize else [sqrt(x) for x in P]
