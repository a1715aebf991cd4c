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
        top, bottom, *beside = fig.axes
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
        # Beside them, every occurrence of every motif, z-normalized.
        if k:
            (shapes,) = beside
            assert shapes.get_position().x0 > top.get_position().x1
            assert len(shapes.lines) == sum(len(x.occurrences) for x in motifs)
            for line in shapes.lines:
                assert abs(np.mean(line.get_ydata())) < 1e-9
        else:
            assert beside == []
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


def test_long_series_are_drawn_decimated_and_regimes_marked(tmp_path):
    """10^6 values drawn as the minimum and maximum of each stretch (every
    spike kept); regime boundaries as vertical lines on both axes."""
    from corvane.plot import decimated

    rng = np.random.default_rng(1)
    values = np.cumsum(rng.standard_normal(10**6))
    values[123_457] = 1e4  # a spike
    values[500_000:500_100] = np.nan
    x, y = decimated(values)
    assert len(x) <= 8192 and np.all(np.diff(x) >= 0)
    assert np.nanmax(y) == 1e4 and np.nanmin(y) == np.nanmin(values)
    np.testing.assert_array_equal(y, np.where(np.isnan(y), np.nan, values[x]))
    short = np.arange(100.0)
    np.testing.assert_array_equal(decimated(short)[1], short)

    t = np.arange(3000)
    S = np.where(t < 1800, np.sin(2 * np.pi * t / 60), np.sign(np.sin(2 * np.pi * t / 45)))
    S = S + 0.1 * rng.standard_normal(3000)
    mp = corvane.matrix_profile(S, 60)
    fig = mp.plot(2, regimes=2)
    try:
        top, bottom = fig.axes[:2]
        boundary = int(mp.regimes(2).boundaries[0])
        for ax in (top, bottom):
            assert any(list(line.get_xdata()) == [boundary, boundary] for line in ax.lines)
    finally:
        plt.close(fig)
    ab = corvane.matrix_profile(S, 60, S[:1000])
    with pytest.raises(ValueError, match="AB-join"):
        ab.plot(regimes=2)


def test_a_plot_saved_to_a_file_leaves_no_figure_open(tmp_path):
    mp = corvane.matrix_profile(corvane.example_series(), 100)
    before = plt.get_fignums()
    for n in range(3):
        mp.plot(1, path=tmp_path / f"p{n}.png")
    assert plt.get_fignums() == before
    fig = mp.plot(1)  # without a path: a pyplot figure, for plt.show()
    assert plt.get_fignums() == before + [fig.number]
    plt.close(fig)
