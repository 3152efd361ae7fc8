"""The main job: an assistant answering questions from several long reference documents at once,
with every document's KV cache kept on disk by keelvault and composed into the prompt instead of
recomputed.

Phase one ("store") reads the standard library's reference topics that the composition question
set (bench/data/compose_questions.json) asks about, 41 of them, 200 to 2,000 tokens each. Each
is stored twice with SmolLM2-135M-Instruct's cache:
  - for composition, with `store.put_document(doc, after=head)`: prefilled after the chat head
    (the system turn and the opening of the user turn) and stored without it, keyed by meaning;
  - for prefix-only reuse, under a second owner of the same engine, as one `put` of the chat
    head followed by the document: what a prompt cache holds for a prompt that starts with it.

Phase two ("answer") runs in a fresh Python process, as after a restart: nothing but the store's
directory carries over. For each question it asks `find` for the three most relevant documents
and builds the prompt: chat head, the three documents in find's order, the question, the
assistant opening. The same prompt is then answered three ways, greedily:
  - recomputed: the whole prompt prefilled, as without a store;
  - prefix-only: `reuse` of the prompt loads the longest stored prefix (the head and the first
    document) and prefills the rest;
  - composed: `store.compose` joins the three stored documents, recomputing a share of their
    tokens (--recompute, chosen by --rule) and computing the head and the question.
It prints per question the time to first token of each way (find included, as every way needs
the documents it finds), whether the greedy tokens of prefix-only and composed equal those of
recompute, and whether each answer holds the question's expected fact; then medians and a plot.

Run: scripts/demo            (sets everything up, builds, runs both phases)
     .venv-3.11/bin/python examples/real_model_demo.py --help
Outputs (the store, ttft.png) go to .cache/demo/ unless --out says otherwise.
"""

from __future__ import annotations

import argparse
import json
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

QUESTIONS = REPO / "bench" / "data" / "compose_questions.json"
SYSTEM = "You are a concise assistant. Answer the user's question using the reference documents."
DOCS_AT = "\x00DOCUMENTS\x00"  # stands where the documents go while the template is rendered
TOP_K = 3
PREFIX_OWNER = 1  # the head+document packs of prefix-only reuse; find never sees them


def load_questions(limit: int | None) -> list[dict]:
    questions = json.loads(QUESTIONS.read_text())["questions"]
    return questions[:limit] if limit else questions


def documents(questions: list[dict]) -> dict[str, str]:
    """Topic -> text of every topic the questions ask about, in the order they first come."""
    from pydoc_data.topics import topics

    return {q["topic"]: topics[q["topic"]].strip() for q in questions}


def chat_parts(tokenizer, question: str) -> tuple[list[int], list[int]]:
    """Token ids of the chat head (system turn, opening of the user turn) and of the tail (the
    question, the end of the user turn, the assistant opening). The head is the same for every
    question; documents go between the two."""
    messages = [
        {"role": "system", "content": SYSTEM},
        {"role": "user", "content": f"Reference documents:\n\n{DOCS_AT}Question: {question}"},
    ]
    text = tokenizer.apply_chat_template(messages, tokenize=False, add_generation_prompt=True)
    head, tail = text.split(DOCS_AT)
    return (tokenizer(head, add_special_tokens=False)["input_ids"],
            tokenizer(tail, add_special_tokens=False)["input_ids"])


def document_ids(tokenizer, text: str) -> list[int]:
    """A document's tokens, tokenized on its own (so that they are the same in every prompt),
    with the blank line that parts it from the next."""
    return tokenizer(f"{text}\n\n", add_special_tokens=False)["input_ids"]


def open_stores(args, model, tokenizer):
    """(the composition store, keyed by meaning; the prefix store, of the same engine)."""
    import keelvault
    from keelvault.transformers import KVCacheStore

    engine = keelvault.Engine(str(args.store))
    docs = KVCacheStore(engine, model, tokenizer, precision=args.precision, encoder=args.encoder)
    prefixes = KVCacheStore(engine, model, tokenizer, precision=args.precision, owner=PREFIX_OWNER)
    return docs, prefixes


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


def agreed(a: list[int], b: list[int]) -> int:
    """How many leading tokens two answers share."""
    n = 0
    for x, y in zip(a, b):
        if x != y:
            break
        n += 1
    return n


def holds(text: str, facts: list[str]) -> bool:
    return any(f.lower() in text.lower() for f in facts)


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
    store, prefixes = open_stores(args, model, tokenizer)

    docs = documents(load_questions(args.questions))
    head, _ = chat_parts(tokenizer, "")
    doc_s = prefix_s = 0.0
    n_tok = 0
    for name in tqdm(docs, desc="prefill+store", unit="doc"):
        ids = document_ids(tokenizer, docs[name])
        n_tok += len(ids)
        t = time.perf_counter()
        store.put_document(ids, after=head, text=docs[name])
        doc_s += time.perf_counter() - t
        t = time.perf_counter()
        cache = DynamicCache(config=model.config)
        with torch.inference_mode():
            model(input_ids=torch.tensor([head + ids]), use_cache=True, **{kw: cache})
        prefixes.put(head + ids, cache)
        prefix_s += time.perf_counter() - t
    total_bytes = sum(f.stat().st_size for f in args.store.rglob("*") if f.is_file())
    print(f"[store] {len(docs)} documents, {n_tok} tokens (head of {len(head)} tokens): stored for composition in "
          f"{doc_s:.1f} s and as head+document prefixes in {prefix_s:.1f} s (prefill and durable put each); "
          f"{total_bytes / 2**20:.1f} MiB on disk for both ({args.precision})")


def phase_answer(args) -> int:
    from tqdm import tqdm
    from transformers import DynamicCache

    from smollm2 import MODEL_NAME, load_smollm2

    t0 = time.perf_counter()
    model, tokenizer = load_smollm2()
    store, prefixes = open_stores(args, model, tokenizer)
    print(f"[answer] new process {os.getpid()}: {MODEL_NAME} and the store opened in {time.perf_counter() - t0:.1f} s; "
          f"composition recomputes {args.recompute:.0%} of the documents' tokens by rule {args.rule!r}")
    stop_ids = {tokenizer.eos_token_id, *tokenizer.convert_tokens_to_ids(["<|im_end|>"])}
    questions = load_questions(args.questions)
    topic_of = {text: name for name, text in documents(questions).items()}

    def text_of(ids: list[int]) -> str:
        return tokenizer.decode(ids, skip_special_tokens=True).strip()

    rows = []
    for i, q in enumerate(tqdm(questions, desc="find+answer", unit="question")):
        t = time.perf_counter()
        hits = store.find(q["question"], k=TOP_K)
        find_s = time.perf_counter() - t
        if not hits:
            tqdm.write(f"no stored document found for {q['question']!r}")
            continue
        head, tail = chat_parts(tokenizer, q["question"])
        ids = head + [tok for _, _, text in hits for tok in document_ids(tokenizer, text)] + tail

        t = time.perf_counter()
        full, ttft_full = greedy(model, ids, DynamicCache(config=model.config), args.max_new_tokens, stop_ids, t)

        t = time.perf_counter()
        cache, n_prefix = prefixes.reuse(ids)
        prefix, ttft_prefix = greedy(model, ids, cache, args.max_new_tokens, stop_ids, t)

        t = time.perf_counter()
        c = store.compose([head, *hits, tail], recompute=args.recompute, rule=args.rule)
        if c.input_ids[0].tolist() != ids:
            raise RuntimeError("the composed prompt is not the prompt built from find's documents")
        composed, ttft_composed = greedy(model, ids, c.cache, args.max_new_tokens, stop_ids, t)

        found = [topic_of.get(text, f"pack {pid}") for pid, _, text in hits]
        answers = {"recompute": text_of(full), "prefix": text_of(prefix), "composed": text_of(composed)}
        row = dict(topic=q["topic"], prompt=len(ids), found=q["topic"] in found, first=found[0] == q["topic"],
                   ttft_full=ttft_full + find_s, ttft_prefix=ttft_prefix + find_s, ttft_composed=ttft_composed + find_s,
                   n_prefix=n_prefix, n_reused=c.n_reused, n_recomputed=c.n_recomputed,
                   prefix_same=prefix == full, composed_same=composed == full,
                   composed_agreed=agreed(composed, full), n_answer=len(full),
                   fact={way: holds(a, q["facts"]) for way, a in answers.items()})
        rows.append(row)
        yn = {True: "yes", False: "no"}
        kept = "" if row["composed_same"] else f" (first {row['composed_agreed']} of {len(full)} tokens)"
        tqdm.write(
            f"Q{i + 1} [{q['topic']}] {q['question']}\n"
            f"   found {', '.join(found)} ({'the right document first' if row['first'] else 'the right one among them' if row['found'] else 'NOT the right document'}); "
            f"{len(ids)} prompt tokens; find {find_s * 1e3:.0f} ms\n"
            f"   first token: recompute {row['ttft_full'] * 1e3:.0f} ms | prefix-only {row['ttft_prefix'] * 1e3:.0f} ms "
            f"({n_prefix} reused) | composed {row['ttft_composed'] * 1e3:.0f} ms ({c.n_reused} reused, "
            f"{c.n_recomputed} recomputed)\n"
            f"   same greedy answer as recompute: prefix-only {yn[row['prefix_same']]}, composed "
            f"{yn[row['composed_same']]}{kept}; "
            f"fact held: recompute {yn[row['fact']['recompute']]}, prefix-only {yn[row['fact']['prefix']]}, "
            f"composed {yn[row['fact']['composed']]}\n"
            f"   A (recompute): {answers['recompute']}"
            + ("" if row["composed_same"] else f"\n   A (composed):  {answers['composed']}"))

    if not rows:
        print("[answer] nothing answered")
        return 1
    n = len(rows)

    def med(key: str) -> float:
        return statistics.median(r[key] for r in rows) * 1e3

    def share(count: int) -> str:
        return f"{count}/{n} ({count / n:.0%})"

    print(f"\nsummary over {n} questions ({args.precision} caches, {args.max_new_tokens}-token greedy answers):\n"
          f"  find: the right document first {share(sum(r['first'] for r in rows))}, "
          f"among the {TOP_K} {share(sum(r['found'] for r in rows))}\n"
          f"  time to first token, median: recompute {med('ttft_full'):.0f} ms, prefix-only {med('ttft_prefix'):.0f} ms, "
          f"composed {med('ttft_composed'):.0f} ms (speed-up over recompute median "
          f"{statistics.median(r['ttft_full'] / r['ttft_composed'] for r in rows):.1f}x composed, "
          f"{statistics.median(r['ttft_full'] / r['ttft_prefix'] for r in rows):.1f}x prefix-only)\n"
          f"  tokens: {sum(r['prompt'] for r in rows)} in the prompts; prefix-only reused {sum(r['n_prefix'] for r in rows)}, "
          f"composed reused {sum(r['n_reused'] for r in rows)} and recomputed {sum(r['n_recomputed'] for r in rows)}\n"
          f"  greedy answers identical to recompute: prefix-only {share(sum(r['prefix_same'] for r in rows))}, "
          f"composed {share(sum(r['composed_same'] for r in rows))} (composed keeps recompute's first "
          f"{sum(r['composed_agreed'] for r in rows)} of {sum(r['n_answer'] for r in rows)} answer tokens in all)\n"
          f"  answers holding the expected fact: recompute {share(sum(r['fact']['recompute'] for r in rows))}, "
          f"prefix-only {share(sum(r['fact']['prefix'] for r in rows))}, composed {share(sum(r['fact']['composed'] for r in rows))}")
    plot = plot_ttft(rows, args.out / "ttft.png", args)
    print(f"plot: {plot}")
    return 0


def plot_ttft(rows: list[dict], path: Path, args) -> Path:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    rows = sorted(rows, key=lambda r: r["prompt"])
    x = [r["prompt"] for r in rows]
    fig, ax = plt.subplots(figsize=(7.5, 4.6))
    ax.plot(x, [r["ttft_full"] * 1e3 for r in rows], "o", color="tab:blue", label="recomputed (whole prompt prefilled)")
    # Filled: the same greedy answer as recompute; hollow: a different one.
    for key, same, marker, color, label in (
            ("ttft_prefix", "prefix_same", "s", "tab:orange", "prefix-only reuse (head + first document)"),
            ("ttft_composed", "composed_same", "D", "tab:green",
             f"composed (3 stored documents, {args.recompute:.0%} recomputed)")):
        for agree in (True, False):
            pts = [(r["prompt"], r[key] * 1e3) for r in rows if r[same] == agree]
            if pts:
                ax.plot(*zip(*pts), marker, color=color, markerfacecolor=color if agree else "none",
                        label=f"{label}{'' if agree else ', answer differs'}")
    ax.set_xlabel("prompt length: chat head, 3 found documents, question (tokens)")
    ax.set_ylabel("time to first token, find included (ms)")
    ax.set_title("SmolLM2-135M-Instruct on one CPU thread, stored KV caches composed")
    ax.set_ylim(bottom=0)
    ax.grid(True, alpha=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path


def main() -> int:
    ap = argparse.ArgumentParser(description="Answer questions from three stored reference documents at a time, "
                                             "composing their KV caches.")
    ap.add_argument("--phase", choices=("both", "store", "answer"), default="both",
                    help="both (default): store here, then answer in a second process")
    ap.add_argument("--out", type=Path, default=REPO / ".cache" / "demo", help="output folder (default .cache/demo)")
    ap.add_argument("--precision", choices=("f32", "f16", "q4"), default="f16", help="precision of stored caches")
    ap.add_argument("--encoder", default="sentence-transformers/all-MiniLM-L6-v2",
                    help="the sentence encoder that keys documents, a hub name or a folder (default all-MiniLM-L6-v2)")
    ap.add_argument("--max-new-tokens", type=int, default=32, help="answer length limit (tokens)")
    ap.add_argument("--recompute", type=float, default=0.15,
                    help="share of the composed documents' tokens recomputed (default 0.15)")
    ap.add_argument("--rule", default="attention", help="how compose picks the tokens it recomputes (default attention)")
    ap.add_argument("--questions", type=int, default=None,
                    help="only the first N questions of the set, and only their documents (default all)")
    args = ap.parse_args()
    if args.max_new_tokens < 1:
        ap.error("--max-new-tokens must be at least 1")
    if not 0 <= args.recompute <= 1:
        ap.error("--recompute must be between 0 and 1")
    if args.questions is not None and args.questions < 1:
        ap.error("--questions must be at least 1")
    args.out = args.out.resolve()
    args.store = args.out / "store"

    if args.phase in ("both", "store"):
        phase_store(args)
    if args.phase == "store":
        return 0
    if args.phase == "both":
        # A real restart: the answering side is a new interpreter that only shares the directory.
        cmd = [sys.executable, __file__, "--phase", "answer", "--out", str(args.out), "--precision", args.precision,
               "--max-new-tokens", str(args.max_new_tokens), "--encoder", args.encoder,
               "--recompute", str(args.recompute), "--rule", args.rule]
        if args.questions is not None:
            cmd += ["--questions", str(args.questions)]
        print(f"[store] done; starting the answering process: {' '.join(cmd[1:])}", flush=True)
        return subprocess.call(cmd)
    return phase_answer(args)


if __name__ == "__main__":
    sys.exit(main())
