#!/usr/bin/env bash
# Runs the Python tests of the native code against the extensions built with
# AddressSanitizer and UndefinedBehaviorSanitizer: the build of
# scripts/build_sanitized.sh (the one the sanitized C++ tests use), laid out
# as a package in build/python-asan (never installed), the sanitizer
# runtime preloaded into the interpreter, leak detection on with the
# interpreter's own allocations suppressed (tests/python/lsan.supp). Child
# processes of the tests inherit the same setup, so a sanitizer report in
# any of them fails its test.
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
bash scripts/build_sanitized.sh
rm -rf "$target"
cmake --install build/tests-sanitize --prefix "$target" >/dev/null
cp -R python/corvane/. "$target/corvane/"
echo "sanitized build of the extensions: $((SECONDS - build_start)) s"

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
# No idle BLAS threads in the processes whose exit the leak checker stops
# and scans.
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1

"$python" -c 'import _corvane, sys; f = _corvane.__file__; print("sanitized module:", f); sys.exit("python-asan" not in f)'
# Only the tests that drive the extension's native code in a way no other
# test here does: the sanitizers look for memory errors and undefined
# behaviour there, and scripts/test.sh runs every test without them. Left
# out are tests of Python code over the same joins, or whose time goes into
# Python alone under the sanitizer's allocator.
not_native=(
  # The command line, the plots and the tutorial: files, arguments and
  # pictures, in child processes that each import pandas or matplotlib.
  --ignore=tests/python/test_cli.py
  --ignore=tests/python/test_plot.py
  --ignore=tests/python/test_tutorial.py
  --ignore=tests/python/test_multi_plot_cli.py
  # Chains and regimes, multi-dimensional motifs: Python over a finished
  # profile (the latter's from STUMPY's mstump). The package's import
  # graph: its source files.
  --ignore=tests/python/test_layers.py
  --ignore=tests/python/test_chains_and_regimes.py
  --ignore=tests/python/test_multi_motifs.py
  # Pan profiles: Python over anytime joins (test_anytime runs those), with
  # pictures and the command line in child processes.
  --ignore=tests/python/test_pan.py
  # The comparisons with STUMPY: most of their time is its JIT compiler.
  # Series as dirty are joined by test_distributed's adversarial tests, and
  # the k nearest and the left and right profiles are checked against the
  # brute force. The same joins on other values, where the values take no
  # other native path: the accuracy tests keep one kind of series (a walk
  # at an offset of 1e6, which the join scales into range; hard_data's
  # families, spikes and gaps among them, all stay). One -k only: a second
  # one would replace the first.
  -k "not stumpy and not (test_accuracy_against_brute_force and (noise or walk]))"
  # Likewise the cluster's k nearest keep the z-normalized join, its
  # adversarial series a raw self-join and a z-normalized AB-join; the
  # anytime guide's examples are joins that test_anytime runs.
  --deselect "tests/python/test_distributed.py::test_k_nearest_give_the_same_bits[False]"
  --deselect "tests/python/test_distributed.py::test_adversarial_series_give_the_same_bits[True-False]"
  --deselect "tests/python/test_distributed.py::test_adversarial_series_give_the_same_bits[False-True]"
  --deselect tests/python/test_anytime.py::test_the_guide_runs_and_prints_what_it_shows
  # The Python reference against numpy.
  --deselect tests/python/test_properties.py::test_exact_reference_agrees_with_brute_force
  # Interrupts and faults handled by Python and Dask around plain joins
  # (native cancellation: test_ctrl_c_stops_a_long_join_every_time, and a
  # handler raising in a join: test_interrupts_go_to_the_handler_in_place[own]).
  --deselect "tests/python/test_matrix_profile.py::test_interrupts_go_to_the_handler_in_place[ignore]"
  --deselect tests/python/test_distributed.py::test_ctrl_c_cancels_the_tasks_every_time
  --deselect tests/python/test_distributed.py::test_a_killed_worker_changes_nothing
  --deselect tests/python/test_distributed.py::test_example_finds_the_demo_motif
)
# One test process per core (pytest-xdist). A memory error or undefined
# behaviour aborts its process, which fails the test it ran; but a leak is
# reported as a worker exits, after its tests have passed, and xdist does not
# look at a worker's exit status: so the output is read for every report.
log=build/python-asan.log
status=0
# The node ids above are relative to the checkout.
"$python" -m pytest -q -p no:cacheprovider --rootdir=. -n "$(nproc)" tests/python \
  "${not_native[@]}" 2>&1 | tee "$log" || status=$?
if grep -qE '^(SUMMARY: (Address|Leak|UndefinedBehavior)Sanitizer|.*runtime error: )' "$log"; then
  echo "error: a sanitizer reported in a test process (above; log: $log)" >&2
  exit 1
fi
exit "$status"
