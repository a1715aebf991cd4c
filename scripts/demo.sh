#!/usr/bin/env bash
# Installs corvane and runs the example: the matrix profile of a built-in
# series with a planted motif and a planted anomaly.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install_deps.sh
python3 -m pip install -q --root-user-action=ignore .
python3 examples/find_motif_and_anomaly.py
