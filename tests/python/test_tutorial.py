"""The tutorial (docs/tutorial.md) runs as written, its picture is current,
and the package documents itself."""
import inspect
import math
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import corvane

ROOT = Path(__file__).resolve().parents[2]


# A code block, then (after a blank line) what it prints, indented.
BLOCK = re.compile(r"```python\n(.*?)```\n(?:\n((?:    [^\n]*\n|\n(?=    ))+))?", flags=re.S)
MARK = "--- next block ---"
TUTORIAL = ROOT / "docs" / "tutorial.md"
PICTURE = ROOT / "docs" / "tutorial.png"


def guide_blocks(guide):
    """(code, shown output) of every Python block of a page of the guide."""
    return [(code, textwrap.dedent(shown or "").strip())
            for code, shown in BLOCK.findall(guide.read_text())]


NUMBER = re.compile(r"-?\d+(?:\.\d*)?(?:e[+-]?\d+)?")


def same_text(printed, shown):
    """The same words (spacing aside) and the same numbers within a relative
    1e-9 (their last digits may differ where a computation is defined up
    to rounding)."""
    def words(text):
        return NUMBER.sub("#", text).split()

    numbers = [(float(a), float(b)) for a, b in zip(NUMBER.findall(printed),
                                                   NUMBER.findall(shown))]
    return (words(printed) == words(shown)
            and len(NUMBER.findall(printed)) == len(NUMBER.findall(shown))
            and all(math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-12) for a, b in numbers))


def assert_guide_runs(guide, tmp_path):
    """Run a page's blocks top to bottom in a fresh interpreter, in
    tmp_path; each must print what the page shows under it. Returns the
    blocks."""
    blocks = guide_blocks(guide)
    assert blocks
    code = "\n".join(f"{c}\nprint({MARK!r})" for c, _ in blocks)
    proc = subprocess.run([sys.executable, "-c", code], cwd=tmp_path,
                          capture_output=True, text=True, timeout=300,
                          env=dict(os.environ, MPLBACKEND="Agg"))
    assert proc.returncode == 0, proc.stderr
    printed = proc.stdout.split(MARK + "\n")
    for (block, shown), out in zip(blocks, printed):
        assert same_text(out, shown), f"{block}\nprints\n{out}\n{guide.name} shows\n{shown}"
    return blocks


def test_tutorial_runs_top_to_bottom_and_prints_what_it_shows(tmp_path):
    assert len(assert_guide_runs(TUTORIAL, tmp_path)) >= 5
    assert (tmp_path / "tutorial.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_committed_picture_is_what_the_tutorial_draws(tmp_path):
    from matplotlib.testing.compare import compare_images

    drawn = tmp_path / "tutorial.png"
    proc = subprocess.run([sys.executable, str(ROOT / "scripts" / "make_tutorial_picture.py"),
                           str(drawn)], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    # None when the RMS difference of the pixels (0-255) is within tol; a
    # colour, line width or layout changed moves it by about 2 or more.
    difference = compare_images(str(PICTURE), str(drawn), tol=0.5)
    assert difference is None, (
        f"{difference}\ndocs/tutorial.png is stale: python scripts/make_tutorial_picture.py")


def test_public_functions_have_numpydoc_docstrings():
    public = [getattr(corvane, name) for name in corvane.__all__]
    public += [corvane.MatrixProfile.motifs, corvane.MatrixProfile.discords,
               corvane.MatrixProfile.plot]
    for item in public:
        if inspect.isfunction(item):
            doc = inspect.getdoc(item)
            assert "Returns\n-------" in doc, item
            if set(inspect.signature(item).parameters) - {"self"}:
                assert "Parameters\n----------" in doc, item
        else:
            assert inspect.getdoc(item), item
