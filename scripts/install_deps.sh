#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build corvane, from apt, and
# makes the project's virtual environment .venv, which every later step uses
# (.venv/bin/python). Debian's own python3 is externally managed: pip may
# not install into it, only into a venv. Safe to run again; installs only
# what is missing, and keeps a .venv that works.
#
#   scripts/install_deps.sh          what the test command needs besides:
#                                    GoogleTest, Clang with its libFuzzer
#                                    runtime and, with Debian's python3, its
#                                    debug symbols (python3.X-dbg)
#   scripts/install_deps.sh --demo   only what building the package needs: a
#                                    compiler, CMake, pocketfft's header and,
#                                    with Debian's python3, its venv module
#                                    and C headers (python3.X-venv, -dev)
#
# The Python packages come later, from pyproject.toml's dependencies and
# extras, when corvane is installed into .venv.
set -euo pipefail
cd "$(dirname "$0")/.."

mode="test"
case ${1:-} in
  "") ;;
  --demo) mode=demo ;;
  *) echo "usage: $0 [--demo]" >&2; exit 2 ;;
esac

apt_install_missing() {
  local missing=()
  # Installed, not merely known: a removed package keeps its configuration
  # files and a record that `dpkg -s` still answers for.
  for pkg in "$@"; do
    [[ $(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null) == "install ok installed" ]] ||
      missing+=("$pkg")
  done
  if ((${#missing[@]})); then
    echo "apt: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    if [[ -z ${apt_updated:-} ]]; then
      apt-get update -qq
      apt_updated=1
    fi
    apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}

# pocketfft ships as one header; Debian's gemmi-dev carries it.
apt_install_missing g++ cmake gemmi-dev
if [[ $mode == test ]]; then
  apt_install_missing libgtest-dev clang
  # libFuzzer and the sanitizer runtimes of the installed Clang.
  clang_major=$(clang --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -n 1)
  apt_install_missing "libclang-rt-${clang_major}-dev"
fi

# The venv is made from the python3 found on PATH: pyenv's where CI has
# one, Debian's /usr/bin/python3 on a stock machine.
command -v python3 >/dev/null || apt_install_missing python3
base=$(python3 -c 'import os, sys; print(os.path.realpath(sys.executable))')
pyver=$(python3 -c 'import sys; print("python%d.%d" % sys.version_info[:2])')
debian_python=false
dpkg -S "$base" >/dev/null 2>&1 && debian_python=true

# Debian splits venv's ensurepip and the C headers (which nanobind's build
# needs) off its interpreter into packages named after its version.
py_ok() { python3 -c "import sys, sysconfig, os; $1" >/dev/null 2>&1; }
has_ensurepip='import ensurepip'
has_headers='sys.exit(not os.path.isfile(os.path.join(sysconfig.get_paths()["include"], "Python.h")))'
if $debian_python; then
  py_ok "$has_ensurepip" || apt_install_missing "$pyver-venv"
  py_ok "$has_headers" || apt_install_missing "$pyver-dev"
fi
py_ok "$has_ensurepip" || { echo "error: $base cannot make a venv (no ensurepip)" >&2; exit 1; }
py_ok "$has_headers" || { echo "error: $base has no C headers (Python.h)" >&2; exit 1; }

# Debian's interpreter is stripped: without its debug symbols the
# sanitizers' reports cannot name its functions, and the leak suppressions
# for the interpreter's own objects (tests/python/lsan.supp), which match
# those names, match nothing.
if [[ $mode == test ]] && $debian_python; then
  apt_install_missing "$pyver-dbg"
fi

# A .venv whose interpreter is gone (its base Python removed or moved), or
# left without pip by an interrupted creation, is made anew.
if [[ -e .venv ]] && ! .venv/bin/python -c 'import pip' >/dev/null 2>&1; then
  echo "removing .venv: its interpreter does not run or has no pip"
  rm -rf .venv
fi
if [[ ! -e .venv ]]; then
  python3 -m venv .venv
  echo "created .venv from $(.venv/bin/python -c 'import sys; print(sys._base_executable)') ($(.venv/bin/python -V))"
fi
