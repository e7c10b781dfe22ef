#!/usr/bin/env bash
# Puts the Natural Earth 1:110m countries and populated places (public domain,
# as shipped in the `datasets` folder of Debian's python3-geopandas) into a
# folder of this tree, default build/natural-earth:
#
#   build/natural-earth/naturalearth_lowres/naturalearth_lowres.shp   (177 countries)
#   build/natural-earth/naturalearth_cities/naturalearth_cities.shp   (243 cities)
#   build/natural-earth/SOURCE.txt                                     (package and version)
#
# The files come from the Debian package through apt-get download and dpkg -x;
# the package itself is not installed. Nothing is fetched when the folder is
# already complete.
set -euo pipefail
cd "$(dirname "$0")/.."

dest=${1:-build/natural-earth}
package=python3-geopandas
datasets=usr/lib/python3/dist-packages/geopandas/datasets
countries=naturalearth_lowres/naturalearth_lowres.shp
cities=naturalearth_cities/naturalearth_cities.shp

if [ -f "$dest/$countries" ] && [ -f "$dest/$cities" ] && [ -f "$dest/SOURCE.txt" ]; then
  exit 0
fi

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# apt-get download writes into the current folder; _apt must be able to enter it.
chmod 755 "$work"

echo "fetching the Natural Earth files from the Debian package $package"
if ! (cd "$work" && apt-get download -qq "$package" >/dev/null 2>&1); then
  # A fresh machine may not have the package lists yet.
  $SUDO apt-get update -qq
  (cd "$work" && apt-get download -qq "$package" >/dev/null)
fi
deb=$(ls "$work"/"$package"_*.deb)
dpkg -x "$deb" "$work/x"

for f in "$countries" "$cities"; do
  if [ ! -f "$work/x/$datasets/$f" ]; then
    echo "error: $(basename "$deb") has no $datasets/$f" >&2
    echo "(the geopandas datasets were dropped in later versions of the package)" >&2
    exit 1
  fi
done

rm -rf "$dest"
mkdir -p "$dest"
cp -r "$work/x/$datasets/naturalearth_lowres" "$work/x/$datasets/naturalearth_cities" "$dest/"
version=$(dpkg-deb -f "$deb" Version)
{
  echo "Natural Earth 1:110m admin-0 countries and populated places (public domain,"
  echo "https://www.naturalearthdata.com), as prepared by GeoPandas and shipped in"
  echo "the Debian package $package $version, folder /$datasets."
  echo "Extracted with: apt-get download $package && dpkg -x"
} > "$dest/SOURCE.txt"
cp "$work/x/usr/share/doc/$package/copyright" "$dest/debian-copyright.txt"
echo "Natural Earth data in $dest"
