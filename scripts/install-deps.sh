#!/usr/bin/env bash
# Installs the system packages the build needs, when they are missing. Extra
# package names given as arguments are installed the same way.
set -euo pipefail

# clang and libclang-rt-14-dev (its sanitizer and libFuzzer runtimes) build the
# fuzz targets.
packages=(g++ make pkg-config libspatialite-dev libpolyclipping-dev libgtest-dev libbenchmark-dev clang
  libclang-rt-14-dev "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

if ! command -v cmake >/dev/null 2>&1; then
  python3 -m pip install -q "cmake>=3.20"
fi
