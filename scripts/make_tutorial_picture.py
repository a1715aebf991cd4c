"""Draws the tutorial's picture, docs/tutorial.png, with the tutorial's own
code: the Python blocks of docs/tutorial.md, in order, up to the one that
writes tutorial.png.

    python scripts/make_tutorial_picture.py [OUT.png]     # default docs/tutorial.png

The test suite draws it again and compares it with the committed picture
(tests/python/test_tutorial.py); after a change to how profiles are drawn,
run this and commit the new picture. Needs corvane and matplotlib.
"""
import contextlib
import io
import os
import re
import shutil
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
TUTORIAL = ROOT / "docs" / "tutorial.md"
PICTURE = "tutorial.png"

# matplotlib's own defaults, whatever the machine's matplotlibrc says, and a
# fixed size and resolution where the drawing code leaves them open.
PINNED = {"figure.figsize": (13.0, 5.0), "figure.dpi": 100, "savefig.dpi": 100}


def blocks_up_to_the_picture(text):
    """The tutorial's Python blocks, up to the one that writes the picture."""
    blocks = re.findall(r"```python\n(.*?)```", text, flags=re.S)
    for n, code in enumerate(blocks):
        if PICTURE in code:
            return blocks[:n + 1]
    raise SystemExit(f"no block of {TUTORIAL} writes {PICTURE}")


def main(out):
    import matplotlib
    import matplotlib.style

    matplotlib.use("Agg")
    matplotlib.style.use("default")
    code = "\n".join(blocks_up_to_the_picture(TUTORIAL.read_text()))
    here = os.getcwd()
    with tempfile.TemporaryDirectory() as work:
        os.chdir(work)
        try:
            with matplotlib.rc_context(PINNED), contextlib.redirect_stdout(io.StringIO()):
                exec(compile(code, str(TUTORIAL), "exec"), {"__name__": "__tutorial__"})
        finally:
            os.chdir(here)
        shutil.copyfile(Path(work) / PICTURE, out)
    print(f"picture written to {out}")


if __name__ == "__main__":
    main(Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "docs" / PICTURE)
