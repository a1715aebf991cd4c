#!/usr/bin/env bash
# The wheel as a user gets it: installed into a fresh venv (build/smoke-venv)
# that has none of the test tools, by pip with binary wheels only (corvane's
# dependencies from PyPI), with a PATH that holds only that venv's bin
# directory, so no compiler is reachable and nothing can be built from
# source; then scripts/smoke_test_wheel.py checks the wheel's files, a
# self-join, motifs and the `corvane` command.
#
#   scripts/smoke_test_wheel.sh [WHEEL]   (default: the one in build/wheelhouse)
set -euo pipefail
cd "$(dirname "$0")/.."

if (($#)); then
  wheel=$1
else
  wheels=(build/wheelhouse/corvane-*.whl)
  if ((${#wheels[@]} != 1)) || [[ ! -f ${wheels[0]} ]]; then
    echo "error: want one wheel in build/wheelhouse (scripts/build_wheel.sh)" >&2
    exit 1
  fi
  wheel=${wheels[0]}
fi
wheel=$(realpath "$wheel")
repo=$PWD
venv=$repo/build/smoke-venv
work=$repo/build/smoke
rm -rf "$venv" "$work"
mkdir -p "$work"

# The same interpreter as .venv's, bare.
base=$(.venv/bin/python -c 'import sys; print(sys._base_executable)')
"$base" -m venv "$venv"

# Nothing of the caller's setup leaks in: no other interpreter, package path
# or compiler.
unset PYTHONPATH PYTHONHOME VIRTUAL_ENV CC CXX CPATH C_INCLUDE_PATH CPLUS_INCLUDE_PATH LD_PRELOAD
(
  export PATH=$venv/bin
  cd "$work"
  python -m pip install -q --only-binary=:all: "$wheel"
  python "$repo/scripts/smoke_test_wheel.py" "$wheel" "$repo/python/corvane"
)
