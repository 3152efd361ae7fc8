"""Per-pack metadata bytes of KVCacheStore packs and the time to open a store over many small packs.

The directory: --packs puts of --tokens-token caches of the tests' tiny Llama (3 layers, 2 KV
heads of 32 dims, f16), each with a short text ("document {i}", 11-15 bytes) and no encoder
(input-embedding keys), written through KVCacheStore.put one by one.

1. Bytes: the metadata a pack carries (the JSON in its text, or the binary blob beside its ids),
   and what the pack's records in text_store.bin and prefix_index.bin take per pack beyond the
   caller's text and the token ids themselves (record headers, the model identity each token
   record names, the metadata).
2. Open time: median of --opens opens (after one warm-up) of KVCacheStore(dir, model) in this process (each after the
   previous store is dropped), beside the median open of the engine alone and the model identity
   (weights digest) alone, which every open also pays; what the store itself adds to an open measured
   directly (its pack listing rebuilt from nothing, median of 7); then one packs() and one
   find(k=3).

--store-module measures another version of keelvault/transformers.py (for instance an earlier
commit's: git show REV:python/keelvault/transformers.py > /tmp/kvt_before.py) with the same engine.

Usage: PYTHONPATH=python .venv-3.11/bin/python bench/store_open_bench.py [--packs 10000]
       [--tokens 16] [--opens 5] [--store-module PATH] [--dir DIR (a new directory; kept)]
"""

import argparse
import gc
import importlib.util
import os
import pathlib
import statistics
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))

import numpy as np  # noqa: E402
import torch  # noqa: E402
import transformers  # noqa: E402

from keelvault import _native as kv  # noqa: E402

VOCAB = 128


def store_module(path):
    if path is None:
        import keelvault.transformers as kvt

        return kvt
    found = importlib.util.spec_from_file_location("kvt_under_test", path)
    mod = importlib.util.module_from_spec(found)
    found.loader.exec_module(mod)
    return mod


def tiny_model():
    torch.manual_seed(0)
    config = transformers.LlamaConfig(vocab_size=VOCAB, hidden_size=32, intermediate_size=64, num_hidden_layers=3,
                                      num_attention_heads=4, num_key_value_heads=2, head_dim=32,
                                      max_position_embeddings=256)
    return transformers.LlamaForCausalLM(config).eval()


def median_time(fn, n):
    fn()  # warm-up: thread pools, page cache
    times = []
    for _ in range(n):
        gc.collect()
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
        del out
    return statistics.median(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--packs", type=int, default=10000)
    ap.add_argument("--tokens", type=int, default=16)
    ap.add_argument("--opens", type=int, default=5)
    ap.add_argument("--store-module")
    ap.add_argument("--dir")
    args = ap.parse_args()
    torch.set_num_threads(1)
    kvt = store_module(args.store_module)
    model = tiny_model()
    path = args.dir or os.path.join(tempfile.mkdtemp(prefix="kvl-store-open-"), "kv")
    rng = np.random.default_rng(1)

    store = kvt.KVCacheStore(path, model)
    g = torch.Generator().manual_seed(2)
    pairs = [(torch.randn(1, 2, args.tokens, 32, generator=g), torch.randn(1, 2, args.tokens, 32, generator=g))
             for _ in range(3)]
    texts_bytes = 0
    t0 = time.perf_counter()
    first = None
    for i in range(args.packs):
        text = f"document {i}"
        texts_bytes += len(text.encode())
        pid = store.put(rng.integers(0, VOCAB, args.tokens), pairs, text=text)
        first = first or pid
    put_s = time.perf_counter() - t0
    e = store.engine
    meta = e.pack_meta(first) if hasattr(e, "pack_meta") else None
    own_text = e.pack_text(first)
    if meta is not None and meta[2]:
        meta_bytes, what = len(meta[2]), "binary blob beside the ids"
    else:
        meta_bytes, what = len(own_text.encode()) - len("document 0"), "JSON in the pack's text, less the caller's"
    del store, e
    gc.collect()
    sizes = {name: os.path.getsize(os.path.join(path, name)) for name in ("text_store.bin", "prefix_index.bin")}
    ids_bytes = 4 * args.tokens * args.packs
    overhead = (sum(sizes.values()) - texts_bytes - ids_bytes) / args.packs

    identity_s = median_time(lambda: kvt.model_identity(model), args.opens)
    engine_s = median_time(lambda: kv.Engine(path), args.opens)
    open_s = median_time(lambda: kvt.KVCacheStore(path, model), args.opens)
    store = kvt.KVCacheStore(path, model)

    def sync_from_nothing():
        store._indexed, store._prefixes, store._not_ours = {}, {}, set()
        store._sync_index()

    sync_s = median_time(sync_from_nothing, 7)
    t0 = time.perf_counter()
    n = len(store.packs())
    packs_s = time.perf_counter() - t0
    store.tokenizer = type("Chars", (), {"encode": staticmethod(lambda t, add_special_tokens=False:
                                                                [ord(c) % VOCAB for c in t])})()
    t0 = time.perf_counter()
    hits = store.find("document 17", k=3)
    find_s = time.perf_counter() - t0

    print(f"store module: {kvt.__file__} (format version {kvt.FORMAT_VERSION})")
    print(f"directory: {path}; {n} packs of {args.tokens} tokens; puts took {put_s:.1f} s")
    print(f"metadata per pack: {meta_bytes} bytes ({what})")
    print(f"text_store.bin {sizes['text_store.bin']:,} B, prefix_index.bin {sizes['prefix_index.bin']:,} B: "
          f"{overhead:.1f} B per pack beyond the caller's text and the token ids")
    print(f"open (median of {args.opens}): store {open_s * 1e3:.1f} ms = engine {engine_s * 1e3:.1f} ms + "
          f"model identity {identity_s * 1e3:.1f} ms + the rest {(open_s - engine_s - identity_s) * 1e3:.1f} ms")
    print(f"the store's listing of its packs at open, measured alone (median of 7): {sync_s * 1e3:.2f} ms")
    print(f"packs(): {packs_s * 1e3:.1f} ms; find(k=3): {find_s * 1e3:.1f} ms ({len(hits)} hits)")


if __name__ == "__main__":
    main()
