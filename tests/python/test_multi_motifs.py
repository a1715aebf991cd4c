"""Motifs of a multi-dimensional profile: the subspace of a pair of windows,
the description length that picks how many dimensions a motif spans, and
the motifs themselves, against STUMPY (on STUMPY's own P and I) and slow
references."""
import bisect
import functools
import math

import numpy as np
import pytest

import peers

stumpy = peers.stumpy()
from scipy.stats import norm  # noqa: E402

import corvane  # noqa: E402
from corvane.mmotifs import MultiMotif  # noqa: E402
from corvane.multi_profile import MultiMatrixProfile  # noqa: E402

# STUMPY's z-normalization warns on every call (np.less with `where`).
pytestmark = pytest.mark.filterwarnings("ignore:'where' used without 'out'")

# seed, dimensions, length, window, z-normalized, a constant stretch in dimension 0
CASES = [
    (0, 3, 300, 10, True, False),
    (1, 4, 420, 18, True, True),
    (2, 5, 540, 26, True, False),
    (3, 3, 480, 22, False, False),
    (4, 4, 360, 14, False, True),
]
CASE_IDS = [f"d{c[1]}-m{c[3]}-{'z' if c[4] else 'raw'}{'-flat' if c[5] else ''}" for c in CASES]
# Ways of ordering the dimensions: (include, discords).
ORDERS = [(None, False), ((2, 0), False), (None, True), ((1,), True)]


# A window in the constant stretch of `walks`.
FLAT = 55


def walks(seed, d, n, m, flat):
    """Random walks with shapes copied (scaled, a little noisy) into some of
    their dimensions elsewhere."""
    rng = np.random.default_rng(seed)
    T = np.cumsum(rng.standard_normal((d, n)), axis=1)
    for _ in range(2):
        dims = rng.choice(d, size=rng.integers(1, d + 1), replace=False)
        a, b = rng.choice(n - m, size=2, replace=False)
        T[dims, b:b + m] = 3 * T[dims, a:a + m] + 0.05 * rng.standard_normal((len(dims), m))
    if flat:
        # A window of 18 values 0.7 has a mean just below 0.7: the window must
        # be known as constant for its values to normalize to zeros.
        T[0, FLAT - 5:FLAT - 5 + 3 * m] = 0.7
    return T


@functools.lru_cache(maxsize=None)
def profile(case, include=None, discords=False):
    seed, d, n, m, normalize, flat = case
    T = walks(seed, d, n, m, flat)
    join = stumpy.mstump if normalize else stumpy.maamp
    P, I = join(T, m, include=include, discords=discords)
    return MultiMatrixProfile(P, I, m, T, normalize, include=include, discords=discords)


def row_pairs(mp):
    """Each row's best window and its match, as stumpy.mmotifs takes them."""
    starts = np.argmin(mp.P, axis=1)
    return starts, mp.I[np.arange(mp.d), starts]


# A slow reference: value by value, dimension by dimension.

def reference_codes(mp, i, bits=8):
    """Window i of each dimension as bin numbers (None if it holds a missing
    value)."""
    finite = mp.T[np.isfinite(mp.T)]
    lo, hi = float(finite.min()), float(finite.max())
    edges = norm.ppf(np.arange(1, 2 ** bits) / 2 ** bits).tolist()
    codes = []
    for row in mp.T[:, i:i + mp.m].tolist():
        if not all(math.isfinite(x) for x in row):
            codes.append(None)
        elif mp.normalize:
            mean = sum(row) / len(row)
            std = math.sqrt(sum((x - mean) ** 2 for x in row) / len(row))
            z = [0.0] * len(row) if min(row) == max(row) else [(x - mean) / std for x in row]
            codes.append([bisect.bisect_left(edges, x) for x in z])
        else:
            codes.append([round((x - lo) / (hi - lo) * (2 ** bits - 1)) + 1 for x in row])
    return codes


def reference_order(mp, i, j, bits=8):
    a, b = reference_codes(mp, i, bits), reference_codes(mp, j, bits)
    dist = [math.inf if x is None or y is None
            else math.sqrt(sum((p - q) ** 2 for p, q in zip(x, y))) for x, y in zip(a, b)]
    include = list(mp.include or ())
    rest = sorted((s for s in range(mp.d) if s not in include),
                  key=lambda s: (-dist[s] if mp.discords else dist[s], s))
    return include + rest


def reference_bit_size(mp, i, j, k, bits=8):
    a, b = reference_codes(mp, i, bits), reference_codes(mp, j, bits)
    S = reference_order(mp, i, j, bits)[:k + 1]
    if any(a[s] is None or b[s] is None for s in S):
        return math.inf
    distinct = len({p - q for s in S for p, q in zip(a[s], b[s])})
    s, m, d = len(S), mp.m, mp.d
    return bits * (2 * d * m - s * m) + s * m * math.log2(distinct) + distinct * bits


def some_pairs(mp, count=4):
    """Each row's best pair, a window of the constant stretch (if any) with
    another, and a few arbitrary pairs."""
    starts, neighbours = row_pairs(mp)
    rng = np.random.default_rng(mp.d)
    windows = mp.P.shape[1]
    return list(zip(starts.tolist(), neighbours.tolist())) + [(FLAT, 7)] + [
        tuple(rng.integers(0, windows, size=2).tolist()) for _ in range(count)]


@pytest.mark.parametrize("include, discords", ORDERS)
@pytest.mark.parametrize("case", CASES, ids=CASE_IDS)
def test_subspace(case, include, discords):
    mp = profile(case, include, discords)
    for i, j in some_pairs(mp):
        order = reference_order(mp, i, j)
        for k in range(mp.d):
            found = mp.subspace(i, j, k)
            assert found.dtype == np.int64 and found.tolist() == order[:k + 1]
            if discords:
                continue  # STUMPY orders discords' dimensions by the reversed array's indices
            theirs = stumpy.subspace(mp.T, mp.m, i, j, k, include=include, normalize=mp.normalize)
            if include is None:
                assert found.tolist() == theirs.tolist()
            elif k + 1 >= len(include):
                # STUMPY sorts the included dimensions by distance; P's rows
                # take them in the order given. The same dimensions.
                assert sorted(found.tolist()) == sorted(theirs.tolist())


@pytest.mark.parametrize("include, discords", ORDERS)
@pytest.mark.parametrize("case", CASES, ids=CASE_IDS)
def test_mdl_of_each_rows_best_pair(case, include, discords):
    mp = profile(case, include, discords)
    bit_sizes, subspaces = mp.mdl()
    starts, neighbours = row_pairs(mp)
    assert bit_sizes.shape == (mp.d,) and len(subspaces) == mp.d
    for k, (i, j) in enumerate(zip(starts.tolist(), neighbours.tolist())):
        assert subspaces[k].tolist() == reference_order(mp, i, j)[:k + 1]
        assert bit_sizes[k] == pytest.approx(reference_bit_size(mp, i, j, k), rel=1e-12)
    if discords:
        return
    theirs, their_subspaces = stumpy.mdl(mp.T, mp.m, starts, neighbours, include=include,
                                         normalize=mp.normalize)
    for k in range(mp.d):
        if include is None:
            assert bit_sizes[k] == theirs[k]
            assert subspaces[k].tolist() == their_subspaces[k].tolist()
        elif k + 1 >= len(include):
            assert bit_sizes[k] == theirs[k]
            assert sorted(subspaces[k].tolist()) == sorted(their_subspaces[k].tolist())


@pytest.mark.parametrize("bits", [8, 3])
@pytest.mark.parametrize("case", CASES, ids=CASE_IDS)
def test_mdl_of_given_pairs(case, bits):
    mp = profile(case)
    rng = np.random.default_rng(bits)
    windows = mp.P.shape[1]
    starts, neighbours = (rng.integers(0, windows, size=mp.d) for _ in range(2))
    starts[0] = FLAT
    bit_sizes, subspaces = mp.mdl(starts, neighbours.tolist(), bits=bits)
    theirs, their_subspaces = stumpy.mdl(mp.T, mp.m, starts, neighbours, n_bit=bits,
                                         normalize=mp.normalize)
    assert bit_sizes.tolist() == theirs.tolist()
    assert [s.tolist() for s in subspaces] == [s.tolist() for s in their_subspaces]
    # One window for every row, its match in each row by default.
    i = int(starts[0])
    one, one_subspaces = mp.mdl(i, bits=bits)
    many, many_subspaces = mp.mdl([i] * mp.d, mp.I[:, i], bits=bits)
    assert one.tolist() == many.tolist()
    assert [s.tolist() for s in one_subspaces] == [s.tolist() for s in many_subspaces]


@pytest.mark.parametrize("normalize", [True, False])
def test_missing_values_are_infinitely_far(normalize):
    """A dimension in which a window holds a NaN comes last (first for
    discords), and a subspace holding it cannot be described."""
    T = walks(5, 4, 400, 16, False)
    T[1, 200:210] = np.nan
    T[3, 205] = np.inf
    i, j = 198, 40  # i holds the NaN of dimension 1 and the inf of dimension 3
    join = stumpy.mstump if normalize else stumpy.maamp
    for discords in (False, True):
        P, I = join(T, 16, discords=discords)
        mp = MultiMatrixProfile(P, I, 16, T, normalize, discords=discords)
        order = mp.subspace(i, j, 3).tolist()
        assert order == reference_order(mp, i, j)
        assert sorted(order[:2] if discords else order[2:]) == [1, 3]
        bit_sizes, subspaces = mp.mdl([i] * 4, [j] * 4)
        complete = 0 if discords else 2
        assert np.isfinite(bit_sizes[:complete]).all() and np.isinf(bit_sizes[complete:]).all()
        assert [s.tolist() for s in subspaces] == [order[:k + 1] for k in range(4)]
    mp = MultiMatrixProfile(*join(T, 16), 16, T, normalize)
    found = mp.motifs(max_motifs=3)
    assert found
    for x in found:
        for start in [x.i, x.j] + [o.i for o in x.occurrences]:
            assert np.isfinite(T[list(x.dimensions), start:start + 16]).all()


def reference_motifs(mp, max_motifs=1, min_neighbors=1, max_distance=None, cutoffs=None,
                     max_matches=10, k=None):
    """stumpy.mmotifs' loop, from stumpy.mdl and stumpy.match, where it is
    sound: by default the pair's match is always an occurrence, both ends
    of a pair are excluded from later rounds, and a row without a pair is
    never chosen."""
    def default(D):
        finite = D[np.isfinite(D)]
        return max(finite.mean() - 2 * finite.std(), finite.min())

    P, rows, zone = mp.P.copy(), np.arange(mp.d), math.ceil(mp.m / 4)
    cutoffs = np.broadcast_to([default(row) for row in P] if cutoffs is None else cutoffs, (mp.d,))
    found = []
    while len(found) < max_motifs:
        starts = np.argmin(P, axis=1)
        neighbours = np.where(np.isfinite(P[rows, starts]), mp.I[rows, starts], -1)
        paired = neighbours >= 0
        sizes, subspaces = stumpy.mdl(mp.T, mp.m, np.where(paired, starts, 0),
                                      np.where(paired, neighbours, 0), mp.include,
                                      normalize=mp.normalize)
        sizes[~paired] = np.inf
        row = int(np.argmin(sizes)) if k is None else k
        i, j, distance = int(starts[row]), int(neighbours[row]), P[row, starts[row]]
        if (not np.isfinite(sizes[row]) or distance > cutoffs[row]
                or (max_distance is not None and distance > max_distance)):
            break
        S = subspaces[row]
        # stumpy.match adds 1e-8 to a threshold given as a number.
        threshold = ((lambda D: max(default(D), D[j])) if max_distance is None
                     else max_distance - 1e-8)
        matches = stumpy.match(mp.T[S, i:i + mp.m], mp.T[S], max_distance=threshold,
                               max_matches=max_matches, query_idx=i, normalize=mp.normalize)
        if len(matches) > min_neighbors:
            found.append((i, j, distance, S.tolist(), matches[:, 1].tolist(),
                          matches[:, 0].astype(float), sizes.tolist()))
        for window in [i, j] + matches[:, 1].tolist():
            P[:, max(0, window - zone):window + zone + 1] = np.inf
    return found


def check_motifs(mp, found):
    """What every motif list satisfies."""
    taken = []
    for x in found:
        assert isinstance(x, MultiMotif)
        row = len(x.dimensions) - 1
        assert x.j == mp.I[row, x.i] and x.distance == mp.P[row, x.i]
        assert all(type(s) is int for s in x.dimensions) and len(x.mdl) == mp.d
        # A later motif's window is never one an earlier motif used.
        assert all(abs(x.i - t) > mp.exclusion_zone for t in taken)
        starts = [o.i for o in x.occurrences]
        assert starts[0] == x.i and x.occurrences[0].distance == 0.0
        assert all(isinstance(o, corvane.Match) for o in x.occurrences)
        D = np.mean([corvane.distance_profile(mp.T[s, x.i:x.i + mp.m], mp.T[s], mp.normalize)
                     for s in x.dimensions], axis=0)
        assert [o.distance for o in x.occurrences[1:]] == D[starts[1:]].tolist()
        taken += [x.i, x.j] + starts


MOTIF_OPTIONS = [
    dict(max_motifs=5),
    dict(max_motifs=5, cutoffs=np.inf),
    dict(max_motifs=4, cutoffs=np.inf, max_matches=3, min_neighbors=2),
    dict(max_motifs=3, cutoffs=np.inf, k=1),
    dict(max_motifs=4, cutoffs=np.inf, max_distance=2.0),
    dict(max_motifs=4, max_matches=1, min_neighbors=0),  # j is no occurrence
]


@pytest.mark.parametrize("options", MOTIF_OPTIONS, ids=lambda o: ",".join(o))
@pytest.mark.parametrize("case", CASES, ids=CASE_IDS)
def test_motifs_against_reference(case, options):
    mp = profile(case)
    found = mp.motifs(**options)
    check_motifs(mp, found)
    expected = reference_motifs(mp, **options)
    assert len(found) == len(expected)
    for x, (i, j, distance, S, starts, distances, sizes) in zip(found, expected):
        assert (x.i, x.j, x.distance, list(x.dimensions), list(x.mdl)) == (i, j, distance, S, sizes)
        assert [o.i for o in x.occurrences] == starts
        np.testing.assert_allclose([o.distance for o in x.occurrences], distances,
                                   rtol=1e-7, atol=1e-7)
    if "max_distance" not in options:
        # The pair's match is within the threshold: an occurrence, unless
        # the list is full or a nearer occurrence overlaps it.
        limit = options.get("max_matches", 10)
        for x in found:
            starts = [o.i for o in x.occurrences]
            assert (x.j in starts or len(starts) == limit
                    or any(abs(x.j - s) <= mp.exclusion_zone for s in starts))


@pytest.mark.parametrize("include", [None, (1,)])
@pytest.mark.parametrize("case", [c for c in CASES if c[4]],
                         ids=[i for c, i in zip(CASES, CASE_IDS) if c[4]])
def test_motifs_against_stumpy(case, include):
    """Where stumpy.mmotifs always finds the pair's match within the
    threshold (the planted shapes and the best pairs of random walks)."""
    mp = profile(case, include)
    found = mp.motifs(max_motifs=4)
    assert found
    distances, indices, subspaces, mdls = stumpy.mmotifs(mp.T, mp.P, mp.I, max_motifs=4,
                                                         include=include)
    assert len(found) == len(subspaces)
    for x, D, starts, S, sizes in zip(found, distances, indices, subspaces, mdls):
        assert [o.i for o in x.occurrences] == starts[starts >= 0].tolist()
        np.testing.assert_allclose([o.distance for o in x.occurrences], D[starts >= 0], atol=1e-7)
        assert list(x.dimensions) == S.tolist() and list(x.mdl) == sizes.tolist()


def test_planted_motif_in_two_of_three_sensors():
    rng = np.random.default_rng(7)
    n, m = 600, 30
    T = np.cumsum(rng.standard_normal((3, n)), axis=1)
    shape = 3 * np.cumsum(rng.standard_normal((2, m)), axis=1)
    T[[0, 2], 100:100 + m] = shape
    T[[0, 2], 420:420 + m] = 10 + 2 * shape + 0.01 * rng.standard_normal((2, m))
    mp = MultiMatrixProfile(*stumpy.mstump(T, m), m, T, True)
    bit_sizes, subspaces = mp.mdl()
    assert int(np.argmin(bit_sizes)) == 1 and sorted(subspaces[1].tolist()) == [0, 2]
    (motif,) = mp.motifs()
    assert sorted([motif.i, motif.j]) == [100, 420]
    assert sorted(motif.dimensions) == [0, 2]
    assert {100, 420} <= {o.i for o in motif.occurrences}
    check_motifs(mp, [motif])


WINDOWS = 300 - 10 + 1  # of CASES[0]
ERRORS = [
    (lambda mp: mp.subspace(1.5, 0, 0), TypeError, "i must be an integer, not float"),
    (lambda mp: mp.subspace(True, 0, 0), TypeError, "i must be an integer, not a bool"),
    (lambda mp: mp.subspace(-1, 0, 0), ValueError, "i must be at least 0, not -1"),
    (lambda mp: mp.subspace(0, WINDOWS, 0), ValueError, "j must be a window start below"),
    (lambda mp: mp.subspace(0, "3", 0), TypeError, "j must be an integer, not str"),
    (lambda mp: mp.subspace(0, 1, 3), ValueError, r"k must be below the number of dimensions"),
    (lambda mp: mp.subspace(0, 1, -1), ValueError, "k must be at least 0"),
    (lambda mp: mp.subspace(0, 1, 0, bits=0), ValueError, "bits must be at least 1"),
    (lambda mp: mp.subspace(0, 1, 0, bits=17), ValueError, "bits must be at most 16"),
    (lambda mp: mp.mdl([0, 1]), ValueError, r"i must hold one window start per dimension \(3\)"),
    (lambda mp: mp.mdl(np.zeros(3)), TypeError, "i must be an integer, not float"),
    (lambda mp: mp.mdl(j=[0, 1, WINDOWS]), ValueError, "j must be a window start below"),
    (lambda mp: mp.motifs(max_motifs=-1), ValueError, "max_motifs must be at least 0"),
    (lambda mp: mp.motifs(min_neighbors=1.0), TypeError, "min_neighbors must be an integer"),
    (lambda mp: mp.motifs(max_matches=-1), ValueError, "max_matches must be at least 0"),
    (lambda mp: mp.motifs(k=3), ValueError, "k must be below the number of dimensions"),
    (lambda mp: mp.motifs(max_distance="1"), TypeError, "max_distance must be a number"),
    (lambda mp: mp.motifs(max_distance=math.nan), ValueError, "max_distance must not be NaN"),
    (lambda mp: mp.motifs(cutoffs=[1.0, 2.0]), ValueError, "cutoffs must be one number or one per"),
    (lambda mp: mp.motifs(cutoffs="a"), TypeError, "cutoffs must hold real numbers"),
    (lambda mp: mp.motifs(cutoffs=[1.0, math.nan, 1.0]), ValueError, "cutoffs must not be NaN"),
]


@pytest.mark.parametrize("call, error, message", ERRORS, ids=[e[2][:40] for e in ERRORS])
def test_bad_arguments(call, error, message):
    with pytest.raises(error, match=message):
        call(profile(CASES[0]))
