"""The main job: an assistant answering questions over long reference documents, with every
document's KV cache kept on disk by keelvault and reused instead of recomputed.

Phase one ("store") reads twelve of the standard library's reference topics (78 to about 2,000
tokens each), wraps each in the instruct model's chat template as the head of a user turn,
prefills SmolLM2-135M-Instruct on it once and stores the cache with `KVCacheStore.put`.

Phase two ("answer") runs in a fresh Python process, as after a restart: nothing but the store's
directory carries over. For each paraphrased question it finds the document by meaning
(`find`), rebuilds the prompt (document head + question tail), asks `match` how many of the
prompt's tokens are already cached, loads that many (`load`) and runs only the question through
the model. It then answers the same prompt again from scratch and compares: time to first token
with and without reuse, and whether the greedy answers are the same tokens.

Run: scripts/demo            (sets everything up, builds, runs both phases)
     .venv-3.11/bin/python examples/real_model_demo.py --help
Outputs (the store, ttft.png) go to .cache/demo/ unless --out says otherwise.
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

os.environ.setdefault("TOKENIZERS_PARALLELISM", "false")

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
sys.path.insert(0, str(HERE))
sys.path.append(str(REPO / "python"))  # after PYTHONPATH, so a pinned copy of the package wins

# Topic -> a question about it, worded away from the document's own phrases.
DOCUMENTS = {
    "bltin-null-object": "What value does a function give back when it never executes a return statement?",
    "lambda": "Can a small inline nameless function hold statements, or only one expression?",
    "del": "What happens when I try to remove a name that was never bound?",
    "assert": "Are my sanity checks still evaluated when the interpreter runs with optimizations on?",
    "power": "What do I get when zero is raised to a negative exponent?",
    "slicings": "How is a stepped range of items written inside square brackets?",
    "with": "Which methods of the manager object does the with block call, and at what moments?",
    "raise": "How do I throw a new error while keeping the original one as its cause?",
    "async": "Which keyword lets a coroutine walk over an asynchronous iterator?",
    "naming": "How far does the scope of a name bound in a class body reach?",
    "function": "When are the default values of parameters computed?",
    "try": "When does the cleanup clause of an exception handler run?",
}
SYSTEM = "You are a concise assistant. Answer the user's question using the reference document."
SPLIT = "\x00QUESTION\x00"  # stands where the question goes while the template is rendered


def prompt_parts(tokenizer, document: str, question: str) -> tuple[list[int], list[int]]:
    """Token ids of the cacheable head (system turn, the document) and of the question tail.

    The two halves are tokenized apart and joined, so the head's ids are the same for every
    question and a stored head is always an exact prefix of a new prompt.
    """
    messages = [
        {"role": "system", "content": SYSTEM},
        {"role": "user", "content": f"Reference document:\n\n{document}\n\n{SPLIT}"},
    ]
    text = tokenizer.apply_chat_template(messages, tokenize=False, add_generation_prompt=True)
    head, tail = text.split(SPLIT)
    return (tokenizer(head, add_special_tokens=False)["input_ids"],
            tokenizer(f"Question: {question}{tail}", add_special_tokens=False)["input_ids"])


def documents() -> dict[str, str]:
    from pydoc_data.topics import topics

    return {name: topics[name].strip() for name in DOCUMENTS}


def open_store(args, model, tokenizer):
    from keelvault.transformers import KVCacheStore

    return KVCacheStore(args.store, model, tokenizer, precision=args.precision, encoder=args.encoder)


def greedy(model, input_ids: list[int], cache, max_new: int, stop_ids: set[int], t_start: float):
    """Greedy continuation of input_ids on top of cache (which already holds a prefix of them).

    Returns (generated token ids, seconds from t_start to the first token).
    """
    import torch

    from keelvault.transformers import cache_kwarg

    kw = cache_kwarg(model)
    done = cache.get_seq_length()
    feed = torch.tensor([input_ids[done:]])
    out: list[int] = []
    ttft = 0.0
    with torch.inference_mode():
        for step in range(max_new):
            logits = model(input_ids=feed, use_cache=True, **{kw: cache}).logits[0, -1]
            tok = int(torch.argmax(logits))
            if step == 0:
                ttft = time.perf_counter() - t_start
            out.append(tok)
            if tok in stop_ids:
                break
            feed = torch.tensor([[tok]])
    return out, ttft


def recompute_agrees(model, input_ids: list[int], answer: list[int], t_start: float) -> tuple[bool, float]:
    """Runs the whole prompt from scratch, as without a store; returns whether greedy decoding
    from there gives exactly `answer`, and the seconds from t_start to its first token.

    The answer is fed back in one pass and every argmax compared: the same test as decoding
    step by step (each step sees the same tokens as long as none differs), at a fraction of
    the time.
    """
    import torch
    from transformers import DynamicCache

    from keelvault.transformers import cache_kwarg

    kw = cache_kwarg(model)
    cache = DynamicCache(config=model.config)
    with torch.inference_mode():
        first = int(torch.argmax(model(input_ids=torch.tensor([input_ids]), use_cache=True, **{kw: cache}).logits[0, -1]))
        ttft = time.perf_counter() - t_start
        if first != answer[0]:
            return False, ttft
        if len(answer) == 1:
            return True, ttft
        logits = model(input_ids=torch.tensor([answer[:-1]]), use_cache=True, **{kw: cache}).logits[0]
        return bool((logits.argmax(-1) == torch.tensor(answer[1:])).all()), ttft


def phase_store(args) -> None:
    import torch
    from tqdm import tqdm
    from transformers import DynamicCache

    from keelvault.transformers import cache_kwarg
    from smollm2 import MODEL_NAME, load_smollm2

    t0 = time.perf_counter()
    model, tokenizer = load_smollm2()
    kw = cache_kwarg(model)
    print(f"[store] {MODEL_NAME} ({model.dtype}, CPU) loaded in {time.perf_counter() - t0:.1f} s; "
          f"documents keyed by {args.encoder}")
    if args.store.exists():
        shutil.rmtree(args.store)
    args.store.parent.mkdir(parents=True, exist_ok=True)
    store = open_store(args, model, tokenizer)

    docs = documents()
    caches = {}
    with torch.inference_mode():
        for name in tqdm(docs, desc="prefill", unit="doc"):
            head, _ = prompt_parts(tokenizer, docs[name], "")
            cache = DynamicCache(config=model.config)
            t = time.perf_counter()
            model(input_ids=torch.tensor([head]), use_cache=True, **{kw: cache})
            caches[name] = (head, cache, time.perf_counter() - t)
    total_bytes = 0
    put_s = 0.0
    for name in tqdm(docs, desc="store", unit="doc"):
        head, cache, _ = caches[name]
        t = time.perf_counter()
        store.put(head, cache, text=docs[name])
        put_s += time.perf_counter() - t
    total_bytes = sum(f.stat().st_size for f in args.store.rglob("*") if f.is_file())
    n_tok = sum(len(h) for h, _, _ in caches.values())
    prefill_s = sum(s for _, _, s in caches.values())
    print(f"[store] {len(docs)} documents, {n_tok} tokens: prefill {prefill_s:.1f} s, durable puts {put_s:.2f} s, "
          f"{total_bytes / 2**20:.1f} MiB on disk ({total_bytes / n_tok / 1024:.1f} KiB per token, {args.precision})")


def phase_answer(args) -> int:
    from tqdm import tqdm
    from transformers import DynamicCache

    from smollm2 import MODEL_NAME, load_smollm2

    t0 = time.perf_counter()
    model, tokenizer = load_smollm2()
    store = open_store(args, model, tokenizer)
    print(f"[answer] new process {os.getpid()}: {MODEL_NAME} and the store opened in {time.perf_counter() - t0:.1f} s")
    stop_ids = {tokenizer.eos_token_id, *tokenizer.convert_tokens_to_ids(["<|im_end|>"])}

    rows = []
    for name, question in tqdm(DOCUMENTS.items(), desc="find+load+answer", unit="question"):
        t_start = time.perf_counter()
        hits = store.find(question, k=3)
        if not hits:
            tqdm.write(f"no stored document found for {question!r}")
            continue
        pack_id, score, text = hits[0]
        head, tail = prompt_parts(tokenizer, text, question)
        ids = head + tail
        matched_pack, reused = store.match(ids)
        cache = store.load(matched_pack, upto=reused) if matched_pack is not None else DynamicCache(config=model.config)
        t_loaded = time.perf_counter()
        answer, ttft_reuse = greedy(model, ids, cache, args.max_new_tokens, stop_ids, t_start)

        load_s = t_loaded - t_start
        same, ttft_full = recompute_agrees(model, ids, answer, time.perf_counter())
        found = text == documents()[name]
        row = dict(topic=name, pack=pack_id, found=found, reused=reused, prefix=len(head), prompt=len(ids), ttft_reuse=ttft_reuse,
                   ttft_full=ttft_full, load=load_s, same=same, answer=answer)
        rows.append(row)
        tqdm.write(f"Q: {question}\n   pack {pack_id} ({'the right document' if found else 'NOT the expected document'}, "
                   f"score {score:.3f}); {reused}/{len(ids)} tokens reused (found and loaded in {load_s * 1e3:.0f} ms); first token {ttft_reuse * 1e3:.0f} ms with "
                   f"reuse vs {ttft_full * 1e3:.0f} ms recomputed; same greedy answer: {'yes' if row['same'] else 'NO'}\n"
                   f"   A: {tokenizer.decode(answer, skip_special_tokens=True).strip()}")

    if not rows:
        print("[answer] nothing answered")
        return 1
    n = len(rows)
    found = sum(r["found"] for r in rows)
    same = sum(r["same"] for r in rows)
    speedups = [r["ttft_full"] / r["ttft_reuse"] for r in rows]
    print(f"\nsummary: {found}/{n} questions found their document; {same}/{n} greedy answers identical to recompute "
          f"({args.precision} cache); {sum(r['reused'] for r in rows)} of {sum(r['prompt'] for r in rows)} prompt tokens "
          f"reused; time to first token median {statistics.median(r['ttft_reuse'] for r in rows) * 1e3:.0f} ms with reuse "
          f"vs {statistics.median(r['ttft_full'] for r in rows) * 1e3:.0f} ms recomputed "
          f"(speed-up median {statistics.median(speedups):.1f}x, best {max(speedups):.1f}x)")
    plot = plot_ttft(rows, args.out / "ttft.png")
    print(f"plot: {plot}")
    return 0


def plot_ttft(rows: list[dict], path: Path) -> Path:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    rows = sorted(rows, key=lambda r: r["prefix"])
    x = [r["prefix"] for r in rows]
    fig, ax = plt.subplots(figsize=(7, 4.2))
    ax.plot(x, [r["ttft_full"] * 1e3 for r in rows], "o", label="recomputed (whole prompt prefilled)")
    ax.plot(x, [r["ttft_reuse"] * 1e3 for r in rows], "s", label="reused (find + load + question only)")
    ax.set_xlabel("prefix length: the document's cached head (tokens)")
    ax.set_ylabel("time to first token (ms)")
    ax.set_title("SmolLM2-135M-Instruct on one CPU thread, stored KV caches reused")
    ax.grid(True, alpha=0.3)
    ax.legend()
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path


def main() -> int:
    ap = argparse.ArgumentParser(description="Answer questions over stored reference documents, reusing their KV caches.")
    ap.add_argument("--phase", choices=("both", "store", "answer"), default="both",
                    help="both (default): store here, then answer in a second process")
    ap.add_argument("--out", type=Path, default=REPO / ".cache" / "demo", help="output folder (default .cache/demo)")
    ap.add_argument("--precision", choices=("f32", "f16", "q4"), default="f16", help="precision of stored caches")
    ap.add_argument("--encoder", default="sentence-transformers/all-MiniLM-L6-v2",
                    help="the sentence encoder that keys documents, a hub name or a folder (default all-MiniLM-L6-v2)")
    ap.add_argument("--max-new-tokens", type=int, default=32, help="answer length limit (tokens)")
    args = ap.parse_args()
    args.out = args.out.resolve()
    args.store = args.out / "store"

    if args.phase in ("both", "store"):
        phase_store(args)
    if args.phase == "store":
        return 0
    if args.phase == "both":
        # A real restart: the answering side is a new interpreter that only shares the directory.
        cmd = [sys.executable, __file__, "--phase", "answer", "--out", str(args.out), "--precision", args.precision,
               "--max-new-tokens", str(args.max_new_tokens), "--encoder", args.encoder]
        print(f"[store] done; starting the answering process: {' '.join(cmd[1:])}", flush=True)
        return subprocess.call(cmd)
    return phase_answer(args)


if __name__ == "__main__":
    sys.exit(main())
