#!/usr/bin/env bash
# Installs what the benchmarks need beyond the build's own packages: GDAL
# (only the comparison program links it; the library and the tests never do)
# and matplotlib for the chart of the ratios.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh libgdal-dev

if ! python3 -c "import matplotlib" >/dev/null 2>&1; then
  python3 -m pip install -q matplotlib
fi
