#!/usr/bin/env bash
# Builds everything and runs every test: the C++ tests (ctest) in a release
# build and again under AddressSanitizer + UndefinedBehaviorSanitizer, then
# the Python tests (pytest) against the installed module. Warnings are errors.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install_deps.sh

jobs=$(nproc)
python3 -m pip install -q --root-user-action=ignore . \
  --config-settings=cmake.define.CORVANE_WERROR=ON

for variant in release sanitize; do
  dir="build/tests-$variant"
  if [[ $variant == sanitize ]]; then
    flags=(-DCORVANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo)
  else
    flags=(-DCMAKE_BUILD_TYPE=Release)
  fi
  cmake -S . -B "$dir" -DCORVANE_BUILD_TESTS=ON -DCORVANE_WERROR=ON "${flags[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
done

python3 -m pytest -q tests/python
