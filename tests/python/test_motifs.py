"""Motifs and discords of a matrix profile, on series with planted ones."""
import math

import numpy as np
import pytest

import corvane

M = 50
ZONE = math.ceil(M / 4)
EXACT = (400, 2600)  # an exact repeat, at another offset and scale
NEAR = (1100, 3300)  # a repeat with a little noise
ANOMALY = 2000  # a stretch of noise
GAP = 700  # NaN stretch
FLAT = 1500  # constant stretch, too short for two constant windows to match


def planted_series(seed=0, flat=False):
    """A noisy sine (every window has close matches) far from zero, with the
    plants above; with `flat`, also a constant stretch."""
    rng = np.random.default_rng(seed)
    n = 4000
    T = np.sin(np.arange(n) * (2 * np.pi / 45)) + 0.25 * rng.standard_normal(n)
    shape = np.cumsum(rng.standard_normal(M))
    T[EXACT[0]:EXACT[0] + M] = shape
    T[EXACT[1]:EXACT[1] + M] = 1e3 + 7.0 * shape
    other = np.cumsum(rng.standard_normal(M)) * 2
    T[NEAR[0]:NEAR[0] + M] = other
    T[NEAR[1]:NEAR[1] + M] = other + 0.02 * rng.standard_normal(M)
    T[ANOMALY:ANOMALY + M] = 3 * rng.standard_normal(M)
    T[GAP:GAP + 30] = np.nan
    if flat:
        T[FLAT:FLAT + M + ZONE] = 0.5
    return 1e6 + T


def check_motifs(mp, found, zone):
    """What every motif list must satisfy."""
    P, I = mp
    distances = [x.distance for x in found]
    assert distances == sorted(distances)
    members = []
    for x in found:
        assert isinstance(x, corvane.Motif)
        if mp.T_B is None:
            assert x.i < x.j
            # One end's match is the other end, at the motif's distance.
            assert (I[x.i] == x.j and P[x.i] == x.distance) or (
                I[x.j] == x.i and P[x.j] == x.distance)
            ends = [x.i, x.j]
        else:
            assert I[x.i] == x.j and P[x.i] == x.distance
            ends = [x.i]
        for end in ends:
            assert I[end] >= 0
            assert all(abs(end - other) > zone for other in members)
        check_occurrences(mp, x)
        members += ends + ([o.i for o in x.occurrences] if mp.T_B is None else [])


def check_occurrences(mp, motif):
    """Nearest first, an exclusion zone apart, at the distance profile's
    distances, and holding the pair's match."""
    searched = mp.T if mp.T_B is None else mp.T_B
    D = corvane.distance_profile(mp.T[motif.i:motif.i + mp.m], searched)
    where = [o.i for o in motif.occurrences]
    assert [o.distance for o in motif.occurrences] == sorted(o.distance for o in motif.occurrences)
    assert all(o.distance == D[o.i] for o in motif.occurrences)
    assert all(abs(a - b) > math.ceil(mp.m / 4) for a in where for b in where if a != b)
    assert motif.j in where and (mp.T_B is not None or motif.i in where)


def check_discords(mp, found, zone):
    P, I = mp
    assert [x.distance for x in found] == sorted((x.distance for x in found), reverse=True)
    for n, x in enumerate(found):
        assert isinstance(x, corvane.Discord)
        assert I[x.i] >= 0 and P[x.i] == x.distance
        assert all(abs(x.i - y.i) > zone for y in found[:n])


@pytest.fixture(scope="module")
def planted():
    return corvane.matrix_profile(planted_series(), M)


@pytest.mark.parametrize("flat", [False, True])
def test_planted_motifs_and_discord(flat):
    mp = corvane.matrix_profile(planted_series(flat=flat), M)
    P, I = mp
    motifs = mp.motifs(k=3)
    assert len(motifs) == 3
    assert (motifs[0].i, motifs[0].j) == EXACT and motifs[0].distance < 1e-6
    assert (motifs[1].i, motifs[1].j) == NEAR
    check_motifs(mp, motifs, M)
    discords = mp.discords(k=3)
    # The best discord is the farthest window that has a match at all.
    assert discords[0].distance == P[I >= 0].max()
    if flat:
        # A constant window is sqrt(m) from every other window, so nothing
        # is farther than that from its nearest match.
        assert discords[0].distance == math.sqrt(M) == P[FLAT]
    else:
        assert abs(discords[0].i - ANOMALY) < M // 2
    check_discords(mp, discords, M)
    # Windows holding a NaN are neither.
    assert np.all(I[GAP - M + 1:GAP + 30] == -1)
    for x in motifs + discords:
        for start in (x.i,) + ((x.j,) if isinstance(x, corvane.Motif) else ()):
            assert np.isfinite(mp.T[start:start + M]).all()


@pytest.mark.parametrize("zone", [0, 3, 60, 5000])
def test_exclusion_zone(planted, zone):
    motifs = planted.motifs(k=8, exclusion_zone=zone)
    discords = planted.discords(k=8, exclusion_zone=zone)
    check_motifs(planted, motifs, zone)
    check_discords(planted, discords, zone)
    if zone >= len(planted.P):  # one window rules out every other
        assert len(motifs) == 1 and len(discords) == 1
    else:
        assert len(motifs) == 8 and len(discords) == 8
    # The best of each never depends on the zone.
    assert motifs[0] == planted.motifs(k=1)[0] and discords[0] == planted.discords(k=1)[0]


@pytest.mark.parametrize(
    "T, m, normalize",
    [
        (np.arange(12.0), 10, True),  # too short for any admissible pair
        (np.full(300, np.nan), 20, True),  # nothing but missing values
        (np.r_[np.full(200, np.nan), np.arange(24.0)], 20, False),  # one stretch, too short
    ],
)
def test_no_motif_and_no_discord_without_matches(T, m, normalize):
    mp = corvane.matrix_profile(T, m, normalize=normalize)
    assert np.all(mp.I == -1)
    assert mp.motifs() == [] and mp.discords() == []


def test_ties_take_the_smallest_index_first():
    """A periodic integer series: every window repeats exactly (raw distance
    0, the match the earliest window of the same phase), so every window
    ties as motif and as discord."""
    T = np.tile([0.0, 1.0, 3.0, 1.0, 0.0, -2.0, 5.0], 60)
    m, zone = 14, math.ceil(14 / 4)
    mp = corvane.matrix_profile(T, m, normalize=False)
    assert np.all(mp.P == 0.0)
    # Window 0 and its first repeat; every later window's match is one of
    # the excluded earliest windows.
    motifs = mp.motifs(k=3, exclusion_zone=zone)
    assert [(x.i, x.j, x.distance) for x in motifs] == [(0, 7, 0.0)]
    # Its occurrences: every other repeat (7 apart is within the zone of
    # ceil(m/4) = 4 of none), ten at most, the earliest first.
    assert [o.i for o in motifs[0].occurrences] == list(range(0, 70, 7))
    assert mp.discords(k=2, exclusion_zone=zone) == [corvane.Discord(0, 0.0),
                                                     corvane.Discord(zone + 1, 0.0)]
    # By default nothing within m of a result: discords 15 apart.
    assert mp.discords(k=2) == [corvane.Discord(0, 0.0), corvane.Discord(m + 1, 0.0)]


def test_ab_join_motifs_pair_windows_of_T_with_windows_of_T_B():
    """T holds a pattern twice, T_B once: both occurrences in T are motifs,
    paired with the same window of T_B."""
    rng = np.random.default_rng(4)
    m = 40
    pattern = np.cumsum(rng.standard_normal(m))
    T = rng.standard_normal(1500)
    T_B = rng.standard_normal(900)
    T[200:200 + m] = pattern
    T[1000:1000 + m] = 5 + 2 * pattern
    T_B[600:600 + m] = pattern
    mp = corvane.matrix_profile(T, m, T_B)
    motifs = mp.motifs(k=2)
    assert sorted((x.i, x.j) for x in motifs) == [(200, 600), (1000, 600)]
    assert max(x.distance for x in motifs) < 1e-6
    check_motifs(mp, motifs, math.ceil(m / 4))
    check_discords(mp, mp.discords(k=5), math.ceil(m / 4))


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda mp: mp.motifs(k=-1), ValueError, "at least 0"),
        (lambda mp: mp.discords(k=2.5), TypeError, "integer"),
        (lambda mp: mp.motifs(exclusion_zone=-3), ValueError, "at least 0"),
    ],
)
def test_bad_arguments(planted, call, error, message):
    with pytest.raises(error, match=message):
        call(planted)
    assert planted.motifs(k=0) == [] and planted.discords(k=0) == []


def test_motifs_and_discords_are_distinct_events():
    """A shape planted four times is one motif with all four occurrences,
    and no later motif is one of them shifted; an odd beat (90 values)
    among regular beats gives no more discords than fit in it without
    overlap (before, the next windows along it filled the list)."""
    rng = np.random.default_rng(6)
    m = 60
    t = np.arange(5400)
    beats = np.sin(2 * np.pi * t / 90) + 0.3 * np.sin(4 * np.pi * t / 90)
    T = beats + 0.05 * rng.standard_normal(5400)
    T[3000:3090] *= -1.0  # the odd beat
    mp = corvane.matrix_profile(T, m)
    discords = mp.discords(k=3)
    check_discords(mp, discords, m)
    on_the_beat = [d.i for d in discords if 3000 - m < d.i < 3090]
    assert len(on_the_beat) == 2 and discords[0].i in on_the_beat
    assert all(3000 - m < d.i < 3090 for d in mp.discords(k=3, exclusion_zone=15))

    shape = np.cumsum(rng.standard_normal(m))
    plants = [700, 1900, 4100, 4900]
    for at in plants:
        T[at:at + m] = shape + 0.01 * rng.standard_normal(m)
    mp = corvane.matrix_profile(T, m)
    motifs = mp.motifs(k=3)
    found = sorted(o.i for o in motifs[0].occurrences[:4])
    assert found == plants, found
    check_motifs(mp, motifs, m)
