#!/usr/bin/env bash
# System calls and time of durable appends.
#  1. strace -c counts write/fsync calls of one append_batch of 33 cells and of one append,
#     in a process that opens an existing pool (so open itself writes nothing).
#  2. append_bench runs a single small append beside a bare write+fsync of the same record
#     bytes, interleaved, and the ratio of their mean times is printed.
# Usage: bench/append_syscalls.sh [BUILD_DIR]   (default build/)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${1:-build}"
BIN="$BUILD_DIR/bench/append_bench"
[[ -x "$BIN" ]] || { echo "build $BIN first (scripts/build)" >&2; exit 1; }
command -v strace >/dev/null || { echo "strace is missing (scripts/setup installs it)" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kvl-append-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
TRACE="write,writev,pwrite64,fsync,fdatasync"

count_calls() {  # count_calls LABEL ARGS... : prints the strace -c table rows of interest
  local label="$1"; shift
  strace -c -f -e trace="$TRACE" -o "$WORK/strace.txt" "$BIN" --driver "$@" >/dev/null
  echo "== $label"
  awk '/^ *[0-9.]+ +[0-9.]+ +[0-9]+ +[0-9]+/ {print "   " $NF ": " $4 " call(s)"}' "$WORK/strace.txt"
}

"$BIN" --driver "$WORK/pool" 0 >/dev/null            # creates the pool (segment 0 header)
count_calls "append_batch of 33 cells" "$WORK/pool" 33 0
count_calls "append of 1 cell" "$WORK/pool" 1 100

echo "== time: single append vs bare write+fsync of the same bytes (interleaved repetitions)"
KVL_BENCH_DIR="$WORK" "$BIN" \
  --benchmark_filter='BM_PoolAppendSingle|BM_BareWriteSync|BM_BareOpenWriteSyncClose' \
  --benchmark_repetitions="${KVL_REPS:-10}" --benchmark_enable_random_interleaving=true \
  --benchmark_min_time="${KVL_MIN_TIME:-0.3}" --benchmark_format=json >"$WORK/times.json" 2>/dev/null
python3 - "$WORK/times.json" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
def agg(kind):
    return {r["run_name"].split("/")[0]: r["real_time"] for r in runs if r.get("aggregate_name") == kind}
mean, median = agg("mean"), agg("median")
unit = runs[0]["time_unit"]
for name in mean:
    print(f"   {name:28s} mean {mean[name]:10.1f} {unit}   median {median[name]:10.1f} {unit}")
for label, bare in (("bare write+fsync", "BM_BareWriteSync"), ("bare open+write+fsync+close", "BM_BareOpenWriteSyncClose")):
    print(f"   ratio append / {label:28s} mean {mean['BM_PoolAppendSingle'] / mean[bare]:.3f}"
          f"   median {median['BM_PoolAppendSingle'] / median[bare]:.3f}")
PY
