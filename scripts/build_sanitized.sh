#!/usr/bin/env bash
# Builds the core once under AddressSanitizer + UndefinedBehaviorSanitizer
# (RelWithDebInfo, warnings are errors) into build/tests-sanitize: the C++
# tests, which ctest runs there, and both Python extensions, which
# scripts/test_python_asan.sh runs the Python tests against. One build for
# both, so that the sanitized core is compiled once. Safe to run again: it
# rebuilds only what changed.
set -euo pipefail
cd "$(dirname "$0")/.."

python=$PWD/.venv/bin/python
[[ -x $python ]] || { echo "error: no .venv; run scripts/install_deps.sh" >&2; exit 1; }
# The extensions' binding library, which a build outside pip needs in the
# venv (pip's own builds take it from pyproject.toml's build requirements).
"$python" -m pip install -q "nanobind>=2.15,<3"

dir=build/tests-sanitize
cmake -S . -B "$dir" -DCORVANE_BUILD_TESTS=ON -DCORVANE_BUILD_PYTHON=ON \
  -DCORVANE_SANITIZE=ON -DCORVANE_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPython_EXECUTABLE="$python" >/dev/null
cmake --build "$dir" -j "$(nproc)"
