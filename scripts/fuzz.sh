#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, address and undefined-behaviour
# sanitizers) and runs each for a fixed number of executions, starting from
# the generated seed corpus and the inputs kept under tests/fuzz/regressions/.
#
#   scripts/fuzz.sh [ci|release|RUNS] [TARGET...]
#
#   ci       the short budget CI runs: a minute or so per target (default)
#   release  the long run before a release; see docs/FUZZING.md
#   RUNS     that many executions for every target named
#
# A target that crashes, leaks or fails one of its checks stops the script
# with the input saved under build/fuzz/artifacts/. Environment:
#   NORLDB_FUZZ_DIR    build directory (build/fuzz)
#   NORLDB_FUZZ_SEED   libFuzzer's random seed (1, so CI runs repeat)
#   NORLDB_FUZZ_CAP    seconds after which one target stops whatever its count
#                      (ci: 150, release: 14400), so a slow machine cannot
#                      stall CI; the summary says when the cap ended a run
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-ci}
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(load_and_read geometry_ingest tile_take build_orders)

# Executions per target. The targets differ tenfold in speed: an image walk
# takes tens of microseconds, a geometry ingest parses its input once and
# sets the parts into twenty-two layers, a call order builds and reads one.
declare -A ci_runs=([load_and_read]=200000 [geometry_ingest]=20000 [tile_take]=40000 [build_orders]=60000)
declare -A release_runs=([load_and_read]=20000000 [geometry_ingest]=1500000 [tile_take]=4000000 [build_orders]=6000000)
declare -A max_len=([load_and_read]=8192 [geometry_ingest]=4096 [tile_take]=1024 [build_orders]=512)
case "$mode" in
ci) cap=${NORLDB_FUZZ_CAP:-150} ;;
release) cap=${NORLDB_FUZZ_CAP:-14400} ;;
*[!0-9]* | "")
  echo "usage: $0 [ci|release|RUNS] [TARGET...]" >&2
  exit 2
  ;;
*) cap=${NORLDB_FUZZ_CAP:-14400} ;;
esac

dir=${NORLDB_FUZZ_DIR:-build/fuzz}
CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORLDB_BUILD_FUZZ=ON \
  -DNORLDB_BUILD_TESTS=OFF >/dev/null
cmake --build "$dir" -j2 >/dev/null

rm -rf "$dir/seeds"
"$dir/tests/fuzz/fuzz_corpus" "$dir/seeds"
mkdir -p "$dir/corpus" "$dir/artifacts" "$dir/logs"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

status=0
for t in "${targets[@]}"; do
  case "$mode" in
  ci) runs=${ci_runs[$t]:-} ;;
  release) runs=${release_runs[$t]:-} ;;
  *) runs=$mode ;;
  esac
  if [ -z "$runs" ] || [ ! -x "$dir/tests/fuzz/fuzz_$t" ]; then
    echo "fuzz: no target $t" >&2
    exit 2
  fi
  corpus="$dir/corpus/$t"
  mkdir -p "$corpus"
  inputs=("$corpus" "$dir/seeds/$t")
  [ -d "tests/fuzz/regressions/$t" ] && inputs+=("tests/fuzz/regressions/$t")
  log="$dir/logs/$t.log"
  start=$(date +%s)
  if "$dir/tests/fuzz/fuzz_$t" -runs="$runs" -max_total_time="$cap" -seed="${NORLDB_FUZZ_SEED:-1}" \
    -max_len="${max_len[$t]}" -timeout=10 -rss_limit_mb=2560 -print_final_stats=1 \
    -artifact_prefix="$dir/artifacts/$t-" "${inputs[@]}" >"$log" 2>&1; then
    executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    note=""
    [ "${executed:-0}" -lt "$runs" ] && note=" (stopped by the ${cap}s cap)"
    echo "fuzz $t: ${executed:-?} executions in $(($(date +%s) - start))s, no crash$note"
  else
    echo "fuzz $t: FAILED after $(($(date +%s) - start))s; log $log" >&2
    grep -v '^INFO:' "$log" | tail -40 >&2
    status=1
  fi
done
exit $status
