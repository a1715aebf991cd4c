#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build and test corvane:
# compilers' companions from apt (pocketfft's header, GoogleTest) and the
# Python packages from PyPI. Safe to run again; installs only what is missing.
set -euo pipefail

apt_packages=(gemmi-dev libgtest-dev cmake g++)
missing=()
for pkg in "${apt_packages[@]}"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi

python3 -m pip install -q --root-user-action=ignore --upgrade \
  "numpy>=1.21" "pytest>=7" "tqdm>=4.50" "stumpy>=1.12" "matplotlib>=3.5" \
  "dask[distributed]>=2023.6"
