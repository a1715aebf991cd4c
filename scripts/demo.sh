#!/usr/bin/env bash
# Installs corvane with matplotlib into the project's venv (.venv) and runs
# the example: the matrix profile of a built-in series with a planted motif
# and a planted anomaly, its picture written to motif_and_anomaly.png.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install_deps.sh --demo
.venv/bin/python -m pip install -q ".[plot]"
.venv/bin/python examples/find_motif_and_anomaly.py
echo "corvane is installed in .venv; to use it: . .venv/bin/activate"
