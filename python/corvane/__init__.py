"""corvane: matrix profiles of time series, exact to the bit and fast.

A matrix profile answers, for every window of ``m`` values of a series, how
far it is from its nearest match elsewhere. Small values are repeated
patterns (motifs), large ones are anomalies (discords)::

    import corvane
    T = corvane.example_series()                  # or any 1-D array
    mp = corvane.matrix_profile(T, 100)           # self-join; P, I = mp
    mp.motifs(k=3)                                # [Motif(i, j, distance), ...]
    mp.discords(k=3)                              # [Discord(i, distance), ...]
    mp.plot(path="profile.png")                   # needs corvane[plot]
    s = corvane.stream(T, 100); s.update(0.3)     # a growing profile: the new
                                                  # window's anomaly score
    corvane.match(T[300:400], T)                  # [Match(i, distance), ...]
    corvane.distance_profile(T[300:400], T)       # distance to every window

Functions
---------
matrix_profile
    The matrix profile (P) and the index of every match (I) of a series, or
    of one series against another (AB-join); z-normalized or raw Euclidean.
anytime
    A matrix profile computed a step at a time: a good guess at once,
    refined for as long as you like, exact at the end.
distance_profile
    The distance of one query to every window of a series (MASS).
match
    Every window of a series within a distance of a query, nearest first.
pan_matrix_profile
    The profiles of many window lengths at once (anytime, coarse to fine),
    with the lengths where a motif ends.
stream
    A matrix profile that grows with its series, value by value, with each
    new window's anomaly score; the same bits as a join of the whole series.
example_series
    A built-in series with a planted motif and a planted anomaly.

Results
-------
MatrixProfile
    What :func:`matrix_profile` returns: ``P``, ``I``, and the methods
    ``motifs``, ``discords`` and ``plot``.
MultiMatrixProfile
    What :func:`matrix_profile` returns for several series at once (a 2-D
    array or a DataFrame): ``P`` and ``I`` with a row per dimension count,
    and the methods ``subspace``, ``mdl``, ``motifs`` and ``plot``.
Motif, Discord, Match
    Named tuples: ``(i, j, distance)``, ``(i, distance)``, ``(i, distance)``.

The command line ``corvane PATH -m 100`` (or ``python -m corvane``) does the
same for a file; ``corvane --help`` lists its options.
"""
from importlib.metadata import PackageNotFoundError, version

from ._profiles import MatrixProfile, MultiMatrixProfile
from ._results import Discord, Match, Motif, Regimes
from .anytime import AnytimeProfile, anytime
from .distance_profile import distance_profile
from .example import example_series
from .match import match
from .matrix_profile import matrix_profile
from .pan import PanMatrixProfile, pan_matrix_profile
from .stream import MatrixProfileStream, stream

try:
    __version__ = version("corvane")
except PackageNotFoundError:  # a source tree on the path, not installed
    __version__ = "unknown"

__all__ = [
    "AnytimeProfile",
    "Discord",
    "Match",
    "MatrixProfile",
    "MatrixProfileStream",
    "MultiMatrixProfile",
    "Motif",
    "PanMatrixProfile",
    "Regimes",
    "anytime",
    "distance_profile",
    "example_series",
    "match",
    "matrix_profile",
    "pan_matrix_profile",
    "stream",
]
