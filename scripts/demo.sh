#!/usr/bin/env bash
# Builds the library and runs a small example: build an image, load it, read it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=Release -DNORLDB_BUILD_TESTS=OFF -DNORLDB_BUILD_EXAMPLES=ON >/dev/null
cmake --build build/demo -j2 --target norldb_hello norldb_tile_pyramid >/dev/null
./build/demo/examples/norldb_hello
echo
./build/demo/examples/norldb_tile_pyramid
