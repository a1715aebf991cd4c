#!/usr/bin/env bash
# Builds the documentation site (docs/, Sphinx with MyST Markdown and
# numpydoc) into build/docs/html; every warning is an error, broken
# cross-references included. Needs the docs extra: pip install ".[docs]".
#
#   PYTHON   the interpreter to build with (default python3)
set -euo pipefail
cd "$(dirname "$0")/.."

python=${PYTHON:-python3}
rm -rf build/docs
"$python" -m sphinx -b html -W --keep-going -n -q \
  -d build/docs/doctrees docs build/docs/html
echo "documentation written to build/docs/html/index.html"
