#!/usr/bin/env bash
# Builds everything and runs every test: the package built as an sdist, a
# wheel from that sdist and a manylinux wheel repaired from it, installed
# into the project's venv (.venv) with the test tools and once more, alone,
# into a fresh venv for a smoke test; the C++ tests (ctest) in a release
# build and again under AddressSanitizer + UndefinedBehaviorSanitizer, a
# minute of fuzzing of the C++ core (libFuzzer), the documentation site
# (Sphinx, warnings are errors), then the Python tests
# (pytest) against the installed wheel and again against a build under the
# sanitizers. Warnings are errors.
#
#   CORVANE_FUZZ_SECONDS     fuzzing time (default 60)
#   CORVANE_STRESS_ROUNDS    rounds of the concurrent-threads test (default
#                            200; 20 under the sanitizers)
set -euo pipefail
cd "$(dirname "$0")/.."

stage_start=$SECONDS
bash scripts/install_deps.sh
python=$PWD/.venv/bin/python
echo "system packages and .venv: $((SECONDS - stage_start)) s"

# The module is compiled once, into the wheel; the tests run against that
# wheel as installed, with the tools from the package's test and docs extras.
stage_start=$SECONDS
bash scripts/build_wheel.sh
wheels=(build/wheelhouse/corvane-*.whl)
"$python" -m pip uninstall -q -y corvane 2>/dev/null || true
"$python" -m pip install -q "$PWD/${wheels[0]}[test,docs]"
echo "sdist, wheel, manylinux repair and install: $((SECONDS - stage_start)) s"

stage_start=$SECONDS
bash scripts/smoke_test_wheel.sh "${wheels[0]}"
echo "wheel smoke test in a fresh venv: $((SECONDS - stage_start)) s"

jobs=$(nproc)
stage_start=$SECONDS
dir=build/tests-release
cmake -S . -B "$dir" -DCORVANE_BUILD_TESTS=ON -DCORVANE_WERROR=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" -j "$jobs"
ctest --test-dir "$dir" --output-on-failure -j "$jobs"
# The sanitized build also makes the extensions that the sanitized Python
# tests use, last.
bash scripts/build_sanitized.sh
ctest --test-dir build/tests-sanitize --output-on-failure -j "$jobs"
bash scripts/test_cpp_example.sh
echo "C++ tests: $((SECONDS - stage_start)) s"

stage_start=$SECONDS
bash scripts/fuzz.sh "${CORVANE_FUZZ_SECONDS:-60}"
echo "fuzzing stage: $((SECONDS - stage_start)) s"

stage_start=$SECONDS
PYTHON=$python bash scripts/build_docs.sh
echo "documentation site: $((SECONDS - stage_start)) s"

# One test process per core (pytest-xdist): most tests spend their time in
# Python and numpy on one core, between joins that take every core.
stage_start=$SECONDS
"$python" -m pytest -q -n "$jobs" tests/python
echo "Python tests: $((SECONDS - stage_start)) s"

# Last, so that pytest's summary closes the output.
bash scripts/test_python_asan.sh
