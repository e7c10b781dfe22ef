#!/usr/bin/env bash
# The library's main job on real map data. Installs what it needs (Debian
# packages, a virtual environment build/demo-venv with norldb4py, GeoPandas and
# matplotlib, the Natural Earth files), then:
#   1. builds one image of the Natural Earth countries and cities (each city
#      with a reference to its country), opens it with norldb4py, prints a
#      summary and draws build/demo-output/natural_earth.png from the
#      geometries the reader decodes; `norldb info` shows what the image holds;
#   2. converts with `norldb convert` (shapefile to image, image to
#      GeoPackage);
#   3. cuts the image into a tile pyramid (norldb tiles, norldb4py.tiles) and
#      serves views from it with the C++ tile cache (examples/tile_views.cpp);
#   4. runs the small C++ examples hello and tile_pyramid.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash demo/fetch-natural-earth.sh

data=build/natural-earth
out=build/demo-output
venv=build/demo-venv
python=${PYTHON:-python3}
[ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
py="$venv/bin/python"
# The extra norldb4py[geo] (data frames, the command line's conversions and
# tiles) and matplotlib for the map.
"$py" -m pip install -qq numpy pyogrio geopandas pandas pyarrow shapely matplotlib
echo "== building and installing norldb4py into $venv"
"$py" -m pip install -qq --force-reinstall --no-deps .
mkdir -p "$out"

echo "== 1. Natural Earth countries and cities in one image"
"$py" examples/natural_earth_demo.py --data "$data" --out "$out"
echo
"$venv/bin/norldb" info "$out/natural_earth.norldb"

echo
echo "== 2. converters (norldb convert)"
"$venv/bin/norldb" convert "$data/naturalearth_lowres/naturalearth_lowres.shp" "$out/countries_tx16.norldb" \
  --coords tx16
"$venv/bin/norldb" convert "$out/natural_earth.norldb" "$out/natural_earth.gpkg"

echo
echo "== 3. tile pyramid, served by the C++ tile cache"
# norldb4py.tiles through the norldb command. On a Dask cluster: the same line
# with --scheduler tcp://host:8786 (or --workers 2 for one on this machine).
rm -rf "$out/tiles"
"$venv/bin/norldb" tiles "$out/natural_earth.norldb" "$out/tiles" --levels 3 --extent -180 -90 180 90
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=Release -DNORLDB_BUILD_TESTS=OFF -DNORLDB_BUILD_EXAMPLES=ON >/dev/null
cmake --build build/demo -j2 --target norldb_hello norldb_tile_pyramid norldb_tile_views >/dev/null
./build/demo/examples/norldb_tile_views "$out/tiles"

echo "== 4. the small C++ examples"
./build/demo/examples/norldb_hello
echo
./build/demo/examples/norldb_tile_pyramid

echo
echo "map: $out/natural_earth.png"
