#!/usr/bin/env bash
# Snapshot and restore of a ~1 GiB engine directory beside the standard tools doing the same
# work: `tar -cf` plus `sha256sum` over the same files (snapshot), `tar -xf` plus `sha256sum`
# over the extracted files (restore). Warm page cache for both sides; each timing is the best of
# three. Peak resident memory of the restore comes from getrusage (ru_maxrss) in the driver.
# Usage: bench/snapshot_bench.sh [BUILD_DIR] [MIB]   (defaults: build/, 1024)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${1:-build}"
MIB="${2:-1024}"
BIN="$BUILD_DIR/bench/snapshot_bench"
[[ -x "$BIN" ]] || { echo "build $BIN first (scripts/build)" >&2; exit 1; }

WORK=$(mktemp -d /tmp/kvl-snapshot-bench-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
now() { date +%s.%N; }
best() { sort -n | head -1; }

echo "== building an engine directory of ~$MIB MiB"
"$BIN" --driver make "$WORK/engine" "$MIB"
du -sh "$WORK/engine"

snap_times=(); tar_c_times=(); rest_times=(); tar_x_times=(); rss=()
for i in 1 2 3; do
  rm -f "$WORK/snap.tar" "$WORK/plain.tar"
  out=$("$BIN" --driver snapshot "$WORK/engine" "$WORK/snap.tar")
  snap_times+=("$(sed -E 's/.*seconds=([0-9.]+).*/\1/' <<<"$out")")

  t0=$(now)
  tar -cf "$WORK/plain.tar" -C "$WORK/engine" .
  (cd "$WORK/engine" && find . -type f -print0 | sort -z | xargs -0 sha256sum >/dev/null)
  tar_c_times+=("$(echo "$(now) - $t0" | bc)")

  rm -rf "$WORK/restored" "$WORK/extracted"
  out=$("$BIN" --driver restore "$WORK/snap.tar" "$WORK/restored")
  rest_times+=("$(sed -E 's/^seconds=([0-9.]+).*/\1/' <<<"$out")")
  rss+=("$out")

  mkdir -p "$WORK/extracted"
  t0=$(now)
  tar -xf "$WORK/snap.tar" -C "$WORK/extracted"
  (cd "$WORK/extracted" && find . -type f -print0 | sort -z | xargs -0 sha256sum >/dev/null)
  tar_x_times+=("$(echo "$(now) - $t0" | bc)")
done

s=$(printf '%s\n' "${snap_times[@]}" | best); tc=$(printf '%s\n' "${tar_c_times[@]}" | best)
r=$(printf '%s\n' "${rest_times[@]}" | best); tx=$(printf '%s\n' "${tar_x_times[@]}" | best)
echo "== snapshot:  $s s   vs tar -cf + sha256sum: $tc s   ratio $(echo "scale=2; $s / $tc" | bc)"
echo "== restore:   $r s   vs tar -xf + sha256sum: $tx s   ratio $(echo "scale=2; $r / $tx" | bc)"
echo "== restore runs (unpack seconds, peak RSS of the unpack, then with the engine open):"
printf '   %s\n' "${rss[@]}"
ls -l "$WORK/snap.tar" "$WORK/plain.tar"
