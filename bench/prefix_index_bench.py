"""match_prefix latency and the open time of a directory whose packs carry token ids.

The directory: --packs packs (tiny keys and payloads: the figures are about the token ids), each
with --tokens token ids from a 32,000-id vocabulary, shaped like an agent's prompts: one of 50
system prompts (256 ids), then either fresh ids or, for a third of the packs, the first half of
an earlier pack's ids (a conversation going on) and then fresh ids.

1. match_prefix from Python, median and 99th percentile over --queries prompts (after one
   warm-up pass): a stored pack's first L ids (L uniform in 1..tokens) and 200 fresh ones, for
   every owner and for the pack's own owner, with the prompt as a NumPy uint32 array and as a
   list of ints; plus prompts that share only a system prompt, and (in a second directory of as
   many packs that all begin with one 512-id system prompt) prompts that share just that.
2. Open time of the directory (median of 3 fresh opens in this process), and the same directory
   with prefix_index.bin moved away (what the index adds), and the resident memory of a fresh
   process once it has opened it, with and without the file.

Usage: PYTHONPATH=python .venv/bin/python bench/prefix_index_bench.py [--packs 10000]
       [--tokens 2000] [--queries 500] [--dir DIR (a new directory; kept afterwards)]
"""

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))

import numpy as np  # noqa: E402

from keelvault import _native as kv  # noqa: E402

VOCAB = 32000
OWNERS = 20
MODEL = "HuggingFaceTB/SmolLM2-135M-Instruct"


def build(path, n_packs, n_tokens, rng):
    e = kv.Engine(path)
    systems = [rng.integers(0, VOCAB, 256, dtype=np.uint32) for _ in range(50)]
    stored = []
    batch = 500
    t0 = time.perf_counter()
    for start in range(0, n_packs, batch):
        count = min(batch, n_packs - start)
        packs = [(int(rng.integers(OWNERS)), np.ones(16, np.float32), [(0, np.ones(8, np.float32))], 10.0, None)
                 for _ in range(count)]
        ids = e.mem_write_batch_packs(packs)
        for pack, (owner, *_) in zip(ids, packs):
            if stored and rng.random() < 1 / 3:
                base = stored[int(rng.integers(len(stored)))][2]
                head = base[: n_tokens // 2]
            else:
                head = systems[int(rng.integers(len(systems)))]
            tokens = np.concatenate([head, rng.integers(0, VOCAB, n_tokens - len(head), dtype=np.uint32)])
            e.add_pack_tokens(pack, MODEL, tokens)
            stored.append((pack, owner, tokens))
    print(f"built {n_packs} packs of {n_tokens} ids in {time.perf_counter() - t0:.1f} s")
    return e, stored, systems


def timed(call, args):
    for a in args:
        call(*a)
    times = []
    for a in args:
        t = time.perf_counter()
        call(*a)
        times.append((time.perf_counter() - t) * 1e6)
    times.sort()
    return statistics.median(times), times[min(len(times) - 1, int(len(times) * 0.99))]


def rss_mib(path):
    """Resident memory of a fresh process once it has opened the directory."""
    code = (
        "import sys; sys.path.insert(0, %r); from keelvault import _native as kv; e = kv.Engine(%r); "
        "print([l for l in open('/proc/self/status') if l.startswith('VmRSS')][0].split()[1])"
        % (str(ROOT / "python"), path)
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    return int(out.split()[-1]) / 1024


def open_seconds(path):
    times = []
    for _ in range(3):
        t = time.perf_counter()
        e = kv.Engine(path)
        times.append(time.perf_counter() - t)
        del e
    return statistics.median(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--packs", type=int, default=10000)
    ap.add_argument("--tokens", type=int, default=2000)
    ap.add_argument("--queries", type=int, default=500)
    ap.add_argument("--dir", default=None)
    a = ap.parse_args()
    rng = np.random.default_rng(1)
    path = a.dir or os.path.join(tempfile.mkdtemp(prefix="kvl-prefix-"), "engine")

    e, stored, systems = build(path, a.packs, a.tokens, rng)

    queries, own, lists, wants = [], [], [], []
    for _ in range(a.queries):
        pack, owner, tokens = stored[int(rng.integers(len(stored)))]
        keep = int(rng.integers(1, a.tokens + 1))
        prompt = np.concatenate([tokens[:keep], rng.integers(0, VOCAB, 200, dtype=np.uint32)])
        queries.append((MODEL, prompt))
        own.append((MODEL, prompt, owner))
        lists.append((MODEL, prompt.tolist()))
        wants.append(keep)
    # Every answer shares at least what the prompt was built from (another pack may share more).
    for (model, prompt), keep in zip(queries, wants):
        assert e.match_prefix(model, prompt)[1] >= keep
    system_only = [(MODEL, np.concatenate([s, rng.integers(0, VOCAB, 500, dtype=np.uint32)])) for s in systems]

    print(f"match_prefix over {len(stored)} packs of {a.tokens} ids ({a.queries} prompts of up to "
          f"{a.tokens + 200} ids), microseconds per call:")
    for name, args in [("every owner, uint32 array", queries), ("the pack's owner, uint32 array", own),
                       ("every owner, list of ints", lists), ("only a system prompt shared", system_only)]:
        med, p99 = timed(e.match_prefix, args)
        print(f"  {name:34s} median {med:8.1f}   p99 {p99:8.1f}")
    del e

    # Every pack behind one long system prompt: the deepest shared block names all of them.
    shared_path = path + "-one-system-prompt"
    e = kv.Engine(shared_path)
    system = rng.integers(0, VOCAB, 512, dtype=np.uint32)
    for start in range(0, a.packs, 500):
        count = min(500, a.packs - start)
        ids = e.mem_write_batch_packs([(1, np.ones(16, np.float32), [(0, np.ones(8, np.float32))], 10.0, None)
                                       for _ in range(count)])
        for pack in ids:
            e.add_pack_tokens(pack, MODEL, np.concatenate(
                [system, rng.integers(0, VOCAB, a.tokens - len(system), dtype=np.uint32)]))
    fresh = [(MODEL, np.concatenate([system, rng.integers(0, VOCAB, 200, dtype=np.uint32)]))
             for _ in range(min(a.queries, 100))]
    med, p99 = timed(e.match_prefix, fresh)
    print(f"  {'all packs share a 512-id prompt':34s} median {med:8.1f}   p99 {p99:8.1f}")
    del e

    with_file = open_seconds(path)
    rss_with = rss_mib(path)
    moved = path + "-prefix_index.bin"
    os.rename(os.path.join(path, "prefix_index.bin"), moved)
    try:
        without_file = open_seconds(path)
        rss_without = rss_mib(path)
    finally:
        os.rename(moved, os.path.join(path, "prefix_index.bin"))
    size = os.path.getsize(os.path.join(path, "prefix_index.bin"))
    print(f"open: {with_file:.3f} s (without prefix_index.bin: {without_file:.3f} s; the file: {size / 2**20:.1f} MiB)")
    print(f"resident memory of a process that opened it: {rss_with:.0f} MiB (without the file: {rss_without:.0f} MiB)")
    print(f"directory: {path}")


if __name__ == "__main__":
    main()
