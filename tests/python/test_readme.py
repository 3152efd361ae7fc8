"""The README's Python blocks run as written.

A block whose first line is `# needs: a, b, ...` names what it needs: a single word is a module
(the block runs where it imports, e.g. torch under CPython 3.11), anything else is a service the
tests cannot stand in for (a Ray cluster, a bucket), and such a block is only compiled. The
other blocks run in one interpreter, in order, sharing their names as a reader's session would,
in a temporary directory (their paths are relative). The model example runs in
test_transformers_store.py, which also checks what it prints.
"""

import importlib.util
import json
import os
import subprocess
import sys
import textwrap

import keelvault as kv
from support import readme_blocks

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MODEL_EXAMPLE = "## With a transformers model"


def needs(code):
    first = code.splitlines()[0] if code.strip() else ""
    if not first.startswith("# needs:"):
        return [], []
    items = [x.strip() for x in first[len("# needs:"):].split(",") if x.strip()]
    return [x for x in items if x.isidentifier()], [x for x in items if not x.isidentifier()]


def test_every_block_compiles_and_names_what_it_needs():
    blocks = readme_blocks()
    assert len(blocks) >= 4 and blocks[0][0] == MODEL_EXAMPLE
    for heading, code in blocks:
        compile(code, heading, "exec")
    # The blocks that need something outside Python are marked; the rest must run here.
    assert needs(blocks[0][1])[0] == ["torch", "transformers"]
    assert any(needs(code)[1] for _, code in blocks)


RUNNER = textwrap.dedent("""
    import sys, json
    blocks = json.load(sys.stdin)
    session = {"__name__": "__main__"}
    for i, (heading, code) in enumerate(blocks):
        print(f"--- block {i} under {heading!r}", flush=True)
        exec(compile(code, f"README block {i} ({heading})", "exec"), session)
""")


def test_the_blocks_run_as_written_in_one_session(tmp_path):
    runnable = []
    for heading, code in readme_blocks():
        modules, services = needs(code)
        if heading == MODEL_EXAMPLE or services:
            continue
        if any(importlib.util.find_spec(m) is None for m in modules):
            continue
        runnable.append((heading, code))
    assert len(runnable) >= 3
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [os.path.join(ROOT, "python"),
                                                                      os.environ.get("PYTHONPATH")]))}
    run = subprocess.run([sys.executable, "-c", RUNNER], input=json.dumps(runnable), cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout[-2000:] + run.stderr[-3000:]
    # What the blocks wrote is there: the tour's packs and archive, the prefix example's ids.
    assert os.path.isfile(tmp_path / "memory.tar") and os.path.isdir(tmp_path / "restored")
    with kv.Engine(str(tmp_path / "agent-memory")) as engine:
        assert engine.pack_count() >= 4
        model, ids = engine.pack_tokens(1)
        assert isinstance(model, str) and len(ids) == 40
