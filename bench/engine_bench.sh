#!/usr/bin/env bash
# The engine's figures, each beside its floor, with medians over RUNS runs of each driver mode
# of engine_bench (see bench/engine_bench.cpp for what every mode measures):
#   1. write: mem_write_pack without / with text vs a bare write+fsync of the same bytes;
#      a batch of 64 packs vs 64 single writes.
#   2. read: builds 10,000 packs (batches of 64), then mem_read_pack with k = 10, split into
#      retrieval and layer loading.
#   3. mem: resident memory after opening those 10,000 packs, and each structure built alone.
#   4. open: extends the directory to 11,111 packs (99,999 cells) and times Engine::open beside
#      reading every segment byte and decoding every key once.
#   5. write again, into that directory, for the costs that grow with the engine's size.
# Directories live under $KVL_BENCH_DIR (default /tmp) and are deleted at the end.
# Usage: bench/engine_bench.sh [BUILD_DIR] [RUNS]   (defaults: build, 3)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${1:-build}"
RUNS="${2:-3}"
BIN="$BUILD_DIR/bench/engine_bench"
[[ -x "$BIN" ]] || { echo "build $BIN first (scripts/build)" >&2; exit 1; }

WORK=$(mktemp -d "${KVL_BENCH_DIR:-/tmp}/kvl-engine-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT

# run_median LABEL ARGS...: runs the driver RUNS times and prints each key's median (and the
# individual values) over the runs.
run_median() {
  local label="$1"; shift
  echo "== $label (load: $(cut -d' ' -f1-3 /proc/loadavg))"
  for ((i = 0; i < RUNS; i++)); do "$BIN" "$@"; done | awk -F= '
    { v[$1] = v[$1] " " $2; n[$1]++; if (!($1 in seen)) { seen[$1] = 1; order[++m] = $1 } }
    END {
      for (j = 1; j <= m; j++) {
        k = order[j]; c = split(substr(v[k], 2), a, " ")
        for (x = 1; x <= c; x++) for (y = x + 1; y <= c; y++) if (a[y] + 0 < a[x] + 0) { t = a[x]; a[x] = a[y]; a[y] = t }
        med = (c % 2) ? a[(c + 1) / 2] : (a[c / 2] + a[c / 2 + 1]) / 2
        printf "   %-32s %-12g (runs:%s)\n", k, med, v[k]
      }
    }'
}

run_median "write: single pack vs bare write+fsync; batch of 64 vs 64 singles" write "$WORK/write" 40 5

echo "== build 10,000 packs in batches of 64 (load: $(cut -d' ' -f1-3 /proc/loadavg))"
"$BIN" build "$WORK/engine" 10000 | sed 's/^/   /'
# The first open after the build rebuilds and saves the graph index; keep that out of the reads.
"$BIN" open "$WORK/engine" 0 | grep first_open | sed 's/^/   /'

run_median "read: mem_read_pack k=10 over 10,000 packs" read "$WORK/engine" 50 10
run_median "mem: resident memory of an opened engine of 10,000 packs" mem "$WORK/engine"
RUNS=1 run_median "mem: heap of each structure built alone" memparts "$WORK/engine"

echo "== extend to 11,111 packs (load: $(cut -d' ' -f1-3 /proc/loadavg))"
"$BIN" build "$WORK/engine" 11111 | sed 's/^/   /'
run_median "open: 99,999 cells vs read every byte + decode every key" open "$WORK/engine" 5
RUNS=1 run_median "write into the engine of 11,111 packs (costs that grow with its size)" write "$WORK/engine" 40 5
