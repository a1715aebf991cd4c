"""The pan matrix profile: its rows against corvane.matrix_profile, the order
it refines lengths in against STUMPY's stimp, the same bits on every thread
count, time limits and Ctrl-C, the suggested window lengths against their
definition and on planted motifs, the heat map, the command line's --pan,
and the guide (docs/pan.md)."""
import doctest
import re
import signal
import subprocess
import sys
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402
import peers  # noqa: E402

import corvane  # noqa: E402
import reference  # noqa: E402
from corvane import pan  # noqa: E402
from corvane.cli import main  # noqa: E402
from corvane.pan import level_order  # noqa: E402
from test_cli import PNG_SIGNATURE, run  # noqa: E402
from test_tutorial import ROOT, assert_guide_runs  # noqa: E402

stumpy = peers.stumpy()

# Two motifs, each planted twice in white noise: (length, starts).
PLANTED = ((60, (300, 1700)), (200, (800, 2300)))
PLANTED_WINDOWS = range(40, 241, 10)


def planted_series(n=3000, seed=0):
    """White noise holding the PLANTED motifs: random shapes of half the
    background's spread (so that a window grown past a copy takes in
    values that dominate it), each copy with a little noise of its own."""
    rng = np.random.default_rng(seed)
    T = rng.standard_normal(n)
    for length, starts in PLANTED:
        shape = 0.5 * rng.standard_normal(length)
        for start in starts:
            T[start:start + length] = shape + 0.02 * rng.standard_normal(length)
    return T


def walk(n, seed=0):
    return np.cumsum(np.random.default_rng(seed).standard_normal(n))


@pytest.fixture(scope="module")
def planted():
    """The planted series' pan profile, exact."""
    return corvane.pan_matrix_profile(planted_series(), PLANTED_WINDOWS, fraction=1.0)


def scaled(P, m):
    """A profile in the pan profile's units."""
    return P / (2 * np.sqrt(m))


# ---------------------------------------------------------------------------
# Rows, order, bits.


@pytest.mark.parametrize("count", [1, 2, 3, 7, 9, 10, 16, 33, 100])
def test_level_order_is_stimps(count):
    np.testing.assert_array_equal(level_order(count), stumpy.core._bfs_indices(count))


def test_lengths_start_in_level_order(monkeypatch):
    started = []

    def recording(T, m, **options):
        started.append(m)
        return corvane.anytime(T, m, **options)

    monkeypatch.setattr(pan, "anytime", recording)
    windows = [50, 10, 30, 20, 30, 80, 40, 60, 70, 10]
    pmp = corvane.pan_matrix_profile(walk(400), windows, fraction=0.05)
    lengths = np.unique(windows)
    np.testing.assert_array_equal(pmp.windows, lengths)
    assert pmp.windows.dtype == np.int64
    assert started == lengths[level_order(len(lengths))].tolist()


def test_rows_are_upper_bounds_then_the_exact_profiles():
    """A partial pan profile bounds the exact rows from above with true
    distances; refined to 1 its rows are matrix_profile's bits, scaled."""
    T = walk(700, seed=1)
    T[100] = np.nan            # windows holding it have no match: inf
    T[400:440] = 2.5           # flat windows
    windows = [8, 13, 30, 31, 50]
    pmp = corvane.pan_matrix_profile(T, windows, fraction=0.2, seed=4)
    assert pmp.PAN.shape == (5, len(T) - 8 + 1)
    assert np.all((pmp.fraction >= 0.2) & (pmp.fraction < 1))
    exact = {m: corvane.matrix_profile(T, m) for m in windows}
    for row, m in enumerate(windows):
        partial = pmp.profile(m)
        assert partial.fraction == pmp.fraction[row]
        np.testing.assert_array_equal(pmp.PAN[row, :len(partial.P)], scaled(partial.P, m))
        bound = scaled(exact[m].P, m)
        assert np.all(pmp.PAN[row, :len(bound)] >= bound * (1 - 1e-12))
        for i in np.flatnonzero(np.isfinite(partial.P))[::37]:
            truth = reference.distances(T, m, i)[partial.I[i]]
            assert abs(partial.P[i] - truth) <= 1e-8, (m, i)

    assert pmp.refine() is pmp
    np.testing.assert_array_equal(pmp.fraction, 1.0)
    for row, m in enumerate(windows):
        P = exact[m].P
        np.testing.assert_array_equal(pmp.PAN[row, :len(P)], scaled(P, m))
        assert np.isnan(pmp.PAN[row, len(P):]).all()
        np.testing.assert_array_equal(pmp.profile(m).I, exact[m].I)
    assert np.isinf(pmp.PAN[0, 100])


def test_same_bits_on_every_thread_count():
    T = walk(3000, seed=2)
    one, two = (corvane.pan_matrix_profile(T, min_m=20, max_m=120, step=25, fraction=0.3,
                                           seed=7, threads=threads) for threads in (1, 2))
    assert np.all(one.fraction < 1)
    np.testing.assert_array_equal(one.PAN, two.PAN)
    np.testing.assert_array_equal(one.fraction, two.fraction)
    assert one.seed == two.seed == 7


def test_a_time_limit_stops_part_way_in_level_order():
    T = walk(2**14, seed=3)
    pmp = corvane.pan_matrix_profile(T, range(20, 401, 20), seconds=0)
    assert np.isnan(pmp.PAN).all() and not pmp.fraction.any()
    assert repr(pmp) == "<PanMatrixProfile n=16384, 20 window lengths from 20 to 400, fraction 0>"
    with pytest.raises(ValueError, match="length 200 has not been started yet"):
        pmp.profile(200)

    began = time.monotonic()
    pmp.refine(1.0, seconds=0.3)
    assert time.monotonic() - began < 3
    started = ~np.isnan(pmp.PAN[:, 0])
    count = int(started.sum())
    assert 0 < count and pmp.fraction.min() < 1
    assert set(np.flatnonzero(started)) == set(pmp.order[:count].tolist())
    np.testing.assert_array_equal(pmp.fraction[pmp.order[count:]], 0)


# ---------------------------------------------------------------------------
# Arguments.

T_100 = np.arange(100.0) % 7

BAD_ARGUMENTS = [
    # (keywords, error, message)
    (dict(windows=[10, 20], min_m=5, max_m=20), ValueError, "either windows or min_m"),
    (dict(), ValueError, "give the window lengths"),
    (dict(min_m=10), ValueError, "both min_m and max_m"),
    (dict(min_m=30, max_m=20), ValueError, "min_m = 30 exceeds max_m = 20"),
    (dict(windows=[]), ValueError, "windows is empty"),
    (dict(windows=[2, 10]), ValueError, "window lengths must be at least 3, not 2"),
    (dict(min_m=1, max_m=10), ValueError, "at least 3, not 1"),
    (dict(windows=[10, 101]), ValueError, "m = 101 exceeds the length of T (100)"),
    (dict(windows=[10, 20.0]), TypeError, "must be integers, not float"),
    (dict(windows=[10, True]), TypeError, "not bools"),
    (dict(windows=10), TypeError, "iterable of integers"),
    (dict(windows="10"), TypeError, "not a string"),
    (dict(windows=[10], step=5), ValueError, "step applies to min_m and max_m"),
    (dict(min_m=5, max_m=20, step=0), ValueError, "step must be at least 1"),
    (dict(windows=[10], fraction=1.5), ValueError, "fraction must lie between 0 and 1"),
    (dict(windows=[10], fraction=float("nan")), ValueError, "between 0 and 1, not nan"),
    (dict(windows=[10], fraction="all"), TypeError, "fraction must be a number between 0 and 1"),
    (dict(windows=[10], seconds=-1), ValueError, "seconds must be at least 0"),
    (dict(windows=[10], seed=-1), ValueError, "seed must lie in [0, 2**64)"),
    (dict(windows=[10], threads=0), ValueError, "threads must be at least 1"),
    (dict(windows=[10], progress=1), TypeError, "progress must be True or False"),
]


@pytest.mark.parametrize("keywords, error, message", BAD_ARGUMENTS)
def test_bad_arguments_are_refused(keywords, error, message):
    with pytest.raises(error, match=re.escape(message)):
        corvane.pan_matrix_profile(T_100, **keywords)


def test_a_series_must_be_one_dimensional():
    with pytest.raises(ValueError, match="T must be one-dimensional"):
        corvane.pan_matrix_profile(np.zeros((2, 50)), [10])


def test_profile_of_a_length_not_computed(planted):
    with pytest.raises(ValueError, match="m = 45 is not one of the window lengths"):
        planted.profile(45)


# ---------------------------------------------------------------------------
# Suggested window lengths.


def suggestions_by_definition(pmp, k):
    """best_windows' definition, window by window: (m, i, score) of each
    picked length."""
    n, windows, PAN = len(pmp.T), pmp.windows, pmp.PAN
    scored = []
    for row in range(len(windows) - 1):
        m, grown = windows[row], windows[row + 1]
        delta, best = grown - m, None
        for i in range(n - m + 1):
            covering = PAN[row + 1, max(0, i - delta):min(i, n - grown) + 1]
            with np.errstate(invalid="ignore"):
                gain = covering.min() / max(PAN[row, i], 1e-3)
            if np.isfinite(gain) and (best is None or gain > best[2]):
                best = (int(m), i, float(gain))
        if best is not None:
            scored.append(best)
    chosen = []
    for m, i, score in sorted(scored, key=lambda s: (-s[2], s[0])):
        if len(chosen) < k and all(abs(i - c[1]) > max(m, c[0]) for c in chosen):
            chosen.append((m, i, score))
    return chosen


@pytest.mark.parametrize("fraction", [0.3, 1.0])
def test_suggestions_follow_their_definition(fraction):
    T = walk(500, seed=5)
    T[250] = np.inf
    pmp = corvane.pan_matrix_profile(T, [10, 13, 20, 21, 35, 60], fraction=fraction)
    got = [tuple(s) for s in pmp.suggestions(6)]
    assert got == suggestions_by_definition(pmp, 6)
    assert pmp.best_windows(3) == [s[0] for s in got[:3]]


def test_best_windows_are_the_planted_motifs_lengths(planted):
    assert set(planted.best_windows(2)) == {length for length, _ in PLANTED}
    for suggestion in planted.suggestions(2):
        starts = dict(PLANTED)[suggestion.m]
        assert any(abs(suggestion.i - start) <= 10 for start in starts), suggestion
        assert suggestion.score > 5  # its match gets that many times farther


def test_lengths_not_started_have_no_score():
    pmp = corvane.pan_matrix_profile(walk(300), [10, 20, 30, 40, 50], seconds=0)
    assert pmp.best_windows() == []


# ---------------------------------------------------------------------------
# The picture.


def test_heat_map_below_the_series(planted, tmp_path):
    path = tmp_path / "pan.png"
    fig = planted.plot(path, k=2)
    try:
        top, heat, bar = fig.axes
        assert top.get_shared_x_axes().joined(top, heat)
        assert top.get_position().y0 > heat.get_position().y1
        (mesh,) = heat.collections
        assert mesh.colorbar is not None and mesh.colorbar.ax is bar
        colours = mesh.get_array()
        assert colours.shape == planted.PAN.shape
        np.testing.assert_array_equal(colours.mask, ~np.isfinite(planted.PAN))
        # Each suggested length's window and its match, over the series and
        # on the heat map at that length.
        assert len(top.lines) == 1 + 2 * 2
        for suggestion, marks in zip(planted.suggestions(2), heat.lines):
            match = planted.profile(suggestion.m).I[suggestion.i]
            np.testing.assert_array_equal(marks.get_xdata(), [suggestion.i, match])
            np.testing.assert_array_equal(marks.get_ydata(), [suggestion.m] * 2)
        assert path.read_bytes()[:8] == PNG_SIGNATURE
    finally:
        plt.close(fig)


def least(stretch):
    """Each row's least value, NaN where the row is all NaN."""
    return np.array([np.nan if np.isnan(row).all() else np.nanmin(row) for row in stretch])


def test_long_series_are_drawn_as_the_least_of_each_stretch():
    T = walk(20000, seed=6)
    pmp = corvane.pan_matrix_profile(T, [50, 100, 150], fraction=0.01)
    fig = pmp.plot(k=0)
    try:
        colours = fig.axes[1].collections[0].get_array()
        assert colours.shape == (3, 4096)
        edges = np.linspace(0, pmp.PAN.shape[1], 4097).astype(int)
        for column in (0, 1000, 4095):
            stretch = pmp.PAN[:, edges[column]:edges[column + 1]]
            np.testing.assert_array_equal(colours[:, column].filled(np.nan), least(stretch))
    finally:
        plt.close(fig)


def test_plot_without_matplotlib_says_what_to_install():
    code = ("import sys; sys.modules['matplotlib'] = None; import corvane\n"
            "pmp = corvane.pan_matrix_profile(corvane.example_series(), [50, 60], seconds=0)\n"
            "try:\n    pmp.plot()\nexcept ImportError as error:\n    print(error)")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120)
    assert proc.stdout.strip() == ('plotting needs matplotlib: pip install "corvane[plot]" '
                                   "(or pip install matplotlib)"), proc.stderr


# ---------------------------------------------------------------------------
# The command line.


def cli(*args):
    """(exit status, stdout, stderr) of the command, run in this process."""
    import contextlib
    import io

    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            status = main([str(a) for a in args])
        except SystemExit as stop:
            status = stop.code
    return status, out.getvalue(), err.getvalue()


def test_cli_suggests_lengths_and_draws_the_heat_map(tmp_path):
    T = planted_series()
    np.save(tmp_path / "planted.npy", T)
    proc = run("planted.npy", "--pan", "40:240:10", "--plot", "pan.png", "-t", 2, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    pmp = corvane.pan_matrix_profile(T, min_m=40, max_m=240, step=10, fraction=1.0)
    lines = proc.stdout.splitlines()
    assert lines[0] == ("planted.npy: 3000 values, pan matrix profile of 21 window lengths "
                        "from 40 to 240 (step 10), z-normalized self-joins")
    assert lines[1] == "share computed: 100.0% of each window length's pairs"
    table = lines[lines.index("Suggested window lengths (where a motif ends, best first):") + 2:]
    rows = [line.split() for line in table[:3]]
    want = pmp.suggestions(3)
    assert [(int(r[1]), int(r[2])) for r in rows] == [(s.m, s.i) for s in want]
    assert [int(r[3]) for r in rows] == [pmp.profile(s.m).I[s.i] for s in want]
    np.testing.assert_allclose([float(r[4]) for r in rows], [s.score for s in want], rtol=1e-3)
    assert lines[-1] == "plot written to pan.png"
    assert (tmp_path / "pan.png").read_bytes()[:8] == PNG_SIGNATURE


def test_ctrl_c_prints_what_was_computed(tmp_path):
    """SIGINT from outside while a length is refined: refine returns what
    it has (no exception), the command reports it and exits with 130."""
    np.save(tmp_path / "long.npy", walk(2**18))
    # Python's own SIGINT handler even where this test runs with SIGINT
    # ignored (a background job inherits that), as in a terminal.
    code = ("import logging, signal, sys; from corvane.cli import main; "
            "signal.signal(signal.SIGINT, signal.default_int_handler); "
            "log = logging.getLogger('corvane'); log.setLevel(logging.DEBUG); "
            "log.addHandler(logging.StreamHandler()); "
            "sys.exit(main(['long.npy', '--pan', '100:300:100']))")
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, cwd=tmp_path)
    try:
        for line in proc.stderr:
            if line.startswith("window length 200: refining"):
                break
        time.sleep(0.5)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert proc.returncode == 130, err
    assert err.endswith("corvane: interrupted\n")
    share = out.splitlines()[1]
    assert share.startswith("share computed: 0.0% to ") and share.endswith(" (interrupted)")


CLI_ERRORS = [
    # (arguments after the file, message, exit status)
    (["--pan", "40:80", "-m", "50"], "-m/--window: not allowed with argument --pan", 2),
    ([], "the following arguments are required: -m/--window or --pan", 2),
    (["--pan", "40"], "'40' is not MIN:MAX or MIN:MAX:STEP", 2),
    (["--pan", "40:x:5"], "'40:x:5' is not MIN:MAX or MIN:MAX:STEP", 2),
    (["--pan", "2:40"], "MIN 2 is less than 3", 2),
    (["--pan", "80:40"], "MAX 40 is less than MIN 80", 2),
    (["--pan", "40:80:0"], "STEP 0 is less than 1", 2),
    (["--pan", "40:80", "--raw"], "--pan: not allowed with --raw", 2),
    (["--pan", "40:80", "--ab", "other.csv"], "--pan: not allowed with --ab", 2),
    (["--pan", "40:80", "-k", "2"], "--pan: not allowed with -k/--neighbours", 2),
    (["--pan", "40:80", "--regimes", "2"], "--pan: not allowed with --regimes", 2),
    (["--pan", "40:80", "--out", "p.npy"], "--pan: not allowed with --out", 2),
    (["--pan", "40:80", "--exclusion-zone", "3"], "--pan: not allowed with --exclusion-zone", 2),
    (["--pan", "40:400:50"], "--pan: window length 390 is larger than the series "
     "(series.csv, column 'a': 300 values)", 1),
    (["--pan", "40:80", "--column", "a,b"], "--pan needs one column", 1),
]


@pytest.mark.parametrize("arguments, message, status", CLI_ERRORS)
def test_cli_refuses_what_does_not_apply(tmp_path, monkeypatch, arguments, message, status):
    monkeypatch.chdir(tmp_path)
    T = walk(300)
    (tmp_path / "series.csv").write_text("a,b\n" + "".join(f"{v!r},{-v!r}\n" for v in T.tolist()))
    if "--column" not in arguments:
        arguments = ["--column", "a"] + arguments
    code, out, err = cli("series.csv", *arguments)
    assert (code, out) == (status, "")
    lines = err.splitlines()
    assert len(lines) == 1 and lines[0].startswith("corvane: error: ") and message in lines[0], err


# ---------------------------------------------------------------------------
# The documentation.


GUIDE = ROOT / "docs" / "pan.md"
PICTURE = ROOT / "docs" / "pan.png"


def test_the_guide_runs_and_prints_what_it_shows(tmp_path):
    assert_guide_runs(GUIDE, tmp_path)


def draw_the_guides_picture(out):
    """Run the guide's blocks up to the one that writes pan.png, as the
    tutorial's picture is drawn (scripts/make_tutorial_picture.py)."""
    code = (f"import sys; sys.path.insert(0, {str(ROOT / 'scripts')!r}); "
            "import make_tutorial_picture as picture; from pathlib import Path; "
            f"picture.TUTORIAL = Path({str(GUIDE)!r}); picture.PICTURE = 'pan.png'; "
            f"picture.main(Path({str(out)!r}))")
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=300)


def test_committed_picture_is_what_the_guide_draws(tmp_path):
    from matplotlib.testing.compare import compare_images

    drawn = tmp_path / "pan.png"
    proc = draw_the_guides_picture(drawn)
    assert proc.returncode == 0, proc.stderr
    # None when the RMS difference of the pixels (0-255) is within tol.
    difference = compare_images(str(PICTURE), str(drawn), tol=0.5)
    assert difference is None, (
        f"{difference}\ndocs/pan.png is stale: draw it again with draw_the_guides_picture "
        "(tests/python/test_pan.py) into docs/pan.png")


def test_docstring_examples_hold():
    failed, tried = doctest.testmod(pan, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert tried and not failed
