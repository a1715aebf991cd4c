"""MatrixProfile.plot with matplotlib's Agg backend (no pixel comparisons)."""
import struct
import subprocess
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402

import corvane  # noqa: E402


def png_size(path):
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR"
    return struct.unpack(">II", data[16:24])


@pytest.mark.parametrize("ab, k", [(False, 3), (True, 2), (False, 0)])
def test_plot_draws_series_above_profile(tmp_path, ab, k):
    T = corvane.example_series()
    T[700:720] = np.nan  # a gap is drawn as a gap
    mp = corvane.matrix_profile(T, 100, T[:900] if ab else None)
    path = tmp_path / "profile.png"
    fig = mp.plot(k, path=path)
    try:
        top, bottom = fig.axes
        assert top.get_shared_x_axes().joined(top, bottom)
        assert top.get_position().y0 > bottom.get_position().y1  # series above profile
        # The series, then each motif's windows (both ends in a self-join;
        # in an AB-join the end in T) and each discord's window.
        motifs, discords = mp.motifs(k), mp.discords(k)
        ends = 1 if ab else 2
        assert len(top.lines) == 1 + ends * len(motifs) + len(discords)
        assert len(bottom.lines) == 1 + ends * len(motifs) + len(discords)
        np.testing.assert_array_equal(top.lines[0].get_ydata()[700:720], np.nan)
        labels = [t.get_text() for t in top.get_legend().get_texts()] if k else []
        assert len(labels) == len(motifs) + len(discords)
        if k and not ab:
            assert labels[0].startswith(f"motif 1: {motifs[0].i} and {motifs[0].j}")
        width, height = png_size(path)
        assert (width, height) == tuple(round(v * 100) for v in fig.get_size_inches())
    finally:
        plt.close(fig)


def test_plot_without_matplotlib_says_what_to_install():
    code = """
import sys
sys.modules["matplotlib"] = None
import corvane
mp = corvane.matrix_profile(corvane.example_series(), 100)
try:
    mp.plot()
except ImportError as error:
    print(error)
"""
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert 'pip install "corvane[plot]"' in proc.stdout
