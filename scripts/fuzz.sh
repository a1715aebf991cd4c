#!/usr/bin/env bash
# Builds the libFuzzer harness of the C++ core (Clang, AddressSanitizer and
# UndefinedBehaviorSanitizer; tests/fuzz) and fuzzes for a bounded time,
# starting from the corpus kept in tests/fuzz/corpus. New inputs go to
# build/fuzz/corpus (kept between runs), a failing input to
# build/fuzz/artifacts; the run's log is build/fuzz/fuzz.log.
#
#   scripts/fuzz.sh [SECONDS] [libFuzzer options...]     (default 60 s)
#
# Exits non-zero when the harness finds a failure; the log's tail shows it.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
dir=build/fuzz

CXX=clang++ cmake -S . -B "$dir" -DCORVANE_BUILD_FUZZERS=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j 2 --target fuzz_core >/dev/null
mkdir -p "$dir/corpus" "$dir/artifacts"

echo "fuzzing the core for ${seconds} s (log: $dir/fuzz.log)"
status=0
"$dir/tests/fuzz/fuzz_core" -max_total_time="$seconds" -timeout=60 \
  -print_final_stats=1 -artifact_prefix="$dir/artifacts/" "$@" \
  "$dir/corpus" tests/fuzz/corpus/core >"$dir/fuzz.log" 2>&1 || status=$?
if ((status != 0)); then
  tail -n 60 "$dir/fuzz.log"
  echo "fuzzing found a failure (exit $status); inputs in $dir/artifacts" >&2
  exit "$status"
fi
grep -E '^#[0-9]+[[:space:]]+DONE|^stat::(number_of_executed_units|average_exec_per_sec|new_units_added)' \
  "$dir/fuzz.log"
