#!/usr/bin/env bash
# Installs the build into a scratch prefix, then builds a consumer program
# twice (pkg-config and find_package) and runs both on a small image.
set -euo pipefail
build=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A one-layer image: no fields, no geometry, three features.
image="$work/three.norldb"
python3 - "$image" <<'PY'
import struct, sys
block = bytearray(144)
block[0:4] = b"demo"
struct.pack_into("<IHHH", block, 64, 3, 0xFFFF, 0, 1)
struct.pack_into("<QQQQ", block, 112, 0, 0, 4, 152)
block += struct.pack("<II", 0, 0)
open(sys.argv[1], "wb").write(b"NORLVectorDB0.1\0" + struct.pack("<I", 1) + block)
PY

cmake --install "$build" --prefix "$work/prefix" >/dev/null
libdir=$(ls -d "$work"/prefix/lib*/pkgconfig | head -n1)
export PKG_CONFIG_PATH="$libdir"
g++ -std=c++17 "$src/app.cpp" -o "$work/app-pc" $(pkg-config --cflags --libs norldb)
"$work/app-pc" "$image"

cmake -S "$src" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
"$work/consumer/app" "$image"
