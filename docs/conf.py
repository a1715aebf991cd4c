"""Sphinx configuration of corvane's documentation site.

Pages are Markdown (MyST: the same files read well on a code host), the
API reference comes from the package's numpydoc docstrings. The package is
documented from this source tree; its compiled engine is not needed (it is
mocked), so the site builds without building the extension.

    bash scripts/build_docs.sh            # into build/docs, warnings are errors
"""
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))

project = "corvane"
author = "the corvane developers"
copyright = "corvane developers"
release = re.search(r'^version = "([^"]+)"', (ROOT / "pyproject.toml").read_text(),
                    flags=re.M).group(1)
version = release

extensions = [
    "myst_parser",
    "numpydoc",
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
]

source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_build"]

# Indented blocks are program output and shell lines; fenced blocks say
# their language.
highlight_language = "none"

# Markdown: anchors for links to sections (page.md#section) up to level 3.
myst_heading_anchors = 3

# The docstrings give every type in numpydoc sections; signatures stay plain.
autodoc_typehints = "none"
autodoc_member_order = "bysource"
autodoc_mock_imports = ["corvane._engine"]
autosummary_generate = False

numpydoc_show_class_members = False
numpydoc_class_members_toctree = False

html_theme = "alabaster"
html_title = f"corvane {release}"
html_static_path = []
