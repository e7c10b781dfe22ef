#!/usr/bin/env bash
# Installs what the benchmarks need beyond the build's own packages: GDAL
# (only the comparison program links it; the library and the tests never do)
# and matplotlib for the chart of the ratios.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

packages=(libgdal-dev)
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

if ! python3 -c "import matplotlib" >/dev/null 2>&1; then
  python3 -m pip install -q matplotlib
fi
