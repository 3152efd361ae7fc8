"""KVCacheStore.load against a safetensors file of the same cache, side by side in one run.

One 2,048-token cache of SmolLM2-135M's shapes (30 layers, 3 KV heads, head dim 64; random
float32 values) is stored by a KVCacheStore at precision f16 (uncompressed, a Draft pack) and
written, as f16 tensors, to a safetensors file. The model is SmolLM2-135M-Instruct's configuration
with random weights (no download of weights; the configuration comes from the hub). Timed, each
into a new DynamicCache of float32 tensors, warm page cache, one torch thread, medians of --repeat
runs. Each variant runs in a process of its own (the same setup, a few warm-up loads, then the
timed ones): how many page faults a load takes depends on what the process allocated and freed
before (the C library keeps freed memory for reuse only past thresholds that earlier frees set),
so variants timed in one process would be timed in each other's allocator state.

  store full        store.load(pack)
  store half        store.load(pack, upto=1024)
  st full           safetensors load_file, .float(), cache.update per layer
  st half           safe_open + get_slice of the first 1,024 tokens, .float(), cache.update
  st full (no cat)  as st full, the tensors handed to the cache's layers without the copy that
                    update's concatenation with an empty tensor makes (what the store does)
  engine rows full  Engine.load_pack_rows of every payload whole, float32 (the engine read alone)
  engine whole      Engine.load_pack_by_id (the read the store used before)

Each line gives the median number of page faults a load took as well: a process whose freed
float32 tensors the C library keeps for reuse loads from safetensors with almost none, one where
they go back to the system (which of the two a process falls into depends on what it did before)
faults in every 4 KiB page of the 94 MB again on each load, which costs about 30 ms here.

Run: PYTHONPATH=python .venv-3.11/bin/python bench/store_load_bench.py [--repeat 21] [--tokens 2048]
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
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
    ap.add_argument("--variant", default=None, help=argparse.SUPPRESS)  # one variant, in a child process
    args = ap.parse_args()
    if args.variant is None:
        report(args)
        return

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
        if args.variant == "check":  # the same values either way (f16 of the same floats)
            a, b, c = store.load(pid), st_full(), store.load(pid, upto=half)
            for x, y in zip(a.layers, b.layers):
                assert torch.equal(x.keys, y.keys) and torch.equal(x.values, y.values)
            assert all(torch.equal(x.keys, y.keys[:, :, :half]) for x, y in zip(c.layers, b.layers))
            print(json.dumps({"checked": True}))
            return
        fn = variants[args.variant]
        for _ in range(3):  # warm: page cache, allocator, lazy imports
            fn()
        times, faults = [], []
        for _ in range(args.repeat):
            f0 = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
            t0 = time.perf_counter()
            out = fn()
            times.append(time.perf_counter() - t0)
            faults.append(resource.getrusage(resource.RUSAGE_SELF).ru_minflt - f0)
            del out
    print(json.dumps({"times": times, "faults": faults, "layers": layers, "heads": heads, "dim": dim}))


VARIANTS = ("store full", "store half", "st full", "st half", "st full (no cat)", "engine rows full", "engine whole")


def report(args: argparse.Namespace) -> None:
    times, faults, shape = {}, {}, None
    for name in ("check",) + VARIANTS:
        cmd = [sys.executable, __file__, "--variant", name, "--repeat", str(args.repeat), "--tokens", str(args.tokens)]
        if args.tmp:
            cmd += ["--tmp", args.tmp]
        out = json.loads(subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.splitlines()[-1])
        if name != "check":
            times[name], faults[name], shape = out["times"], out["faults"], out
    n = args.tokens
    med = {name: statistics.median(t) * 1e3 for name, t in times.items()}
    mb = shape["layers"] * 2 * shape["heads"] * n * shape["dim"] * 2 / 1e6
    print(f"{n}-token cache, {shape['layers']} layers x K,V of ({shape['heads']}, {n}, {shape['dim']}): {mb:.1f} MB "
          f"of f16, {2 * mb:.1f} MB as float32; medians of {args.repeat} runs, one torch thread, os.cpu_count()="
          f"{os.cpu_count()}, load average {os.getloadavg()[0]:.1f}")
    for name, ms in med.items():
        print(f"  {name:18s} {ms:7.2f} ms   (min {min(times[name]) * 1e3:6.2f}, max {max(times[name]) * 1e3:6.2f})"
              f"   page faults {statistics.median(faults[name]):8.0f}")
    print(f"store full / st full:  {med['store full'] / med['st full']:.2f}x  (target <= 0.60x)")
    print(f"store half / st full:  {med['store half'] / med['st full']:.2f}x  (target <= 0.35x)")
    print(f"store half / st half:  {med['store half'] / med['st half']:.2f}x")
    print(f"store full / st full (no cat): {med['store full'] / med['st full (no cat)']:.2f}x")

if __name__ == "__main__":
    main()
