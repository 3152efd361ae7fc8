"""Real-model benchmark: SmolLM2-135M-Instruct caches stored by KVCacheStore, reused, and compared.

Prompts are token windows of the standard library's reference topics (`pydoc_data.topics`), spread
evenly over the whole corpus. Every prompt is a cached prefix of P tokens (64 ... 2,048), a suffix
of 16 tokens that is run through the model on top of it, and the 128 tokens that follow in the
text. For each precision the store offers:

- fidelity against recomputing the whole prompt: the 32-token greedy continuation is the same
  tokens (share of prompts), the perplexity of the 128 true next tokens changes by how much (%),
  and the largest logit difference over those 128 positions;
- time to first token with reuse (find by meaning + match + load + the suffix's forward pass)
  against recomputing (the whole prompt's forward pass);
- a durable `put` against a bare write + fsync of the same number of bytes (appended to a file
  that grows through the run, as the store's files do), and bytes per token.

Then, at the longest prefix, the store is set beside what a user would otherwise write: each
cache as a safetensors file (f16) plus fsync, token ids and metadata in SQLite (synchronous=FULL),
FAISS over mean-pooled MiniLM embeddings: bytes on disk, durable put, match + load,
find + load, and time to reopen.

Run:  bench/setup   (once: scripts/setup plus faiss-cpu into .venv-3.11)
      PYTHONPATH=python .venv-3.11/bin/python bench/real_model_bench.py --quick     (< 2 minutes)
      PYTHONPATH=python .venv-3.11/bin/python bench/real_model_bench.py --docs docs/real-model-benchmarks.md
Stores live in a temporary directory; the repository is written only where --docs points.
"""

from __future__ import annotations

import argparse
import copy
import datetime
import os
import platform
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time
from pathlib import Path

os.environ.setdefault("TOKENIZERS_PARALLELISM", "false")

import numpy as np

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "examples"))
sys.path.append(str(REPO / "python"))  # after PYTHONPATH, so a pinned copy of the package wins

SUFFIX = 16
CONTINUATION = 128  # tokens scored for perplexity (--quick: 32)
GENERATE = 32  # greedy tokens compared (--quick: 16)
TARGET_IDENTICAL_F16 = 95.0  # % of runs
TARGET_TTFT_SHARE = 10.0  # % of recompute at the longest prefix
TARGET_PUT_RATIO = 1.3  # durable put against a bare write + fsync of the same bytes
LEVEL_BYTES = 512 << 20  # memory touched and freed before each timed write (level_free_pages)


# ---- model helpers ----


def forward(model, ids: list[int], cache):
    """Logits of ids run on top of cache (which grows by them)."""
    import torch

    from keelvault.transformers import cache_kwarg

    return model(input_ids=torch.tensor([ids]), use_cache=True, **{cache_kwarg(model): cache}).logits[0]


def new_cache(model):
    from transformers import DynamicCache

    return DynamicCache(config=model.config)


def greedy_after(model, cache, first: int, n: int) -> list[int]:
    out = [first]
    while len(out) < n:
        out.append(int(forward(model, [out[-1]], cache)[-1].argmax()))
    return out


def follows_greedy(model, cache, last_logits, greedy: list[int]) -> bool:
    """Whether greedy decoding on top of cache (whose last logits are given) yields exactly
    `greedy`. Feeding `greedy` back in one pass and checking every argmax is the same test as
    decoding step by step: each step sees the same tokens as long as none differs."""
    import torch

    if int(last_logits.argmax()) != greedy[0]:
        return False
    logits = forward(model, greedy[:-1], cache)
    return bool((logits.argmax(-1) == torch.tensor(greedy[1:])).all())


def prefix_cache(model, cache, length: int):
    """A new cache holding the first `length` positions of cache: with causal attention, the
    cache a prefill of just those tokens makes (so the prompt is run once, not twice)."""
    out = new_cache(model)
    for i, layer in enumerate(cache.layers):
        out.update(layer.keys[:, :, :length].clone(), layer.values[:, :, :length].clone(), i)
    return out


def continuation_logits(model, cache, last_logits, cont: list[int]):
    """Logits predicting each token of cont: the one already computed, then cont[:-1] run on cache."""
    import torch

    return torch.cat([last_logits[None], forward(model, cont[:-1], cache)])


def perplexity(logits, targets: list[int]) -> float:
    import torch

    nll = torch.nn.functional.cross_entropy(logits.double(), torch.tensor(targets), reduction="mean")
    return float(torch.exp(nll))


def dir_bytes(path: Path) -> int:
    return sum(f.stat().st_size for f in Path(path).rglob("*") if f.is_file())


def level_free_pages() -> None:
    """Touches and frees LEVEL_BYTES of memory just before a timed write.

    On this VM, writing into memory pages freed a moment ago is several times faster than into
    others (47 MB: about 35 ms against 100 to 260 ms), so a write's time depends on what the work
    before it happened to free. Every timed write (put, bare write, the baseline's put) is preceded
    by this, so that all of them start from the same state: recently freed pages to spare, as in a
    process that runs a model between its writes."""
    np.ones(LEVEL_BYTES // 4, dtype=np.float32)  # freed at once


def bare_append_fsync(path: Path, nbytes: int) -> float:
    """Seconds to append nbytes to `path` and fsync it: the floor for a durable put.

    The file is kept through the run and grows like a store's segment files, rather than being a
    new file deleted after each measurement (which would hand its pages back for the next one)."""
    data = os.urandom(min(nbytes, 1 << 20)) * (nbytes // (1 << 20) + 1)
    level_free_pages()
    t = time.perf_counter()
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    try:
        view = memoryview(data)[:nbytes]
        while view:
            view = view[os.write(fd, view):]
        os.fsync(fd)
    finally:
        os.close(fd)
    return time.perf_counter() - t


class PreEncoded:
    """The MiniLM encoder with some answers worked out ahead of time, so that a timed put measures
    storing, not encoding the prompt's text (the same for both stores; it is timed on its own)."""

    def __init__(self, encoder):
        self.encoder = encoder
        self.key_space = encoder.key_space
        self.ready: dict[str, np.ndarray] = {}

    def prepare(self, text: str) -> float:
        t = time.perf_counter()
        self.ready = {text: self.encoder(text)}
        return time.perf_counter() - t

    def __call__(self, text: str) -> np.ndarray:
        rows = self.ready.get(text)
        return rows if rows is not None else self.encoder(text)


# ---- the store a user would otherwise write ----


class BaselineStore:
    """safetensors file per cache (+ fsync), SQLite for token ids and metadata, FAISS over mean-pooled embeddings."""

    def __init__(self, root: Path, model, encoder):
        import faiss

        self.root, self.model, self.encoder = Path(root), model, encoder
        self.root.mkdir(parents=True, exist_ok=True)
        self.db = sqlite3.connect(self.root / "meta.sqlite")
        self.db.execute("PRAGMA synchronous=FULL")
        self.db.execute("CREATE TABLE IF NOT EXISTS packs (id INTEGER PRIMARY KEY, n_tokens INTEGER, "
                        "token_ids BLOB, text TEXT, file TEXT)")
        self.db.commit()
        index_path = self.root / "pooled.faiss"
        if index_path.exists():
            self.index = faiss.read_index(str(index_path))
        else:
            self.index = faiss.IndexIDMap(faiss.IndexFlatIP(384))

    def _fsync(self, path: Path) -> None:
        fd = os.open(path, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)

    def _pooled(self, text: str) -> np.ndarray:
        v = self.encoder(text).mean(axis=0)
        return (v / (np.linalg.norm(v) + 1e-12)).astype(np.float32)[None]

    def put(self, ids: list[int], cache, text: str) -> int:
        import faiss
        from safetensors.torch import save_file

        (pack_id,) = self.db.execute("SELECT COALESCE(MAX(id), 0) + 1 FROM packs").fetchone()
        tensors = {}
        for i, layer in enumerate(cache.layers):
            tensors[f"k{i}"] = layer.keys[0].to(dtype=__import__("torch").float16).contiguous()
            tensors[f"v{i}"] = layer.values[0].to(dtype=__import__("torch").float16).contiguous()
        file = self.root / f"{pack_id}.safetensors"
        save_file(tensors, str(file))
        self._fsync(file)
        self._fsync(self.root)
        self.db.execute("INSERT INTO packs VALUES (?, ?, ?, ?, ?)",
                        (pack_id, len(ids), np.asarray(ids, dtype=np.int32).tobytes(), text, file.name))
        self.db.commit()
        self.index.add_with_ids(self._pooled(text), np.array([pack_id], dtype=np.int64))
        tmp = self.root / "pooled.faiss.tmp"
        faiss.write_index(self.index, str(tmp))
        self._fsync(tmp)
        os.replace(tmp, self.root / "pooled.faiss")
        self._fsync(self.root)
        return pack_id

    def match(self, ids: list[int]) -> tuple[int | None, int]:
        q = np.asarray(ids, dtype=np.int32)
        best, best_n = None, 0
        for pack_id, blob in self.db.execute("SELECT id, token_ids FROM packs"):
            stored = np.frombuffer(blob, dtype=np.int32)
            m = min(len(stored), len(q))
            diff = np.nonzero(stored[:m] != q[:m])[0]
            n = int(diff[0]) if diff.size else m
            if n > best_n:
                best, best_n = pack_id, n
        return best, best_n

    def find(self, text: str, k: int = 3):
        scores, ids = self.index.search(self._pooled(text), k)
        out = []
        for score, pack_id in zip(scores[0], ids[0]):
            if pack_id < 0:
                continue
            (t,) = self.db.execute("SELECT text FROM packs WHERE id = ?", (int(pack_id),)).fetchone()
            out.append((int(pack_id), float(score), t))
        return out

    def load(self, pack_id: int, upto: int | None = None):
        import torch
        from safetensors.torch import load_file

        (file,) = self.db.execute("SELECT file FROM packs WHERE id = ?", (pack_id,)).fetchone()
        tensors = load_file(str(self.root / file))
        cache = new_cache(self.model)
        for i in range(len(tensors) // 2):
            k, v = tensors[f"k{i}"], tensors[f"v{i}"]
            if upto is not None:
                k, v = k[:, :upto], v[:, :upto]
            cache.update(k[None].to(torch.float32), v[None].to(torch.float32), i)
        return cache


# ---- the run ----


def token_stream(tokenizer) -> list[int]:
    from pydoc_data.topics import topics

    text = "\n\n".join(topics[name].strip() for name in sorted(topics))
    return tokenizer(text, add_special_tokens=False)["input_ids"]


def windows(stream: list[int], n: int, need: int) -> list[list[int]]:
    """n windows of `need` tokens, evenly spaced over the corpus (distinct starts, so distinct prefixes)."""
    span = len(stream) - need
    if span < n:
        raise SystemExit(f"corpus of {len(stream)} tokens is too short for {n} windows of {need}")
    return [stream[i * span // n : i * span // n + need] for i in range(n)]


def query_text(decode, suffix: list[int], prefix: list[int]) -> str:
    """What find is asked: the suffix's text (the new part of the prompt), or the prefix's end if
    the suffix is only blanks."""
    text = decode(suffix)
    return text if text.strip() else decode(prefix[-SUFFIX:])


def ms(values) -> str:
    return f"{statistics.median(values) * 1e3:.1f}"


def run(args) -> list[str]:
    import torch
    from tqdm import tqdm

    from keelvault.transformers import KVCacheStore
    from smollm2 import load_minilm, load_smollm2

    t0 = time.perf_counter()
    model, tokenizer = load_smollm2()
    encoder = PreEncoded(load_minilm())
    print(f"model and encoder loaded in {time.perf_counter() - t0:.1f} s; torch threads {torch.get_num_threads()}")
    stream = token_stream(tokenizer)
    decode = lambda ids: tokenizer.decode(ids)  # noqa: E731

    fidelity_rows, speed_rows, put_rows = [], [], []
    encode_s: dict[int, list[float]] = {}
    kv_side: dict[str, list[float]] = {}
    longest_prompts, longest_caches = None, []
    work = Path(tempfile.mkdtemp(prefix="kvl-real-bench-"))
    try:
        for length in args.lengths:
            prompts = windows(stream, args.prompts, length + SUFFIX + args.continuation)
            if length == max(args.lengths):
                longest_prompts = prompts
            stores = {p: KVCacheStore(str(work / f"{p}-{length}"), model, tokenizer, precision=p, encoder=encoder,
                                      **args.store_options) for p in args.precisions}
            res = {p: dict(same=0, dppl=[], dlogit=[], reuse=[], find=[], match=[], load=[], suffix=[], put=[], bare=[],
                           bytes=[]) for p in args.precisions}
            recompute = []
            for ids in tqdm(prompts, desc=f"{length}-token prefixes", unit="prompt"):
                prefix, suffix, cont = ids[:length], ids[length : length + SUFFIX], ids[length + SUFFIX :]
                prefix_text = decode(prefix)
                encode_s.setdefault(length, []).append(encoder.prepare(prefix_text))
                with torch.inference_mode():
                    t = time.perf_counter()
                    ref_cache = new_cache(model)
                    ref_last = forward(model, prefix + suffix, ref_cache)[-1]
                    ref_first = int(ref_last.argmax())
                    recompute.append(time.perf_counter() - t)
                    stored = prefix_cache(model, ref_cache, length)
                    if length == max(args.lengths):
                        longest_caches.append(stored)  # the baseline stores the very same caches
                    ref_cont = continuation_logits(model, copy.deepcopy(ref_cache), ref_last, cont)
                    ref_ppl = perplexity(ref_cont, cont)
                    ref_greedy = greedy_after(model, ref_cache, ref_first, args.generate)

                    for p, store in stores.items():
                        r = res[p]
                        folder = work / f"{p}-{length}"
                        before = dir_bytes(folder)
                        level_free_pages()
                        t = time.perf_counter()
                        store.put(prefix, stored, text=prefix_text)
                        r["put"].append(time.perf_counter() - t)
                        grew = dir_bytes(folder) - before
                        r["bytes"].append(grew / length)
                        r["bare"].append(bare_append_fsync(work / f"bare-{p}-{length}.bin", grew))

                        t = time.perf_counter()
                        store.find(query_text(decode, suffix, prefix), k=1)
                        t1 = time.perf_counter()
                        pack_id, n = store.match(prefix + suffix)
                        t2 = time.perf_counter()
                        cache = store.load(pack_id, upto=n)
                        t3 = time.perf_counter()
                        last = forward(model, (prefix + suffix)[n:], cache)[-1]
                        first = int(last.argmax())
                        t4 = time.perf_counter()
                        r["find"].append(t1 - t)
                        r["match"].append(t2 - t1)
                        r["load"].append(t3 - t2)
                        r["suffix"].append(t4 - t3)
                        r["reuse"].append(t4 - t)

                        cont_logits = continuation_logits(model, copy.deepcopy(cache), last, cont)
                        r["dppl"].append((perplexity(cont_logits, cont) / ref_ppl - 1.0) * 100.0)
                        r["dlogit"].append(float((cont_logits - ref_cont).abs().max()))
                        r["same"] += follows_greedy(model, cache, last, ref_greedy)
            n = len(prompts)
            for p in args.precisions:
                r = res[p]
                fidelity_rows.append(f"| {p} | {length} | {n} | {100.0 * r['same'] / n:.0f}% | "
                                     f"{statistics.mean(map(abs, r['dppl'])):.3f} | {max(map(abs, r['dppl'])):.3f} | "
                                     f"{statistics.median(r['dlogit']):.4f} | {max(r['dlogit']):.4f} |")
                share = 100.0 * statistics.median(r["reuse"]) / statistics.median(recompute)
                speed_rows.append(f"| {p} | {length} | {ms(recompute)} | {ms(r['reuse'])} | {share:.1f}% | {ms(r['find'])} | "
                                  f"{ms(r['match'])} | {ms(r['load'])} | {ms(r['suffix'])} |")
                put_rows.append(f"| {p} | {length} | {ms(r['put'])} | {ms(r['bare'])} | "
                                f"{statistics.median(r['put']) / statistics.median(r['bare']):.2f}x | "
                                f"{statistics.mean(r['bytes']):.0f} |")
                if p == side_precision(args) and length == max(args.lengths):
                    kv_side = r
            del stores

        side_rows = side_by_side(args, work, model, tokenizer, encoder, longest_prompts, longest_caches, kv_side)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    L = max(args.lengths)
    lines = [
        f"Machine: {platform.machine()}, {os.cpu_count()} cores, one torch thread; Python {platform.python_version()}, "
        f"torch {torch.__version__}, transformers {__import__('transformers').__version__}; "
        f"{args.prompts} prompts per prefix length; run {datetime.date.today().isoformat()}.",
        "",
        f"### Fidelity against recomputing the prompt (greedy {args.generate} tokens; perplexity of the next "
        f"{args.continuation})",
        "",
        "| precision | prefix | prompts | greedy identical | mean abs perplexity change % | max abs perplexity change % "
        "| median max logit diff | max logit diff |",
        "|---|---|---|---|---|---|---|---|",
        *fidelity_rows,
        "",
        f"Target: f16 identical in at least {TARGET_IDENTICAL_F16:.0f}% of runs.",
        "",
        "### Time to first token (medians, ms)",
        "",
        "| precision | prefix | recompute | reuse total | reuse / recompute | find | match | load | suffix forward |",
        "|---|---|---|---|---|---|---|---|---|",
        *speed_rows,
        "",
        f"Target: reuse at most {TARGET_TTFT_SHARE:.0f}% of recompute at {L} tokens.",
        "",
        "### Durable put against a bare write + fsync of the same bytes (medians, ms)",
        "",
        "| precision | prefix | put | write + fsync | ratio | bytes per token |",
        "|---|---|---|---|---|---|",
        *put_rows,
        "",
        f"Target: at most {TARGET_PUT_RATIO}x. The bare write appends to a file kept through the run, as the "
        "store's files grow. On this VM a write into memory pages freed a moment ago is several times faster "
        f"than into others, so every timed write (put, bare write, the baseline's put) is preceded by touching "
        f"and freeing {LEVEL_BYTES >> 20} MiB: all start with recently freed pages to spare, as in a process "
        "that runs a model between writes. Encoding the prompt's text for find (MiniLM, done before the put "
        f"and not counted in it) takes a median {ms(encode_s[L])} ms at {L} tokens.",
        "",
        *side_rows,
    ]
    return lines


def side_precision(args) -> str:
    return "f16" if "f16" in args.precisions else args.precisions[0]


def side_by_side(args, work: Path, model, tokenizer, encoder, prompts, caches, kv_side) -> list[str]:
    """Same prompts, same precision (f16): keelvault's store against the hand-made one."""
    try:
        import faiss  # noqa: F401
    except ImportError:
        return ["### Side by side", "", "faiss-cpu is not installed here: run bench/setup for the baseline.", ""]
    import torch
    from tqdm import tqdm

    from keelvault.transformers import KVCacheStore

    length = max(args.lengths)
    precision = side_precision(args)
    folders = {"keelvault": work / f"{precision}-{length}", "baseline": work / "baseline"}
    base = BaselineStore(folders["baseline"], model, encoder)
    b = dict(put=[], match=[], find=[])
    decode = tokenizer.decode
    with torch.inference_mode():
        for ids, cache in tqdm(list(zip(prompts, caches)), desc="baseline", unit="prompt"):
            prefix, suffix = ids[:length], ids[length : length + SUFFIX]
            encoder.prepare(decode(prefix))
            level_free_pages()
            t = time.perf_counter()
            base.put(prefix, cache, decode(prefix))
            b["put"].append(time.perf_counter() - t)
            t = time.perf_counter()
            pack_id, n = base.match(prefix + suffix)
            base.load(pack_id, upto=n)
            b["match"].append(time.perf_counter() - t)
            t = time.perf_counter()
            hit = base.find(query_text(decode, suffix, prefix), k=1)[0][0]
            base.load(hit)
            b["find"].append(time.perf_counter() - t)
    del base

    t = time.perf_counter()
    BaselineStore(folders["baseline"], model, encoder)
    reopen_base = time.perf_counter() - t
    import keelvault

    t = time.perf_counter()
    engine = keelvault.Engine(str(folders["keelvault"]))
    reopen_engine = time.perf_counter() - t
    del engine
    t = time.perf_counter()
    kv = KVCacheStore(str(folders["keelvault"]), model, tokenizer, precision=precision, encoder=encoder,
                      **args.store_options)
    reopen_kv = time.perf_counter() - t
    # find + load on the store, measured as for the baseline (find then load of the hit).
    kv_find = []
    for ids in prompts:
        t = time.perf_counter()
        hits = kv.find(query_text(decode, ids[length : length + SUFFIX], ids[:length]), k=1)
        kv.load(hits[0][0])
        kv_find.append(time.perf_counter() - t)
    kv_match = [m + l for m, l in zip(kv_side["match"], kv_side["load"])]
    n = len(prompts)
    return [
        f"### Side by side at {length} tokens, {n} caches: keelvault ({precision}) against safetensors (f16) + "
        "SQLite + FAISS",
        "",
        "| | bytes on disk | durable put (ms) | match + load (ms) | find + load (ms) | reopen (ms) |",
        "|---|---|---|---|---|---|",
        f"| keelvault KVCacheStore, {precision} | {dir_bytes(folders['keelvault']) / 2**20:.1f} MiB | {ms(kv_side['put'])} | "
        f"{ms(kv_match)} | {ms(kv_find)} | {reopen_kv * 1e3:.1f} (engine alone {reopen_engine * 1e3:.1f}) |",
        f"| safetensors + fsync, SQLite, FAISS | {dir_bytes(folders['baseline']) / 2**20:.1f} MiB | {ms(b['put'])} | "
        f"{ms(b['match'])} | {ms(b['find'])} | {reopen_base * 1e3:.1f} |",
        "",
        "Neither put counts encoding the text with MiniLM (done before, as above). The baseline's match scans the "
        "token ids of its SQLite rows; find encodes the query in both. Reopen: the store's reopen includes hashing "
        "the model's weights (it serves packs only to the model that wrote them).",
        "",
    ]


def main() -> int:
    ap = argparse.ArgumentParser(description="Real-model benchmark of stored KV caches (SmolLM2-135M-Instruct).")
    ap.add_argument("--quick", action="store_true",
                    help="2 prompts at 64 and 256 tokens, 16 greedy and 32 scored tokens (under two minutes)")
    ap.add_argument("--prompts", type=int, default=20)
    ap.add_argument("--lengths", default="64,256,1024,2048", help="comma-separated prefix lengths")
    ap.add_argument("--precisions", default="f32,f16,q4")
    ap.add_argument("--docs", type=Path, help="also write the tables as markdown to this file")
    args = ap.parse_args()
    args.continuation, args.generate = CONTINUATION, GENERATE
    if args.quick:
        args.prompts, args.lengths, args.continuation, args.generate = 2, "64,256", 32, 16
    args.lengths = [int(x) for x in args.lengths.split(",")]
    args.precisions = args.precisions.split(",")
    args.store_options = {}

    t0 = time.perf_counter()
    lines = run(args)
    print()
    print("\n".join(lines))
    print(f"total {time.perf_counter() - t0:.0f} s")
    if args.docs:
        header = [
            "# Real-model benchmarks",
            "",
            "Regenerated by `PYTHONPATH=python .venv-3.11/bin/python bench/real_model_bench.py --docs "
            f"{args.docs}` (after `bench/setup`). SmolLM2-135M-Instruct (`HuggingFaceTB/SmolLM2-135M-Instruct` from the hub in float32), "
            "prompts are token windows of the standard library's reference topics; each prompt is a stored prefix, "
            f"a {SUFFIX}-token suffix run on top of it, and the {args.continuation} tokens that follow.",
            "",
            "Recompute is one forward pass over prefix and suffix; the cache that is stored is that pass's first "
            "P positions (with causal attention, the cache of a prefill of the prefix alone). Reuse is find (the "
            "suffix's text) + match + load + the suffix's forward pass. A greedy continuation counts as identical "
            "when the reused cache reproduces every one of the recompute's greedy tokens (they are fed back in one "
            "pass and each argmax compared, which is the same test as decoding step by step). Times are medians on "
            "a shared two-core machine where other builds ran at the same time: read ratios rather than absolute "
            "milliseconds.",
            "",
        ]
        args.docs.parent.mkdir(parents=True, exist_ok=True)
        # bench/compose_fidelity.py keeps its own section of the same page: carried over as it is.
        old = args.docs.read_text() if args.docs.exists() else ""
        begin, end = "<!-- compose-fidelity:begin -->", "<!-- compose-fidelity:end -->"
        kept = [old[old.index(begin):old.index(end) + len(end)]] if begin in old and end in old else []
        args.docs.write_text("\n".join(header + lines + ([""] + kept if kept else [])) + "\n")
        print(f"wrote {args.docs}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
