"""Recovery from a full disk through the API: how often deleting most packs and compacting gives
the space back.

Each trial mounts a small tmpfs (its size drawn from 12 to 40 MiB), opens an engine there with
the default options (so every pack lands in the active segment, as on any disk smaller than a
segment), writes packs of random sizes (2 to 8 layers of 4 to 32 K floats, a short text on
some) until a write fails for want of space, deletes a random two thirds of them, compacts, and
writes one more pack. A trial counts as space returned when every deletion and the compaction
succeeded, the free space (statvfs) grew by at least half of what the deleted packs' share of
the segment bytes was, and the last write went through.

Needs root (it mounts and unmounts the tmpfs under a temporary directory). The engine is the
package beside this script unless PYTHONPATH names another build (to measure an older one).

Usage: .venv/bin/python bench/full_disk_recovery.py [--trials 10] [--seed 1]
"""

import argparse
import gc
import os
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
if not os.environ.get("PYTHONPATH"):
    sys.path.insert(0, str(ROOT / "python"))

import numpy as np  # noqa: E402

from keelvault import _native as kv  # noqa: E402

MIB = 1024 * 1024


def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


def a_pack(rng):
    key = rng.standard_normal(64).astype(np.float32)
    n_layers = int(rng.integers(2, 9))
    size = int(rng.integers(4096, 32768))
    layers = [(layer, rng.standard_normal(size).astype(np.float32)) for layer in range(n_layers)]
    text = "t" * int(rng.integers(10, 400)) if rng.random() < 0.5 else None
    return key, layers, text


def trial(mnt, rng):
    """One trial on the mounted tmpfs; returns (space returned?, a line describing it)."""
    path = str(mnt / "engine")
    engine = kv.Engine(path)
    ids = []
    while True:
        key, layers, text = a_pack(rng)
        try:
            ids.append(engine.mem_write_pack(int(rng.integers(1, 4)), key, layers, 10.0, text=text))
        except RuntimeError as e:
            if "No space left on device" not in str(e):
                raise
            break
    full = free_bytes(mnt)
    arena = engine.status()["arena_bytes"]
    doomed = [int(p) for p in rng.choice(ids, size=len(ids) * 2 // 3, replace=False)]
    failed_deletes = 0
    for pid in doomed:
        try:
            engine.delete_pack(pid)
        except RuntimeError:
            failed_deletes += 1
    compacted = None
    try:
        compacted = engine.compact()
    except RuntimeError as e:
        compacted = str(e)
    returned = free_bytes(mnt) - full
    wrote = True
    try:
        key, layers, text = a_pack(rng)
        engine.mem_write_pack(9, key, layers, 10.0, text=text)
    except RuntimeError:
        wrote = False
    del engine
    gc.collect()
    share = arena * len(doomed) / max(len(ids), 1)
    ok = failed_deletes == 0 and isinstance(compacted, dict) and returned >= share / 2 and wrote
    line = (f"{len(ids)} packs, {arena / MIB:.1f} MiB of segments; deleted {len(doomed)} "
            f"({failed_deletes} failed); compact: "
            f"{compacted if not isinstance(compacted, dict) else str(compacted['segments_compacted']) + ' segments'}; "
            f"{returned / MIB:.1f} MiB returned of {share / MIB:.1f}; write after: {'ok' if wrote else 'failed'}")
    return ok, line


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--trials", type=int, default=10)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    returned = 0
    for t in range(args.trials):
        rng = np.random.default_rng(args.seed * 1000 + t)
        size_mb = int(rng.integers(12, 41))
        with tempfile.TemporaryDirectory(prefix="kvl-full-disk-") as tmp:
            mnt = pathlib.Path(tmp) / "disk"
            mnt.mkdir()
            subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size_mb}m", "tmpfs", str(mnt)], check=True)
            try:
                ok, line = trial(mnt, rng)
            finally:
                subprocess.run(["umount", str(mnt)], check=True)
        returned += ok
        print(f"trial {t + 1} ({size_mb} MiB tmpfs): {'returned' if ok else 'NOT returned'}: {line}", flush=True)
    print(f"full-disk recovery: space returned in {returned} of {args.trials} trials")


if __name__ == "__main__":
    main()
