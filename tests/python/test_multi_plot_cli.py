"""A multi-dimensional profile drawn (plot_multi) and computed from the
command line (several columns of a file)."""
import re
import subprocess
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402
import peers  # noqa: E402

import corvane  # noqa: E402
from corvane._tables import InputError, read_series  # noqa: E402
from corvane.mmotifs import MultiMotif  # noqa: E402
from corvane.multi_profile import MultiMatrixProfile  # noqa: E402
from corvane.plot import plot_multi  # noqa: E402
from test_cli import PNG_SIGNATURE, run, write  # noqa: E402

stumpy = peers.stumpy()

M = 20
NAMES = ("a", "b", "c")


@pytest.fixture(scope="module")
def engine():
    """Skips the test while corvane.matrix_profile refuses several series."""
    try:
        corvane.matrix_profile(np.random.default_rng(0).standard_normal((2, 40)), 8)
    except ValueError:
        pytest.skip("corvane.matrix_profile does not compute multi-dimensional profiles yet")


def planted(d=3, n=300, seed=3):
    """Random walks, one per dimension, with a pattern planted in
    dimensions 0 and 2 at windows 40 and 200."""
    rng = np.random.default_rng(seed)
    T = np.cumsum(rng.standard_normal((d, n)), axis=1)
    shape = np.sin(np.linspace(0, 3 * np.pi, M)) * 4
    for start in (40, 200):
        T[[0, 2], start:start + M] = T[[0, 2], start, None] + shape
    return T


class KnownMotifs(MultiMatrixProfile):
    """The profile `mp`, its dimensions named `names`, its motifs the test's."""

    def __init__(self, mp, motifs, names):
        super().__init__(mp.P, mp.I, mp.m, mp.T, mp.normalize, names=names)
        self.known = motifs

    def motifs(self, *, max_motifs=1, **_):
        return self.known[:max_motifs]


@pytest.fixture(scope="module")
def mp():
    T = planted()
    return MultiMatrixProfile(*stumpy.mstump(T, M), M, T, True, names=NAMES)


def with_motif(mp, dimensions, names=NAMES):
    """`mp` named `names`, its top motif windows 40 and 200 in `dimensions`
    (none when empty)."""
    row = len(dimensions) - 1
    motifs = [MultiMotif(40, 200, mp.P[row, 40], dimensions)] if dimensions else []
    return KnownMotifs(mp, motifs, names)


def motif_lines(ax):
    """The lines drawn over a dimension's series."""
    return ax.lines[1:]


@pytest.mark.parametrize("dimensions, names, rows", [
    ((0, 2), NAMES, [0, 1]),
    ((1,), None, [0]),
    ((2, 0, 1), NAMES, [0, 2]),
    ((), NAMES, [0]),
])
def test_each_dimension_above_the_profile_rows_motif_where_it_spans(mp, dimensions, names,
                                                                     rows):
    shown = with_motif(mp, dimensions, names)
    fig = plot_multi(shown, title="planted")
    try:
        axes = fig.axes
        assert len(axes) == mp.d + len(rows)
        for upper, lower in zip(axes, axes[1:]):
            assert upper.get_position().y0 > lower.get_position().y1
            assert axes[0].get_shared_x_axes().joined(axes[0], lower)
        assert axes[0].get_title() == "planted"
        labels = list(names) if names else ["T[0]", "T[1]", "T[2]"]
        assert [ax.get_ylabel() for ax in axes[:mp.d]] == labels

        for dimension, ax in enumerate(axes[:mp.d]):
            np.testing.assert_array_equal(ax.lines[0].get_ydata(), mp.T[dimension])
            windows = motif_lines(ax)
            if dimension not in dimensions:
                assert windows == []
                continue
            assert len(windows) == 2
            for line, start in zip(windows, (40, 200)):
                np.testing.assert_array_equal(line.get_xdata(), np.arange(start, start + M))
                np.testing.assert_array_equal(line.get_ydata(), mp.T[dimension, start:start + M])
        if dimensions:
            legend = axes[dimensions[0]].get_legend()
            assert legend.get_texts()[0].get_text().startswith("motif: 40 and 200")

        profile_axes = axes[mp.d:]
        for row, ax in zip(rows, profile_axes):
            np.testing.assert_array_equal(ax.lines[0].get_ydata(), mp.P[row])
        marks = [(line.get_xdata()[0], line.get_ydata()[0]) for line in profile_axes[-1].lines[1:]]
        row = len(dimensions) - 1
        assert marks == ([(s, mp.P[row, s]) for s in (40, 200)] if dimensions else [])
    finally:
        plt.close(fig)


def test_the_top_motif_is_drawn_in_its_own_dimensions(mp):
    motif = mp.motifs(max_motifs=1)[0]
    fig = mp.plot()
    try:
        drawn = [k for k, ax in enumerate(fig.axes[:mp.d]) if motif_lines(ax)]
        assert drawn == sorted(motif.dimensions)
        assert len(fig.axes) == mp.d + len({0, len(motif.dimensions) - 1})
    finally:
        plt.close(fig)


def test_saved_to_a_file_drawn_against_the_timestamps(mp, tmp_path):
    shown = with_motif(mp, (0, 2))
    times = pd.date_range("2024-01-01", periods=mp.n, freq="min")
    before = plt.get_fignums()
    path = tmp_path / "multi.png"
    fig = plot_multi(shown, path=path, timestamps=times)
    assert path.read_bytes()[:8] == PNG_SIGNATURE
    assert plt.get_fignums() == before  # only saved: no pyplot figure left open
    first = fig.axes[0]
    np.testing.assert_array_equal(first.lines[0].get_xdata(), times.to_numpy())
    np.testing.assert_array_equal(motif_lines(first)[1].get_xdata(),
                                  times[200:200 + M].to_numpy())
    assert fig.axes[-1].get_xlabel() == "time (window start)"
    with pytest.raises(ValueError, match="timestamps: 299 of them for a series of 300"):
        plot_multi(shown, timestamps=times[1:])


def test_long_series_are_drawn_decimated():
    rng = np.random.default_rng(4)
    T = np.cumsum(rng.standard_normal((2, 50_000)), axis=1)
    T[1, 31_337] = 1e4  # a spike
    P = np.abs(rng.standard_normal((2, T.shape[1] - M + 1)))
    I = rng.integers(0, P.shape[1], P.shape)
    shown = KnownMotifs(MultiMatrixProfile(P, I, M, T, True), [MultiMotif(10, 40_000, 0.5, (1,))],
                        None)
    fig = plot_multi(shown)
    try:
        for ax in fig.axes:
            assert len(ax.lines[0].get_xdata()) <= 8192
        assert fig.axes[1].lines[0].get_ydata().max() == 1e4
        np.testing.assert_array_equal(motif_lines(fig.axes[1])[1].get_ydata(),
                                      T[1, 40_000:40_000 + M])
    finally:
        plt.close(fig)


def test_without_matplotlib_says_what_to_install():
    code = """
import sys
sys.modules["matplotlib"] = None
import numpy as np
from corvane.multi_profile import MultiMatrixProfile
from corvane.plot import plot_multi

class NoMotifs(MultiMatrixProfile):
    def motifs(self, *, max_motifs=1, **_):
        return []

T = np.random.default_rng(0).standard_normal((2, 50))
mp = NoMotifs(np.zeros((2, 41)), np.zeros((2, 41), dtype=np.int64), 10, T, True)
try:
    plot_multi(mp)
except ImportError as error:
    print(error)
"""
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert 'pip install "corvane[plot]"' in proc.stdout


# ---------------------------------------------------------------------------
# Several columns of a file.


@pytest.fixture(scope="module")
def table(tmp_path_factory):
    """A CSV file: a time column, the planted series as columns a, b, c, and
    a column of text."""
    T = planted()
    times = pd.date_range("2024-05-01", periods=T.shape[1], freq="15min")
    frame = pd.DataFrame({"time": times, **dict(zip(NAMES, T)), "site": "north"})
    path = tmp_path_factory.mktemp("multi") / "sensors.csv"
    frame.to_csv(path, index=False)
    return {"path": path, "T": T, "times": times, "folder": path.parent}


@pytest.mark.parametrize("column, every, rows, names, described", [
    ("a,c", False, [0, 2], ("a", "c"), "columns 'a', 'c'"),
    ("3, 1", False, [2, 0], ("c", "a"), "columns 'c', 'a'"),
    (None, True, [0, 1, 2], NAMES, "columns 'a', 'b', 'c'"),
    ("b", True, [1], None, "column 'b'"),
])
def test_reading_several_columns(table, column, every, rows, names, described):
    series = read_series(str(table["path"]), column, every=every)
    want = table["T"][rows]
    np.testing.assert_array_equal(series.values, want[0] if len(rows) == 1 else want)
    assert series.names == names
    assert series.description == f"{table['path']}, {described}"
    assert list(series.timestamps) == list(table["times"])
    assert series.time_name == "time"


@pytest.fixture(scope="module")
def other_files(tmp_path_factory):
    """Three columns (0 to 3, 1 to 4, 4 to 7) as a 2-D .npy file, the first
    and last as a structured one (a field of text between), all three as a
    text file without a header; and a CSV file with a header name holding a
    comma."""
    folder = tmp_path_factory.mktemp("others")
    values = np.arange(4.0)[:, None] + np.arange(3.0) ** 2
    np.save(folder / "plain.npy", values)
    fields = np.zeros(4, dtype=[("x", "f8"), ("tag", "U3"), ("y", "i4")])
    fields["x"], fields["y"] = values[:, 0], values[:, 2]
    np.save(folder / "fields.npy", fields)
    write(folder, "bare.txt", "".join(f"{a} {b} {c}\n" for a, b, c in values))
    write(folder, "comma.csv", 'x,"a,b"\n1,2\n3,4\n')
    return folder


@pytest.mark.parametrize("name, column, want, names", [
    ("plain.npy", None, [[0, 1, 2, 3], [1, 2, 3, 4], [4, 5, 6, 7]],
     ("column 0", "column 1", "column 2")),
    ("plain.npy", "2,0", [[4, 5, 6, 7], [0, 1, 2, 3]], ("column 2", "column 0")),
    ("fields.npy", None, [[0, 1, 2, 3], [4, 5, 6, 7]], ("x", "y")),
    ("bare.txt", "1,2", [[1, 2, 3, 4], [4, 5, 6, 7]], ("column 1", "column 2")),
    ("comma.csv", "a,b", [2, 4], None),
])
def test_reading_several_columns_of_other_files(other_files, name, column, want, names):
    series = read_series(str(other_files / name), column, every=True)
    np.testing.assert_array_equal(series.values, want)
    assert series.names == names


@pytest.mark.parametrize("content, column, every, message", [
    ("time,a,b\n1,2,3\n4,5,6\n", "a,a", False, "column 'a' is chosen twice"),
    ("time,a,b\n1,2,3\n4,5,6\n", "b,zzz", False, "no column named 'zzz'"),
    ("when,a\n2024-01-01,2\n2024-01-02,5\n", "a,when", False,
     "column 'when' holds timestamps"),
    ("when,site\n2024-01-01,north\n2024-01-02,south\n", None, True, "has no column of numbers"),
    ("a;b\n0,5;1\n1,5;2\n", None, True, "'0,5' is not a number (column 'a') (decimal commas?"),
])
def test_choosing_columns_badly(tmp_path, content, column, every, message):
    with pytest.raises(InputError, match=re.escape(message)):
        read_series(str(write(tmp_path, "bad.csv", content)), column, every=every)


def reported_motifs(stdout):
    """(i, j, distance, dimension names) of each motif the command printed."""
    lines = stdout.splitlines()
    start = next(k for k, line in enumerate(lines) if line.startswith("Motifs")) + 2
    motifs = []
    for line in lines[start:]:
        if not line.strip():
            break
        _, i, j, distance, names = line.split(None, 4)
        motifs.append((int(i), int(j), float(distance), names.split(", ")))
    return motifs


@pytest.mark.parametrize("option, rows, suffix", [
    (["--column", "a,c"], [0, 2], ".csv"),
    (["-c", "3,2,1"], [2, 1, 0], ".npy"),
    (["--all-columns"], [0, 1, 2], ".csv"),
])
def test_several_columns_from_the_command_line(engine, table, tmp_path, option, rows, suffix):
    out, picture = tmp_path / f"p{suffix}", tmp_path / "p.png"
    proc = run(table["path"], "-m", M, *option, "-t", 1, "--top", 2, "--out", out,
               "--plot", picture)
    assert proc.returncode == 0, proc.stderr
    T = table["T"][rows]
    d, windows = len(rows), T.shape[1] - M + 1
    mp = corvane.matrix_profile(T, M, threads=1)
    names = [f"P_{k}" for k in range(d)] + [f"I_{k}" for k in range(d)]
    if suffix == ".npy":
        saved = np.load(out)
        assert list(saved.dtype.names) == names
        P = np.array([saved[f"P_{k}"] for k in range(d)])
        I = np.array([saved[f"I_{k}"] for k in range(d)])
    else:
        saved = pd.read_csv(out)
        assert list(saved.columns) == ["time"] + names
        assert list(pd.to_datetime(saved["time"])) == list(table["times"][:windows])
        P = saved[names[:d]].to_numpy().T
        I = saved[names[d:]].to_numpy().T
    np.testing.assert_array_equal(P, mp.P)
    np.testing.assert_array_equal(I, mp.I)
    # STUMPY keeps about 1e-7 of rounding at the file's exact repeat.
    reference, _ = stumpy.mstump(T, M)
    np.testing.assert_allclose(P, reference, rtol=0, atol=1e-6)

    assert f"{d} dimensions of 300 values, window length m = {M}" in proc.stdout
    expected = mp.motifs(max_motifs=2)
    printed = reported_motifs(proc.stdout)
    assert [(i, j, dims) for i, j, _, dims in printed] == [
        (x.i, x.j, [NAMES[rows[e]] for e in x.dimensions]) for x in expected]
    np.testing.assert_allclose([p[2] for p in printed], [x.distance for x in expected],
                               rtol=1e-5)
    assert picture.read_bytes()[:8] == PNG_SIGNATURE


def test_one_column_of_several_runs_as_one_series(table, tmp_path):
    """--all-columns on a file of one column of numbers is the profile of
    that column, as if it had been chosen."""
    path = tmp_path / "one.csv"
    pd.DataFrame({"time": table["times"], "b": table["T"][1], "site": "north"}).to_csv(
        path, index=False)
    outputs = []
    for option in (["--all-columns"], ["--column", "b"]):
        out = tmp_path / f"p{len(outputs)}.csv"
        proc = run(path, "-m", M, *option, "-t", 1, "--out", out)
        assert proc.returncode == 0, proc.stderr
        outputs.append((proc.stdout.replace(str(out), "OUT"), out.read_text()))
    assert outputs[0] == outputs[1]
    assert outputs[0][1].startswith("time,P,I,left_P")


@pytest.mark.parametrize("extra, message, status", [
    (["--column", "a,c", "--ab", "B"], "--ab needs one column", 1),
    (["--all-columns", "-k", "2"], "-k/--neighbours 2 needs one column", 1),
    (["--all-columns", "--regimes", "2"], "--regimes needs one column", 1),
    (["--column", "a", "--all-columns"], "argument --all-columns: not allowed with argument "
     "-c/--column", 2),
])
def test_options_of_one_column_refused_for_several(table, extra, message, status):
    extra = [table["path"] if arg == "B" else arg for arg in extra]
    proc = run(table["path"], "-m", M, *extra)
    assert proc.returncode == status and proc.stdout == ""
    (line,) = proc.stderr.splitlines()
    assert line.startswith("corvane: error: ") and message in line, line
