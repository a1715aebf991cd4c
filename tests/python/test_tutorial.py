"""The README's tutorial runs as written, and the package documents itself."""
import inspect
import os
import re
import subprocess
import sys
from pathlib import Path

import corvane

ROOT = Path(__file__).resolve().parents[2]


def tutorial_code():
    readme = (ROOT / "README.md").read_text()
    section = readme.split("\n## Tutorial\n", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"```python\n(.*?)```", section, flags=re.S)
    assert len(blocks) >= 5
    return "\n".join(blocks)


def test_tutorial_runs_top_to_bottom(tmp_path):
    proc = subprocess.run([sys.executable, "-c", tutorial_code()], cwd=tmp_path,
                          capture_output=True, text=True, timeout=300,
                          env=dict(os.environ, MPLBACKEND="Agg"))
    assert proc.returncode == 0, proc.stderr
    assert (tmp_path / "tutorial.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # The picture the README shows is committed beside it.
    assert (ROOT / "docs" / "tutorial.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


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
