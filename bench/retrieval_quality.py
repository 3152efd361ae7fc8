"""Retrieval quality on real text: which per-token scoring rule finds the document a question is about.

Corpus: the standard library's reference topics (`pydoc_data.topics`), one pack per topic, keyed by
the MiniLM encoder's per-token embeddings. Questions: `bench/data/questions.json`, 30 paraphrased
questions written before any score was seen and never tuned on. For each question the bench
reports whether the right topic comes first (top-1) and whether it is among the first five (top-5),
for the engine's per-token read under each scoring rule it offers, the same rules computed in
NumPy on the float embeddings (the reference the engine's quantized tokens are held to), and plain
mean-pooled cosine.

Some topics are printed again inside larger ones ("with" inside "compound", "customization" inside
"specialnames"). The strict count wants the question's own topic; the lenient count also accepts a
topic that contains the whole of it, found by text containment, not by hand.

Run: PYTHONPATH=python .venv-3.11/bin/python bench/retrieval_quality.py [--verbose] [--docs FILE]
The engine lives in a temporary directory; the repository is written only where --docs points.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import tempfile
import time
from pathlib import Path

os.environ.setdefault("HF_HUB_OFFLINE", "1")
os.environ.setdefault("TOKENIZERS_PARALLELISM", "false")

import numpy as np

HERE = Path(__file__).resolve().parent

import keelvault as kv  # noqa: E402

# Tier multipliers the read path applies (Draft, Validated, Core). Reading a pack raises its
# importance, so packs that many questions hit drift into a higher tier and get a bonus that has
# nothing to do with the scoring rule; the bench divides it back out.
TIER_MULTIPLIER = (1.0, 1.1, 1.25)
TOP_PAIRS = 5


def corpus() -> dict[str, str]:
    from pydoc_data.topics import topics

    return dict(sorted(topics.items()))


def containing_topics(docs: dict[str, str]) -> dict[str, set[str]]:
    """topic -> topics whose text holds all of it: its first three long paragraphs appear there."""
    out: dict[str, set[str]] = {}
    for name, text in docs.items():
        body = text.strip().split("\n", 3)[-1]
        paras = [p for p in body.split("\n\n") if len(p) > 150][:3]
        out[name] = {other for other, t in docs.items() if other != name and paras and all(p in t for p in paras)}
    return out


def encoded_key(tokens: np.ndarray) -> np.ndarray:
    header = np.zeros(kv.ENCODING_HEADER_SIZE, dtype=np.float32)
    header[0] = kv.ENCODING_SENTINEL
    header[kv.ENCODING_DIM_IDX] = tokens.shape[1]
    return np.concatenate([header, np.ascontiguousarray(tokens, dtype=np.float32).ravel()])


# ---- NumPy references on float embeddings ----


def score_top5avg(q: np.ndarray, d: np.ndarray) -> float:
    pairs = (q @ d.T).ravel() / np.sqrt(q.shape[1])
    m = min(TOP_PAIRS, pairs.size)
    return float(np.partition(pairs, pairs.size - m)[-m:].mean())


def score_maxsim(q: np.ndarray, d: np.ndarray) -> float:
    pairs = (q @ d.T) / np.sqrt(q.shape[1])
    return float(pairs.max(axis=1).mean())


def score_mean_cosine(q: np.ndarray, d: np.ndarray) -> float:
    a, b = q.mean(axis=0), d.mean(axis=0)
    return float(a @ b / (np.linalg.norm(a) * np.linalg.norm(b) + 1e-12))


def rank_numpy(score, query: np.ndarray, doc_tokens: dict[str, np.ndarray]) -> list[str]:
    scores = {name: score(query, toks) for name, toks in doc_tokens.items()}
    return sorted(scores, key=lambda n: -scores[n])


# ---- the engine ----


class EngineRanker:
    """One engine holding one pack per topic; reads rank topics under a given scoring rule."""

    def __init__(self, root: str, doc_tokens: dict[str, np.ndarray]):
        self.engine = kv.Engine(os.path.join(root, "engine"))
        self.topic_of: dict[int, str] = {}
        payload = [(0, np.zeros(4, dtype=np.float32))]  # retrieval only: the layers play no part
        for name, toks in doc_tokens.items():
            pid = self.engine.mem_write_pack_tokens(0, np.ascontiguousarray(toks, dtype=np.float32), payload, 50.0, text=name)
            self.topic_of[pid] = name

    def rules(self) -> list[str]:
        if hasattr(self.engine, "set_scoring_rule"):
            return ["top5avg", "maxsim"]
        return ["top5avg"]  # the engine has one fixed rule before the setting exists

    def rank(self, rule: str, query: np.ndarray, k: int) -> list[str]:
        if hasattr(self.engine, "set_scoring_rule"):
            self.engine.set_scoring_rule(rule)
        hits = self.engine.mem_read_pack(encoded_key(query), k)
        raw = [(h["score"] / TIER_MULTIPLIER[h["tier"]], i, h["pack_id"]) for i, h in enumerate(hits)]
        raw.sort(key=lambda r: (-r[0], r[1]))
        return [self.topic_of[pid] for _, _, pid in raw]


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--questions", default=str(HERE / "data" / "questions.json"))
    ap.add_argument("--verbose", action="store_true", help="print each question's first hits per method")
    ap.add_argument("--docs", type=Path, help="also write the table as markdown to this file")
    args = ap.parse_args()

    docs = corpus()
    questions = json.loads(Path(args.questions).read_text())["questions"]
    unknown = sorted({q["topic"] for q in questions} - set(docs))
    if unknown:
        print(f"questions name topics missing from this Python's corpus: {unknown}", file=sys.stderr)
        return 2
    accept_lenient = containing_topics(docs)

    import torch

    from keelvault.transformers import MiniLMEncoder

    torch.set_num_threads(1)
    encoder = MiniLMEncoder()
    encoder.tokenizer.model_max_length = 1 << 30  # long documents are read window by window
    encoder_name = f"MiniLM-L6 per-token ({encoder.key_space}, windows of {encoder.window})"
    t0 = time.perf_counter()
    doc_tokens = {name: encoder(text) for name, text in docs.items()}
    q_tokens = [encoder(q["question"]) for q in questions]
    n_tok = sum(len(t) for t in doc_tokens.values())
    print(f"encoder: {encoder_name}; {len(docs)} documents, {n_tok} tokens, dim {q_tokens[0].shape[1]}; "
          f"{len(questions)} questions; encoded in {time.perf_counter() - t0:.1f} s")

    methods: dict[str, callable] = {}
    with tempfile.TemporaryDirectory(prefix="kvl-retrieval-") as root:
        t0 = time.perf_counter()
        ranker = EngineRanker(root, doc_tokens)
        print(f"stored {len(docs)} packs in {time.perf_counter() - t0:.1f} s")
        for rule in ranker.rules():
            methods[f"engine per-token, {rule}"] = lambda q, r=rule: ranker.rank(r, q, 5)
        methods["numpy float, top5avg"] = lambda q: rank_numpy(score_top5avg, q, doc_tokens)
        methods["numpy float, maxsim"] = lambda q: rank_numpy(score_maxsim, q, doc_tokens)
        methods["numpy float, mean-pooled cosine"] = lambda q: rank_numpy(score_mean_cosine, q, doc_tokens)

        rows = []
        for label, method in methods.items():
            top1 = top5 = top1_l = top5_l = 0
            t0 = time.perf_counter()
            for q, qt in zip(questions, q_tokens):
                ranking = method(qt)[:5]
                ok = {q["topic"]}
                ok_l = ok | accept_lenient[q["topic"]]
                top1 += bool(ranking) and ranking[0] in ok
                top5 += any(r in ok for r in ranking)
                top1_l += bool(ranking) and ranking[0] in ok_l
                top5_l += any(r in ok_l for r in ranking)
                if args.verbose:
                    mark = "ok " if ranking and ranking[0] in ok_l else ("5  " if any(r in ok_l for r in ranking) else "-- ")
                    print(f"  [{label}] {mark}{q['topic']:>18}: {', '.join(ranking)}")
            ms = (time.perf_counter() - t0) * 1e3 / len(questions)
            rows.append((label, top1, top5, top1_l, top5_l, ms))

    n = len(questions)
    table = ["| method | top-1 | top-5 | top-1 (lenient) | top-5 (lenient) | ms/query |", "|---|---|---|---|---|---|"]
    for label, top1, top5, top1_l, top5_l, ms in rows:
        table.append(f"| {label} | {top1}/{n} | {top5}/{n} | {top1_l}/{n} | {top5_l}/{n} | {ms:.1f} |")
    print()
    print("\n".join(table))
    if args.docs:
        args.docs.parent.mkdir(parents=True, exist_ok=True)
        args.docs.write_text("\n".join([
            "# Retrieval quality on real text",
            "",
            f"Regenerated by `PYTHONPATH=python .venv-3.11/bin/python bench/retrieval_quality.py --docs {args.docs}`. "
            f"Corpus: the {len(docs)} reference topics of `pydoc_data.topics` (Python {sys.version.split()[0]}), one pack "
            f"per topic, {n_tok} MiniLM word pieces in all; {n} held-out paraphrased questions "
            "(`bench/data/questions.json`). Counts are questions whose topic came first (top-1) or among the first "
            "five (top-5); lenient also accepts a topic that contains the whole question's topic (\"with\" inside "
            "\"compound\"). The engine rows read through `mem_read_pack` with the stored 4-bit keys; the NumPy rows "
            "score the float embeddings; ms/query is on a shared two-core machine.",
            "",
            *table,
            "",
        ]))
        print(f"wrote {args.docs}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
