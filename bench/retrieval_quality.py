"""Retrieval quality on real text: does the store's `find` put the right document first?

Corpus: the standard library's reference topics (`pydoc_data.topics`), one document per topic.
Questions: two sets of 30 paraphrased questions, `bench/data/questions.json` (the team's, which
the store's key weighting was chosen on) and `bench/data/questions_second.json` (written
independently, never tuned on). For each question: is the right topic first (top-1), among the
first five (top-5)?

What is measured is what a user gets: `KVCacheStore.find` as returned (no correction applied),
on the first pass over a set and on its tenth repeat (finding must change nothing), for each
encoder and each key form the store offers, beside the baseline a user would write in a few
lines of numpy (one mean-pooled unit vector per document, cosine), and the engine's per-token
keys of earlier store versions (read with `mem_read_pack`, as the store used to, and with
`find_packs`). The stored caches are those of a tiny random model over each document's first
tokens: `find` reads keys only, so the payload plays no part (`--scale` shows that its size does
not change find's time).

Run: PYTHONPATH=python .venv-3.11/bin/python bench/retrieval_quality.py [--docs FILE] [--scale N]
The engines live in temporary directories; the repository is written only where --docs points.
"""

from __future__ import annotations

import argparse
import functools
import json
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

os.environ.setdefault("TOKENIZERS_PARALLELISM", "false")

import numpy as np

HERE = Path(__file__).resolve().parent
QUESTION_SETS = {"team": HERE / "data" / "questions.json", "second (held out)": HERE / "data" / "questions_second.json"}
ENCODERS = ["sentence-transformers/all-MiniLM-L6-v2", "sentence-transformers/all-mpnet-base-v2",
            "sentence-transformers/multi-qa-MiniLM-L6-cos-v1"]
PREFIX_TOKENS = 32  # the tokens whose cache each document's pack holds
REPEATS = 10

import keelvault as kv  # noqa: E402


def corpus() -> dict[str, str]:
    from pydoc_data.topics import topics

    return dict(sorted(topics.items()))


class ByteTokenizer:
    """Token ids are the text's UTF-8 bytes (the tiny model's vocabulary is 256)."""

    def encode(self, text, add_special_tokens=False):
        return list(text.encode())

    def decode(self, ids):
        return bytes(ids).decode(errors="replace")


def tiny_model(layers=1, kv_heads=1, head_dim=8, seed=0):
    import torch
    import transformers

    torch.manual_seed(seed)
    heads = max(2, kv_heads)
    cfg = transformers.LlamaConfig(vocab_size=256, hidden_size=head_dim * heads, intermediate_size=16,
                                   num_hidden_layers=layers, num_attention_heads=heads, num_key_value_heads=kv_heads,
                                   head_dim=head_dim, max_position_embeddings=4096)
    return transformers.LlamaForCausalLM(cfg).eval()


def prefix_cache(model, text, n):
    import torch

    from keelvault.transformers import cache_of

    ids = list(text.encode())[:n]
    with torch.no_grad():
        return ids, cache_of(model(torch.tensor([ids]), use_cache=True))


class Memo:
    """An encoder whose answers are kept per text, so that several stores over one corpus
    encode each document once; it forwards everything else to the encoder."""

    def __init__(self, enc):
        self.enc = enc
        self.key_space = enc.key_space
        self.embed = functools.lru_cache(maxsize=None)(enc.embed)
        self.passages = functools.lru_cache(maxsize=None)(enc.passages)

    def __call__(self, text):
        return self.enc(text)


def evaluate(rank, questions, repeats=REPEATS):
    """(top-1, top-5, same answers on the last repeat as on the first, ms per query)."""
    first, last, times = [], [], []
    for r in range(repeats):
        answers = []
        for q in questions:
            t0 = time.perf_counter()
            ranking = rank(q["question"])
            times.append(time.perf_counter() - t0)
            answers.append(ranking[:5])
        if r == 0:
            first = answers
        last = answers
    top1 = sum(bool(a) and a[0] == q["topic"] for a, q in zip(first, questions))
    top5 = sum(q["topic"] in a for a, q in zip(first, questions))
    top1_last = sum(bool(a) and a[0] == q["topic"] for a, q in zip(last, questions))
    top5_last = sum(q["topic"] in a for a, q in zip(last, questions))
    return top1, top5, top1_last, top5_last, first == last, statistics.median(times) * 1e3


def store_rows(name, enc, docs, sets, model, root, verbose):
    from keelvault.transformers import DOCUMENT_WEIGHT, KVCacheStore

    rows = []
    forms = [(f"document + passages, weight {DOCUMENT_WEIGHT:g} (default)", DOCUMENT_WEIGHT),
             ("document only", 1.0)]
    for label, weight in forms:
        store = KVCacheStore(os.path.join(root, f"{len(rows)}"), model, ByteTokenizer(), encoder=enc,
                             document_weight=weight)
        topic_of = {}
        for topic, text in docs.items():
            ids, cache = prefix_cache(model, text, PREFIX_TOKENS)
            topic_of[store.put(ids, cache, text=text)] = topic
        # Each question is encoded once, before the timed calls (the encoder's time is reported
        # apart): find then runs on exactly the vector it would have computed.
        queries = {q["question"]: store._query_key(q["question"]) for qs in sets.values() for q in qs}
        store._query_key = queries.__getitem__

        def rank(question, store=store, topic_of=topic_of):
            return [topic_of[pid] for pid, _, _ in store.find(question, k=5)]

        for set_name, questions in sets.items():
            res = evaluate(rank, questions)
            rows.append((name, f"store find: {label}", set_name, *res))
            if verbose:
                print(rows[-1])
    return rows


def encoding_ms(enc, sets):
    """Median milliseconds to encode one question (the encoder alone, not memoised, one torch
    thread)."""
    import torch

    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    times = []
    for qs in sets.values():
        for q in qs:
            t0 = time.perf_counter()
            enc.enc.embed(q["question"])
            times.append(time.perf_counter() - t0)
    torch.set_num_threads(threads)
    return statistics.median(times) * 1e3


def numpy_rows(name, enc, docs, sets):
    names = list(docs)
    mat = np.stack([enc.embed(docs[n]) for n in names])
    out = []
    for set_name, questions in sets.items():
        qv = {q["question"]: enc.embed(q["question"]) for q in questions}

        def rank(question):
            s = mat @ qv[question]
            return [names[i] for i in np.argsort(-s, kind="stable")[:5]]

        out.append((name, "numpy: one mean-pooled unit vector per document, cosine", set_name, *evaluate(rank, questions, 1)))
    return out


def per_token_rows(name, enc, docs, sets, root):
    """The per-token keys earlier store versions wrote, read as the store read them."""
    from keelvault.keys import per_token_key

    out = []
    engine = kv.Engine(os.path.join(root, "per-token"))
    payload = [(0, np.zeros(4, dtype=np.float32))]
    topic_of = {}
    for topic, text in docs.items():
        pid = engine.mem_write_pack_tokens(0, np.ascontiguousarray(enc(text)), payload, 50.0, text=topic)
        topic_of[pid] = topic
    for rule in ("top5avg", "maxsim"):
        engine.set_scoring_rule(rule)
        for read in ("mem_read_pack", "find_packs"):
            for set_name, questions in sets.items():
                keys = {q["question"]: per_token_key(enc(q["question"])) for q in questions}

                def rank(question, read=read):
                    hits = getattr(engine, read)(keys[question], 5, 0)
                    return [topic_of[h["pack_id"]] for h in hits]

                out.append((name, f"engine per-token keys, {rule}, {read}", set_name, *evaluate(rank, questions)))
    return out


def scale_rows(enc, docs, n_docs, root):
    """find over n_docs documents of about 500 tokens, with two payload sizes: milliseconds
    per query (the query's encoding apart)."""
    from keelvault.transformers import KVCacheStore

    # About 500-token pieces of the corpus; each document is one piece, its vectors moved by a
    # little noise of its own, so that n_docs distinct documents cost ~250 encodings.
    pieces = []
    for text in docs.values():
        ids = enc.enc.tokenizer(text, add_special_tokens=False, verbose=False)["input_ids"]
        for at in range(0, len(ids) - 250, 500):
            pieces.append(enc.enc.tokenizer.decode(ids[at:at + 500]))
    questions = [q["question"] for qs in json_sets().values() for q in qs][:30]
    out = []
    for label, model in (("1 layer, 1 KV head of 8", tiny_model()), ("4 layers, 4 KV heads of 64", tiny_model(4, 4, 64))):
        rng = np.random.default_rng(0)

        class Noisy:
            key_space = enc.key_space

            def embed(self, text):
                v = enc.embed(text) + rng.standard_normal(enc.enc.dim).astype(np.float32) * 0.05
                return v / np.linalg.norm(v)

            def passages(self, text):
                p = enc.passages(text) + rng.standard_normal((len(enc.passages(text)), enc.enc.dim)).astype(np.float32) * 0.05
                return p / np.linalg.norm(p, axis=1, keepdims=True)

            def __call__(self, text):
                return enc(text)

        noisy = Noisy()
        store = KVCacheStore(os.path.join(root, f"scale-{len(out)}"), model, ByteTokenizer(), encoder=noisy)
        t0 = time.perf_counter()
        for i in range(n_docs):
            text = pieces[i % len(pieces)]
            ids, cache = prefix_cache(model, text, PREFIX_TOKENS)
            store.put(ids, cache, text=text)
        put_s = time.perf_counter() - t0
        qkeys = [enc.embed(q) for q in questions]
        store._query_key = lambda prompt, keys=dict(zip(questions, qkeys)): keys[prompt]  # encoding apart
        times = []
        for _ in range(3):
            for q in questions:
                t0 = time.perf_counter()
                store.find(q, k=5)
                times.append(time.perf_counter() - t0)
        out.append((label, n_docs, statistics.median(times) * 1e3, put_s))
    return out


def json_sets():
    return {name: json.loads(path.read_text())["questions"] for name, path in QUESTION_SETS.items()}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--encoders", nargs="+", default=ENCODERS)
    ap.add_argument("--verbose", action="store_true")
    ap.add_argument("--docs", type=Path, help="also write the tables as markdown to this file")
    ap.add_argument("--scale", type=int, default=0, help="also time find over this many ~500-token documents")
    ap.add_argument("--threads", type=int, default=4, help="torch threads for encoding the corpus (default 4)")
    args = ap.parse_args()

    import torch

    from keelvault.encoders import SentenceEncoder

    torch.set_num_threads(args.threads)
    docs = corpus()
    sets = json_sets()
    for name, qs in sets.items():
        unknown = sorted({q["topic"] for q in qs} - set(docs))
        if unknown:
            print(f"the {name} questions name topics missing from this Python's corpus: {unknown}", file=sys.stderr)
            return 2
    model = tiny_model()
    rows = []
    scale = []
    enc_ms = {}
    with tempfile.TemporaryDirectory(prefix="kvl-retrieval-") as root:
        for i, name in enumerate(args.encoders):
            t0 = time.perf_counter()
            enc = Memo(SentenceEncoder(name))
            enc_ms[name] = encoding_ms(enc, sets)
            rows += numpy_rows(name, enc, docs, sets)
            rows += store_rows(name, enc, docs, sets, model, os.path.join(root, f"enc{i}"), args.verbose)
            if i == 0:
                rows += per_token_rows(name, enc, docs, sets, os.path.join(root, f"enc{i}"))
                if args.scale:
                    scale = scale_rows(enc, docs, args.scale, os.path.join(root, f"enc{i}"))
            print(f"{name}: {time.perf_counter() - t0:.0f} s", file=sys.stderr)

    table = ["| encoder | method | questions | top-1 | top-5 | top-1, 10th repeat | top-5, 10th repeat | same answers | ms/query |",
             "|---|---|---|---|---|---|---|---|---|"]
    for enc_name, method, set_name, t1, t5, t1l, t5l, same, ms in rows:
        table.append(f"| {enc_name.split('/')[-1]} | {method} | {set_name} | {t1}/30 | {t5}/30 | {t1l}/30 | {t5l}/30 | "
                     f"{'yes' if same else 'no'} | {ms:.2f} |")
    enc_line = "Encoding one question (median, one thread): " + ", ".join(
        f"{n.split('/')[-1]} {ms:.1f} ms" for n, ms in enc_ms.items()) + "."
    print("\n".join(table))
    print(enc_line)
    scale_table = []
    if scale:
        scale_table = ["| payload per pack (tiny model) | documents | find, ms/query (median) | put, s in all |", "|---|---|---|---|"]
        for label, n, ms, put_s in scale:
            scale_table.append(f"| {label} | {n} | {ms:.2f} | {put_s:.0f} |")
        print("\n".join(scale_table))
    if args.docs:
        args.docs.write_text("\n".join([
            "# Retrieval quality on real text",
            "",
            f"Regenerated by `PYTHONPATH=python .venv-3.11/bin/python bench/retrieval_quality.py --docs {args.docs}"
            f"{f' --scale {args.scale}' if args.scale else ''}`. "
            f"Corpus: the {len(docs)} reference topics of `pydoc_data.topics` (Python {sys.version.split()[0]}), one "
            "document per topic. Two sets of 30 paraphrased questions: the team's (`bench/data/questions.json`; the "
            "store's document weight was chosen on it) and a second set written independently and never tuned on "
            "(`bench/data/questions_second.json`). Counts are questions whose topic came first (top-1) or among the "
            "first five (top-5), as `find` returned them, on the first pass and on the tenth repeat of the set "
            "(`same answers`: every question's five answers identical on both). ms/query is the median of the "
            "store's or engine's own call, the query's encoding apart (one torch thread, the encoder's own "
            "time is not included).",
            "",
            *table,
            "",
            enc_line,
            "",
            *([f"`find` over many documents (`--scale`): documents are ~500-token pieces of the corpus, their vectors "
               "moved by a little noise of their own so that every document is distinct; two payload sizes show "
               "that `find`'s time does not depend on what the packs hold.", "", *scale_table, ""] if scale_table else []),
        ]))
        print(f"wrote {args.docs}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
