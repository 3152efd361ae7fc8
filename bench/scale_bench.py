"""Scale benchmark: per-token pack reads (with the graph index's shortlist and with exact reads),
plain-vector reads and the graph index alone at 10k and 100k (1M with --full), side by side with
what a user would otherwise write: numpy/BLAS, FAISS (faiss-cpu) and hnswlib. Latency (median,
p99), recall@10 against exact search, build time and memory; the figures and PNG plots go to
docs/benchmarks.md and docs/benchmarks/.

Run:  bench/scale                   (sets up bench/.venv-scale, builds, runs, rewrites the docs page)
      bench/scale --full            (adds 1M packs everywhere: long, and many GiB of memory)
      bench/scale --graph-million   (adds 1M keys to the graph section only)
      bench/scale --memory-million  (adds 1M packs to the memory section only)

The page also gets memory per pack (bench/pack_memory, one process per size) and concurrent
writers (bench/group_commit_bench.py), so that one command regenerates all of it.

Every system answers the same queries one at a time on one thread, interleaved query by query,
so a burst of load from elsewhere hits all of them alike. The machine's load average is written
beside the figures: figures taken under load are noise.
"""

from __future__ import annotations

import argparse
import gc
import os
import platform
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

# One thread everywhere: the engine answers a read on one thread, so the baselines do too. Set
# before numpy loads its BLAS, which reads them once.
for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(var, "1")

import numpy as np  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "python"))

DIM = 128
TOKENS = 16          # tokens per stored pack
QUERY_TOKENS = 8     # tokens per query
TOP_K_MEAN = 5
GROUP = 32           # the int8 tier's group size
# The engine's graph parameters (src/engine/candidate_index.hpp, src/index/vamana.hpp).
GRAPH_DEGREE = 32
GRAPH_BUILD_BEAM = 64
GRAPH_ALPHA = 1.0


def rss_bytes() -> int:
    import psutil

    return psutil.Process().memory_info().rss


def pct(values, p):
    return float(np.percentile(np.asarray(values), p))


def load_avg() -> str:
    return " / ".join(f"{v:.2f}" for v in os.getloadavg())


# --- data -------------------------------------------------------------------------------------

def make_packs(rng, n: int):
    """Token matrices (n, TOKENS, DIM) around n/64 topics, and for each pack its topic."""
    topics = max(1, n // 64)
    centers = rng.standard_normal((topics, DIM), dtype=np.float32)
    topic = rng.integers(0, topics, n)
    tokens = np.empty((n, TOKENS, DIM), np.float32)
    step = 20000
    for a in range(0, n, step):
        b = min(n, a + step)
        noise = rng.standard_normal((b - a, TOKENS, DIM), dtype=np.float32) * 1.2
        tokens[a:b] = centers[topic[a:b]][:, None, :] + noise
    return tokens


def make_queries(rng, tokens, count: int):
    """Each query: QUERY_TOKENS tokens of a random stored pack, perturbed."""
    picks = rng.integers(0, tokens.shape[0], count)
    out = []
    for p in picks:
        rows = tokens[p, rng.choice(TOKENS, QUERY_TOKENS, replace=False)]
        out.append((rows + rng.standard_normal(rows.shape, dtype=np.float32) * 0.8).astype(np.float32))
    return out


def int8_group_decode_like_engine(x):
    """The int8 tier's codec in numpy (groups of 32, one scale each), so that the baseline scores
    the same decoded floats the engine does."""
    shape = x.shape
    g = x.reshape(-1, GROUP)
    a = np.maximum(np.abs(g).max(axis=1, keepdims=True), 1e-12) / 127.0
    t = g / a
    codes = np.clip(np.trunc(t + np.copysign(0.5, t)), -127, 127)
    return (codes * a).astype(np.float32).reshape(shape)


# --- the baselines for per-token reads ----------------------------------------------------------

class NumpyPerToken:
    """Pooled prefilter, the engine's shortlist size, one GEMM over the shortlisted packs'
    decoded tokens, top-5 mean: the scoring written with numpy/BLAS."""

    def __init__(self, tokens):
        self.decoded = int8_group_decode_like_engine(tokens)
        self.pooled = tokens.mean(axis=1)
        self.s = 1.0 / np.sqrt(DIM)

    def search(self, q, k):
        pooled_q = q.mean(axis=0)
        # The engine's shortlist for a pack read of k: the pack read asks the pipeline for 4k
        # cells, the pipeline asks its first stage for twice that, and the stage keeps at least
        # 64 cells per requested hit (at least 256).
        want = max(256, 64 * 8 * k)
        pre = self.pooled @ pooled_q
        short = np.argpartition(-pre, want)[:want] if want < len(pre) else np.arange(len(pre))
        cand = self.decoded[short]                                  # (m, TOKENS, DIM)
        pairs = (cand.reshape(-1, DIM) @ q.T).reshape(len(short), -1) * self.s
        part = np.partition(pairs, -TOP_K_MEAN, axis=1)[:, -TOP_K_MEAN:]
        scores = part.mean(axis=1)
        best = np.argsort(-scores, kind="stable")[:k]
        return short[best]


def exact_per_token(tokens_flat, n, q, k):
    """Exact top-k by the top-5 mean over every pack, no prefilter."""
    s = 1.0 / np.sqrt(DIM)
    best_scores = np.empty(n, np.float32)
    step = 50000
    for a in range(0, n, step):
        b = min(n, a + step)
        pairs = (tokens_flat[a * TOKENS:b * TOKENS] @ q.T).reshape(b - a, -1) * s
        best_scores[a:b] = np.partition(pairs, -TOP_K_MEAN, axis=1)[:, -TOP_K_MEAN:].mean(axis=1)
    return np.argsort(-best_scores, kind="stable")[:k]


def recall(found, truth) -> float:
    return len(set(int(x) for x in found) & set(int(x) for x in truth)) / max(1, len(truth))


# --- sections -----------------------------------------------------------------------------------

def per_token_section(kv, n: int, queries: int, work: Path, seed: int):
    rng = np.random.default_rng(seed)
    tokens = make_packs(rng, n)
    qs = make_queries(rng, tokens, queries)
    gc.collect()

    # The engine: packs with one small layer each, written in batches (one sync per batch).
    os.environ["KVL_INT8_TIER_CAPACITY"] = str(max(32768, n))
    path = work / f"pt{n}"
    r0 = rss_bytes()
    t0 = time.perf_counter()
    # The default graph threshold (10,000 cells: 5,000 packs of a key cell and a layer cell), so
    # that reads take their shortlist from the graph; the exact-reads switch gives the scan.
    engine = kv.Engine(str(path))
    layer = [(0, np.zeros(64, np.float32))]
    ids = []
    batch = 1000
    for a in range(0, n, batch):
        packs = [(1, kv.per_token_key(tokens[i]), layer, 50.0, None) for i in range(a, min(n, a + batch))]
        ids.extend(engine.mem_write_batch_packs(packs))
    engine_build = time.perf_counter() - t0
    gc.collect()
    engine_mem = rss_bytes() - r0
    index_of = {pid: i for i, pid in enumerate(ids)}

    r0 = rss_bytes()
    t0 = time.perf_counter()
    base = NumpyPerToken(tokens)
    numpy_build = time.perf_counter() - t0
    numpy_mem = rss_bytes() - r0

    flat = tokens.reshape(-1, DIM)
    rows = []
    graph = engine.has_vamana()
    for k in (1, 10):
        qkeys = [kv.per_token_key(q) for q in qs]
        for q in qkeys[:5]:
            for exact in (False, True):
                engine.set_exact_reads(exact)
                engine.mem_read_pack(q, k)  # warm the caches and the code paths
            base.search(qs[0], k)
        names = {False: "keelvault (graph)" if graph else "keelvault", True: "keelvault (exact reads)"}
        modes = (False, True) if graph else (False,)
        lat = {name: [] for name in [names[m] for m in modes] + ["numpy/BLAS"]}
        rec = {name: [] for name in lat}
        for q, key in zip(qs, qkeys):
            truth = exact_per_token(flat, n, q, k) if k == 10 else None
            for exact in modes:
                engine.set_exact_reads(exact)
                t0 = time.perf_counter()
                hits = engine.mem_read_pack(key, k)
                lat[names[exact]].append(time.perf_counter() - t0)
                if truth is not None:
                    rec[names[exact]].append(recall([index_of[h["pack_id"]] for h in hits], truth))
            t0 = time.perf_counter()
            found = base.search(q, k)
            lat["numpy/BLAS"].append(time.perf_counter() - t0)
            if truth is not None:
                rec["numpy/BLAS"].append(recall(found, truth))
        for name in lat:
            mine = name.startswith("keelvault")
            rows.append({
                "section": "per-token", "n": n, "k": k, "system": name,
                "median_ms": statistics.median(lat[name]) * 1e3, "p99_ms": pct(lat[name], 99) * 1e3,
                "recall": statistics.mean(rec[name]) if rec[name] else None,
                "build_s": engine_build if mine else numpy_build,
                "mem_mib": (engine_mem if mine else numpy_mem) / 2**20,
            })
    del engine, base
    gc.collect()
    shutil.rmtree(path, ignore_errors=True)
    return rows


def plain_section(kv, n: int, queries: int, work: Path, seed: int, dim: int = DIM):
    import faiss
    import hnswlib

    faiss.omp_set_num_threads(1)
    rng = np.random.default_rng(seed)
    topics = max(1, n // 64)
    centers = rng.standard_normal((topics, dim), dtype=np.float32)
    x = centers[rng.integers(0, topics, n)] + rng.standard_normal((n, dim), dtype=np.float32)
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    qs = x[rng.integers(0, n, queries)] + rng.standard_normal((queries, dim), dtype=np.float32) * 0.05
    qs = (qs / np.linalg.norm(qs, axis=1, keepdims=True)).astype(np.float32)
    k = 10

    systems = {}
    path = work / f"plain{n}x{dim}"
    r0 = rss_bytes()
    t0 = time.perf_counter()
    # The engine as it is opened by default: from 10,000 cells its graph index is active.
    engine = kv.Engine(str(path))
    value = np.zeros(4, np.float32)
    ids = []
    for a in range(0, n, 2000):
        ids.extend(engine.mem_write_batch([(1, 0, x[i], value, 50.0, None) for i in range(a, min(n, a + 2000))]))
    index_of = {cid: i for i, cid in enumerate(ids)}
    systems["keelvault"] = (time.perf_counter() - t0, rss_bytes() - r0,
                            lambda q: [index_of[h.cell_id] for h in engine.mem_read(q, k, None)])

    r0 = rss_bytes()
    t0 = time.perf_counter()
    flat = faiss.IndexFlatIP(dim)
    flat.add(x)
    systems["FAISS IndexFlatIP"] = (time.perf_counter() - t0, rss_bytes() - r0,
                                    lambda q: flat.search(q[None, :], k)[1][0])

    r0 = rss_bytes()
    t0 = time.perf_counter()
    hnsw = hnswlib.Index(space="ip", dim=dim)
    hnsw.init_index(max_elements=n, M=16, ef_construction=200)
    hnsw.set_num_threads(1)
    hnsw.add_items(x, np.arange(n))
    hnsw.set_ef(64)
    systems["hnswlib (M=16, efC=200, ef=64)"] = (time.perf_counter() - t0, rss_bytes() - r0,
                                                 lambda q: hnsw.knn_query(q, k)[0][0])

    xx = x.copy()
    def numpy_top(q):
        sc = xx @ q
        part = np.argpartition(-sc, k)[:k]
        return part[np.argsort(-sc[part], kind="stable")]

    systems["numpy/BLAS"] = (0.0, xx.nbytes, numpy_top)

    truth = [np.argsort(-(x @ q), kind="stable")[:k] for q in qs]
    for q in qs[:5]:
        for _, _, f in systems.values():
            f(q)
    lat = {name: [] for name in systems}
    rec = {name: [] for name in systems}
    for q, t in zip(qs, truth):
        for name, (_, _, f) in systems.items():
            t0 = time.perf_counter()
            found = f(q)
            lat[name].append(time.perf_counter() - t0)
            rec[name].append(recall(found, t))
    rows = []
    for name, (build, mem, _) in systems.items():
        rows.append({
            "section": "plain", "n": n, "dim": dim, "k": k, "system": name,
            "median_ms": statistics.median(lat[name]) * 1e3, "p99_ms": pct(lat[name], 99) * 1e3,
            "recall": statistics.mean(rec[name]), "build_s": build, "mem_mib": mem / 2**20,
        })
    del engine
    gc.collect()
    shutil.rmtree(path, ignore_errors=True)
    return rows


def clustered_unit_vectors(rng, n: int, queries: int):
    """Unit 128-d keys around n/64 topics, and queries near stored keys (as the plain section)."""
    topics = max(1, n // 64)
    centers = rng.standard_normal((topics, DIM), dtype=np.float32)
    x = np.empty((n, DIM), np.float32)
    for a in range(0, n, 100_000):
        b = min(n, a + 100_000)
        x[a:b] = centers[rng.integers(0, topics, b - a)] + rng.standard_normal((b - a, DIM), dtype=np.float32)
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    qs = x[rng.integers(0, n, queries)] + rng.standard_normal((queries, DIM), dtype=np.float32) * 0.05
    return x, (qs / np.linalg.norm(qs, axis=1, keepdims=True)).astype(np.float32)


def exact_top(x, qs, k):
    """The exact top k by dot product, in chunks of the base (1M x 128 fits, its products in
    pieces)."""
    best_s = np.full((len(qs), k), -np.inf, np.float32)
    best_i = np.zeros((len(qs), k), np.int64)
    for a in range(0, len(x), 200_000):
        sc = qs @ x[a:a + 200_000].T
        part = np.argpartition(-sc, k, axis=1)[:, :k] if sc.shape[1] > k else np.tile(np.arange(sc.shape[1]), (len(qs), 1))
        s = np.take_along_axis(sc, part, axis=1)
        all_s = np.concatenate([best_s, s], axis=1)
        all_i = np.concatenate([best_i, part + a], axis=1)
        keep = np.argsort(-all_s, axis=1, kind="stable")[:, :k]
        best_s = np.take_along_axis(all_s, keep, axis=1)
        best_i = np.take_along_axis(all_i, keep, axis=1)
    return best_i


GRAPH_BEAMS = (10, 16, 24, 32, 64, 128)


def graph_section(n: int, queries: int, work: Path, seed: int):
    """The graph index alone (bench/graph_sweep, the engine's build parameters) against hnswlib
    (M=16, efC=200), both on one thread over the same vectors and queries: build time, then
    latency and recall@10 for a sweep of beam widths (L for the graph, ef for hnswlib). Both
    answer the queries in one native loop, so no interpreter overhead is in either figure."""
    import hnswlib
    import subprocess

    rng = np.random.default_rng(seed)
    x, qs = clustered_unit_vectors(rng, n, queries)
    k = 10
    truth = exact_top(x, qs, k).astype(np.int32)
    files = [work / f"graph{n}.{part}" for part in ("base", "queries", "truth")]
    x.tofile(files[0])
    qs.tofile(files[1])
    truth.tofile(files[2])
    rows = []
    exe = ROOT / "build" / "bench" / "graph_sweep"
    out = subprocess.run([str(exe), *map(str, files), str(DIM), str(k), str(GRAPH_DEGREE), str(GRAPH_BUILD_BEAM),
                          str(GRAPH_ALPHA), ",".join(map(str, GRAPH_BEAMS))],
                         check=True, capture_output=True, text=True).stdout
    import json

    lines = [json.loads(line) for line in out.splitlines() if line.strip()]
    build = lines[0]["build_s"]
    for r in lines[1:]:
        rows.append({"section": "graph", "n": n, "system": "keelvault graph", "beam": r["L"],
                     "us": r["us_per_query"], "recall": r["recall"], "build_s": build})
    for f in files:
        f.unlink()

    hnsw = hnswlib.Index(space="ip", dim=DIM)
    hnsw.init_index(max_elements=n, M=16, ef_construction=200)
    hnsw.set_num_threads(1)
    t0 = time.perf_counter()
    hnsw.add_items(x, np.arange(n), num_threads=1)
    build = time.perf_counter() - t0
    for ef in GRAPH_BEAMS:
        hnsw.set_ef(max(ef, k))
        t0 = time.perf_counter()
        labels, _ = hnsw.knn_query(qs, k, num_threads=1)
        us = (time.perf_counter() - t0) * 1e6 / len(qs)
        rec = statistics.mean(recall(a, b) for a, b in zip(labels, truth))
        rows.append({"section": "graph", "n": n, "system": "hnswlib (M=16, efC=200)", "beam": ef, "us": us,
                     "recall": rec, "build_s": build})
    del hnsw, x
    gc.collect()
    return rows


def layer_readback_section(kv, work: Path, seed: int):
    """Returned floats per second when whole Draft packs are read back by id, per precision."""
    rng = np.random.default_rng(seed)
    rows = []
    layers, floats = 8, 1 << 18  # 8 MiB of floats per pack
    for precision in ("q4", "f16", "f32"):
        path = work / f"layers-{precision}"
        engine = kv.Engine(str(path), vamana_threshold=1 << 40)
        engine.set_value_precision(precision)
        payload = [(i, rng.standard_normal(floats, dtype=np.float32)) for i in range(layers)]
        ids = [engine.mem_write_pack_tokens(1, rng.standard_normal((4, DIM), dtype=np.float32), payload, 5.0)
               for _ in range(8)]
        times = []
        for _ in range(3):
            for pid in ids:
                t0 = time.perf_counter()
                pack = engine.load_pack_by_id(pid)
                times.append(time.perf_counter() - t0)
                assert pack["tier"] == 0, pack["tier"]
        gbps = layers * floats * 4 / statistics.median(times) / 1e9
        rows.append({"section": "layers", "precision": precision, "gbps": gbps,
                     "median_ms": statistics.median(times) * 1e3})
        del engine
        shutil.rmtree(path, ignore_errors=True)
    return rows


# --- report -------------------------------------------------------------------------------------

MEMORY_PARTS = (  # bench/pack_memory's row labels, in the page's column order
    ("resident set, growth", "resident B/pack"),
    ("allocator bytes in use, growth", "allocator B/pack"),
    ("candidate index (hot-key cache excluded)", "index"),
    ("tier: token codes, scales and lengths (by count)", "tier codes"),
    ("pooled vectors, 512 B each (by count)", "pooled vectors"),
    ("graph edges, 4 B each (by count)", "graph edges"),
    ("the rest: maps, per-cell objects, allocator overhead", "rest of index"),
    ("governance table", "governance"),
    ("space ledger", "ledger"),
    ("storage and the rest (pack directory, cell index, texts, ...)", "storage and rest"),
)


def memory_section(n: int, reads: int = 50):
    """bench/pack_memory in its own process: resident bytes per pack of 16 x 128 key tokens with
    every pack's codes in memory, where they go, and per-token reads (k = 10) over them."""
    import re
    import subprocess

    exe = ROOT / "build" / "bench" / "pack_memory"
    out = subprocess.run([str(exe), str(n), str(reads)], check=True, capture_output=True, text=True).stdout
    row = {"section": "memory", "n": n}
    for line in out.splitlines():
        if m := re.match(r"packs \d+, cells \d+, graph (\w+), build ([\d.]+) s", line):
            row["graph"], row["build_s"] = m.group(1), float(m.group(2))
        elif m := re.search(r"median ([\d.]+) ms, p99 ([\d.]+) ms", line):
            row["median_ms"], row["p99_ms"] = float(m.group(1)), float(m.group(2))
        elif m := re.match(r"\s*(.+?)\s+(-?\d+) B/pack", line):
            row[m.group(1)] = int(m.group(2))
    return [row]


def writers_section() -> str:
    """bench/group_commit_bench.py's section as it prints it (its own runs and load figures)."""
    import subprocess

    out = subprocess.run([sys.executable, str(ROOT / "bench" / "group_commit_bench.py")], check=True,
                         capture_output=True, text=True, env={**os.environ, "PYTHONPATH": str(ROOT / "python")}).stdout
    start = out.index("## Concurrent single-pack writers")
    return out[start:].rstrip("\n")


def fmt(v, pattern):
    return "-" if v is None else format(v, pattern)


def write_report(rows, out_md: Path, plots: Path, cmdline: str, loads: list[str]):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    plots.mkdir(parents=True, exist_ok=True)
    lines = [
        "# Scale benchmarks",
        "",
        f"Regenerated by `{cmdline}` (`bench/scale_bench.py`); do not edit by hand.",
        "",
        f"Machine: {platform.machine()}, {os.cpu_count()} cores, CPU level "
        f"`{os.environ.get('KVL_CPU_LEVEL', 'detected')}`; load average (1/5/15 min) at the start of each "
        f"section: {'; '.join(loads)}. Every system answers the same queries one at a time on one "
        "thread, interleaved query by query. Memory is the growth of the process's resident set "
        "while the system was built (rough: the allocator keeps freed pages).",
        "",
        "## Per-token pack reads",
        "",
        f"Packs of {TOKENS} x {DIM} key tokens, queries of {QUERY_TOKENS} tokens; `mem_read_pack(query, k)` "
        "against numpy/BLAS doing the same scoring (pooled prefilter, the same shortlist, one GEMM over the "
        "same int8-decoded floats, top-5 mean). Recall@10 against exact per-token search over every pack "
        "(no prefilter). Build: writing the packs durably (engine) or decoding and pooling (numpy). "
        "The engine runs with `KVL_INT8_TIER_CAPACITY` at the pack count (default 32,768 cells), so "
        "that every pack's tokens are in memory as the baseline's are.",
        "",
        "| packs | k | system | median ms | p99 ms | ratio to numpy | recall@10 | build s | memory MiB |",
        "|---:|---:|---|---:|---:|---:|---:|---:|---:|",
    ]
    pt = [r for r in rows if r["section"] == "per-token"]
    for r in pt:
        ref = next(x for x in pt if x["n"] == r["n"] and x["k"] == r["k"] and x["system"] == "numpy/BLAS")
        lines.append(f"| {r['n']:,} | {r['k']} | {r['system']} | {r['median_ms']:.3f} | {r['p99_ms']:.3f} | "
                     f"{r['median_ms'] / ref['median_ms']:.2f}x | {fmt(r['recall'], '.3f')} | "
                     f"{r['build_s']:.1f} | {r['mem_mib']:.0f} |")
    lines += [
        "",
        "From 5,000 packs (10,000 cells: the default threshold) the graph index is active: `keelvault (graph)` "
        "takes each read's shortlist from it (the per-token scoring ranks exactly those packs), `keelvault "
        "(exact reads)` is the same engine with `set_exact_reads(True)`, which scans every pack's pooled key "
        "for the shortlist as below the threshold. Its build time includes linking every pack into the graph.",
        "",
        "![per-token read latency](benchmarks/per_token_latency.png)",
        "",
        "## Plain-vector reads",
        "",
        f"Unit {DIM}-d keys (384-d where the keys column says so) around n/64 topics (`mem_write_batch` "
        "cells into an engine opened with its defaults), `mem_read(query, 10)` against FAISS "
        "`IndexFlatIP`, hnswlib and numpy, single queries. Recall@10 against exact inner-product search. "
        "While the engine's hot-key cache (the 4,096 cells written or read most recently) holds every "
        "cell it answers alone, scoring on int8 codes; past that its hits are merged with the corpus's "
        "best: from the graph index once active (from 10,000 cells), below that from an exact scan.",
        "",
        "| keys | system | median ms | p99 ms | ratio to FAISS flat | recall@10 | build s | memory MiB |",
        "|---:|---|---:|---:|---:|---:|---:|---:|",
    ]
    pl = [r for r in rows if r["section"] == "plain"]
    for r in pl:
        ref = next(x for x in pl if x["n"] == r["n"] and x.get("dim") == r.get("dim")
                   and x["system"] == "FAISS IndexFlatIP")
        keys = f"{r['n']:,}" + (f" x {r['dim']}-d" if r.get("dim", DIM) != DIM else "")
        lines.append(f"| {keys} | {r['system']} | {r['median_ms']:.3f} | {r['p99_ms']:.3f} | "
                     f"{r['median_ms'] / ref['median_ms']:.2f}x | {r['recall']:.3f} | {r['build_s']:.1f} | "
                     f"{r['mem_mib']:.0f} |")
    lines += ["", "![plain read latency](benchmarks/plain_latency.png)", ""]
    mem = [r for r in rows if r["section"] == "memory"]
    if mem:
        lines += ["## Memory per pack", "",
                  "`bench/pack_memory N 50` (C++, one process per size): N packs of 16 x 128 key tokens and "
                  "one small layer, written in batches of 1,000 into an engine whose int8 tier holds every "
                  "pack (`KVL_INT8_TIER_CAPACITY` = N; with the default of 32,768 cells a pack beyond the tier "
                  "keeps no token codes in memory), graph index active. Resident set and the allocator's "
                  "bytes in use are the growth over the build, after `malloc_trim`; the parts are what each "
                  "gives back when dropped, the arrays counted by their element counts (\"rest of index\": "
                  "maps, per-cell objects, growth slack). Then 50 per-token pack reads (8-token queries, "
                  "k = 10) on one thread while the packs are in memory.", "",
                  "| packs | " + " | ".join(col for _, col in MEMORY_PARTS) + " | build s | read median / p99 ms |",
                  "|---:|" + "---:|" * len(MEMORY_PARTS) + "---:|---:|"]
        for r in mem:
            lines.append(f"| {r['n']:,} | " + " | ".join(f"{r.get(label, 0):,}" for label, _ in MEMORY_PARTS)
                         + f" | {r.get('build_s', 0):.1f} | {r.get('median_ms', 0):.2f} / {r.get('p99_ms', 0):.2f} |")
        lines.append("")
    lines += ["## Graph index", "",
              f"The graph index alone (`bench/graph_sweep`: R = {GRAPH_DEGREE}, build beam {GRAPH_BUILD_BEAM}, "
              f"alpha {GRAPH_ALPHA}) against hnswlib (M = 16, efC = 200), one thread each, over the same unit "
              f"{DIM}-d keys around n/64 topics and the same queries near stored keys. Build: every key inserted "
              "(the graph links each into the graph as it goes). Then a sweep of the beam (L for the graph, ef "
              "for hnswlib): microseconds per query, each system answering all queries in one native loop, and "
              "recall@10 against exact inner-product search.", "",
              "| keys | system | build s | beam | us per query | recall@10 |", "|---:|---|---:|---:|---:|---:|"]
    for r in rows:
        if r["section"] == "graph":
            lines.append(f"| {r['n']:,} | {r['system']} | {r['build_s']:.1f} | {r['beam']} | {r['us']:.1f} | "
                         f"{r['recall']:.3f} |")
    lines += ["", "![graph recall against query time](benchmarks/graph_recall.png)", "",
              "## Layer read-back", "",
              "Draft packs of 8 layers x 262,144 floats read back whole with `load_pack_by_id`: returned "
              "floats per second (median of 24 reads).", "",
              "| precision | median ms per pack | GB/s of returned floats |", "|---|---:|---:|"]
    for r in rows:
        if r["section"] == "layers":
            lines.append(f"| {r['precision']} | {r['median_ms']:.2f} | {r['gbps']:.2f} |")
    for r in rows:
        if r["section"] == "writers":
            lines += ["", r["text"]]
    out_md.write_text("\n".join(lines) + "\n")

    gr = [r for r in rows if r["section"] == "graph"]
    if gr:
        fig, ax = plt.subplots(figsize=(6, 4))
        for n in dict.fromkeys(r["n"] for r in gr):
            for name in dict.fromkeys(r["system"] for r in gr):
                pts = sorted((r["us"], r["recall"]) for r in gr if r["n"] == n and r["system"] == name)
                ax.plot([p[0] for p in pts], [p[1] for p in pts], marker="o", label=f"{name}, {n:,}")
        ax.set_xscale("log")
        ax.set_xlabel("microseconds per query")
        ax.set_ylabel("recall@10")
        ax.set_title("graph search: recall against query time")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=7)
        fig.tight_layout()
        fig.savefig(plots / "graph_recall.png", dpi=100)
        plt.close(fig)

    for section, fname, title in (("per-token", "per_token_latency.png", "per-token read, k = 10"),
                                  ("plain", "plain_latency.png", "plain-vector read, k = 10")):
        sel = [r for r in rows if r["section"] == section and r["k"] == 10 and r.get("dim", DIM) == DIM]
        if not sel:
            continue
        fig, ax = plt.subplots(figsize=(6, 4))
        for name in dict.fromkeys(r["system"] for r in sel):
            pts = sorted((r["n"], r["median_ms"]) for r in sel if r["system"] == name)
            ax.plot([p[0] for p in pts], [p[1] for p in pts], marker="o", label=name)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlabel("stored packs" if section == "per-token" else "stored keys")
        ax.set_ylabel("median latency (ms)")
        ax.set_title(title)
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=8)
        fig.tight_layout()
        fig.savefig(plots / fname, dpi=100)
        plt.close(fig)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--full", action="store_true", help="also 1M packs (long; several GiB of memory)")
    ap.add_argument("--graph-million", action="store_true",
                    help="also 1M keys in the graph section only (long: two builds of a million keys)")
    ap.add_argument("--memory-million", action="store_true", help="also 1M packs in the memory section only")
    ap.add_argument("--sizes", type=int, nargs="*", help="pack counts instead of the defaults")
    ap.add_argument("--queries", type=int, default=200, help="queries per size (fewer above 100k)")
    ap.add_argument("--plain-dim", type=int, help=f"key length of the plain section (default {DIM}, and 384 at "
                    "10,000 and 50,000 keys)")
    ap.add_argument("--only", choices=("per-token", "plain", "memory", "graph", "layers", "writers"), action="append")
    ap.add_argument("--no-docs", action="store_true", help="print the figures, leave the docs alone (as --only and --sizes do)")
    ap.add_argument("--work", type=Path, help="scratch directory (default: a temporary one)")
    args = ap.parse_args()
    import keelvault as kv

    sizes = args.sizes or ([10_000, 100_000] + ([1_000_000] if args.full else []))
    plain_sizes = args.sizes or ([4_096, 10_000, 100_000] + ([1_000_000] if args.full else []))
    plain_cases = [(n, args.plain_dim or DIM) for n in plain_sizes]
    if not args.sizes and not args.plain_dim:
        # The shape of a text store's plain keys: sentence embeddings of 384 floats.
        plain_cases += [(10_000, 384), (50_000, 384)]
    graph_sizes = args.sizes or ([10_000, 100_000] + ([1_000_000] if args.full or args.graph_million else []))
    memory_sizes = args.sizes or ([100_000] + ([1_000_000] if args.full or args.memory_million else []))
    only = set(args.only or ("per-token", "plain", "memory", "graph", "layers", "writers"))
    work = args.work or Path(tempfile.mkdtemp(prefix="kvl-scale-"))
    work.mkdir(parents=True, exist_ok=True)
    rows, loads = [], []
    try:
        if "per-token" in only:
            for n in sizes:
                loads.append(f"per-token {n:,}: {load_avg()}")
                q = args.queries if n <= 100_000 else max(20, args.queries // 5)
                got = per_token_section(kv, n, q, work, seed=n)
                for r in got:
                    print(r, flush=True)
                rows += got
        if "plain" in only:
            for n, dim in plain_cases:
                loads.append(f"plain {n:,}" + (f" x {dim}" if dim != DIM else "") + f": {load_avg()}")
                got = plain_section(kv, n, args.queries, work, seed=n + 1 + (dim if dim != DIM else 0), dim=dim)
                for r in got:
                    print(r, flush=True)
                rows += got
        if "memory" in only:
            for n in memory_sizes:
                loads.append(f"memory {n:,}: {load_avg()}")
                got = memory_section(n)
                print(got[0], flush=True)
                rows += got
        if "graph" in only:
            for n in graph_sizes:
                loads.append(f"graph {n:,}: {load_avg()}")
                got = graph_section(n, args.queries, work, seed=n + 2)
                for r in got:
                    print(r, flush=True)
                rows += got
        if "layers" in only:
            loads.append(f"layers: {load_avg()}")
            got = layer_readback_section(kv, work, seed=7)
            for r in got:
                print(r, flush=True)
            rows += got
        if "writers" in only:
            loads.append(f"writers: {load_avg()}")
            text = writers_section()
            print(text, flush=True)
            rows.append({"section": "writers", "text": text})
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)
    if not args.no_docs and (args.only or args.sizes):
        # The page is written whole: a partial run would drop every section it did not run.
        print("a partial run (--only, --sizes) leaves docs/benchmarks.md as it is", flush=True)
    elif not args.no_docs:
        cmd = "bench/scale" + "".join(f" --{flag.replace('_', '-')}" for flag in ("full", "graph_million", "memory_million")
                                      if getattr(args, flag))
        write_report(rows, ROOT / "docs" / "benchmarks.md", ROOT / "docs" / "benchmarks", cmd, loads)
        print("wrote docs/benchmarks.md", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
