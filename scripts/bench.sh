#!/usr/bin/env bash
# Runs the side-by-side benchmark of norldb against GDAL/OGR (FlatGeobuf and
# GeoPackage) in one process: installs GDAL and matplotlib when missing, builds
# in Release, writes bench/results/results.md (figures, ratios, targets) and
# bench/results/ratios.csv, and draws bench/ratios.png.
#
#   bash scripts/bench.sh                 3 repetitions, interleaved, medians
#   REPETITIONS=5 bash scripts/bench.sh   more repetitions on a noisy machine
#   bash scripts/bench.sh --benchmark_filter='read/P'   extra Google Benchmark flags
#
#   bash scripts/bench.sh --python        the Python benchmark instead: makes
#     build/pybench (system python3 with GDAL's bindings, pyogrio, pyarrow,
#     geopandas, the norldb4py wheel of this tree), runs
#     bench/python/bench_vs_peers.py, writes bench/results/python.md and
#     bench/results/python-ratios.csv, and draws bench/python-ratios.png.
#     Extra arguments go to the script (--scale 0.05 for a quick look).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--python" ]; then
  shift
  bash scripts/bench-deps.sh --python
  mkdir -p bench/results
  build/pybench/bin/python bench/python/bench_vs_peers.py --out bench/results \
    --cpp-results bench/results/results.md "$@"
  python3 bench/plot_ratios.py --python bench/results/python-ratios.csv bench/python-ratios.png
  exit 0
fi

bash scripts/bench-deps.sh
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DNORLDB_BUILD_TESTS=OFF \
  -DNORLDB_BUILD_BENCH=ON -DNORLDB_BUILD_BENCH_GDAL=ON >/dev/null
cmake --build build/bench -j2 --target norldb_bench_NorlVectorDbVsGdalBench

mkdir -p bench/results
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
./build/bench/bench/norldb_bench_NorlVectorDbVsGdalBench --norl_dir="$work" \
  --norl_csv=bench/results/ratios.csv --norl_table=bench/results/results.md \
  --benchmark_repetitions="${REPETITIONS:-3}" --benchmark_enable_random_interleaving=true \
  --benchmark_min_time=0.2 --benchmark_report_aggregates_only=true "$@"
python3 bench/plot_ratios.py bench/results/ratios.csv bench/ratios.png
