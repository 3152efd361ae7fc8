"""Composition fidelity: stored document caches composed into one prompt, against recomputing it.

SmolLM2-135M-Instruct in float32 on one torch thread. Documents are the standard library's
reference topics (`pydoc_data.topics.topics`), each cut to 200-450 tokens at a paragraph (or
sentence) boundary; a question's own topic is cut around the first place one of its facts occurs,
so the document it needs still holds the answer. Questions and facts: bench/data/compose_questions.json.

Every prompt is in the chat template: a shared head (the system turn and the user turn's opening),
3 or 5 documents, the question and the assistant's opening. The relevant document is first,
in the middle or last; the distractors are other topics that hold none of the question's facts,
drawn with a fixed seed. Each document is stored once as a pack prefilled after the shared head
(`put_document(doc, after=head)`), the head as a pack of its own, and for prefix reuse the head
followed by the prompt's first document as one more pack.

Per method and prompt:
- time to first token, as a user gets it: recompute is the prefill of the whole prompt (logits
  of its last position only, as generate computes them); prefix reuse is `store.reuse` (match +
  load) and the prefill of the rest; composition is `store.compose` (loads from the store, the
  re-positioning and the recompute pass) and the last prompt token's forward;
- mean KL(recompute || method) of the next-token distributions over 32 answer tokens fed to both
  (teacher forcing; the answer is recompute's greedy answer);
- whether the greedy 32-token answer is identical to recompute's;
- whether the greedy answer holds one of the question's facts (case-insensitive).

Run:  PYTHONPATH=python .venv-3.11/bin/python bench/compose_fidelity.py --quick
      PYTHONPATH=python .venv-3.11/bin/python bench/compose_fidelity.py --workers 4 --limit 102 \
          --json /tmp/run.json --docs docs/real-model-benchmarks.md --plot docs/compose-fidelity.png
(--limit 102: 34 questions at three positions per setting, about 50 minutes in 4 processes on a
busy machine.) --json keeps every prompt's results (each worker appends its rows to RUN.rows.jsonl
as it goes) and --from-json reports them again without running; --rules-from FILE registers more
selection rules to compare. Stores live in a temporary directory; the repository is written only
where --docs/--plot/--json point.
"""

from __future__ import annotations

import argparse
import datetime
import itertools
import json
import os
import random
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

os.environ.setdefault("TOKENIZERS_PARALLELISM", "false")

REPO = Path(__file__).resolve().parent.parent
sys.path.append(str(REPO / "python"))  # after PYTHONPATH, so a pinned copy of the package wins

MODEL = "HuggingFaceTB/SmolLM2-135M-Instruct"
QUESTIONS = REPO / "bench" / "data" / "compose_questions.json"
MIN_DOC, MAX_DOC = 200, 450  # tokens per document: ~1.2k tokens of prompt with 3, ~1.9k with 5
ANSWER = 32  # answer tokens scored and compared
SEED = 20270104
POSITIONS = ("first", "middle", "last")
METHODS = "prefix,naive,attention:0.15,question:0.05,question:0.10,question:0.15,question:0.30"
BEGIN = "<!-- compose-fidelity: begin -->"
END = "<!-- compose-fidelity: end -->"
# Targets at the default budget (5 documents for the time).
TARGET_TTFT = 0.15
TARGET_KL = {3: 0.02, 5: 0.03}
TARGET_HITS = 3.0  # points below full recompute at most


# ---- documents and prompts ----


def chat_pieces(tokenizer) -> tuple[str, str]:
    """The chat template's text before and after a user message: (head, tail)."""
    mark = "\x00MESSAGE\x00"
    text = tokenizer.apply_chat_template([{"role": "user", "content": mark}], tokenize=False,
                                         add_generation_prompt=True)
    before, after = text.split(mark)
    return before, after


def units(text: str) -> list[str]:
    """Paragraphs, a long one cut further at sentence ends (a long table at its rows); joined they
    give the text."""
    out = []
    for para in re.split(r"(?<=\n\n)", text):
        for sentence in re.split(r"(?<=[.:;]\s)", para) if len(para) > 1500 else [para]:
            out += re.split(r"(?<=\n)", sentence) if len(sentence) > 1500 else [sentence]
    return [u for u in out if u]


def cut(text: str, count, start_at: int = 0) -> str | None:
    """At most MAX_DOC tokens of text from whole units, holding the character `start_at` (the
    first units are dropped only when they must be); None when fewer than MIN_DOC remain."""
    parts = units(text)
    ends, at = [], 0
    for p in parts:
        at += len(p)
        ends.append(at)
    need = next(i for i, e in enumerate(ends) if e > start_at) if start_at else 0
    first = 0
    while True:
        piece, best = "", None
        for i in range(first, len(parts)):
            trial = piece + parts[i]
            if count(trial.strip()) > MAX_DOC:
                break
            piece = trial
            if i >= need:
                best = piece
        if best is not None or first >= need:
            break
        first += 1
    if best is None:
        return None
    best = best.strip()
    return best if count(best) >= MIN_DOC else None


def fact_at(text: str, facts: list[str]) -> int | None:
    low = text.lower()
    places = [low.find(f.lower()) for f in facts if low.find(f.lower()) >= 0]
    return min(places) if places else None


def build_prompts(tokenizer, n_docs: int, limit: int | None) -> list[dict]:
    from pydoc_data.topics import topics

    def count(t: str) -> int:
        return len(tokenizer(t, add_special_tokens=False).input_ids)

    questions = json.loads(QUESTIONS.read_text())["questions"]
    pool = {}
    for name in sorted(topics):
        doc = cut(topics[name], count)
        if doc is not None:
            pool[name] = doc
    prompts = []
    for qi, q in enumerate(questions):
        text = topics[q["topic"]]
        at = fact_at(text, q["facts"])
        own = cut(text, count, at or 0)
        if own is None or fact_at(own, q["facts"]) is None:
            print(f"skipped (no cut holds the fact): {q['topic']}: {q['question']}", file=sys.stderr)
            continue
        others = sorted(n for n, d in pool.items() if n != q["topic"] and fact_at(d, q["facts"]) is None)
        for where in POSITIONS:
            rng = random.Random(f"{SEED}/{n_docs}/{qi}/{where}")
            picked = rng.sample(others, n_docs - 1)
            slot = {"first": 0, "middle": n_docs // 2, "last": n_docs - 1}[where]
            docs = [pool[n] for n in picked]
            docs.insert(slot, own)
            names = list(picked)
            names.insert(slot, q["topic"])
            prompts.append({"qi": qi, "where": where, "topic": q["topic"], "question": q["question"],
                            "facts": q["facts"], "docs": docs, "names": names})
    # Interleave positions so that a prefix of the list covers all three.
    prompts.sort(key=lambda p: (p["qi"], POSITIONS.index(p["where"])))
    return prompts[:limit] if limit else prompts


class Segments:
    """Token ids of a prompt's pieces, each tokenized on its own (the stored segments are fed
    concatenated, never re-tokenized joined)."""

    def __init__(self, tokenizer):
        self.tok = tokenizer
        self.before, self.after = chat_pieces(tokenizer)
        self.head = self.ids(self.before + "Answer the question using the documents below.\n\n")
        self._docs: dict[str, list[int]] = {}

    def ids(self, text: str) -> list[int]:
        return self.tok(text, add_special_tokens=False).input_ids

    def doc(self, text: str) -> list[int]:
        if text not in self._docs:
            self._docs[text] = self.ids(text + "\n\n")
        return self._docs[text]

    def question(self, q: str) -> list[int]:
        return self.ids("Question: " + q + self.after)


# ---- model helpers ----


def forward(model, ids, cache, position: int | None = None, keep: int = 0):
    import torch

    from keelvault.transformers import cache_kwarg

    x = torch.tensor([list(ids)])
    kw = {cache_kwarg(model): cache, "use_cache": True, "logits_to_keep": keep}
    return model(input_ids=x, **kw).logits[0]


def log_probs(logits):
    import torch

    return torch.log_softmax(logits.double(), dim=-1)


def reference(model, ids: list[int]):
    """Full recompute: (seconds to first token, greedy answer, log-probs at each answer step)."""
    from transformers import DynamicCache

    cache = DynamicCache(config=model.config)
    t0 = time.perf_counter()
    logits = forward(model, ids, cache, keep=1)[-1]
    first = int(logits.argmax())
    seconds = time.perf_counter() - t0
    answer, steps = [first], [log_probs(logits)]
    while len(answer) < ANSWER:
        logits = forward(model, [answer[-1]], cache, keep=1)[-1]
        steps.append(log_probs(logits))
        answer.append(int(logits.argmax()))
    import torch

    return seconds, answer, torch.stack(steps)


def score(model, cache, first_logits, n_prompt: int, answer: list[int], ref_lp):
    """Teacher-forced against the reference answer: (mean KL, identical, own greedy answer).
    `cache` holds the prompt's n_prompt tokens and `first_logits` are the last one's logits."""
    import torch

    logits = torch.cat([first_logits[None], forward(model, answer[:-1], cache)], 0)
    lp = log_probs(logits)
    kl = float((ref_lp.exp() * (ref_lp - lp)).sum(-1).mean())
    greedy = logits.argmax(-1).tolist()
    wrong = [i for i, (a, b) in enumerate(zip(greedy, answer)) if a != b]
    if not wrong:
        return kl, True, list(answer)
    # The method's own answer: the same tokens up to the first difference, then its own.
    j = wrong[0]
    cache.crop(-(cache.get_seq_length() - (n_prompt + j)))  # this version takes tokens to remove
    own = answer[:j] + [greedy[j]]
    while len(own) < ANSWER:
        own.append(int(forward(model, [own[-1]], cache, keep=1)[-1].argmax()))
    return kl, False, own


def turn(tokens: list[int], eos: set[int]) -> list[int]:
    """The answer up to the end of the assistant's turn (what a user is shown)."""
    cut = next((i for i, t in enumerate(tokens) if t in eos), len(tokens))
    return tokens[:cut]


def holds(text: str, facts: list[str]) -> bool:
    low = text.lower()
    return any(f.lower() in low for f in facts)


# ---- methods ----


def parse_methods(listed: str) -> list[tuple[str, str | None, float]]:
    """"naive,prefix,attention:0.05,..." -> [(label, rule, budget)]; prefix has no rule."""
    out = []
    for item in listed.split(","):
        item = item.strip()
        if item == "prefix":
            out.append(("prefix reuse (first document)", None, -1.0))
        elif item == "naive":
            out.append(("naive (nothing recomputed)", "first", 0.0))
        else:
            rule, budget = item.split(":")
            out.append((f"{rule}, {float(budget) * 100:g}%", rule, float(budget)))
    return out


def run_prompts(args, prompts: list[dict], shard: int, shards: int) -> list[dict]:
    import torch
    from transformers import AutoModelForCausalLM, AutoTokenizer

    from keelvault.transformers import KVCacheStore, cache_of

    torch.set_num_threads(1)
    if args.rules_from:
        import runpy

        runpy.run_path(str(args.rules_from))  # registers its rules with keelvault.compose
    tokenizer = AutoTokenizer.from_pretrained(MODEL)
    model = AutoModelForCausalLM.from_pretrained(MODEL, dtype=torch.float32).eval()
    seg = Segments(tokenizer)
    eos = {tokenizer.eos_token_id, tokenizer.convert_tokens_to_ids("<|im_end|>")}
    methods = parse_methods(args.methods)
    rows = []
    with tempfile.TemporaryDirectory(prefix="compose-fidelity-") as work, torch.inference_mode():
        store = KVCacheStore(os.path.join(work, "store"), model, tokenizer, precision=args.precision)
        head_pack = None
        doc_packs: dict[str, int] = {}
        prefix_packs: dict[str, int] = {}

        def prefill(ids):
            return cache_of(model(input_ids=torch.tensor([ids]), use_cache=True, logits_to_keep=1))

        for i, p in enumerate(prompts):
            if i % shards != shard:
                continue
            head = seg.head
            if head_pack is None:
                head_pack = store.put(head, prefill(head), text="head")
            docs = [seg.doc(d) for d in p["docs"]]
            for text, ids in zip(p["docs"], docs):
                if text not in doc_packs:
                    doc_packs[text] = store.put_document(ids, after=head, text=text[:200])
            if p["docs"][0] not in prefix_packs:
                both = head + docs[0]
                prefix_packs[p["docs"][0]] = store.put(both, prefill(both), text="prefix")
            q = seg.question(p["question"])
            ids = head + [t for d in docs for t in d] + q
            n = len(ids)
            ref_s, answer, ref_lp = reference(model, ids)
            ref_text = tokenizer.decode(turn(answer, eos), skip_special_tokens=True)
            row = {"qi": p["qi"], "where": p["where"], "n_docs": len(docs), "tokens": n,
                   "methods": {"full recompute": {"s": ref_s, "kl": 0.0, "same": True,
                                                  "hit": holds(ref_text, p["facts"]), "answer": ref_text}}}
            parts = [head_pack] + [doc_packs[t] for t in p["docs"]] + [q]
            for label, rule, budget in methods:
                if rule is None:
                    t0 = time.perf_counter()
                    cache, m = store.reuse(ids)
                    first = forward(model, ids[m:], cache, keep=1)[-1]
                    s = time.perf_counter() - t0
                    extra = {"reused": m}
                else:
                    t0 = time.perf_counter()
                    c = store.compose(parts, recompute=budget, rule=rule)
                    cache = c.cache  # a new cache at every access: this one is extended from here on
                    first = forward(model, [int(c.input_ids[0, -1])], cache, keep=1)[-1]
                    s = time.perf_counter() - t0
                    extra = {"recomputed": int(c.n_recomputed), "reused": int(c.n_reused)}
                kl, same, own = score(model, cache, first, n, answer, ref_lp)
                own_text = tokenizer.decode(turn(own, eos), skip_special_tokens=True)
                row["methods"][label] = {"s": s, "kl": kl, "same": same, "hit": holds(own_text, p["facts"]),
                                         "answer": own_text, **extra}
            rows.append(row)
            if args.rows_out:
                with open(args.rows_out, "a") as f:  # a run stopped early still reports what it did
                    f.write(json.dumps(row) + "\n")
            done = row["methods"]
            print(f"[{shard}] {p['topic']:>18} {p['where']:>6} {n:5d} tok  " + "  ".join(
                f"{v['s'] / ref_s:.2f}x/{v['kl']:.3f}" for k, v in done.items() if k != "full recompute"),
                file=sys.stderr, flush=True)
    return rows


# ---- report ----


# What the answers' decoded text shows of a next turn the model went on to write (its special
# tokens dropped): runs of earlier versions kept it; a hit counts only before it.
NEXT_TURN = re.compile(r"\n(?:system|user|assistant)\n")


def hits_of(rows: list[dict]) -> None:
    """Each method's fact hit from its answer's visible part (up to the end of its turn)."""
    facts = [q["facts"] for q in json.loads(QUESTIONS.read_text())["questions"]]
    for r in rows:
        for m in r["methods"].values():
            m["hit"] = holds(NEXT_TURN.split(m["answer"], 1)[0], facts[r["qi"]])


def summarize(rows: list[dict], methods: list[str]) -> dict:
    hits_of(rows)
    out = {}
    for n_docs in sorted({r["n_docs"] for r in rows}):
        mine = [r for r in rows if r["n_docs"] == n_docs]
        table = {}
        for label in methods:
            have = [r for r in mine if label in r["methods"]]
            if not have:
                continue
            ratio = [r["methods"][label]["s"] / r["methods"]["full recompute"]["s"] for r in have]
            table[label] = {
                "ttft": statistics.median(ratio),
                "ms": statistics.median(r["methods"][label]["s"] for r in have) * 1e3,
                "kl": statistics.fmean(r["methods"][label]["kl"] for r in have),
                "kl_by": {w: statistics.fmean(r["methods"][label]["kl"] for r in have if r["where"] == w)
                          for w in POSITIONS if any(r["where"] == w for r in have)},
                "same": 100.0 * statistics.fmean(r["methods"][label]["same"] for r in have),
                "hit": 100.0 * statistics.fmean(r["methods"][label]["hit"] for r in have),
                "recomputed": statistics.fmean(r["methods"][label].get("recomputed", 0)
                                               / r["tokens"] for r in have),
            }
        out[n_docs] = {"prompts": len(mine), "tokens": statistics.fmean(r["tokens"] for r in mine),
                       "table": table}
    return out


def markdown(summary: dict, meta: dict) -> list[str]:
    lines = [
        BEGIN,
        "## Composing stored documents: fidelity and time to first token",
        "",
        f"Regenerated by `PYTHONPATH=python .venv-3.11/bin/python bench/compose_fidelity.py {meta['argv']}` "
        f"on {meta['date']}: {meta['wall'] / 60:.0f} minutes of wall time in {meta['workers']} processes of one "
        f"torch thread each, on a 15-core machine shared with other jobs (load average {meta['load']}); "
        f"torch {meta['torch']}, transformers {meta['transformers']}. SmolLM2-135M-Instruct in float32; the "
        f"documents are reference topics of {MIN_DOC}-{MAX_DOC} tokens (cut at a paragraph, sentence or table "
        f"row), each stored at {meta['precision']} by `put_document` after the shared chat head; every question "
        "is asked with its document first, in the middle and last, among distractors drawn with a fixed seed "
        f"({SEED}) from the topics that hold none of its facts.",
        "",
        "Time to first token: the median over prompts of each prompt's time against its own full recompute "
        "measured just before it (composition: loads from the store, `compose` and the last token's forward; "
        "prefix reuse: `reuse` and the prefill of the rest). Under a shared machine's load, read the ratios "
        "rather than the milliseconds. KL: the mean over prompts of KL(recompute || method) averaged over "
        f"{ANSWER} teacher-forced answer tokens (recompute's greedy answer). Identical and fact hits: each "
        f"method's own greedy {ANSWER}-token answer (hits have a standard error of about 5 points here). "
        "Recomputed: the share of the prompt's tokens computed in the composed context (the question always "
        "is; the first document sits where it was prefilled and is never recomputed).",
        "",
    ]
    for n_docs, part in summary.items():
        lines += [f"### {n_docs} documents (mean {part['tokens']:.0f} tokens, {part['prompts']} prompts)", "",
                  "| method | recomputed | time to first token | KL | KL first / middle / last | identical | fact hits |",
                  "|---|---:|---:|---:|---:|---:|---:|"]
        for label, t in part["table"].items():
            by = " / ".join(f"{t['kl_by'][w]:.3f}" for w in POSITIONS if w in t["kl_by"])
            lines.append(f"| {label} | {t['recomputed'] * 100:.1f}% | {t['ttft']:.3f}x ({t['ms']:.0f} ms) | "
                         f"{t['kl']:.4f} | {by} | {t['same']:.0f}% | {t['hit']:.0f}% |")
        lines.append("")
    lines += targets(summary)
    if meta.get("plot"):
        lines += [f"![KL against time to first token per method]({meta['plot']})", ""]
    lines.append(END)
    return lines


def targets(summary: dict) -> list[str]:
    """The default rule and budget of keelvault.compose against the targets."""
    from keelvault.compose import DEFAULT_RECOMPUTE, DEFAULT_RULE

    label = f"{DEFAULT_RULE}, {DEFAULT_RECOMPUTE * 100:g}%"
    out = []
    for n_docs, part in summary.items():
        t, ref = part["table"].get(label), part["table"]["full recompute"]
        if t is None:
            continue
        checks = [f"KL {t['kl']:.4f} (target {TARGET_KL.get(n_docs, float('nan')):g})",
                  f"fact hits {t['hit'] - ref['hit']:+.0f} points against full recompute (target -{TARGET_HITS:g} "
                  "at worst)"]
        if n_docs == max(summary):
            checks.insert(0, f"time to first token {t['ttft']:.3f}x (target {TARGET_TTFT:g}x)")
        out.append(f"- {n_docs} documents: " + ", ".join(checks) + ".")
    if out:
        out = [f"The default (`rule=\"{DEFAULT_RULE}\"`, `recompute={DEFAULT_RECOMPUTE:g}`) against the targets:", ""] \
            + out + [""]
    return out


def write_docs(path: Path, lines: list[str]) -> None:
    """Replaces this benchmark's section of `path` (between its markers), keeping the rest."""
    old = path.read_text() if path.exists() else ""
    block = "\n".join(lines)
    if BEGIN in old and END in old:
        before, rest = old.split(BEGIN, 1)
        after = rest.split(END, 1)[1]
        new = before + block + after
    else:
        new = old + ("\n" if old and not old.endswith("\n") else "") + ("\n" if old else "") + block + "\n"
    path.write_text(new)


def plot(summary: dict, path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, len(summary), figsize=(6 * len(summary), 4.5), squeeze=False)
    for ax, (n_docs, part) in zip(axes[0], summary.items()):
        series: dict[str, list[tuple[float, float]]] = {}
        for label, t in part["table"].items():
            if label == "full recompute":
                continue
            series.setdefault(label.split(",")[0], []).append((t["ttft"], t["kl"]))
        for name, pts in series.items():
            pts.sort()
            ax.plot([x for x, _ in pts], [y for _, y in pts], marker="o", label=name)
        ax.axhline(TARGET_KL[n_docs] if n_docs in TARGET_KL else 0.0, color="grey", ls=":", lw=1)
        ax.axvline(TARGET_TTFT, color="grey", ls=":", lw=1)
        ax.set_ylim(bottom=0)
        ax.set_xlabel("time to first token / full recompute")
        ax.set_ylabel("mean KL over answer tokens")
        ax.set_title(f"{n_docs} documents, ~{part['tokens']:.0f} tokens")
        ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main() -> int:
    ap = argparse.ArgumentParser(description="Fidelity of composed document caches (SmolLM2-135M-Instruct).")
    ap.add_argument("--quick", action="store_true", help="3 prompts per setting (a few minutes)")
    ap.add_argument("--limit", type=int, help="prompts per setting (all: every question at every position)")
    ap.add_argument("--docs-per-prompt", default="3,5")
    ap.add_argument("--methods", default=METHODS,
                    help="comma-separated: prefix, naive, or RULE:SHARE (a rule of keelvault.compose.RULES and the "
                         "share of the documents' tokens it recomputes)")
    ap.add_argument("--precision", default="f16")
    ap.add_argument("--rules-from", type=Path, help="a Python file that registers more selection rules")
    ap.add_argument("--workers", type=int, default=1)
    ap.add_argument("--docs", type=Path, help="replace this benchmark's section of this markdown file")
    ap.add_argument("--plot", type=Path, help="write a plot of KL against time to first token")
    ap.add_argument("--json", type=Path, help="write every prompt's results")
    ap.add_argument("--from-json", type=Path, help="report the results a run wrote with --json (runs nothing)")
    ap.add_argument("--shard", default=None, help=argparse.SUPPRESS)
    ap.add_argument("--rows-out", type=Path, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.quick:
        args.limit = 3
    sizes = [int(x) for x in args.docs_per_prompt.split(",")]

    if args.shard is not None:
        shard, shards = map(int, args.shard.split("/"))
        from transformers import AutoTokenizer

        tokenizer = AutoTokenizer.from_pretrained(MODEL)
        # The settings interleaved, so that every share of the run covers each of them alike.
        settings = [build_prompts(tokenizer, n, args.limit) for n in sizes]
        prompts = [p for group in itertools.zip_longest(*settings) for p in group if p is not None]
        json.dump(run_prompts(args, prompts, shard, shards), sys.stdout)
        return 0

    if args.from_json:
        saved = json.loads(args.from_json.read_text())
        rows, meta = saved["rows"], saved["meta"]
        if meta.get("rows_from"):  # a run stopped before its end: the rows its workers wrote
            rows = [json.loads(line) for line in Path(meta["rows_from"]).read_text().splitlines() if line]
    else:
        import torch
        import transformers

        t0 = time.perf_counter()
        cmd = [sys.executable, __file__, "--methods", args.methods, "--precision", args.precision,
               "--docs-per-prompt", args.docs_per_prompt] + (["--limit", str(args.limit)] if args.limit else []) \
            + (["--rules-from", str(args.rules_from)] if args.rules_from else [])
        load = f"{os.getloadavg()[0]:.0f}"
        if args.json:
            rows_out = args.json.with_suffix(".rows.jsonl")
            rows_out.unlink(missing_ok=True)
            cmd += ["--rows-out", str(rows_out)]
        procs = [subprocess.Popen(cmd + ["--shard", f"{i}/{args.workers}"], stdout=subprocess.PIPE, text=True)
                 for i in range(args.workers)]
        rows = []
        for p in procs:
            out, _ = p.communicate()
            if p.returncode != 0:
                print(f"a worker failed (exit {p.returncode})", file=sys.stderr)
                return 1
            rows += json.loads(out)
        shown = f"--workers {args.workers}" + (f" --limit {args.limit}" if args.limit else "") + \
            f" --docs-per-prompt {args.docs_per_prompt} --methods {args.methods} --precision {args.precision}"
        meta = {"argv": shown + " --docs docs/real-model-benchmarks.md",
                "date": datetime.date.today().isoformat(), "wall": time.perf_counter() - t0,
                "workers": args.workers, "load": f"{load} at the start, {os.getloadavg()[0]:.0f} at the end",
                "torch": torch.__version__, "transformers": transformers.__version__,
                "precision": args.precision, "methods": args.methods}
    labels = ["full recompute"] + [m[0] for m in parse_methods(meta["methods"])]
    summary = summarize(rows, labels)
    if args.docs and args.plot:
        meta["plot"] = os.path.relpath(args.plot.resolve(), args.docs.resolve().parent)
    lines = markdown(summary, meta)
    print("\n".join(lines))
    print(f"total {meta['wall']:.0f} s")
    if args.json:
        args.json.write_text(json.dumps({"meta": meta, "rows": rows}))
    if args.docs:
        write_docs(args.docs, lines)
        print(f"wrote {args.docs}")
    if args.plot:
        plot(summary, args.plot)
        print(f"wrote {args.plot}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
