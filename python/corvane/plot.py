"""A picture of a matrix profile: the series above its profile."""
from __future__ import annotations

from typing import TYPE_CHECKING, Any, Optional

import numpy as np

from ._inputs import as_count

if TYPE_CHECKING:
    from matplotlib.figure import Figure

    from .matrix_profile import MatrixProfile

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


def _finite_or_nan(values: np.ndarray) -> np.ndarray:
    return np.where(np.isfinite(values), values, np.nan)


def plot(
    profile: "MatrixProfile",
    k: int = 3,
    *,
    path: Any = None,
    title: Optional[str] = None,
    figsize: tuple = (11.0, 5.0),
) -> "Figure":
    """Draw the series above its matrix profile, motifs and discords marked.

    Parameters
    ----------
    profile : MatrixProfile
        What :func:`corvane.matrix_profile` returned.
    k : int, default 3
        How many motifs and discords to mark (see
        :meth:`MatrixProfile.motifs` and :meth:`MatrixProfile.discords`);
        0 marks none.
    path : str or path-like, optional
        Also save the figure there (the format follows the extension, e.g.
        ``.png``, ``.svg``, ``.pdf``).
    title : str, optional
        Title above the series; by default the window length and the kind of
        join.
    figsize : (float, float), default (11, 5)
        Width and height in inches.

    Returns
    -------
    matplotlib.figure.Figure
        Two axes on a shared x axis: the series ``T`` (each motif's windows
        drawn over it in the motif's colour, each discord's window in red)
        and the profile ``P`` (the same windows marked at their start).
        Created with pyplot, so ``plt.show()`` shows it; close it with
        ``plt.close(fig)`` when drawing many.

    Raises
    ------
    ImportError
        If matplotlib is not installed; install the ``plot`` extra:
        ``pip install "corvane[plot]"``.

    Notes
    -----
    For an AB-join only `T` and its profile are drawn; a motif's partner in
    `T_B` is named in the legend.
    """
    plt = pyplot()
    k = as_count(k, "k", minimum=0)
    T, P, m = profile.T, profile.P, profile.m
    fig, (ax_t, ax_p) = plt.subplots(
        2, 1, sharex=True, figsize=figsize, gridspec_kw={"height_ratios": [3, 2]}
    )
    ax_t.plot(np.arange(len(T)), _finite_or_nan(T), color="0.35", lw=0.8)
    ax_p.plot(np.arange(len(P)), _finite_or_nan(P), color="0.2", lw=0.8)

    # The best marks are drawn last, on top of those they overlap.
    self_join = profile.T_B is None
    for rank, motif in enumerate(profile.motifs(k)):
        z = 3 + 2 * (k - rank)
        colour = _MOTIF_COLOURS[rank % len(_MOTIF_COLOURS)]
        starts = (motif.i, motif.j) if self_join else (motif.i,)
        partner = f"{motif.i} and {motif.j}" if self_join else f"{motif.i} (T_B: {motif.j})"
        label = f"motif {rank + 1}: {partner}, d = {motif.distance:.3g}"
        for n, start in enumerate(starts):
            window = np.arange(start, start + m)
            ax_t.plot(window, _finite_or_nan(T[start:start + m]), color=colour, lw=1.8,
                      label=label if n == 0 else None, zorder=z)
            ax_p.plot(start, P[start], "o", color=colour, ms=6, zorder=z)
    for rank, discord in enumerate(profile.discords(k)):
        z = 2 + 2 * (k - rank)
        start = discord.i
        window = np.arange(start, start + m)
        ax_t.plot(window, _finite_or_nan(T[start:start + m]), color=_DISCORD_COLOUR, lw=1.4,
                  ls="--", label=f"discord {rank + 1}: {start}, d = {discord.distance:.3g}",
                  zorder=z)
        ax_p.plot(start, P[start], "v", color=_DISCORD_COLOUR, ms=7, zorder=z)

    kind = "self-join" if self_join else "AB-join"
    distance = "z-normalized" if profile.normalize else "raw Euclidean"
    ax_t.set_title(title if title is not None else f"Matrix profile, m = {m} ({distance} {kind})")
    ax_t.set_ylabel("T")
    ax_p.set_ylabel("P: distance to\nnearest match")
    ax_p.set_xlabel("index (window start)")
    if ax_t.get_legend_handles_labels()[0]:
        ax_t.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize="small",
                    frameon=False)
    ax_t.margins(x=0.01)
    fig.tight_layout()
    if path is not None:
        fig.savefig(path, dpi=100)
    return fig
