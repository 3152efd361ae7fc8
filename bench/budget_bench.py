"""Write throughput under a byte budget: a steady state at the budget against writes below it.

Each run writes packs of `--layers` layer payloads of `--floats` floats (f16 values, a 32-token key,
a short text) into a fresh engine directory:

  below   no budget in reach: the same writes into a directory far under its budget;
  at      a directory first filled to its budget, then the measured writes, every one of which
          needs room: rounds evict the oldest Draft packs down to 90% and compact the segments that
          lost most, so the directory stays under the budget while it churns.

Reported per mode: packs/s and MB/s of pack bytes written (the median of --repeat runs, the two
modes interleaved), the
budget rounds' evictions, and the directory's size at the end against the budget.

Usage: .venv/bin/python bench/budget_bench.py [--budget-mb 64] [--writes 2000] [--repeat 3]
"""

import argparse
import os
import pathlib
import statistics
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))

import numpy as np  # noqa: E402

from keelvault import _native as kv  # noqa: E402


def encode(tokens):
    n, dim = tokens.shape
    key = np.zeros(64 + n * dim, dtype=np.float32)
    key[0] = -1e9
    key[33] = dim
    key[64:] = tokens.ravel()
    return key


def dir_bytes(path):
    # The space reserve is headroom kept for a full disk, outside the budget's figure.
    return sum(e.stat().st_size for e in os.scandir(path) if e.is_file() and e.name != "space_reserve.bin")


def packs(rng, n, layers, floats):
    out = []
    for _ in range(n):
        key = encode(rng.standard_normal((32, 64)).astype(np.float32))
        data = [(l, rng.standard_normal(floats).astype(np.float32)) for l in range(layers)]
        out.append((key, data))
    return out


def run(mode, args, rng):
    budget = args.budget_mb << 20
    with tempfile.TemporaryDirectory(dir=args.tmp) as tmp:
        eng = kv.Engine(os.path.join(tmp, "e"), segment_size=args.segment_mb << 20)
        eng.set_value_precision("f16")
        work = packs(rng, 64, args.layers, args.floats)
        if mode == "at":
            eng.set_max_bytes(budget)
            i = 0
            while eng.status()["bytes_used"] < budget * 0.97 and eng.status()["budget_evicted_packs"] == 0:
                key, data = work[i % len(work)]
                eng.mem_write_pack(1, key, data, 10.0, text="prompt text")
                i += 1
        else:
            eng.set_max_bytes(2**62)  # a budget in force, never reached
        start_used = eng.status()["bytes_used"]
        evicted0 = eng.status()["budget_evicted_packs"]
        t0 = time.perf_counter()
        for i in range(args.writes):
            key, data = work[i % len(work)]
            eng.mem_write_pack(1, key, data, 10.0, text="prompt text")
        elapsed = time.perf_counter() - t0
        s = eng.status()
        written = s["bytes_used"] - start_used + s["budget_evicted_bytes"]
        result = {
            "packs_per_s": args.writes / elapsed,
            "mb_per_s": max(written, 0) / elapsed / 1e6,
            "evicted": s["budget_evicted_packs"] - evicted0,
            "dir_bytes": dir_bytes(os.path.join(tmp, "e")),
        }
        # Released before its directory is removed: its graph linker may still be writing there.
        del eng
    return result


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--budget-mb", type=int, default=64)
    p.add_argument("--segment-mb", type=int, default=8)
    p.add_argument("--writes", type=int, default=2000)
    p.add_argument("--layers", type=int, default=8)
    p.add_argument("--floats", type=int, default=4096)
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--tmp", default=None, help="where the engine directories go (a disk, not tmpfs)")
    args = p.parse_args()
    rng = np.random.default_rng(1)
    print(f"budget {args.budget_mb} MiB, segments {args.segment_mb} MiB, {args.writes} writes of "
          f"{args.layers} x {args.floats} f16 values, median of {args.repeat}")
    # Interleaved, so that a machine whose load changes over the run weighs on both modes alike.
    runs = {"below": [], "at": []}
    for _ in range(args.repeat):
        for mode in runs:
            runs[mode].append(run(mode, args, rng))
    for mode in runs:
        med = lambda k: statistics.median(r[k] for r in runs[mode])  # noqa: E731
        print(f"{mode:6s} {med('packs_per_s'):9.1f} packs/s {med('mb_per_s'):8.1f} MB/s  "
              f"evicted {int(med('evicted')):6d}  dir {int(med('dir_bytes')) >> 20} MiB"
              + (f" (budget {args.budget_mb} MiB)" if mode == "at" else ""))


if __name__ == "__main__":
    main()
