"""What the Python binding costs on top of the engine.

1. Per-call overhead on an empty engine: pack_count() and mem_read_pack() beside builtin method
   calls of the same shape, timed in the same run (ns per call).
2. mem_read_pack_batch with 64 queries against 64 mem_read_pack calls on a 10,000-pack engine.
3. Returning 10 packs of 8 layers x 4,096 floats to Python against the engine's own read time.
   Two baselines: the pack_read_bench binary on the same directory and query (a separate process,
   whose allocator and page-fault behaviour differ, so it only brackets the figure), and, with
   --perf, a profile of the Python reads themselves: the share of samples in the interpreter,
   NumPy and the binding's own functions is the binding's cost, the rest is the engine.

Usage: .venv/bin/python bench/python_overhead.py [--build-dir build] [--repeat 7] [--perf]
"""

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time
import timeit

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


def per_call_ns(stmt, env, number, repeat):
    times = timeit.repeat(stmt, globals=env, number=number, repeat=repeat)
    return min(times) / number * 1e9


def call_overhead(tmp, repeat):
    e = kv.Engine(str(tmp / "empty"))
    q = encode(np.ones((4, 16), np.float32))
    n = 7
    d = {}
    env = {"e": e, "q": q, "n": n, "d": d}
    number = 200_000
    rows = [
        ("e.pack_count()", per_call_ns("e.pack_count()", env, number, repeat)),
        ("n.bit_length()  (builtin, no args)", per_call_ns("n.bit_length()", env, number, repeat)),
        ("e.mem_read_pack(q, 1)", per_call_ns("e.mem_read_pack(q, 1)", env, number, repeat)),
        ("d.get(n, 1)  (builtin, two args)", per_call_ns("d.get(n, 1)", env, number, repeat)),
    ]
    print("Per-call cost on an empty engine (best of %d runs, ns/call):" % repeat)
    for name, ns in rows:
        print(f"  {name:40s} {ns:8.0f}")
    return rows


def batch_vs_single(tmp, repeat):
    rng = np.random.default_rng(1)
    e = kv.Engine(str(tmp / "tenk"))
    keys = []
    for _ in range(10):
        chunk = []
        for _ in range(1000):
            key = encode(rng.standard_normal((4, 32)).astype(np.float32))
            keys.append(key)
            chunk.append((1, key, [(0, rng.standard_normal(8).astype(np.float32))], 10.0, None))
        e.mem_write_batch_packs(chunk)
    queries = [keys[i] + np.float32(0.01) for i in range(0, 10000, 157)][:64]
    assert len(queries) == 64 and e.pack_count() == 10000
    k = 5

    def singles():
        return [e.mem_read_pack(q, k) for q in queries]

    def batch():
        return e.mem_read_pack_batch(queries, k, None)

    assert [[r["pack_id"] for r in rs] for rs in singles()][:3] == [[r["pack_id"] for r in rs] for rs in batch()][:3]
    s = min(timeit.repeat(singles, number=5, repeat=repeat)) / 5
    b = min(timeit.repeat(batch, number=5, repeat=repeat)) / 5
    print(f"\n10,000 packs (vamana active: {e.has_vamana()}), 64 queries, k={k}:")
    print(f"  64 x mem_read_pack       {s * 1e3:8.2f} ms  ({s / 64 * 1e6:.1f} us/query)")
    print(f"  mem_read_pack_batch(64)  {b * 1e3:8.2f} ms  ({b / 64 * 1e6:.1f} us/query)")
    print(f"  speedup                  {s / b:8.2f} x   (target >= 1.5 x)")
    return s, b


def return_cost(tmp, repeat, build_dir, use_perf=False):
    rng = np.random.default_rng(2)
    path = tmp / "large"
    e = kv.Engine(str(path))
    packs = []
    for _ in range(10):
        key = encode(rng.standard_normal((4, 64)).astype(np.float32))
        layers = [(i, rng.standard_normal(4096).astype(np.float32)) for i in range(8)]
        packs.append((1, key, layers, 10.0, None))
    e.mem_write_batch_packs(packs)
    query = packs[0][1]
    # Reopen, so that Python and the native baseline read an engine in the same state: loaded from
    # disk, not warmed by its own writes.
    del e
    e = kv.Engine(str(path))
    res = e.mem_read_pack(query, 10)
    assert len(res) == 10 and all(len(r["layers"]) == 8 for r in res)
    py = min(timeit.repeat(lambda: e.mem_read_pack(query, 10), number=50, repeat=repeat)) / 50
    del e, res
    print("\n10 packs x 8 layers x 4,096 floats returned:")

    qfile = tmp / "query.f32"
    query.tofile(qfile)
    if use_perf:
        perf_attribution(tmp, path, qfile)
    binary = pathlib.Path(build_dir) / "bench" / "pack_read_bench"
    print(f"  Python mem_read_pack      {py * 1e6:9.1f} us")
    if not binary.exists():
        print(f"  ({binary} not built: no engine baseline)")
        return py, None
    env = dict(os.environ, KVL_BENCH_DIR=str(path), KVL_BENCH_QUERY=str(qfile), KVL_BENCH_K="10")
    out = subprocess.run(
        [str(binary), "--benchmark_format=json", f"--benchmark_repetitions={repeat}", "--benchmark_min_time=0.5"],
        env=env, check=True, capture_output=True, text=True,
    ).stdout
    runs = [b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]
    native_us = min(b["real_time"] for b in runs)  # microseconds (the benchmark's unit)
    print(f"  engine mem_read_pack      {native_us:9.1f} us  (pack_read_bench process, same directory and query)")
    print(f"  ratio                     {py * 1e6 / native_us:9.2f} x")
    return py, native_us


READ_LOOP = """
import sys
sys.path.insert(0, {python!r})
import numpy as np
from keelvault import _native as kv
e = kv.Engine({path!r})
q = np.fromfile({query!r}, dtype=np.float32)
for _ in range(3000):
    e.mem_read_pack(q, 10)
"""


def perf_attribution(tmp, path, qfile):
    """Share of the Python read loop's samples spent outside the engine (calling thread only)."""
    script = tmp / "read_loop.py"
    script.write_text(READ_LOOP.format(python=str(ROOT / "python"), path=str(path), query=str(qfile)))
    data = tmp / "perf.data"
    # One OpenBLAS thread keeps NumPy's pool idle; only the calling thread is profiled.
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    subprocess.run(["perf", "record", "-q", "-o", str(data), sys.executable, str(script)], env=env, check=True,
                   capture_output=True)
    report = subprocess.run(
        ["perf", "report", "-i", str(data), "--no-children", "--sort", "dso,sym", "--stdio", "-g", "none"],
        check=True, capture_output=True, text=True,
    ).stdout
    binding = total = 0.0
    for line in report.splitlines():
        parts = line.split()
        if len(parts) < 3 or not parts[0].endswith("%"):
            continue
        share = float(parts[0][:-1])
        total += share
        dso, sym = parts[1], " ".join(parts[3:])
        if "libpython" in dso or "_multiarray" in dso or "kvl::py::" in sym:
            binding += share
    engine = total - binding
    print(f"  perf: interpreter + NumPy + binding {binding:5.1f} %, engine {engine:5.1f} %"
          f"  -> Python / engine {total / engine:5.2f} x   (target <= 1.2 x)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=str(ROOT / "build"))
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--perf", action="store_true", help="also attribute the read's time with perf")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as d:
        tmp = pathlib.Path(d)
        call_overhead(tmp, args.repeat)
        batch_vs_single(tmp, args.repeat)
        return_cost(tmp, args.repeat, args.build_dir, args.perf)


if __name__ == "__main__":
    main()
