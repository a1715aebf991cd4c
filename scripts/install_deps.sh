#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build and test corvane:
# compilers' companions from apt (pocketfft's header, GoogleTest, Clang with
# its libFuzzer runtime) and the Python packages from PyPI. Safe to run
# again; installs only what is missing.
set -euo pipefail

apt_install_missing() {
  local missing=()
  for pkg in "$@"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
  done
  if ((${#missing[@]})); then
    export DEBIAN_FRONTEND=noninteractive
    if [[ -z ${apt_updated:-} ]]; then
      apt-get update -qq
      apt_updated=1
    fi
    apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}

apt_install_missing gemmi-dev libgtest-dev cmake g++ clang
# libFuzzer and the sanitizer runtimes of the installed Clang.
clang_major=$(clang --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -n 1)
apt_install_missing "libclang-rt-${clang_major}-dev"

python3 -m pip install -q --root-user-action=ignore --upgrade \
  "numpy>=1.21" "pytest>=7" "tqdm>=4.50" "stumpy>=1.12" "matplotlib>=3.5" \
  "dask[distributed]>=2023.6" "hypothesis>=6.100"
