"""find_packs against mem_read_pack on packs of a small model's KV shapes at f16.

1. Time per query (median over the queries, after one warm-up pass): mem_read_pack(q, k), which
   reads and dequantizes every layer of the k packs and boosts their governance, against
   find_packs(q, k), which stops at the ranked candidates. Also the float32 bytes mem_read_pack
   hands back per query.
2. Packs that mem_read_pack and find_packs return when every pack carries many view keys (ten
   per pack, each the pack's own key with noise, as paraphrases of one document are): how many
   of the queries got fewer than k distinct packs.

Defaults: 20 packs of 30 layers x 3 KV heads x 64 (K and V) x 512 tokens, per-token keys of
64 tokens x 384, queries of 12 tokens: 4 key rows of each of 3 packs, plus noise.

Usage: PYTHONPATH=python .venv/bin/python bench/find_packs_bench.py [--packs 20] [--tokens 512]
       [--layers 30] [--k 5] [--queries 30]
"""

import argparse
import pathlib
import statistics
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))

import numpy as np  # noqa: E402

from keelvault import _native as kv  # noqa: E402
from keelvault.keys import per_token_key as encode  # noqa: E402


def median_ms(call, queries):
    for q in queries:
        call(q)
    times = []
    for q in queries:
        t = time.perf_counter()
        call(q)
        times.append((time.perf_counter() - t) * 1000)
    return statistics.median(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--packs", type=int, default=20)
    ap.add_argument("--tokens", type=int, default=512)
    ap.add_argument("--layers", type=int, default=30)
    ap.add_argument("--k", type=int, default=5)
    ap.add_argument("--queries", type=int, default=30)
    a = ap.parse_args()
    rng = np.random.default_rng(5)
    per_layer = 2 * 3 * 64 * a.tokens
    with tempfile.TemporaryDirectory() as tmp:
        e = kv.Engine(tmp + "/e")
        e.set_value_precision("f16")
        rows = []
        for p in range(a.packs):
            # Rows around a pack's own direction, so that pooled keys tell packs apart.
            tokens = (rng.standard_normal(384) + rng.standard_normal((64, 384))).astype(np.float32)
            rows.append(tokens)
            layers = [(l, rng.standard_normal(per_layer).astype(np.float32)) for l in range(a.layers)]
            e.mem_write_pack(1, encode(tokens), layers, 40.0, text=f"pack {p}")
        queries = []
        for i in range(a.queries):
            # Four rows from each of three packs: a question that several documents answer.
            picked = np.concatenate([rows[(i + j) % a.packs][rng.choice(64, 4, replace=False)] for j in range(3)])
            queries.append(encode((picked + 0.5 * rng.standard_normal(picked.shape)).astype(np.float32)))

        got = e.mem_read_pack(queries[0], a.k)
        mb = sum(l["data"].nbytes for r in got for l in r["layers"]) / 1e6
        read_ms = median_ms(lambda q: e.mem_read_pack(q, a.k), queries)
        find_ms = median_ms(lambda q: e.find_packs(q, a.k), queries)
        print(f"{a.packs} packs of {a.layers} layers x {per_layer} floats (f16), k = {a.k}, {a.queries} queries")
        print(f"  mem_read_pack  {read_ms:8.2f} ms/query  ({mb:.0f} MB of float32 layers returned)")
        print(f"  find_packs     {find_ms:8.3f} ms/query")

        for p, tokens in enumerate(rows):
            views = [encode((tokens + 0.3 * rng.standard_normal(tokens.shape)).astype(np.float32))
                     for _ in range(10)]
            e.add_view_keys(p + 1, views)
        short_read = sum(len({r["pack_id"] for r in e.mem_read_pack(q, a.k)}) < a.k for q in queries)
        short_find = sum(len({m["pack_id"] for m in e.find_packs(q, a.k)}) < a.k for q in queries)
        print(f"  with 10 view keys per pack, queries answered with fewer than {a.k} packs: "
              f"mem_read_pack {short_read}, find_packs {short_find} (of {a.queries})")
        # Every pack's keys now fill the first answers: the candidates are asked for again.
        print(f"  find_packs with the view keys {median_ms(lambda q: e.find_packs(q, a.k), queries):8.3f} ms/query")


if __name__ == "__main__":
    main()
