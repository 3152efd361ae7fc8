"""KVCacheStore at scale, beside the store a user would otherwise write (bench/kv_baseline.py).

Two stores, each filled next to its side-by-side copy and deleted after use:

- small: 10,000 caches of a tiny random Llama (4 layers, 2 KV heads, head dim 64), 64 to 256
  tokens each;
- large: 200 caches of SmolLM2-135M-Instruct's shapes (30 layers, 3 KV heads, head dim 64) at
  2,048 tokens, about 9.4 GB per store.

No forward pass is run: the model objects carry random weights (only their shapes and digests
matter) and each cache is random f16 values of the right shape. The token ids are windows of the
standard library's reference topics (SmolLM2's tokenizer) and each cache's text is its window's
text, encoded with all-MiniLM-L6-v2 (`keelvault.encoders.SentenceEncoder()`), so `find` works by
meaning. Measured, as medians, on both stores: open, match (prompts sharing a stored prefix and
prompts sharing none), find (k=3), find + load, match + load, reuse, load (all tokens and half,
with the page cache warm and with the store's files evicted), durable put against a bare
write + fsync of the same bytes, bytes per token on disk.

Run:  bench/setup   (once: faiss-cpu into .venv-3.11)
      PYTHONPATH=python .venv-3.11/bin/python bench/store_scale_bench.py --quick     (< 2 minutes)
      PYTHONPATH=python .venv-3.11/bin/python bench/store_scale_bench.py --docs docs/real-model-benchmarks.md
Stores live in a temporary directory (--work to choose where); the repository is written only
where --docs points.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import platform
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

os.environ.setdefault("TOKENIZERS_PARALLELISM", "false")
for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(var, "1")  # one thread everywhere, the baseline's FAISS and BLAS included

REPO = Path(__file__).resolve().parent.parent
sys.path.append(str(REPO / "python"))  # after PYTHONPATH, so a pinned copy of the package wins
sys.path.insert(0, str(REPO / "bench"))

from kv_baseline import (BaselineStore, PreEncoded, bare_append_fsync, dir_bytes, evict,  # noqa: E402
                         level_free_pages, token_stream, window_starts, write_section)

SMOLLM2 = "HuggingFaceTB/SmolLM2-135M-Instruct"
SUFFIX = 16  # tokens after a stored prefix in a prompt that shares it
SEED = 20270104
BARE_ROTATE = 1 << 30  # the bare write's file starts again past this size (disk space)

TARGET_MATCH_S = 1e-3  # with 10,000 stored caches
TARGET_OPEN_S = 1.0  # plus the weight digest, over 10,000 caches
TARGET_FULL_LOAD = 0.6  # of the safetensors file's load, 2,048-token SmolLM2-shaped cache
TARGET_HALF_LOAD = 0.35
TARGET_VS_BASELINE = 0.6  # find + load, match + load
TARGET_PUT = 1.3  # of a bare write + fsync of the same bytes


@dataclass
class Scale:
    name: str
    caches: int
    min_tokens: int
    max_tokens: int
    samples: int  # prompts per timed operation
    load_samples: int  # packs per load row (each state)
    opens: int  # timed opens per kind

    def model(self):
        return build_model(self.name)


def build_model(name: str):
    """The model whose shapes the caches have, with random weights from a fixed seed (so that a
    new process builds the very same model, weight digest included)."""
    import torch
    from transformers import AutoConfig, LlamaConfig, LlamaForCausalLM

    torch.manual_seed(SEED)
    if name == "small":
        cfg = LlamaConfig(vocab_size=49152, hidden_size=256, intermediate_size=512, num_hidden_layers=4,
                          num_attention_heads=4, num_key_value_heads=2, head_dim=64, max_position_embeddings=4096,
                          tie_word_embeddings=True)
    else:
        cfg = AutoConfig.from_pretrained(SMOLLM2)
    cfg.dtype = torch.float32
    return LlamaForCausalLM(cfg).float().eval()


def shapes(model) -> tuple[int, int, int]:
    c = model.config
    return c.num_hidden_layers, c.num_key_value_heads, getattr(c, "head_dim", None) or c.hidden_size // c.num_attention_heads


class RandomCaches:
    """(K, V) pairs per layer of random f16 values, copied from one pool at random offsets: distinct
    values per cache without drawing gigabytes of random numbers."""

    def __init__(self, model, max_tokens: int, rng: random.Random):
        import torch

        self.layers, self.heads, self.dim = shapes(model)
        self.rng = rng
        gen = torch.Generator().manual_seed(SEED)
        self.pool = torch.randn(max(1 << 21, 16 * self.heads * max_tokens * self.dim), generator=gen).to(torch.float16)

    def __call__(self, n: int):
        need = self.heads * n * self.dim
        out = []
        for _ in range(self.layers):
            kv = []
            for _ in range(2):
                at = self.rng.randrange(0, self.pool.numel() - need)
                kv.append(self.pool[at:at + need].view(1, self.heads, n, self.dim).clone())
            out.append(tuple(kv))
        return out


def mem_gib() -> float:
    return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30


def med(values) -> float:
    return statistics.median(values) if values else float("nan")


def f_ms(seconds: float) -> str:
    return f"{seconds * 1e3:.3f}" if seconds < 0.01 else f"{seconds * 1e3:.1f}"


def close(store) -> None:
    engine = getattr(store, "engine", None)
    if engine is not None and hasattr(engine, "close"):
        engine.close()


def open_child(name: str, folder: str) -> None:
    """In a new process: what opening the store costs there (the model built beforehand, as an
    application has it loaded). Prints one JSON line."""
    import torch

    torch.set_num_threads(1)
    t = time.perf_counter()
    from keelvault.transformers import KVCacheStore, model_identity
    imported = time.perf_counter() - t
    model = build_model(name)
    t = time.perf_counter()
    store = KVCacheStore(folder, model)
    opened = time.perf_counter() - t
    packs = len(store.packs())
    close(store)
    t = time.perf_counter()
    model_identity(model)
    digest = time.perf_counter() - t
    print(json.dumps({"import_s": imported, "open_s": opened, "digest_s": digest, "packs": packs}))


def run_child(name: str, folder: Path) -> dict:
    out = subprocess.run([sys.executable, __file__, "--open-child", name, str(folder)], check=True,
                         capture_output=True, text=True, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    return json.loads(out.stdout.strip().splitlines()[-1])


def check_space(work: Path, need: int, what: str) -> None:
    free = shutil.disk_usage(work).free
    if free < need:
        raise SystemExit(f"store_scale_bench: the {what} stores need about {need / 2**30:.1f} GiB in {work}, "
                         f"which has {free / 2**30:.1f} GiB free; free some space or pass --work elsewhere")


def measure(scale: Scale, work: Path, tokenizer, encoder: PreEncoded, stream: list[int],
            args_workers: int) -> tuple[list[str], dict]:
    import torch
    from tqdm import tqdm

    import keelvault.transformers as kvt
    from keelvault.transformers import KVCacheStore, model_identity

    t_phase = time.perf_counter()
    rng = random.Random(SEED)
    model = scale.model()
    layers, heads, dim = shapes(model)
    need = scale.max_tokens + SUFFIX
    starts = window_starts(len(stream), scale.caches, need)
    lengths = [rng.randint(scale.min_tokens, scale.max_tokens) for _ in starts]
    raw_per_token = layers * heads * dim * 2 * 2  # K and V at f16
    est = sum(lengths) * raw_per_token
    check_space(work, int(2.3 * est) + BARE_ROTATE + (2 << 30), scale.name)

    kv_dir, base_dir, bare = work / f"{scale.name}-keelvault", work / f"{scale.name}-baseline", work / "bare.bin"
    level = min(512 << 20, max(16 << 20, 4 * scale.max_tokens * raw_per_token))
    caches = RandomCaches(model, scale.max_tokens, rng)
    r: dict[str, list[float]] = {k: [] for k in (
        "encode", "put", "bare", "base_put", "open", "open_nodigest", "digest", "base_open", "base_open_cold", "match", "base_match",
        "match_none", "base_match_none", "find", "base_find", "find_load", "base_find_load", "match_load",
        "base_match_load", "reuse", "load", "base_load", "half", "base_half", "load_cold", "base_load_cold",
        "half_cold", "base_half_cold")}
    info: dict = {"caches": scale.caches, "tokens": sum(lengths), "layers": layers, "heads": heads}
    try:
        store = KVCacheStore(str(kv_dir), model, None, precision="f16", encoder=encoder)
        base = BaselineStore(base_dir, model, encoder)
        kv_ids, base_ids = [], []
        texts = [tokenizer.decode(stream[at:at + n]) for at, n in zip(starts, lengths)]
        t = time.perf_counter()
        r["encode"] = encoder.prepare_many(texts, args_workers)
        info["encode_s"] = time.perf_counter() - t
        t_fill = time.perf_counter()
        with torch.inference_mode():
            for at, n, text in tqdm(list(zip(starts, lengths, texts)), desc=f"{scale.name}: put", unit="cache"):
                ids = stream[at:at + n]
                pairs = caches(n)
                before = dir_bytes(kv_dir)
                level_free_pages(level)
                t = time.perf_counter()
                kv_ids.append(store.put(ids, pairs, text=text))
                r["put"].append(time.perf_counter() - t)
                if bare.exists() and bare.stat().st_size > BARE_ROTATE:
                    bare.unlink()
                r["bare"].append(bare_append_fsync(bare, dir_bytes(kv_dir) - before, level))
                level_free_pages(level)
                t = time.perf_counter()
                base_ids.append(base.put(ids, pairs, text))
                r["base_put"].append(time.perf_counter() - t)
        info["fill_s"] = time.perf_counter() - t_fill
        encoder.ready = {}
        bare.unlink(missing_ok=True)
        info["kv_bytes"], info["base_bytes"] = dir_bytes(kv_dir), dir_bytes(base_dir)
        info["raw_per_token"] = raw_per_token
        close(store)
        del store, base
        gc.collect()

        # Open: in this process (the model loaded), then in new processes, warm and with the files evicted.
        for _ in range(scale.opens):
            t = time.perf_counter()
            s = KVCacheStore(str(kv_dir), model, None, precision="f16", encoder=encoder)
            r["open"].append(time.perf_counter() - t)
            close(s)
            del s
            t = time.perf_counter()
            identity = model_identity(model)
            r["digest"].append(time.perf_counter() - t)
            # The same open with the digest answered from the one just computed: the open's own work.
            kvt.model_identity = lambda _model, _identity=identity: _identity
            try:
                t = time.perf_counter()
                s = KVCacheStore(str(kv_dir), model, None, precision="f16", encoder=encoder)
                r["open_nodigest"].append(time.perf_counter() - t)
            finally:
                kvt.model_identity = model_identity
            close(s)
            del s
            t = time.perf_counter()
            BaselineStore(base_dir, model, encoder).db.close()
            r["base_open"].append(time.perf_counter() - t)
            evict(base_dir)
            t = time.perf_counter()
            BaselineStore(base_dir, model, encoder).db.close()
            r["base_open_cold"].append(time.perf_counter() - t)
        children = {"warm": [], "cold": []}
        for _ in range(scale.opens):
            children["warm"].append(run_child(scale.name, kv_dir))
            evict(kv_dir)
            children["cold"].append(run_child(scale.name, kv_dir))
        info["children"] = children

        store = KVCacheStore(str(kv_dir), model, None, precision="f16", encoder=encoder)
        base = BaselineStore(base_dir, model, encoder)
        pick = sorted(rng.sample(range(scale.caches), min(scale.samples, scale.caches)))
        firsts = {stream[at] for at in starts}
        unused = [t for t in range(len(tokenizer)) if t not in firsts]
        wrong = {"match": 0, "base_match": 0, "none": 0}
        hits = {"kv": 0, "base": 0}
        kv_index = {pid: j for j, pid in enumerate(kv_ids)}
        base_index = {pid: j for j, pid in enumerate(base_ids)}
        with torch.inference_mode():
            for i in tqdm(pick, desc=f"{scale.name}: queries", unit="prompt"):
                at, n = starts[i], lengths[i]
                prompt = stream[at:at + n + SUFFIX]
                none = [rng.choice(unused)] + [rng.randrange(len(tokenizer)) for _ in range(n + SUFFIX - 1)]
                for name, fn, want in (("match", store.match, kv_ids[i]), ("base_match", base.match, base_ids[i])):
                    t = time.perf_counter()
                    got = fn(prompt)
                    r[name].append(time.perf_counter() - t)
                    wrong[name] += got[1] < n
                    t = time.perf_counter()
                    got = fn(none)
                    r[name.replace("match", "match_none")].append(time.perf_counter() - t)
                    wrong["none"] += got != (None, 0)
                query = tokenizer.decode(stream[at + n:at + n + SUFFIX])
                if not query.strip():
                    query = tokenizer.decode(stream[at + n - SUFFIX:at + n])
                place = at + n  # where the query's text is in the corpus
                for key, st, index_of in (("kv", store, kv_index), ("base", base, base_index)):
                    prefix = "" if key == "kv" else "base_"
                    t = time.perf_counter()
                    found = st.find(query, k=3)
                    r[prefix + "find"].append(time.perf_counter() - t)
                    hits[key] += any(starts[index_of[pid]] <= place < starts[index_of[pid]] + lengths[index_of[pid]]
                                     + SUFFIX for pid, _, _ in found)
                    t = time.perf_counter()
                    found = st.find(query, k=3)
                    st.load(found[0][0])
                    r[prefix + "find_load"].append(time.perf_counter() - t)
                    t = time.perf_counter()
                    pid, m = st.match(prompt)
                    st.load(pid, upto=m)
                    r[prefix + "match_load"].append(time.perf_counter() - t)
                t = time.perf_counter()
                store.reuse(prompt)
                r["reuse"].append(time.perf_counter() - t)
            info["wrong"], info["hits"], info["queries"] = wrong, hits, len(pick)

            loads = rng.sample(range(scale.caches), min(scale.load_samples, scale.caches))
            # Warm loads first, then the evicted ones: pages read back after an eviction are
            # slower to copy than the ones the writes left, so a warm load must not follow an
            # eviction of its own side only.
            for cold in (False, True):
                for i in tqdm(loads, desc=f"{scale.name}: loads{' (evicted)' if cold else ''}", unit="pack"):
                    n, kp, bp = lengths[i], kv_ids[i], base_ids[i]
                    base_file = base_dir / f"{bp}.safetensors"
                    for key, fn in (("load", lambda: store.load(kp)), ("base_load", lambda: base.load(bp)),
                                    ("half", lambda: store.load(kp, upto=n // 2)),
                                    ("base_half", lambda: base.load(bp, upto=n // 2))):
                        if cold:
                            evict(base_file if key.startswith("base") else kv_dir)
                        else:
                            fn()  # warm: the pack read just before
                        t = time.perf_counter()
                        fn()
                        r[key + ("_cold" if cold else "")].append(time.perf_counter() - t)
        close(store)
        del store, base
        gc.collect()
    finally:
        shutil.rmtree(kv_dir, ignore_errors=True)
        shutil.rmtree(base_dir, ignore_errors=True)
        bare.unlink(missing_ok=True)
    info["phase_s"] = time.perf_counter() - t_phase
    return report(scale, r, info), {"r": r, "info": info}


def verdict(ok: bool) -> str:
    return "pass" if ok else "**fail**"


def report(scale: Scale, r: dict, info: dict) -> list[str]:
    m = {k: med(v) for k, v in r.items()}
    children = info["children"]
    child = {state: {k: med([c[k] for c in children[state]]) for k in ("import_s", "open_s", "digest_s")}
             for state in children}
    child_packs = {c["packs"] for state in children for c in children[state]}
    n, tokens = info["caches"], info["tokens"]
    big = scale.name == "large"
    rows = []

    def row(what, kv, base=None, target="", ok=None):
        ratio = f"{kv / base:.2f}x" if base else ""
        rows.append(f"| {what} | {f_ms(kv)} | {f_ms(base) if base is not None else ''} | {ratio} | {target} | "
                    f"{'' if ok is None else verdict(ok)} |")

    at10k = n >= 10_000
    def open_ok(seconds, digest):
        return seconds <= TARGET_OPEN_S + digest if at10k else None

    tgt_open = "<= 1 s + the digest" if at10k else ""
    row("open, in this process (weight digest included; files warm)", m["open"], m["base_open"], tgt_open,
        open_ok(m["open"], m["digest"]))
    row("open, in this process, the weight digest computed beforehand", m["open_nodigest"], m["base_open"])
    row("weight digest alone (model_identity), in this process", m["digest"])
    row("open, new process, files warm (digest included)", child["warm"]["open_s"], m["base_open"], tgt_open,
        open_ok(child["warm"]["open_s"], child["warm"]["digest_s"]))
    row("open, new process, files evicted (digest included)", child["cold"]["open_s"], m["base_open_cold"], tgt_open,
        open_ok(child["cold"]["open_s"], child["cold"]["digest_s"]))
    row("weight digest alone, new process", child["warm"]["digest_s"])
    match_target = f"<= {TARGET_MATCH_S * 1e3:.0f} ms" if at10k else ""
    row("match, prompt sharing a stored prefix", m["match"], m["base_match"], match_target,
        m["match"] <= TARGET_MATCH_S if at10k else None)
    row("match, prompt sharing no prefix", m["match_none"], m["base_match_none"], match_target,
        m["match_none"] <= TARGET_MATCH_S if at10k else None)
    row("find (k=3)", m["find"], m["base_find"])
    vs = f"<= {TARGET_VS_BASELINE}x"
    row("find (k=3) + load of the best", m["find_load"], m["base_find_load"], vs,
        m["find_load"] <= TARGET_VS_BASELINE * m["base_find_load"])
    row("match + load (upto = the match)", m["match_load"], m["base_match_load"], vs,
        m["match_load"] <= TARGET_VS_BASELINE * m["base_match_load"])
    row("reuse (match + load in one call)", m["reuse"], m["base_match_load"])
    for state, suffix in (("warm", ""), ("evicted", "_cold")):
        row(f"load, all tokens, files {state}", m["load" + suffix], m["base_load" + suffix],
            f"<= {TARGET_FULL_LOAD}x" if big else "",
            m["load" + suffix] <= TARGET_FULL_LOAD * m["base_load" + suffix] if big else None)
        rows.append(f"| load, half the tokens, files {state} | {f_ms(m['half' + suffix])} | "
                    f"{f_ms(m['base_half' + suffix])} (all: {f_ms(m['base_load' + suffix])}) | "
                    f"{m['half' + suffix] / m['base_load' + suffix]:.2f}x of all | "
                    f"{f'<= {TARGET_HALF_LOAD}x of all' if big else ''} | "
                    f"{verdict(m['half' + suffix] <= TARGET_HALF_LOAD * m['base_load' + suffix]) if big else ''} |")
    put_ratio = m["put"] / m["bare"]
    rows.append(f"| durable put / bare write + fsync of the same bytes ({f_ms(m['put'])} / {f_ms(m['bare'])} ms) | "
                f"{put_ratio:.2f}x | | | <= {TARGET_PUT}x | {verdict(put_ratio <= TARGET_PUT)} |")
    row("durable put", m["put"], m["base_put"])
    wrong, hits, q = info["wrong"], info["hits"], info["queries"]
    L = f"{scale.min_tokens} to {scale.max_tokens}" if scale.min_tokens != scale.max_tokens else f"{scale.max_tokens}"
    return [
        f"### {n:,} caches of {L} tokens ({'SmolLM2-135M-Instruct' if big else 'a tiny Llama'}'s shapes: "
        f"{info['layers']} layers, {info['heads']} KV heads, head dim 64, f16)",
        "",
        f"{tokens:,} tokens stored; encoding the texts took {info['encode_s']:.0f} s, filling both stores "
        f"{info['fill_s']:.0f} s, the whole store "
        f"{info['phase_s']:.0f} s. Medians, ms: {q} prompts per query row, {len(r['load'])} packs per load row, "
        f"{len(r['open'])} opens per open row; {len(r['put'])} puts.",
        "",
        "| operation | keelvault | side by side | ratio | target | |",
        "|---|---|---|---|---|---|",
        *rows,
        "",
        f"Bytes per token on disk: keelvault {info['kv_bytes'] / tokens:.0f}, side by side "
        f"{info['base_bytes'] / tokens:.0f} (the K and V values themselves at f16: {info['raw_per_token']}). "
        f"find's top 3 held a pack whose window contains the query's text for {hits['kv']} of {q} prompts "
        f"(side by side: {hits['base']}). Wrong answers: match {wrong['match']}, side-by-side match "
        f"{wrong['base_match']}, prompts sharing no prefix matched {wrong['none']}. The new processes found "
        f"{', '.join(map(str, sorted(child_packs)))} packs (of {n}); importing keelvault.transformers there took "
        f"{child['warm']['import_s'] * 1e3:.0f} ms (not counted in open).",
        "",
    ]


def run(args) -> list[str]:
    import torch
    from transformers import AutoTokenizer

    from keelvault.encoders import SentenceEncoder

    torch.set_num_threads(1)
    t0 = time.perf_counter()
    load_start = os.getloadavg()[0]
    tokenizer = AutoTokenizer.from_pretrained(SMOLLM2)
    encoder = PreEncoded(SentenceEncoder())
    stream = token_stream(tokenizer)
    if args.quick:
        scales = [Scale("small", 300, 64, 256, 100, 30, 2), Scale("large", 10, 2048, 2048, 10, 5, 1)]
    else:
        scales = [Scale("small", args.small, 64, 256, 1000, 200, 5), Scale("large", args.large, 2048, 2048, 200, 30, 3)]
    if args.only:
        scales = [s for s in scales if s.name == args.only]
    work = Path(tempfile.mkdtemp(prefix="kvl-store-scale-", dir=args.work))
    sections = []
    try:
        for scale in scales:
            lines, raw = measure(scale, work, tokenizer, encoder, stream, args.encoders)
            print("\n".join(lines), flush=True)
            sections += lines
    finally:
        shutil.rmtree(work, ignore_errors=True)
    total = time.perf_counter() - t0
    return [
        "## The store at scale",
        "",
        "Regenerated by `PYTHONPATH=python .venv-3.11/bin/python bench/store_scale_bench.py --docs "
        f"{args.docs or 'docs/real-model-benchmarks.md'}` (after `bench/setup`){' with --quick' if args.quick else ''}. The caches are random f16 "
        "values of a model's shapes (no forward pass; the model objects have random weights), their token ids "
        "windows of the standard library's reference topics (SmolLM2's tokenizer) and their texts those windows' "
        "text, encoded with all-MiniLM-L6-v2, so find works by meaning. Side by side is what a user would "
        "otherwise write (bench/kv_baseline.py): a safetensors file (f16) per cache + fsync of it and its "
        "folder, token ids, text and document vector in one SQLite row (synchronous=FULL), FAISS over the "
        "document vectors rebuilt from SQLite on open. Its match is two SQLite index lookups (the prompt's "
        "neighbours in token order, one of which shares its longest stored prefix), not a scan of the rows; "
        "its half load reads only half of each tensor (safetensors slices), and its loads copy the tensors out of "
        "safetensors' memory map, so that the cache is in memory when load returns, as the store's is.",
        "",
        "Page cache: the load rows say their state. Warm: the same pack was read just before. Evicted: the "
        "files of that store (the engine's directory; the side-by-side pack's file) were dropped from the page "
        "cache with posix_fadvise(DONTNEED) just before, so the read comes from the disk (a virtual disk: the "
        "host may still cache it). The other rows run with the page cache as the run leaves it: both stores "
        "were written just before, which for the small stores (about 3 GiB each) means cached, for the large "
        f"ones (about 9 GiB each, on a machine of {mem_gib():.0f} GiB shared with other work) mostly but not "
        "surely; open rows say theirs. Open in "
        "a new process: a fresh interpreter that builds the same random model first (not timed), then opens "
        "the store (digest included); the side-by-side column there is its open in this process (no digest "
        "exists for it). Each timed write (either store's put, the bare write) is preceded by touching and "
        "freeing up to 512 MiB, as in bench/real_model_bench.py. Both puts exclude encoding the text (all "
        "texts are encoded before the puts, in a few processes of one torch thread, with the same computation "
        f"as a store's own: a median {f_ms(med(raw['r']['encode']))} ms per text for the last store); find "
        "encodes its query in both, in this process.",
        "",
        f"Machine: {platform.machine()}, {os.cpu_count()} cores shared with other work, one torch thread; Python "
        f"{platform.python_version()}, torch {torch.__version__}; load average {load_start:.1f} at the start, "
        f"{os.getloadavg()[0]:.1f} at the end; the run took {total / 60:.1f} minutes; run "
        f"{time.strftime('%Y-%m-%d')}.",
        "",
        *sections,
    ]


def main() -> int:
    ap = argparse.ArgumentParser(description="KVCacheStore with 10,000 small and 200 SmolLM2-sized caches, "
                                             "beside safetensors + SQLite + FAISS.")
    ap.add_argument("--quick", action="store_true", help="300 small caches and 10 large ones (under two minutes)")
    ap.add_argument("--small", type=int, default=10_000, help="caches in the small store")
    ap.add_argument("--large", type=int, default=200, help="caches in the large store")
    ap.add_argument("--only", choices=("small", "large"), help="run one of the two stores")
    ap.add_argument("--encoders", type=int, default=3, help="processes that encode the texts before the puts")
    ap.add_argument("--work", type=Path, help="where the stores are made (a temporary directory in it)")
    ap.add_argument("--docs", type=Path, help="also write the section to this markdown page (between its markers)")
    ap.add_argument("--open-child", nargs=2, metavar=("SCALE", "DIR"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.open_child:
        open_child(*args.open_child)
        return 0
    try:
        import faiss  # noqa: F401
    except ImportError:
        raise SystemExit("store_scale_bench: faiss-cpu is not installed here: run bench/setup") from None
    lines = run(args)
    print()
    print("\n".join(lines))
    if args.docs:
        write_section(args.docs, "store-scale", lines)
        print(f"wrote {args.docs}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
