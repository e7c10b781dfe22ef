#!/usr/bin/env bash
# Checks the house style (clang-format, ruff, clang-tidy over the library's
# sources), builds the library and runs every test suite: in a
# normal build, under AddressSanitizer and UndefinedBehaviorSanitizer
# (LeakSanitizer included), the tile and stress tests under ThreadSanitizer,
# and then the fuzz targets for a short, fixed budget.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

echo "== style (clang-format, ruff, clang-tidy over library/src)"
bash scripts/lint.sh --tidy

jobs=2
# run_build DIR [TEST-REGEX] -- CMAKE-ARGS...
run_build() {
  local dir=$1 filter=$2; shift 3
  cmake -S . -B "$dir" -DNORLDB_BUILD_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" -j"$jobs" --output-on-failure ${filter:+-R "$filter"}
}

echo "== normal build"
# Benchmarks and examples are built here too, so they keep compiling.
run_build build/test "" -- -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORLDB_BUILD_BENCH=ON -DNORLDB_BUILD_EXAMPLES=ON

echo "== sanitizer build (address,undefined)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_build build/asan "" -- -DCMAKE_BUILD_TYPE=Debug -DNORLDB_SANITIZE=address,undefined

echo "== thread sanitizer build (the tile cache and its loader thread, the stress tests)"
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
run_build build/tsan "Tile|Stress" -- -DCMAKE_BUILD_TYPE=Debug -DNORLDB_SANITIZE=thread

echo "== fuzzing (short budget; docs/FUZZING.md has the release run)"
bash scripts/fuzz.sh ci

echo "== Python package (wheel, fresh virtual environment, pytest: robustness, stress, PYTHONMALLOC=debug)"
bash scripts/test-python.sh
