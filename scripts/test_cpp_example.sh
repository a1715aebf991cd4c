#!/usr/bin/env bash
# The C++ library as a program without Python uses it: installs the release
# build (headers, library, package config) into a prefix, builds
# examples/cpp against it with find_package(corvane), and runs it on the
# example series, which must give the tutorial's motif and discord.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/tests-release
prefix=build/cpp-prefix
example=build/cpp-example
rm -rf "$prefix" "$example"
cmake --install "$build" --prefix "$prefix" >/dev/null
cmake -S examples/cpp -B "$example" -DCMAKE_PREFIX_PATH="$PWD/$prefix" >/dev/null
cmake --build "$example" >/dev/null
.venv/bin/python -c "import corvane, numpy; numpy.savetxt('$example/series.txt', corvane.example_series())"
out=$("$example/self_join" "$example/series.txt" 100)
echo "$out"
grep -q "^motif: 300 and 1400, distance 0.7676" <<<"$out"
grep -q "^discord: 911, distance 11.42" <<<"$out"
echo "C++ example against the installed library: ok"
