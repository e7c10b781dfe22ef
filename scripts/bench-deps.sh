#!/usr/bin/env bash
# Installs what the benchmarks need beyond the build's own packages: GDAL
# (only the comparison program links it; the library and the tests never do)
# and matplotlib for the chart of the ratios.
#
# With --python it also makes the Python benchmark's own virtual environment,
# build/pybench: Debian's python3 with its GDAL bindings (python3-gdal, the
# feature-by-feature peer), pyogrio, pyarrow and geopandas from PyPI, and the
# norldb4py wheel built from this tree. None of these becomes a dependency of
# the package or of its tests.
set -euo pipefail
cd "$(dirname "$0")/.."

python_too=0
[ "${1:-}" = "--python" ] && python_too=1

if [ $python_too -eq 1 ]; then
  bash scripts/install-deps.sh libgdal-dev python3-gdal python3-venv
else
  bash scripts/install-deps.sh libgdal-dev
fi

if ! python3 -c "import matplotlib" >/dev/null 2>&1; then
  python3 -m pip install -q matplotlib
fi

if [ $python_too -eq 1 ]; then
  venv=build/pybench
  # The system interpreter, so that the venv sees Debian's osgeo package.
  if [ ! -x "$venv/bin/python" ]; then
    /usr/bin/python3 -m venv --system-site-packages "$venv"
  fi
  "$venv/bin/python" -m pip install -q --upgrade pip
  "$venv/bin/python" -m pip install -q "numpy>=2.0" pyogrio pyarrow geopandas matplotlib
  echo "== building the norldb4py wheel for the Python benchmark"
  # Built by the interpreter that builds the test wheel (scripts/test-python.sh):
  # the system one would compile against Debian's older NumPy headers. Both are
  # CPython 3.11, so the wheel installs into either.
  rm -rf build/pybench-wheel
  python3 -m pip wheel -q --no-deps -w build/pybench-wheel .
  "$venv/bin/python" -m pip install -q --force-reinstall --no-deps build/pybench-wheel/norldb4py-*.whl
fi
