#!/usr/bin/env bash
# Builds the Python package as a wheel, installs it into a fresh virtual
# environment (build/pyvenv) and runs the pytest suites against the installed
# package: once as usual and once under Python's debug allocator. The suites
# include the robustness test (hypothesis; NORLDB_ROBUSTNESS_EXAMPLES sets
# its examples per group) and the posting stress test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

venv=build/pyvenv
wheels=build/pywheel
python=${PYTHON:-python3}

rm -rf "$venv" "$wheels"
"$python" -m venv "$venv"
"$venv/bin/python" -m pip install -q numpy pytest pyogrio hypothesis
# The extra norldb4py[geo] (data frames, Arrow, the command line's conversions
# and tiles) for the tests of the Pythonic layer: what a user installs.
"$venv/bin/python" -m pip install -q geopandas pandas pyarrow shapely
# The extra norldb4py[dask] for the tile pyramid on a LocalCluster
# (tests/python/test_tile_pyramid.py).
"$venv/bin/python" -m pip install -q "dask[dataframe]" distributed dask-geopandas fsspec
# Real map data for the round trip of tests/python/test_natural_earth.py.
bash demo/fetch-natural-earth.sh

echo "== building the norldb4py wheel"
"$venv/bin/python" -m pip wheel -q --no-deps -w "$wheels" .
"$venv/bin/python" -m pip install -q "$wheels"/norldb4py-*.whl

echo "== pytest (installed package)"
# Run from outside the source tree so that only the installed package is
# importable.
cd tests/python
"../../$venv/bin/python" -m pytest -q -p no:cacheprovider .

echo "== pytest under the debug allocator (PYTHONMALLOC=debug)"
# Catches buffer overruns, use after free and allocation without the GIL in
# the extension's use of Python's allocators; the robustness groups and the
# posting threads run under it too.
PYTHONMALLOC=debug "../../$venv/bin/python" -m pytest -q -p no:cacheprovider .
