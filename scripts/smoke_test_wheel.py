"""Checks an installed corvane wheel from the outside, as a user's program.

    python scripts/smoke_test_wheel.py WHEEL SOURCE_PACKAGE_DIR

Run by scripts/smoke_test_wheel.sh in a venv holding only the wheel and its
dependencies. Each check raises on a fault: the wheel lacks a file of the
package (python/corvane) or a built file, the modules load from elsewhere
than the venv, a compiler is within reach, the self-join, the motifs or the
command line give other results than the package's tests know.
"""
import math
import os
import re
import shutil
import subprocess
import sys
import zipfile
from importlib import metadata
from pathlib import Path

import numpy as np


def check_wheel_files(wheel: Path, source: Path) -> None:
    assert "manylinux" in wheel.name, f"{wheel.name} is not a manylinux wheel"
    names = set(zipfile.ZipFile(wheel).namelist())
    wanted = {f"corvane/{p.relative_to(source).as_posix()}" for p in source.rglob("*")
              if p.is_file() and "__pycache__" not in p.parts and p.suffix != ".pyc"}
    # The package's data and typing marker are not Python modules: the
    # first to go missing from a package list.
    assert {"corvane/data/example.npy", "corvane/py.typed"} <= wanted, sorted(wanted)
    wanted |= {"_corvane.pyi", "corvane/_engine.pyi"}
    missing = sorted(wanted - names)
    assert not missing, f"{wheel.name} lacks {missing}"
    for pattern in (r"_corvane\.[^/]*\.so", r"corvane/_engine\.[^/]*\.so"):
        assert any(re.fullmatch(pattern, n) for n in names), f"{wheel.name}: no {pattern}"


def check_installed_here() -> None:
    import _corvane

    import corvane
    from corvane import _engine

    prefix = Path(sys.prefix).resolve()
    for module in (corvane, _corvane, _engine):
        where = Path(module.__file__).resolve()
        assert prefix in where.parents, f"{module.__name__} loaded from {where}, not {prefix}"
    assert corvane.__version__ == metadata.version("corvane"), corvane.__version__
    for tool in ("cc", "gcc", "c++", "g++", "clang", "clang++", "cmake"):
        assert shutil.which(tool) is None, f"a compiler is reachable: {shutil.which(tool)}"


def brute_self_join(T: np.ndarray, m: int):
    """Every window against every other outside the exclusion zone,
    z-normalized Euclidean distance."""
    windows = np.lib.stride_tricks.sliding_window_view(T, m)
    z = (windows - windows.mean(axis=1, keepdims=True)) / windows.std(axis=1, keepdims=True)
    D = np.sqrt(np.maximum(((z[:, None, :] - z[None, :, :]) ** 2).sum(axis=2), 0.0))
    k = len(windows)
    zone = math.ceil(m / 4)
    idx = np.arange(k)
    D[np.abs(idx[:, None] - idx[None, :]) <= zone] = np.inf
    return D.min(axis=1), D.argmin(axis=1)


def check_self_join() -> None:
    import _corvane

    import corvane

    rng = np.random.default_rng(7)
    T = np.cumsum(rng.standard_normal(300))
    m = 20
    P, I = corvane.matrix_profile(T, m)
    want_P, want_I = brute_self_join(T, m)
    np.testing.assert_allclose(P, want_P, rtol=1e-9, atol=1e-9)
    np.testing.assert_array_equal(I, want_I)

    # The fixed-interface module, through its FFT (pocketfft, compiled in).
    Q = T[40:40 + m].copy()
    _corvane.initialize()
    try:
        qt = _corvane.sliding_dot_product(T, Q)
    finally:
        _corvane.finalize()
    np.testing.assert_allclose(qt, np.correlate(T, Q, mode="valid"), rtol=1e-9, atol=1e-9)


# The example series' planted motif pair and its discord, at m = 100, as the
# tutorial and the C++ example give them.
MOTIF = (300, 1400, 0.7676)
DISCORD = (911, 11.4228)


def check_motifs() -> None:
    import corvane

    mp = corvane.matrix_profile(corvane.example_series(), 100)
    motif = mp.motifs(k=1)[0]
    assert (motif.i, motif.j) == MOTIF[:2] and round(motif.distance, 4) == MOTIF[2], motif
    discord = mp.discords(k=1)[0]
    assert discord.i == DISCORD[0] and round(discord.distance, 4) == DISCORD[1], discord


def check_command_line(tmp: Path) -> None:
    import corvane

    csv = tmp / "series.csv"
    np.savetxt(csv, corvane.example_series(), header="value", comments="")
    command = shutil.which("corvane")
    assert command and Path(command).parent == Path(sys.prefix) / "bin", command
    proc = subprocess.run([command, str(csv), "-m", "100", "-q"],
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout
    i, j, d = MOTIF
    assert re.search(rf"^\s*1\s+{i}\s+{j}\s+{re.escape(str(d))}", out, re.M), out
    i, d = DISCORD
    assert re.search(rf"^\s*1\s+{i}\s+{re.escape(str(d))}", out, re.M), out


def main(argv) -> None:
    wheel, source = Path(argv[1]), Path(argv[2])
    check_wheel_files(wheel, source)
    check_installed_here()
    check_self_join()
    check_motifs()
    check_command_line(Path(os.getcwd()))
    print(f"smoke test of {wheel.name} in {sys.prefix}: ok")


if __name__ == "__main__":
    main(sys.argv)
