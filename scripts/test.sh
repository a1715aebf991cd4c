#!/usr/bin/env bash
# Builds everything and runs every test: the C++ tests (ctest) in a release
# build and again under AddressSanitizer + UndefinedBehaviorSanitizer, a
# minute of fuzzing of the C++ core (libFuzzer), then the Python tests
# (pytest) against the installed module and again against a build under the
# sanitizers. Warnings are errors.
#
#   CORVANE_FUZZ_SECONDS     fuzzing time (default 60)
#   CORVANE_STRESS_SECONDS   length of the concurrent-threads test (default 30;
#                            CORVANE_ASAN_STRESS_SECONDS under the sanitizers,
#                            default 10)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install_deps.sh

jobs=$(nproc)
stage_start=$SECONDS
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
bash scripts/test_cpp_example.sh
echo "module install and C++ tests: $((SECONDS - stage_start)) s"

stage_start=$SECONDS
bash scripts/fuzz.sh "${CORVANE_FUZZ_SECONDS:-60}"
echo "fuzzing stage: $((SECONDS - stage_start)) s"

stage_start=$SECONDS
CORVANE_STRESS_SECONDS="${CORVANE_STRESS_SECONDS:-30}" python3 -m pytest -q tests/python
echo "Python tests: $((SECONDS - stage_start)) s"

# Last, so that pytest's summary closes the output.
bash scripts/test_python_asan.sh
