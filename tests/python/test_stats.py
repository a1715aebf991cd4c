"""compute_mean_std and sliding_dot_product from Python."""

import math

import numpy as np
import pytest

NAN = float("nan")


def _windows(T, m):
    return np.lib.stride_tricks.sliding_window_view(T, m)


@pytest.mark.parametrize(
    "T, m, means, stds",
    [
        ([5.0] * 12, 4, [5.0] * 9, [0.0] * 9),  # 1/4 is exact
        ([5.0] * 12, 3, [5.0] * 10, [NAN] * 10),  # 75/3 - 25 < 0
        (
            [0.1, 0.2, 0.3, 0.4, 0.5],
            1,
            [0.1, 0.20000000000000004, 0.30000000000000004, 0.3999999999999999, 0.5],
            None,
        ),
        ([1, 2, 3, NAN, 5, 6, 7, 8, 9], 2, [1.5, 2.5] + [NAN] * 6,
         [0.5, 0.5] + [NAN] * 6),
        ([1.0, 2.0, 3.0, 4.0], 4, [2.5], [math.sqrt(1.25)]),
        ([], 1, [], []),
        ([1.0, 2.0], 3, [], []),
    ],
)
def test_compute_mean_std_exact_values(cv, T, m, means, stds):
    got_means, got_stds = cv.compute_mean_std(np.array(T, dtype=float), m)
    assert got_means.tolist() == pytest.approx(means, abs=0, rel=0, nan_ok=True)
    if stds is not None:
        assert got_stds.tolist() == pytest.approx(stds, abs=0, rel=0, nan_ok=True)


@pytest.mark.parametrize("n, m", [(50, 1), (50, 7), (50, 50), (1000, 64)])
def test_compute_mean_std_matches_numpy(cv, n, m):
    T = np.random.default_rng(n + m).standard_normal(n) * 3 + 1
    means, stds = cv.compute_mean_std(T, m, stream=5)
    windows = _windows(T, m)
    np.testing.assert_allclose(means, windows.mean(axis=1), rtol=1e-9, atol=1e-12)
    if m > 1:
        np.testing.assert_allclose(stds, windows.std(axis=1), rtol=1e-8)


def test_compute_mean_std_rejects_zero_window(cv):
    with pytest.raises(ValueError) as err:
        cv.compute_mean_std(np.arange(5.0), 0)
    assert str(err.value) == "window length m must be at least 1"


def test_compute_mean_std_refuses_window_whose_length_wraps_small(cv):
    # m = 2**64 - 1 wraps the result length around to n + 2.
    with pytest.raises(ValueError) as err:
        cv.compute_mean_std(np.arange(5.0), 2**64 - 1)
    assert str(err.value) == "window length m exceeds the series length plus one"


@pytest.mark.parametrize(
    "n, m", [(5, 3), (1, 1), (10, 10), (64, 1), (257, 13), (1000, 999)]
)
def test_sliding_dot_product_matches_numpy(cv, n, m):
    rng = np.random.default_rng(100 * n + m)
    T, Q = rng.standard_normal(n), rng.standard_normal(m)
    got = cv.sliding_dot_product(T, Q)
    expected = np.convolve(T, Q[::-1], mode="valid")
    assert got.shape == (n - m + 1,)
    np.testing.assert_allclose(got, expected, rtol=1e-9, atol=1e-10 * m)


def test_sliding_dot_product_small_exact_case(cv):
    got = cv.sliding_dot_product(np.arange(1.0, 6.0), np.array([1.0, -1.0, 2.0]))
    np.testing.assert_allclose(got, [5.0, 7.0, 9.0], rtol=1e-13)


@pytest.mark.parametrize(
    "n, m, expected",
    [
        (5, 0, [0.0] * 6),  # empty query: the zero-filled buffer
        (0, 0, [0.0]),
        (0, 1, []),
        (4, 5, []),
    ],
)
def test_sliding_dot_product_degenerate_lengths(cv, n, m, expected):
    got = cv.sliding_dot_product(np.arange(float(n)), np.ones(m))
    assert got.tolist() == expected

