"""Time to compose stored documents into one prompt, against a full prefill of the same prompt.

SmolLM2-135M-Instruct (float32, one torch thread). Documents are the standard library's
reference topics (`pydoc_data.topics`), each cut to --doc-tokens tokens and stored with
`put_document` after the chat template's opening (the head); a prompt is [head, doc 1 .. doc k,
question + the assistant's opening], about --tokens tokens. For each rule and recompute share:
the median time of `store.compose(...)` (loads, rotation, selection, recompute pass), and of a
full prefill of the same ids as `generate` runs it (`model(ids, use_cache=True, logits_to_keep=1)`),
both over --repeats runs on the first prompt, and their ratio; the KL divergence of the next
token's distribution after the composed cache from the full prefill's, averaged over --prompts
prompts of different documents (a sanity check; fidelity at scale is measured elsewhere); with
--profile, the torch profiler's split of one
compose by stage (compose.load, compose.rotate, compose.select, compose.recompute).

Run:  PYTHONPATH=python .venv-3.11/bin/python bench/compose_bench.py [--quick] [--profile]
The store lives in a temporary directory.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

os.environ.setdefault("TOKENIZERS_PARALLELISM", "false")

REPO = Path(__file__).resolve().parent.parent
sys.path.append(str(REPO / "python"))

MODEL = "HuggingFaceTB/SmolLM2-135M-Instruct"
QUESTION = "Which of the documents above explains how the statement works, and what does it say?"


def documents(tokenizer, n, doc_tokens, skip=0):
    from pydoc_data.topics import topics

    out = []
    for name in sorted(topics):
        ids = tokenizer.encode(topics[name], add_special_tokens=False)
        if len(ids) >= doc_tokens:
            if skip:
                skip -= 1
                continue
            out.append(ids[:doc_tokens])
        if len(out) == n:
            return out
    raise SystemExit("not enough long topics")


def median_time(fn, repeats):
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tokens", type=int, default=2000, help="prompt length (about)")
    ap.add_argument("--docs", type=int, default=5)
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--quick", action="store_true", help="3 repeats, fewer settings")
    ap.add_argument("--profile", action="store_true")
    ap.add_argument("--precision", default="f16")
    ap.add_argument("--prompts", type=int, default=3)
    ap.add_argument("--head-pack", action="store_true",
                    help="store the head as a pack too (an agent's shared opening), so it is reused, not computed")
    args = ap.parse_args()

    import torch
    from transformers import AutoModelForCausalLM, AutoTokenizer

    from keelvault.transformers import KVCacheStore, cache_of

    torch.set_num_threads(1)
    tok = AutoTokenizer.from_pretrained(MODEL)
    model = AutoModelForCausalLM.from_pretrained(MODEL, dtype=torch.float32).eval()
    chat = tok.apply_chat_template([{"role": "user", "content": "@@"}], tokenize=False, add_generation_prompt=True)
    opening, closing = chat.split("@@")
    head = tok.encode(opening + "Answer from these documents.\n", add_special_tokens=False)
    tail = tok.encode("\n" + QUESTION + closing, add_special_tokens=False)
    doc_tokens = (args.tokens - len(head) - len(tail)) // args.docs

    repeats = 3 if args.quick else args.repeats
    with tempfile.TemporaryDirectory() as tmp:
        store = KVCacheStore(tmp, model, tok, precision=args.precision)
        first = head
        if args.head_pack:
            with torch.no_grad():
                out = model(torch.tensor([head]), use_cache=True)
            first = store.put(head, cache_of(out))
        prompts = []
        for i in range(1 if args.quick else args.prompts):
            docs = documents(tok, args.docs, doc_tokens, skip=i * args.docs)
            packs = [store.put_document(d, after=head, text=tok.decode(d)) for d in docs]
            ids = torch.tensor([head + sum(docs, []) + tail])
            with torch.no_grad():
                logits = model(ids, use_cache=True, logits_to_keep=1).logits[0, -1]
            prompts.append(([first, *packs, tail], ids, logits.log_softmax(-1)))
        parts, ids, _ = prompts[0]
        n = ids.shape[1]

        def full():
            with torch.no_grad():
                model(ids, use_cache=True, logits_to_keep=1)

        t_full = median_time(full, repeats)

        def kl(rule, r):
            out = []
            for parts_i, _, ref in prompts:
                c = store.compose(parts_i, recompute=r, rule=rule)
                with torch.no_grad():
                    got = model(c.input_ids[:, -1:], past_key_values=c.cache).logits[0, -1].log_softmax(-1)
                out.append(float((ref.exp() * (ref - got)).sum()))
            return statistics.mean(out)

        print(f"SmolLM2-135M float32, 1 thread, {n} tokens ({args.docs} documents of {doc_tokens}, head {len(head)}, "
              f"tail {len(tail)}{', the head a pack' if args.head_pack else ''}), packs {args.precision}; medians of {repeats}; load average "
              f"{os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
        print(f"full prefill: {t_full * 1000:.0f} ms")
        settings = [("attention", r) for r in (0.0, 0.05, 0.10, 0.15, 0.30, 1.0)] + \
            [("first", 0.05), ("first", 0.15), ("deviation", 0.15)]
        if args.quick:
            settings = [("attention", 0.0), ("attention", 0.05), ("attention", 0.15)]
        print(f"| rule | recompute | recomputed tokens | compose ms | x full prefill | KL, mean of {len(prompts)} |")
        print("|---|---|---|---|---|---|")
        for rule, r in settings:
            store.compose(parts, recompute=r, rule=rule)
            out = {}

            def run():
                out["c"] = store.compose(parts, recompute=r, rule=rule)

            t = median_time(run, repeats)
            print(f"| {rule} | {r:.2f} | {out['c'].n_recomputed} | {t * 1000:.0f} | {t / t_full:.3f} | "
                  f"{kl(rule, r):.4f} |", flush=True)

        if args.profile:
            from torch.profiler import ProfilerActivity, profile

            for rule, r in (("attention", 0.15), ("attention", 0.05)):
                with profile(activities=[ProfilerActivity.CPU]) as prof:
                    store.compose(parts, recompute=r, rule=rule)
                print(f"\nprofile of one compose, {rule} {r}:")
                print(prof.key_averages().table(sort_by="cpu_time_total", row_limit=22))


if __name__ == "__main__":
    main()
