"""A picture of a matrix profile: the series above its profile (each
dimension above the profile, for a multi-dimensional one); a pan matrix
profile as a heat map below its series."""
from __future__ import annotations

from typing import TYPE_CHECKING, Any, List, Optional

import numpy as np

from ._inputs import as_count
from ._results import (AnalysedMultiProfile, AnalysedPanProfile, AnalysedProfile, Motif,
                       MultiMotif, Suggestion)

if TYPE_CHECKING:
    from matplotlib.figure import Figure

INSTALL_HINT = (
    'plotting needs matplotlib: pip install "corvane[plot]" (or pip install matplotlib)'
)

# Motifs take the default colour cycle without its red, which marks discords.
_MOTIF_COLOURS = ["C0", "C2", "C4", "C1", "C9", "C6", "C8", "C5", "C7"]
_DISCORD_COLOUR = "C3"


def pyplot() -> Any:
    """matplotlib.pyplot, or an ImportError that says what to install."""
    try:
        import matplotlib.pyplot as plt
    except ImportError as error:
        raise ImportError(INSTALL_HINT) from error
    return plt


def use_file_backend() -> None:
    """Draw without a display (matplotlib's Agg backend), for programs that
    only write files; an ImportError that says what to install if matplotlib
    is missing."""
    try:
        import matplotlib
    except ImportError as error:
        raise ImportError(INSTALL_HINT) from error
    matplotlib.use("Agg")


def file_formats() -> List[str]:
    """The file extensions matplotlib can save to (png, pdf, svg, ...)."""
    try:
        from matplotlib.figure import Figure
    except ImportError as error:
        raise ImportError(INSTALL_HINT) from error
    return sorted(Figure().canvas.get_supported_filetypes())


def _finite_or_nan(values: np.ndarray) -> np.ndarray:
    return np.where(np.isfinite(values), values, np.nan)


# Lines of more points than this are drawn decimated: a screen shows a few
# thousand columns, and matplotlib would spend seconds on 10^6 points.
DECIMATE_ABOVE = 8192


def decimated(values: np.ndarray, columns: int = DECIMATE_ABOVE // 2) -> tuple:
    """(x, y) to draw `values` with: all of them when few, else the minimum
    and maximum of each of `columns` stretches (in their order), so that
    every spike stays visible. Stretches of missing values stay gaps."""
    values = _finite_or_nan(np.asarray(values, dtype=np.float64))
    n = len(values)
    if n <= 2 * columns:
        return np.arange(n), values
    edges = np.linspace(0, n, columns + 1).astype(np.int64)
    x, y = [], []
    for a, b in zip(edges[:-1], edges[1:]):
        stretch = values[a:b]
        if np.isnan(stretch).all():
            x += [a, b - 1]
            y += [np.nan, np.nan]
            continue
        low, high = a + int(np.nanargmin(stretch)), a + int(np.nanargmax(stretch))
        first, last = sorted((low, high))
        x += [first, last]
        y += [values[first], values[last]]
    return np.array(x), np.array(y)


def _znormalized(window: np.ndarray) -> np.ndarray:
    spread = window.std()
    return (window - window.mean()) / spread if spread > 0 else window - window.mean()


def plot(
    profile: AnalysedProfile,
    k: int = 3,
    *,
    path: Any = None,
    title: Optional[str] = None,
    regimes: Optional[int] = None,
    figsize: tuple = (13.0, 5.0),
    timestamps: Any = None,
) -> "Figure":
    """Draw the series above its matrix profile, motifs and discords marked,
    and the motifs' occurrences overlaid beside.

    Parameters
    ----------
    profile : MatrixProfile
        What :func:`corvane.matrix_profile` returned.
    k : int, default 3
        How many motifs and discords to mark (see
        :meth:`corvane.MatrixProfile.motifs` and :meth:`corvane.MatrixProfile.discords`);
        0 marks none.
    path : str or path-like, optional
        Also save the figure there (the format follows the extension, e.g.
        ``.png``, ``.svg``, ``.pdf``).
    title : str, optional
        Title above the series; by default the window length and the kind of
        join.
    regimes : int, optional
        Also mark the boundaries between this many regimes (see
        :meth:`corvane.MatrixProfile.regimes`; self-joins).
    figsize : (float, float), default (13, 5)
        Width and height in inches.
    timestamps : array-like, optional
        The time of each value of ``T`` (e.g. a ``pandas.DatetimeIndex``
        or a ``datetime64`` array; any numbers also do), drawn on the x
        axis in place of the index: a window is marked at its start's
        time. By default the x axis is the index.

    Returns
    -------
    matplotlib.figure.Figure
        The series ``T`` (each motif's windows drawn over it in the motif's
        colour, each discord's window in red) above the profile ``P`` (the
        same windows marked at their start), on a shared x axis; beside
        them, when there are motifs, every occurrence of each motif
        z-normalized and overlaid. Series longer than 8192 values are drawn
        as the minimum and maximum of 4096 stretches. Without `path` it is
        made with pyplot, so ``plt.show()`` shows it (close it with
        ``plt.close(fig)`` when drawing many); with `path` it is only saved,
        and kept outside pyplot's list of open figures.

    Raises
    ------
    ImportError
        If matplotlib is not installed; install the ``plot`` extra:
        ``pip install "corvane[plot]"``.
    ValueError
        If `regimes` is given for an AB-join, or `timestamps` does not hold
        one time per value of ``T``.

    Notes
    -----
    For an AB-join only `T` and its profile are drawn; a motif's partner in
    `T_B` is named in the legend, and its occurrences are windows of `T_B`.
    """
    k = as_count(k, "k", minimum=0)
    boundaries = profile.regimes(regimes).boundaries if regimes is not None else None
    T, P, m = profile.T, profile.nearest[0], profile.m
    x = _x_values(timestamps, len(T))
    motifs = profile.motifs(k)
    fig = _new_figure(figsize, registered=path is None)
    grid = fig.add_gridspec(2, 2, height_ratios=[3, 2], width_ratios=[4, 1])
    ax_t = fig.add_subplot(grid[0, 0])
    ax_p = fig.add_subplot(grid[1, 0], sharex=ax_t)
    for ax, values, grey in ((ax_t, T, "0.35"), (ax_p, P, "0.2")):
        drawn, y = decimated(values)
        ax.plot(x[drawn], y, color=grey, lw=0.8)

    # The best marks are drawn last, on top of those they overlap.
    self_join = profile.T_B is None
    for rank, motif in enumerate(motifs):
        z = 3 + 2 * (k - rank)
        colour = _MOTIF_COLOURS[rank % len(_MOTIF_COLOURS)]
        starts = (motif.i, motif.j) if self_join else (motif.i,)
        partner = f"{motif.i} and {motif.j}" if self_join else f"{motif.i} (T_B: {motif.j})"
        label = f"motif {rank + 1}: {partner}, d = {motif.distance:.3g}"
        for n, start in enumerate(starts):
            ax_t.plot(x[start:start + m], _finite_or_nan(T[start:start + m]), color=colour,
                      lw=1.8, label=label if n == 0 else None, zorder=z)
            ax_p.plot(x[start], P[start], "o", color=colour, ms=6, zorder=z)
    for rank, discord in enumerate(profile.discords(k)):
        z = 2 + 2 * (k - rank)
        start = discord.i
        ax_t.plot(x[start:start + m], _finite_or_nan(T[start:start + m]), color=_DISCORD_COLOUR,
                  lw=1.4, ls="--",
                  label=f"discord {rank + 1}: {start}, d = {discord.distance:.3g}", zorder=z)
        ax_p.plot(x[start], P[start], "v", color=_DISCORD_COLOUR, ms=7, zorder=z)
    for n, boundary in enumerate([] if boundaries is None else boundaries):
        for ax in (ax_t, ax_p):
            ax.axvline(x[boundary], color="k", ls=":", lw=1.2,
                       label="regime boundary" if n == 0 and ax is ax_t else None)
    if motifs:
        _draw_occurrences(fig.add_subplot(grid[:, 1]), profile, motifs)

    kind = "self-join" if self_join else "AB-join"
    distance = "z-normalized" if profile.normalize else "raw Euclidean"
    ax_t.set_title(title if title is not None else f"Matrix profile, m = {m} ({distance} {kind})")
    ax_t.set_ylabel("T")
    ax_p.set_ylabel("P: distance to\nnearest match")
    ax_p.set_xlabel("index (window start)" if timestamps is None else "time (window start)")
    if ax_t.get_legend_handles_labels()[0]:
        ax_t.legend(loc="best", fontsize="small", framealpha=0.8)
    ax_t.margins(x=0.01)
    fig.tight_layout()
    if path is not None:
        fig.savefig(path, dpi=100)
    return fig


def _x_values(timestamps: Any, n: int) -> np.ndarray:
    """Where each value of the series is drawn: its index, or its time."""
    if timestamps is None:
        return np.arange(n)
    x = np.asarray(timestamps)
    if x.shape != (n,):
        raise ValueError(f"timestamps: {len(x)} of them for a series of {n} values; "
                         "one per value is needed")
    return x


def _new_figure(figsize: tuple, registered: bool) -> "Figure":
    """A pyplot figure (``plt.show()`` shows it), or, for one only saved to a
    file, a figure outside pyplot's registry, which a loop of plots does
    not fill up."""
    if registered:
        return pyplot().figure(figsize=figsize)
    try:
        from matplotlib.figure import Figure
    except ImportError as error:
        raise ImportError(INSTALL_HINT) from error
    return Figure(figsize=figsize)


def _draw_occurrences(ax: Any, profile: AnalysedProfile, motifs: List[Motif]) -> None:
    """Every occurrence of each motif, z-normalized, in the motif's colour."""
    searched = profile.T if profile.T_B is None else profile.T_B
    m = profile.m
    for rank, motif in enumerate(motifs):
        colour = _MOTIF_COLOURS[rank % len(_MOTIF_COLOURS)]
        for occurrence in motif.occurrences:
            window = searched[occurrence.i:occurrence.i + m]
            ax.plot(np.arange(m), _znormalized(window), color=colour, lw=1.0, alpha=0.7)
    ax.set_title("motif occurrences (z-normalized)", fontsize="small")
    ax.set_xlabel("offset in window")


def plot_multi(
    mp: AnalysedMultiProfile,
    *,
    path: Any = None,
    title: Optional[str] = None,
    timestamps: Any = None,
) -> "Figure":
    """Draw each dimension of a multi-dimensional profile above its profile
    rows, the top motif marked in the dimensions it spans.

    Parameters
    ----------
    mp : MultiMatrixProfile
        What :func:`corvane.matrix_profile` returned for a two-dimensional
        series.
    path : str or path-like, optional
        Also save the figure there (the format follows the extension, e.g.
        ``.png``, ``.svg``, ``.pdf``).
    title : str, optional
        Title above the first dimension; by default the window length and
        the distance.
    timestamps : array-like, optional
        The time of each value (one per column of ``T``), drawn on the x
        axis in place of the index.

    Returns
    -------
    matplotlib.figure.Figure
        One axis per dimension, named by ``mp.names`` (else ``T[0]``,
        ``T[1]``, ...), then the profile rows, all on a shared x axis: row
        0 (each window's best match in any one dimension) and, when the top
        motif (``mp.motifs(max_motifs=1)``) spans ``k + 1 > 1`` dimensions,
        row ``k``, in which that motif is the best match. The motif's two
        windows are drawn over the dimensions it spans, and nowhere else;
        its starts are marked on row ``k``. Series longer than 8192 values
        are drawn as the minimum and maximum of 4096 stretches. Without
        `path` it is made with pyplot, so ``plt.show()`` shows it; with
        `path` it is only saved, and kept outside pyplot's list of open
        figures.

    Raises
    ------
    ImportError
        If matplotlib is not installed; install the ``plot`` extra:
        ``pip install "corvane[plot]"``.
    ValueError
        If `timestamps` does not hold one time per value.
    """
    x = _x_values(timestamps, mp.n)
    motif = _top_motif(mp)
    rows = [0] if motif is None else sorted({0, len(motif.dimensions) - 1})
    fig = _new_figure((13.0, 1.0 + 1.4 * (mp.d + len(rows))), registered=path is None)
    axes = fig.subplots(mp.d + len(rows), 1, sharex=True, squeeze=False)[:, 0]
    dimension_axes, profile_axes = axes[:mp.d], axes[mp.d:]
    for dimension, ax in enumerate(dimension_axes):
        drawn, y = decimated(mp.T[dimension])
        ax.plot(x[drawn], y, color="0.35", lw=0.8)
        ax.set_ylabel(_dimension_name(mp, dimension))
    for row, ax in zip(rows, profile_axes):
        drawn, y = decimated(mp.P[row])
        ax.plot(x[drawn], y, color="0.2", lw=0.8)
        ax.set_ylabel(f"P[{row}]: distance\nin {row + 1} of {mp.d} dim.")
    if motif is not None:
        _mark_multi_motif(mp, motif, x, dimension_axes, profile_axes[-1])

    distance = "z-normalized" if mp.normalize else "raw Euclidean"
    axes[0].set_title(title if title is not None
                      else f"Multi-dimensional matrix profile, m = {mp.m} ({distance})")
    axes[-1].set_xlabel("index (window start)" if timestamps is None else "time (window start)")
    axes[0].margins(x=0.01)
    fig.tight_layout()
    if path is not None:
        fig.savefig(path, dpi=100)
    return fig


def _dimension_name(mp: AnalysedMultiProfile, dimension: int) -> str:
    return mp.names[dimension] if mp.names else f"T[{dimension}]"


def _top_motif(mp: AnalysedMultiProfile) -> Optional[MultiMotif]:
    """The best motif, or None when no window has a match."""
    motifs = mp.motifs(max_motifs=1)
    return motifs[0] if motifs else None


def _mark_multi_motif(mp: AnalysedMultiProfile, motif: MultiMotif, x: np.ndarray,
                      dimension_axes: Any, profile_ax: Any) -> None:
    """The motif's windows over the dimensions it spans (the legend on the
    first), and its starts on its row of the profile (`profile_ax`)."""
    colour, m, row = _MOTIF_COLOURS[0], mp.m, len(motif.dimensions) - 1
    spanned = ", ".join(_dimension_name(mp, e) for e in motif.dimensions)
    label = f"motif: {motif.i} and {motif.j}, d = {motif.distance:.3g} in {spanned}"
    for dimension in motif.dimensions:
        for start in (motif.i, motif.j):
            dimension_axes[dimension].plot(
                x[start:start + m], _finite_or_nan(mp.T[dimension, start:start + m]),
                color=colour, lw=1.8, label=label)
            label = None
    dimension_axes[motif.dimensions[0]].legend(loc="best", fontsize="small", framealpha=0.8)
    for start in (motif.i, motif.j):
        profile_ax.plot(x[start], mp.P[row, start], "o", color=colour, ms=6)


def plot_pan(
    pmp: AnalysedPanProfile,
    *,
    path: Any = None,
    title: Optional[str] = None,
    k: int = 3,
    figsize: tuple = (13.0, 6.0),
) -> "Figure":
    """Draw a pan matrix profile as a heat map below its series.

    Parameters
    ----------
    pmp : PanMatrixProfile
        What :func:`corvane.pan_matrix_profile` returned.
    path : str or path-like, optional
        Also save the figure there (the format follows the extension, e.g.
        ``.png``, ``.svg``, ``.pdf``).
    title : str, optional
        Title above the series; by default the lengths and the share of
        pairs walked.
    k : int, default 3
        Mark this many suggested window lengths
        (:meth:`corvane.PanMatrixProfile.suggestions`); 0 marks none.
    figsize : (float, float), default (13, 6)
        Width and height in inches.

    Returns
    -------
    matplotlib.figure.Figure
        The series on top; below it, on a shared x axis, the heat map:
        window length (y) by window start (x), coloured by the distance
        to the nearest match divided by ``2 sqrt(m)`` (dark: a close
        match), with its colour bar; lengths not started yet and the
        positions past a length's last window are left blank. Each
        suggested length's window and its nearest match are drawn over
        the series in the suggestion's colour and marked on the heat map
        at their start and length. Series longer than 8192 values are
        drawn as 4096 stretches: the series as the minimum and maximum of
        each, the heat map as its minimum (so that motifs stay visible).
        Without `path` it is made with pyplot, so ``plt.show()`` shows it;
        with `path` it is only saved, and kept outside pyplot's list of
        open figures.

    Raises
    ------
    ImportError
        If matplotlib is not installed; install the ``plot`` extra:
        ``pip install "corvane[plot]"``.
    """
    k = as_count(k, "k", minimum=0)
    suggestions = pmp.suggestions(k)
    fig = _new_figure(figsize, registered=path is None)
    grid = fig.add_gridspec(2, 2, height_ratios=[1, 3], width_ratios=[60, 1])
    ax_t = fig.add_subplot(grid[0, 0])
    ax_h = fig.add_subplot(grid[1, 0], sharex=ax_t)
    drawn, y = decimated(pmp.T)
    ax_t.plot(drawn, y, color="0.35", lw=0.8)
    mesh = _draw_heat_map(ax_h, pmp)
    fig.colorbar(mesh, cax=fig.add_subplot(grid[1, 1]),
                 label="distance / (2 sqrt(m))")
    for rank, suggestion in enumerate(suggestions):
        _mark_suggestion(pmp, suggestion, _MOTIF_COLOURS[rank % len(_MOTIF_COLOURS)],
                         ax_t, ax_h)

    least, most = f"{pmp.fraction.min():.0%}", f"{pmp.fraction.max():.0%}"
    walked = least if least == most else f"{least} to {most}"
    ax_t.set_title(title if title is not None else
                   f"Pan matrix profile: {len(pmp.windows)} window lengths from "
                   f"{pmp.windows[0]} to {pmp.windows[-1]} (z-normalized, {walked} of "
                   "the pairs)")
    ax_t.set_ylabel("T")
    ax_h.set_ylabel("window length m")
    ax_h.set_xlabel("index (window start)")
    if suggestions:
        ax_t.legend(loc="best", fontsize="small", framealpha=0.8)
    ax_t.margins(x=0.01)
    fig.tight_layout()
    if path is not None:
        fig.savefig(path, dpi=100)
    return fig


def _draw_heat_map(ax: Any, pmp: AnalysedPanProfile) -> Any:
    """The pan profile as a mesh: a row per length (its band reaching
    halfway to the next length), a column per window start or stretch of
    them. Returns the mesh, for its colour bar."""
    PAN = pmp.PAN
    x_edges = np.arange(PAN.shape[1] + 1)
    if PAN.shape[1] > DECIMATE_ABOVE:
        x_edges = np.linspace(0, PAN.shape[1], DECIMATE_ABOVE // 2 + 1).astype(np.int64)
        # fmin ignores NaN: a stretch is blank only when all of it is.
        PAN = np.fmin.reduceat(PAN, x_edges[:-1], axis=1)
    colours = np.ma.masked_invalid(PAN)
    top = float(colours.max()) if colours.count() else 1.0
    from matplotlib import colormaps

    cmap = colormaps["viridis"].with_extremes(bad="white")
    return ax.pcolormesh(x_edges - 0.5, _row_edges(pmp.windows), colours, cmap=cmap,
                         vmin=0.0, vmax=top if top > 0 else 1.0, shading="flat",
                         rasterized=True)


def _row_edges(windows: np.ndarray) -> np.ndarray:
    """Where each length's band starts and ends on the y axis: halfway to
    its neighbours (half a unit for a single length)."""
    lengths = windows.astype(np.float64)
    if len(lengths) == 1:
        return lengths[0] + np.array([-0.5, 0.5])
    middles = (lengths[:-1] + lengths[1:]) / 2
    return np.concatenate([[2 * lengths[0] - middles[0]], middles,
                           [2 * lengths[-1] - middles[-1]]])


def _mark_suggestion(pmp: AnalysedPanProfile, suggestion: Suggestion, colour: str, ax_t: Any,
                     ax_h: Any) -> None:
    """A suggested length's window and its nearest match over the series,
    and both starts on the heat map at that length."""
    m, i = suggestion.m, suggestion.i
    match = int(pmp.profile(m).I[i])
    starts = [i] if match < 0 else [i, match]
    label = f"m = {m}: windows {' and '.join(map(str, starts))}"
    for start in starts:
        ax_t.plot(np.arange(start, start + m), _finite_or_nan(pmp.T[start:start + m]),
                  color=colour, lw=1.8, label=label)
        label = None
    ax_h.plot(starts, [m] * len(starts), "o", color=colour, mec="white", ms=7)
