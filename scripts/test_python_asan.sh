#!/usr/bin/env bash
# Runs the Python tests against the extension built with AddressSanitizer and
# UndefinedBehaviorSanitizer: a separate build (build/python-asan, a pip
# target directory, never installed), the sanitizer runtime preloaded into
# the interpreter, leak detection on with the interpreter's own allocations
# suppressed (tests/python/lsan.supp). Child processes of the tests inherit
# the same setup, so a sanitizer report in any of them fails its test.
set -euo pipefail
cd "$(dirname "$0")/.."

target=build/python-asan
# The project venv's interpreter: a link to the base interpreter's binary,
# not a launcher script (pyenv's shims are bash scripts, which the preloaded
# sanitizer would check too).
python=$PWD/.venv/bin/python
[[ -x $python ]] || { echo "error: no .venv; run scripts/install_deps.sh" >&2; exit 1; }
[[ $(head -c 4 "$(realpath "$python")") == $'\x7fELF' ]] ||
  { echo "error: $python is no executable binary" >&2; exit 1; }
build_start=$SECONDS
CMAKE_BUILD_PARALLEL_LEVEL=2 "$python" -m pip install -q --root-user-action=ignore \
  --no-deps --upgrade --target "$target" . \
  --config-settings=cmake.define.CORVANE_SANITIZE=ON \
  --config-settings=cmake.define.CORVANE_WERROR=ON \
  --config-settings=cmake.build-type=RelWithDebInfo \
  --config-settings=build-dir=build/python-asan-build
echo "sanitized build of the extension: $((SECONDS - build_start)) s"

# libstdc++ comes with the runtime: the sanitizer's exception interceptor
# must find it loaded, and the interpreter itself does not link it.
export LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)"
export PYTHONPATH="$PWD/$target${PYTHONPATH:+:$PYTHONPATH}"
# Every object on malloc, where the sanitizer sees it.
export PYTHONMALLOC=malloc
# MemoryError, not a sanitizer report, for an allocation that cannot be had.
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
export LSAN_OPTIONS="suppressions=$PWD/tests/python/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS=print_stacktrace=1
export CORVANE_STRESS_SECONDS="${CORVANE_ASAN_STRESS_SECONDS:-10}"
# No idle BLAS threads in the processes whose exit the leak checker stops
# and scans.
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1

"$python" -c 'import _corvane, sys; f = _corvane.__file__; print("sanitized module:", f); sys.exit("python-asan" not in f)'
"$python" -m pytest -q -p no:cacheprovider tests/python
