"""The command line, end to end in a subprocess."""
import os
import signal
import importlib.metadata
import subprocess
import sys
import sysconfig
import time
from pathlib import Path

import numpy as np
import pytest

import corvane

M = 100
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def run(*args, cwd=None, module=True):
    command = [sys.executable, "-m", "corvane"] if module else [
        str(Path(sysconfig.get_path("scripts")) / "corvane")]
    env = dict(os.environ, MPLBACKEND="Agg")
    return subprocess.run(command + [str(a) for a in args], capture_output=True, text=True,
                          timeout=120, cwd=cwd, env=env)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """The example series as CSV (with a header and two columns), NPY and
    plain text (one column, no header)."""
    folder = tmp_path_factory.mktemp("series")
    T = corvane.example_series()
    csv = folder / "series.csv"
    with open(csv, "w") as out:
        out.write("time,value\n")
        out.writelines(f"{t},{v!r}\n" for t, v in enumerate(T.tolist()))
    npy = folder / "series.npy"
    np.save(npy, T)
    txt = folder / "series.txt"
    txt.write_text("\n".join(repr(v) for v in T.tolist()) + "\n")
    return {"csv": csv, "npy": npy, "txt": txt, "T": T, "folder": folder}


def reported(stdout, heading):
    """The rows of a table the command printed, as lists of numbers."""
    lines = stdout.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(heading)) + 2
    rows = []
    for line in lines[start:]:
        if not line.strip():
            break
        rows.append([float(cell) for cell in line.split()])
    return rows


@pytest.mark.parametrize("kind, extra", [("csv", ["--column", "value"]), ("csv", ["-c", "1"]),
                                         ("npy", []), ("txt", [])])
def test_top_motifs_and_discords(files, kind, extra):
    proc = run(files[kind], "-m", M, *extra)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""  # no progress bar when stderr is not a terminal
    mp = corvane.matrix_profile(files["T"], M)
    motifs = reported(proc.stdout, "Motifs")
    discords = reported(proc.stdout, "Discords")
    assert [(int(r[1]), int(r[2])) for r in motifs] == [(x.i, x.j) for x in mp.motifs()]
    assert [int(r[1]) for r in discords] == [x.i for x in mp.discords()]
    np.testing.assert_allclose([r[3] for r in motifs], [x.distance for x in mp.motifs()],
                               rtol=1e-5)
    assert "2000 values, window length m = 100, z-normalized self-join" in proc.stdout


def test_outputs_and_options(files, tmp_path):
    """--out as .npy and .csv holds P and I; --plot writes a PNG; --raw,
    --threads, -k and an AB-join reach the computation."""
    T = files["T"]
    half = files["folder"] / "half.npy"
    np.save(half, T[:1200])
    proc = run(files["csv"], "-m", 50, "-c", "value", "--ab", half, "--raw", "-t", 1, "-k", 2,
               "--out", tmp_path / "p.npy", "--plot", tmp_path / "p.png")
    assert proc.returncode == 0, proc.stderr
    mp = corvane.matrix_profile(T, 50, T[:1200], normalize=False, threads=1)
    saved = np.load(tmp_path / "p.npy")
    np.testing.assert_array_equal(saved["P"], mp.P)
    np.testing.assert_array_equal(saved["I"], mp.I)
    assert len(reported(proc.stdout, "Motifs")) == 2
    assert "raw Euclidean AB-join against" in proc.stdout
    assert (tmp_path / "p.png").read_bytes()[:8] == PNG_SIGNATURE
    assert str(tmp_path / "p.png") in proc.stdout

    proc = run(files["npy"], "-m", M, "--out", tmp_path / "p.csv", "-k", 0, module=False)
    assert proc.returncode == 0, proc.stderr
    table = np.genfromtxt(tmp_path / "p.csv", delimiter=",", names=True)
    mp = corvane.matrix_profile(T, M)
    columns = [("P", mp.P), ("I", mp.I), ("left_P", mp.left[0]), ("left_I", mp.left[1]),
               ("right_P", mp.right[0]), ("right_I", mp.right[1])]
    assert list(table.dtype.names) == [name for name, _ in columns]
    for name, want in columns:
        np.testing.assert_array_equal(table[name], want)


def test_exclusion_zone_and_regimes(files, tmp_path):
    """--exclusion-zone reaches the join (here an AB-join of the series with
    itself, which then equals the self-join); --regimes prints FLUSS's
    boundaries, and needs a self-join."""
    T = files["T"]
    proc = run(files["npy"], "-m", M, "--ab", files["npy"], "--exclusion-zone", 25,
               "--out", tmp_path / "p.npy", "--regimes", 2)
    assert proc.returncode == 1 and "--regimes needs a self-join" in proc.stderr
    proc = run(files["npy"], "-m", M, "--ab", files["npy"], "--exclusion-zone", 25,
               "--out", tmp_path / "p.npy")
    assert proc.returncode == 0, proc.stderr
    saved = np.load(tmp_path / "p.npy")
    self_join = corvane.matrix_profile(T, M)
    np.testing.assert_allclose(saved["P"], self_join.P, atol=1e-10)
    assert saved.dtype.names == ("P", "I")  # no sides for an AB-join
    proc = run(files["npy"], "-m", M, "--regimes", 3)
    assert proc.returncode == 0, proc.stderr
    line = next(x for x in proc.stdout.splitlines() if x.startswith("Regime boundaries"))
    shown = line.split(": ", 1)[1]
    want = sorted(self_join.regimes(3).boundaries.tolist())
    assert shown == (" ".join(map(str, want)) or "none found")


def test_missing_values_in_text(tmp_path):
    """Empty cells and NaN are missing values: their windows get no match."""
    T = np.cumsum(np.random.default_rng(0).standard_normal(300))
    cells = [repr(v) for v in T.tolist()]
    cells[100], cells[200] = "", "NaN"
    path = tmp_path / "gaps.csv"
    path.write_text("# a comment\ntime;value\n\n"
                    + "\n".join(f"{t};{v}" for t, v in enumerate(cells)) + "\n")
    proc = run(path, "-m", 20, "-c", "value", "--out", tmp_path / "p.npy")
    assert proc.returncode == 0, proc.stderr
    assert "40 of 281 windows have no match" in proc.stdout
    T[[100, 200]] = np.nan
    np.testing.assert_array_equal(np.load(tmp_path / "p.npy")["P"], corvane.matrix_profile(T, 20).P)


def test_quoted_cells_hold_the_delimiter(tmp_path):
    """A quoted cell is one cell, delimiter and all: the column chosen is
    read, not a piece of its neighbour."""
    T = np.cumsum(np.random.default_rng(1).standard_normal(200))
    path = tmp_path / "places.csv"
    path.write_text("time,location,value\n" + "".join(
        f'{t},"48.85,{t % 7}.0",{v!r}\n' for t, v in enumerate(T.tolist())))
    proc = run(path, "-m", 20, "-c", "value", "--out", tmp_path / "p.npy")
    assert proc.returncode == 0, proc.stderr
    np.testing.assert_array_equal(np.load(tmp_path / "p.npy")["P"], corvane.matrix_profile(T, 20).P)


def write(folder, name, content):
    path = folder / name
    if isinstance(content, bytes):
        path.write_bytes(content)
    else:
        path.write_text(content)
    return path


BAD_INPUT = [
    # (file name, content or None, extra arguments, message, exit status)
    ("absent.csv", None, [], "absent.csv: no such file", 1),
    ("folder", "dir", [], "is a directory", 1),
    ("binary.csv", b"\x00\xff\xfe\x81" * 50, [], "is not a text file", 1),
    ("broken.npy", b"\x93NUMPY garbage", [], "is not a readable .npy file", 1),
    ("words.csv", "value\n1.0\n2.5\nabc\n4\n", ["-m", "2"], "line 4: 'abc' is not a number", 1),
    # A quoted thousands separator is one cell, and no number (it was read as 1).
    ("thousands.csv", 'day,count\n2024-01-01,"1,200"\n2024-01-02,"1,350"\n',
     ["-m", "2", "-c", "count"], "line 2: '1,200' is not a number", 1),
    ("short.txt", "1\n2\n3\n4\n5\n", ["-m", "6"],
     "window length m = 6 is larger than the series", 1),
    ("blank.csv", "time,value\n1,\n2,\n3,\n", ["-c", "value", "-m", "2"], "the column is empty", 1),
    ("header.csv", "time,value\n", ["-c", "value", "-m", "2"], "the column is empty", 1),
    ("empty.txt", "", ["-m", "2"], "holds no values", 1),
    ("two.csv", "time,value\n1,2\n3,4\n", ["-m", "2"], "has 2 columns (time, value)", 1),
    ("two.csv", "time,value\n1,2\n3,4\n", ["-m", "2", "-c", "speed"], "no column named 'speed'", 1),
    ("ok.txt", "1\n2\n3\n4\n5\n", ["-m", "2", "--out", "p.txt"], "must end in .npy or .csv", 1),
    # A file name matplotlib cannot write, refused before the join (and a
    # name without an extension, which it would have saved under another).
    ("ok.txt", "1\n2\n3\n4\n5\n", ["-m", "2", "--plot", "p.tif2"], "--plot p.tif2: the name must end in", 1),
    ("ok.txt", "1\n2\n3\n4\n5\n", ["-m", "2", "--plot", "noext"], "--plot noext: the name must end in", 1),
    ("ok.txt", "1\n2\n3\n4\n5\n", ["-m", "0"], "argument -m/--window: 0 is less than 1", 2),
    ("ok.txt", "1\n2\n3\n4\n5\n", ["-m", "2"], "need m >= 3, not 2", 1),
    ("ok.txt", "1\n2\n3\n4\n5\n", [], "the following arguments are required: -m", 2),
]


@pytest.mark.parametrize("name, content, extra, message, status", BAD_INPUT)
def test_bad_input_gets_one_line(tmp_path, name, content, extra, message, status):
    if content == "dir":
        (tmp_path / name).mkdir()
    elif content is not None:
        write(tmp_path, name, content)
    args = extra if "-m" in extra or status == 2 else ["-m", "3"] + extra
    proc = run(tmp_path / name, *args, cwd=tmp_path)
    assert proc.returncode == status
    assert proc.stdout == ""
    lines = proc.stderr.splitlines()
    assert len(lines) == 1, proc.stderr
    assert lines[0].startswith("corvane: error: ") and message in lines[0], lines[0]


def test_plot_without_matplotlib(files, tmp_path):
    code = ("import sys; sys.modules['matplotlib'] = None; from corvane.cli import main; "
            f"sys.exit(main([{str(files['npy'])!r}, '-m', '100', '--plot', "
            f"{str(tmp_path / 'p.png')!r}]))")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 1 and proc.stdout == ""
    assert proc.stderr.strip() == ('corvane: error: --plot: plotting needs matplotlib: '
                                   'pip install "corvane[plot]" (or pip install matplotlib)')


@pytest.mark.parametrize("delay", [0.0, 0.1, 0.3])
def test_ctrl_c_ends_with_one_line_and_status_130(tmp_path, delay):
    """SIGINT from outside (as a terminal sends it), a moment after the join
    has started: the command says it was interrupted and exits with 130."""
    path = tmp_path / "long.npy"
    np.save(path, np.cumsum(np.random.default_rng(0).standard_normal(2**18)))
    # Python's own SIGINT handler even where this test runs with SIGINT
    # ignored (a background job inherits that), as in a terminal.
    code = ("import logging, signal, sys; from corvane.cli import main; "
            "signal.signal(signal.SIGINT, signal.default_int_handler); "
            "log = logging.getLogger('corvane'); log.setLevel(logging.DEBUG); "
            "log.addHandler(logging.StreamHandler()); "
            f"sys.exit(main([{str(path)!r}, '-m', '100', '--threads', '2']))")
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        for line in proc.stderr:
            if line.startswith("join started"):
                break
        time.sleep(delay)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert (proc.returncode, out, err) == (130, "", "corvane: interrupted\n")


def test_version_and_a_series_too_short_for_a_self_join(tmp_path):
    proc = run("--version", cwd=tmp_path)
    assert proc.returncode == 0 and proc.stdout.strip() == f"corvane {corvane.__version__}"
    assert corvane.__version__ == importlib.metadata.version("corvane")
    path = write(tmp_path, "six.txt", "1\n5\n2\n7\n3\n4\n")
    proc = run(path, "-m", 4, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert ("the series is too short for a self-join (two windows of 4 values more than "
            "the exclusion zone of 1 apart need at least 6 values)") not in proc.stdout
    proc = run(path, "-m", 5, cwd=tmp_path)
    assert ("no window has a match: the series is too short for a self-join (two windows "
            "of 5 values more than the exclusion zone of 2 apart need at least 8 values)"
            in proc.stdout)
