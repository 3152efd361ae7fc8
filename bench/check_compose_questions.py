"""Checks bench/data/compose_questions.json against the documents it is about.

For every question: its topic is one of `pydoc_data.topics.topics` and is 200-2,000 tokens with
SmolLM2's tokenizer; every alternative of its facts occurs in the topic's text (case-insensitive)
or is listed below as an obvious rewording of one that does; no fact is given away by the
question's own words. For the set: how alike the chosen topics are (TF-IDF cosine of their words;
pairs above 0.6 are named) and, per question, which other chosen topics also hold one of its
facts (a fact that is everywhere cannot tell composed documents apart). Exits 1 on a failure.

Run: PYTHONPATH=python .venv-3.11/bin/python bench/check_compose_questions.py [FILE]
"""

from __future__ import annotations

import collections
import json
import math
import re
import sys
from pathlib import Path

from pydoc_data.topics import topics

FILE = Path(__file__).resolve().parent / "data" / "compose_questions.json"
TOKENIZER = "HuggingFaceTB/SmolLM2-135M-Instruct"
MIN_TOKENS, MAX_TOKENS = 200, 2000
SIMILAR = 0.6

# Alternatives that are not in the topic's text word for word but answer its statement plainly.
OBVIOUS = {
    ("unary", "-(x + 1)"): 'the text writes "-(x+1)"',
    ("unary", "-x-1"): "-(x+1) expanded",
    ("unary", "-x - 1"): "-(x+1) expanded",
    ("floating", "base 10"): '"radix 10"',
    ("floating", "base-10"): '"radix 10"',
    ("floating", "decimal"): '"radix 10"',
    ("exprlists", ",)"): 'a singleton needs "the trailing comma", written (x,)',
    ("context-managers", "return True"): '"it should return a true value"',
    ("context-managers", "returns True"): '"it should return a true value"',
    ("context-managers", "truthy"): '"a true value"',
    ("specialattrs", "mro()"): 'the text names "class.mro()" beside "__mro__"',
    ("augassign", "one time"): '"only evaluated once"',
    ("augassign", "single time"): '"only evaluated once"',
    ("dict", "rightmost"): 'in the text as "textually rightmost"',
    ("dict", "later"): '"the last one given"',
    ("dict", "second"): 'of a key given twice, "the last one given" is the second',
    ("binary", "second operand"): '"the same sign as its second operand"',
    ("binary", "right operand"): "the second operand of x % y",
    ("binary", "right-hand"): "the second operand of x % y",
    ("binary", "divisor"): "the second operand of x % y",
    ("objects", "`id`"): 'the "id()" function',
    ("objects", "id function"): 'the "id()" function',
    ("naming", "built-in"): 'the "builtins" namespace',
    ("booleans", "operand"): '"return the last evaluated argument", one of the two operands',
    ("class", "class attribute"): '"Variables defined in the class definition are class attributes"',
}


def words(text: str) -> list[str]:
    return re.findall(r"[a-z_][a-z0-9_]+", text.lower())


def tfidf_cosines(texts: dict[str, str]) -> dict[tuple[str, str], float]:
    counts = {name: collections.Counter(words(t)) for name, t in texts.items()}
    df = collections.Counter(w for c in counts.values() for w in c)
    n = len(texts)
    vecs = {}
    for name, c in counts.items():
        v = {w: k * math.log(n / df[w]) for w, k in c.items()}
        norm = math.sqrt(sum(x * x for x in v.values())) or 1.0
        vecs[name] = {w: x / norm for w, x in v.items()}
    names = sorted(texts)
    out = {}
    for i, a in enumerate(names):
        for b in names[i + 1:]:
            va, vb = vecs[a], vecs[b]
            out[(a, b)] = sum(x * vb.get(w, 0.0) for w, x in va.items())
    return out


def main() -> int:
    path = Path(sys.argv[1]) if len(sys.argv) > 1 else FILE
    data = json.loads(path.read_text())
    questions = data["questions"]
    from transformers import AutoTokenizer

    tok = AutoTokenizer.from_pretrained(TOKENIZER)
    failures: list[str] = []
    chosen: dict[str, str] = {}
    for i, q in enumerate(questions):
        topic, question, facts = q.get("topic"), q.get("question"), q.get("facts")
        where = f"#{i} ({topic})"
        if topic not in topics:
            failures.append(f"{where}: no such topic")
            continue
        if not isinstance(question, str) or not question.strip():
            failures.append(f"{where}: no question")
            continue
        if not isinstance(facts, list) or not facts or not all(isinstance(f, str) and f for f in facts):
            failures.append(f"{where}: facts must be a non-empty list of non-empty strings")
            continue
        text = topics[topic]
        chosen[topic] = text
        n = len(tok(text)["input_ids"])
        if not MIN_TOKENS <= n <= MAX_TOKENS:
            failures.append(f"{where}: the topic is {n} tokens")
        for f in facts:
            if f.lower() not in text.lower() and (topic, f) not in OBVIOUS:
                failures.append(f"{where}: {f!r} is not in the topic's text")
            if f.lower() in question.lower():
                failures.append(f"{where}: the question itself holds {f!r}")
        if not any(f.lower() in text.lower() for f in facts):
            failures.append(f"{where}: none of the facts is in the topic's text word for word")

    print(f"{len(questions)} questions over {len(chosen)} topics")
    cos = tfidf_cosines(chosen)
    top = sorted(cos.items(), key=lambda kv: -kv[1])[:5]
    print("most alike topics (TF-IDF cosine):", ", ".join(f"{a}/{b} {c:.2f}" for (a, b), c in top))
    for (a, b), c in top:
        if c > SIMILAR:
            failures.append(f"topics {a} and {b} are alike (cosine {c:.2f})")
    shared = []
    for q in questions:
        if q.get("topic") not in chosen:
            continue
        others = [t for t, text in chosen.items() if t != q["topic"] and any(f.lower() in text.lower() for f in q["facts"])]
        if others:
            shared.append(f"{q['topic']} {len(others)}")
    print("questions whose fact other chosen topics also hold (how many):", ", ".join(shared))
    for f in failures:
        print("FAIL", f)
    print("ok" if not failures else f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
