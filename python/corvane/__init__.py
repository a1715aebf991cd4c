"""corvane: matrix profiles of time series, exact to the bit and fast.

The central call is :func:`matrix_profile`, which returns a
:class:`MatrixProfile` holding the distance ``P`` of every window to its
nearest match and the match's index ``I``::

    import corvane
    P, I = corvane.matrix_profile(T, m)             # self-join
    P, I = corvane.matrix_profile(T, m, T_B)        # AB-join
    P, I = corvane.matrix_profile(T, m, normalize=False)  # raw Euclidean
"""
from .matrix_profile import MatrixProfile, matrix_profile

__all__ = ["MatrixProfile", "matrix_profile"]
