"""corvane.stream: after any sequence of appends, the profile of the series
so far is the batch join's, bit for bit, and every score is the batch
join's left profile of the window it completes."""
import math
import re
from pathlib import Path

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import corvane
from test_neighbours import dirty_walk
from test_tutorial import BLOCK, same_text

ROOT = Path(__file__).resolve().parents[2]
STREAMING = ROOT / "docs" / "streaming.md"
NAN, INF = float("nan"), float("inf")


def same_bits(got, want, what=""):
    got, want = np.asarray(got), np.asarray(want)
    assert got.dtype == want.dtype and got.shape == want.shape, what
    np.testing.assert_array_equal(got.view(np.int64), want.view(np.int64), err_msg=what)


def assert_is_batch(s):
    """The stream's P, I, left and right are the batch join's of s.T;
    returns that join."""
    batch = corvane.matrix_profile(s.T, s.m, normalize=s.normalize,
                                   exclusion_zone=s.exclusion_zone)
    same_bits(s.P, batch.P, "P")
    same_bits(s.I, batch.I, "I")
    for side in ("left", "right"):
        for got, want, name in zip(getattr(s, side), getattr(batch, side), "PI"):
            same_bits(got, want, f"{side} {name}")
    return batch


def assert_scores(s, scores, first):
    """scores[x] is the batch left distance of the window completed by
    value first + x."""
    batch = assert_is_batch(s)
    same_bits(np.asarray(scores, dtype=np.float64),
              batch.left[0][first - s.m + 1:first - s.m + 1 + len(scores)], "scores")


def append(s, chunk):
    """A chunk of one value through update(), any other through extend();
    returns its scores."""
    if len(chunk) == 1:
        return [s.update(chunk[0])]
    return list(s.extend(chunk))


def grow(s, values, sizes):
    """Appends values in chunks of the given sizes (the last one as many as
    are left), checking the profile against the batch join after each."""
    scores, done, first = [], 0, len(s)
    for size in list(sizes) + [len(values)]:
        chunk = values[done:done + size]
        if len(chunk) == 0:
            continue
        scores += append(s, chunk)
        done += len(chunk)
        assert len(s) == first + done
        assert_is_batch(s)
    assert_scores(s, scores, first)
    return scores


def random_sizes(rng, count, big=()):
    """Mostly single values, some short and some long chunks."""
    return list(big) + list(rng.choice([1, 1, 1, 1, 2, 3, 17, 64, 250], count))


def dirty_series(n=1800, seed=21):
    """A walk a million above zero with a NaN, a gap of NaN, a flat stretch,
    an exact repeat and a level jump."""
    T = dirty_walk(n, seed) + 1e6  # NaN at 400, flat 900:960, copy of 200:300 at 1500
    T[1200:] += 300.0
    T[1300:1306] = NAN
    return T


# ---------------------------------------------------------------- the promise

@pytest.mark.parametrize("normalize,zone,start,threads,big", [
    (True, None, 30, 1, [1100]),  # every trouble arrives; one call of > 1024 values
    (False, None, 30, 2, []),
    (True, 0, 930, 3, []),        # starts inside the flat stretch
    (False, 0, 930, 1, []),
    (True, 45, 1303, 2, []),      # starts inside the gap
    (False, 45, 1303, 1, []),
    (True, 7, 450, 1, [1]),
    (False, 100, 1550, 2, []),    # starts inside the repeat
])
def test_appends_give_the_batch_join(normalize, zone, start, threads, big):
    m = 30
    T = dirty_series()
    rng = np.random.default_rng(start)
    s = corvane.stream(T[:start], m, normalize=normalize, exclusion_zone=zone,
                       threads=threads)
    expected_zone = math.ceil(m / 4) if zone is None else zone
    assert (s.m, s.normalize, s.exclusion_zone) == (m, normalize, expected_zone)
    assert_is_batch(s)
    grow(s, T[start:], random_sizes(rng, 40, big))
    same_bits(s.T, T)


@settings(max_examples=30, deadline=None)
@given(data=st.data())
def test_ties_flat_windows_and_gaps_on_few_distinct_values(data):
    """Values from a small alphabet: constant windows, exact copies and
    ties everywhere, where the choice of match must be the batch join's."""
    draw = data.draw
    value = st.sampled_from([0.0, 1.0, -1.0, 2.5, 1e-3, NAN, INF, 1e200])
    normalize = draw(st.booleans())
    m = draw(st.integers(3 if normalize else 1, 8))
    zone = draw(st.none() | st.integers(0, m + 2))
    T = draw(st.lists(value, min_size=m, max_size=40))
    chunks = draw(st.lists(st.lists(value, min_size=1, max_size=12), max_size=8))
    s = corvane.stream(T, m, normalize=normalize, exclusion_zone=zone, threads=1)
    scores = []
    for chunk in chunks:
        scores += append(s, np.array(chunk))
        assert_is_batch(s)
    assert_scores(s, scores, len(T))


@pytest.mark.parametrize("missing", [NAN, INF, -INF])
def test_a_missing_value_scores_its_windows_inf(missing):
    m = 20
    T = np.cumsum(np.random.default_rng(3).standard_normal(400))
    s = corvane.stream(T[:300], m)
    scores = [s.update(missing)] + [s.update(v) for v in T[300:340]]
    assert np.all(np.isinf(scores[:m])), "the windows holding the missing value"
    assert np.all(np.isfinite(scores[m:])), "the windows after it"
    assert_scores(s, scores, 300)


@pytest.mark.parametrize("normalize", [True, False])
@pytest.mark.parametrize("start,phases", [
    # a value beyond 1e150 changes the scale of the whole series
    ("walk", [["walk", 5], [1e300], ["walk", 40]]),
    ("walk", [["walk", 3], [-1e200, 2.0, 3.0], ["walk", 30]]),
    # a series of tiny values, then an ordinary one
    ("tiny", [["tiny", 20], [1.0], ["tiny", 30]]),
    # a start of missing values only: its first finite value stands in for them
    ("nan", [[NAN, NAN], [0.5], ["walk", 40]]),
    ("nan", [["walk", 1], ["walk", 60]]),
    ("nan", [[NAN, 4.0, NAN, 5.0] + [0.0] * 20, ["walk", 30]]),
])
def test_values_that_rerun_the_join_still_give_the_batch_join(normalize, start, phases):
    m, n = 16, 200
    rng = np.random.default_rng(4)

    def values(kind, count=0):
        if kind == "walk":
            return np.cumsum(rng.standard_normal(count))
        if kind == "tiny":
            return 1e-130 * np.cumsum(rng.standard_normal(count))
        return np.full(n, NAN)

    T = values(start, n)
    s = corvane.stream(T, m, normalize=normalize)
    assert_is_batch(s)
    for phase in phases:
        chunk = values(*phase) if isinstance(phase[0], str) else np.array(phase)
        scores, first = [], len(s)
        for single in chunk[:3]:  # the first values of a phase one by one
            scores.append(s.update(single))
        scores += list(s.extend(chunk[3:]))
        assert_scores(s, scores, first)


# ------------------------------------------------------ from a matrix profile

@pytest.mark.parametrize("normalize,zone", [(True, None), (False, 0), (True, 12)])
def test_stream_of_a_profile_continues_it(normalize, zone):
    T = dirty_series()
    mp = corvane.matrix_profile(T[:1000], 30, normalize=normalize, exclusion_zone=zone)
    s = corvane.stream(mp, threads=2)
    assert (s.m, s.normalize, s.exclusion_zone) == (mp.m, mp.normalize, mp.exclusion_zone)
    same_bits(s.P, mp.P)
    same_bits(s.I, mp.I)
    same_bits(s.T, mp.T)
    grow(s, T[1000:], random_sizes(np.random.default_rng(5), 30))
    # The settings may be repeated.
    again = corvane.stream(mp, mp.m, normalize=mp.normalize, exclusion_zone=mp.exclusion_zone)
    same_bits(again.P, mp.P)


@pytest.mark.parametrize("ab,arguments,match", [
    (True, {}, "AB-join"),
    (False, dict(m=31), "m="),
    (False, dict(normalize=False), "normalize"),
    (False, dict(exclusion_zone=9), "exclusion_zone"),
])
def test_stream_of_a_mismatching_profile(ab, arguments, match):
    T = np.cumsum(np.random.default_rng(6).standard_normal(300))
    mp = corvane.matrix_profile(T, 30, T[::-1].copy() if ab else None)
    with pytest.raises(ValueError, match=match):
        corvane.stream(mp, **arguments)


@pytest.mark.parametrize("arguments,error", [
    (dict(), TypeError),                       # no window length
    (dict(m=2), ValueError),                   # too short to z-normalize
    (dict(m=301), ValueError),                 # longer than the series
    (dict(m=10, exclusion_zone=-1), ValueError),
    (dict(m=10, normalize=1), TypeError),
])
def test_bad_start(arguments, error):
    T = np.cumsum(np.random.default_rng(7).standard_normal(300))
    with pytest.raises(error):
        corvane.stream(T, **arguments)


# ---------------------------------------------------------------- bad input

BAD_INPUT = [
    ("update", "1.0", TypeError),
    ("update", [1.0, 2.0], TypeError),             # update appends one value
    ("update", np.array([[1.0]]), TypeError),
    ("update", object(), TypeError),
    ("update", 1 + 2j, TypeError),
    ("extend", "abc", TypeError),
    ("extend", np.zeros((3, 2)), ValueError),
    ("extend", [object()], TypeError),
    ("extend", [1.0] * 1500 + ["x"], TypeError),  # fault past the first thousand
    ("extend", [1.0] * 1500 + [None], TypeError),
    ("extend", np.array([1.0, 2.0j]), TypeError),
    ("extend", 3.0, ValueError),                  # extend appends an array
]


@pytest.mark.parametrize("method,value,error", BAD_INPUT,
                         ids=[f"{m}-{type(v).__name__}-{i}" for i, (m, v, _) in enumerate(BAD_INPUT)])
def test_bad_input_leaves_the_stream_as_it_was(method, value, error):
    T = np.cumsum(np.random.default_rng(8).standard_normal(300))
    s = corvane.stream(T[:250], 20)
    s.extend(T[250:270])
    P, T_before, n = s.P.copy(), s.T, len(s)
    with pytest.raises(error):
        getattr(s, method)(value)
    assert len(s) == n
    same_bits(s.T, T_before)
    same_bits(s.P, P)
    # and it goes on as if the call had not happened
    scores = list(s.extend(T[270:])) + [s.update(0.25)]
    assert_scores(s, scores, n)


# ------------------------------------------- the series, and what is built on it

def test_length_and_series_follow_the_appends():
    T = np.cumsum(np.random.default_rng(9).standard_normal(200))
    start = T.copy()
    s = corvane.stream(start, 10, normalize=False)
    start[:] = 0.0  # the stream holds its own copy
    appends = [1.5, np.float32(2.25), 7, [1, 2, 3], np.arange(4, dtype=np.float32) / 3,
               T[::-7], [], np.array([NAN, 2.0]), np.int16(-3)]
    want = [T]
    for values in appends:
        flat = np.atleast_1d(np.asarray(values, dtype=np.float64))
        if np.ndim(values) == 0:
            s.update(values)
        else:
            scores = s.extend(values)
            assert scores.dtype == np.float64 and scores.shape == flat.shape
        want.append(flat)
        same_bits(s.T, np.concatenate(want))
        assert len(s) == len(s.T) == sum(map(len, want))
    series = s.T
    series[:] = 0.0  # s.T is a copy too
    same_bits(s.T, np.concatenate(want))
    assert_is_batch(s)


def test_profile_motifs_and_discords_are_the_batch_joins():
    rng = np.random.default_rng(10)
    shape = np.sin(np.linspace(0, 3 * np.pi, 40))
    T = np.cumsum(rng.standard_normal(1500))
    T[300:340] += 8 * shape
    T[1200:1240] = T[300:340] + 5.0  # arrives later: an exact repeat, shifted
    T[1400:1440] = T[1400] + 3 * rng.standard_normal(40)  # and a burst of noise
    s = corvane.stream(T[:800], 40)
    s.extend(T[800:1350])
    for value in T[1350:]:
        s.update(value)
    mp = s.profile()
    assert mp is s.profile(), "kept until the next value"
    batch = corvane.matrix_profile(T, 40)
    assert mp.motifs(3) == batch.motifs(3)
    assert mp.discords(3) == batch.discords(3)
    assert {mp.motifs(1)[0].i, mp.motifs(1)[0].j} == {300, 1200}
    assert abs(mp.discords(1)[0].i - 1400) < 40
    s.update(0.0)
    assert s.profile() is not mp and s.profile().n == len(T) + 1
    assert_is_batch(s)


# ------------------------------------------------------------ the documented example

def test_documented_example_flags_the_stuck_sensor(capsys):
    """The python blocks of docs/streaming.md run in order, print what the
    page shows, and the alarm goes on while the sensor is stuck."""
    blocks = BLOCK.findall(STREAMING.read_text())
    assert len(blocks) >= 2
    namespace = {}
    for code, shown in blocks:
        exec(compile(code, str(STREAMING), "exec"), namespace)
        printed = capsys.readouterr().out
        shown = "\n".join(line[4:] for line in shown.splitlines())
        assert same_text(printed, shown), f"{code}\nprints\n{printed}\nthe page shows\n{shown}"
    begins = len(namespace["history"]) + namespace["stuck"]
    ends = begins + namespace["length"]  # the first value after it
    m = namespace["m"]
    alarms = re.findall(r"value (\d+): score [\d.]+, alarm (on|off)",
                        "\n".join(shown for _, shown in blocks))
    assert [state for _, state in alarms] == ["on", "off"]
    on, off = (int(at) for at, _ in alarms)
    assert begins <= on < ends, "flagged while the sensor is stuck"
    assert ends <= off < ends + m, "cleared once the windows leave the stuck stretch"
    assert abs(namespace["mp"].discords(1)[0].i - begins) < m
