"""KVCacheStore.load against a safetensors file of the same cache, side by side in one run.

One 2,048-token cache of SmolLM2-135M's shapes (30 layers, 3 KV heads, head dim 64; random
float32 values) is stored by a KVCacheStore at precision f16 (uncompressed, a Draft pack) and
written, as f16 tensors, to a safetensors file. The model is SmolLM2-135M-Instruct's configuration
with random weights (no download of weights; the configuration comes from the hub). Timed, each
into a new DynamicCache of float32 tensors, warm page cache, one torch thread, the variants
interleaved, medians of --repeat runs:

  store full        store.load(pack)
  store half        store.load(pack, upto=1024)
  st full           safetensors load_file, .float(), cache.update per layer
  st half           safe_open + get_slice of the first 1,024 tokens, .float(), cache.update
  st full (no cat)  as st full, the tensors handed to the cache's layers without the copy that
                    update's concatenation with an empty tensor makes (what the store does)
  engine rows full  Engine.load_pack_rows of every payload whole, float32 (the engine read alone)
  engine whole      Engine.load_pack_by_id (the read the store used before)

Run: PYTHONPATH=python .venv-3.11/bin/python bench/store_load_bench.py [--repeat 21] [--tokens 2048]
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.append(str(Path(__file__).resolve().parent.parent / "python"))

MODEL = "HuggingFaceTB/SmolLM2-135M-Instruct"


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=21)
    ap.add_argument("--tokens", type=int, default=2048)
    ap.add_argument("--tmp", default=None, help="directory for the store and the file (default: the system's)")
    args = ap.parse_args()

    import torch
    from safetensors import safe_open
    from safetensors.torch import load_file, save_file
    from transformers import AutoConfig, DynamicCache, LlamaForCausalLM

    from keelvault.transformers import KVCacheStore, _fill_layer

    torch.set_num_threads(1)
    torch.manual_seed(0)
    config = AutoConfig.from_pretrained(MODEL)
    model = LlamaForCausalLM(config).float().eval()
    n, half = args.tokens, args.tokens // 2
    layers, heads = config.num_hidden_layers, config.num_key_value_heads
    dim = getattr(config, "head_dim", None) or config.hidden_size // config.num_attention_heads
    kv = [(torch.randn(1, heads, n, dim), torch.randn(1, heads, n, dim)) for _ in range(layers)]
    ids = torch.randint(0, config.vocab_size, (n,))

    with tempfile.TemporaryDirectory(dir=args.tmp) as tmp:
        store = KVCacheStore(os.path.join(tmp, "kv"), model, precision="f16")
        pid = store.put(ids, kv)
        path = os.path.join(tmp, "cache.safetensors")
        save_file({f"{kind}{i}": t.half().contiguous() for i, (k, v) in enumerate(kv)
                   for kind, t in (("k", k), ("v", v))}, path)
        engine = store.engine
        payload = heads * n * dim

        def st_full() -> DynamicCache:
            tensors = load_file(path)
            cache = DynamicCache(config=config)
            for i in range(layers):
                cache.update(tensors[f"k{i}"].float(), tensors[f"v{i}"].float(), i)
            return cache

        def st_full_no_cat() -> DynamicCache:
            tensors = load_file(path)
            cache = DynamicCache(config=config)
            for i in range(layers):
                _fill_layer(cache, i, tensors[f"k{i}"].float(), tensors[f"v{i}"].float())
            return cache

        def st_half() -> DynamicCache:
            cache = DynamicCache(config=config)
            with safe_open(path, framework="pt") as f:
                for i in range(layers):
                    cache.update(f.get_slice(f"k{i}")[:, :, :half].float(), f.get_slice(f"v{i}")[:, :, :half].float(), i)
            return cache

        variants = {
            "store full": lambda: store.load(pid),
            "store half": lambda: store.load(pid, upto=half),
            "st full": st_full,
            "st half": st_half,
            "st full (no cat)": st_full_no_cat,
            "engine rows full": lambda: engine.load_pack_rows(pid, [(0, payload)]),
            "engine whole": lambda: engine.load_pack_by_id(pid),
        }
        # The same values either way (f16 of the same floats), checked once.
        a, b = store.load(pid), st_full()
        assert all(torch.equal(a.layers[i].keys, b.layers[i].keys) and torch.equal(a.layers[i].values, b.layers[i].values)
                   for i in range(layers))
        c = store.load(pid, upto=half)
        assert torch.equal(c.layers[0].keys, b.layers[0].keys[:, :, :half])
        del a, b, c
        times: dict[str, list[float]] = {name: [] for name in variants}
        for fn in variants.values():  # warm: page cache, allocator, lazy imports
            fn()
        for _ in range(args.repeat):
            for name, fn in variants.items():
                t0 = time.perf_counter()
                out = fn()
                times[name].append(time.perf_counter() - t0)
                del out

    med = {name: statistics.median(t) * 1e3 for name, t in times.items()}
    mb = layers * 2 * payload * 2 / 1e6
    print(f"{n}-token cache, {layers} layers x K,V of ({heads}, {n}, {dim}): {mb:.1f} MB of f16, "
          f"{2 * mb:.1f} MB as float32; medians of {args.repeat} runs, one torch thread, os.cpu_count()="
          f"{os.cpu_count()}, load average {os.getloadavg()[0]:.1f}")
    for name, ms in med.items():
        print(f"  {name:18s} {ms:7.2f} ms   (min {min(times[name]) * 1e3:6.2f}, max {max(times[name]) * 1e3:6.2f})")
    print(f"store full / st full:  {med['store full'] / med['st full']:.2f}x  (target <= 0.60x)")
    print(f"store half / st full:  {med['store half'] / med['st full']:.2f}x  (target <= 0.35x)")
    print(f"store half / st half:  {med['store half'] / med['st half']:.2f}x")
    print(f"store full / st full (no cat): {med['store full'] / med['st full (no cat)']:.2f}x")


if __name__ == "__main__":
    main()
