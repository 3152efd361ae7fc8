"""Builders shared by the engine tests: encoded per-token keys, payloads and pack writes."""

import os
import re

import numpy as np

HEADER = 64
README = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "README.md")


def encode(tokens):
    """The per-token encoding of a (n_tokens, dim) matrix: 64-slot header, then the rows."""
    tokens = np.asarray(tokens, dtype=np.float32)
    if tokens.ndim == 1:
        tokens = tokens.reshape(-1, 1)
    n, dim = tokens.shape
    key = np.zeros(HEADER + n * dim, dtype=np.float32)
    key[0] = -1e9
    key[33] = dim
    key[HEADER:] = tokens.ravel()
    return key


def random_key(rng, n_tokens=4, dim=16):
    return encode(rng.standard_normal((n_tokens, dim)).astype(np.float32))


def payloads(rng, n_layers=2, size=32):
    return [(i, rng.standard_normal(size).astype(np.float32)) for i in range(n_layers)]


def write_packs(engine, rng, count, owner=1, dim=16, **kw):
    """Writes `count` packs with random keys; returns (ids, keys)."""
    ids, keys = [], []
    for _ in range(count):
        key = random_key(rng, dim=dim)
        ids.append(engine.mem_write_pack(owner, key, payloads(rng), 10.0, **kw))
        keys.append(key)
    return ids, keys


def strided(n=8):
    """A float32 array that is neither C- nor Fortran-contiguous."""
    return np.arange(2 * n, dtype=np.float32)[::2]


def misaligned(a):
    """A copy of a 1-D float32 array whose data starts at an odd byte address."""
    buf = np.empty(a.nbytes + 1, dtype=np.uint8)
    out = buf[1:].view(np.float32)
    out[:] = a
    assert not out.flags.aligned
    return out


def run_and_kill(script, args, run_for):
    """Starts the worker script (a file beside this one) with `args`, lets it work for `run_for`
    seconds once it has printed {"ready": true}, kills it with SIGKILL and returns the JSON lines
    it printed besides that one. Fails when the worker died of an error rather than the kill."""
    import json
    import os
    import subprocess
    import sys
    import threading
    import time

    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(os.path.dirname(os.path.dirname(here)), "python"),
                                                       os.environ.get("PYTHONPATH", "")]))
    proc = subprocess.Popen([sys.executable, os.path.join(here, script), *map(str, args)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    lines, ready = [], threading.Event()

    def drain():  # keeps the pipe empty so the worker never blocks on it
        for raw in proc.stdout:
            msg = json.loads(raw)
            if msg.get("ready"):
                ready.set()
            else:
                lines.append(msg)
        ready.set()

    reader = threading.Thread(target=drain)
    reader.start()
    ready.wait(120)
    time.sleep(run_for)
    proc.kill()
    proc.wait()
    reader.join()
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    proc.stdout.close()
    assert "Traceback" not in err, err  # the worker died of the kill, not of an error
    return lines


def pending(lines):
    """The acknowledged operations in order, and the one in flight at the kill (or None), from a
    killed worker's lines ({"intent": ...} before an operation, {"ack": ...} after it)."""
    acked, intent = [], None
    for msg in lines:
        if "intent" in msg:
            intent = msg["intent"]
        else:
            acked.append(msg["ack"])
            intent = None
    return acked, intent


# A child process (run with `python -c` after textwrap.dedent; argv: directory, seconds, "plain"
# or "buffered") whose daemon threads write, read and compact while maintenance runs, until the
# interpreter exits under them; it prints every acknowledged pack id.
EXIT_WITH_THREADS = """
    import sys, threading, time, numpy as np, keelvault._native as kv
    from support import payloads, random_key
    e = kv.Engine(sys.argv[1]) if sys.argv[3] == "plain" else kv.Engine.open_with_write_buffer(sys.argv[1], 10**6)
    # Sweeps and compactions as often as it can, evicting nothing (every write stays served).
    e.start_maintenance(sweep_interval_secs=0.001, compaction_interval_secs=0.001, eviction_threshold=0.0,
                        hours_per_tick=0.0)
    lock = threading.Lock()
    first = threading.Event()
    def writer(seed):
        rng = np.random.default_rng(seed)
        while True:
            i = e.mem_write_pack(seed, random_key(rng), payloads(rng), 10.0, text=str(seed))
            with lock:
                print(i, flush=True)
            first.set()
    def reader():
        rng = np.random.default_rng(0)
        while True:
            e.mem_read_pack(random_key(rng), 3)
            e.list_packs(fetch_text=True)
    def compacter():
        while True:
            e.compact()
    for f, a in ((writer, (1,)), (writer, (2,)), (reader, ()), (compacter, ())):
        threading.Thread(target=f, args=a, daemon=True).start()
    # The exit comes this long after the first acknowledged write, however busy the machine.
    first.wait(60)
    time.sleep(float(sys.argv[2]))
"""


def readme_blocks():
    """The README's Python blocks in order: (heading of the section holding it, code)."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    blocks, heading = [], None
    # Fenced blocks are taken whole, so that a comment line in one never reads as a heading.
    for m in re.finditer(r"^(#+ [^\n]*)$|^```(\w*)\n(.*?)^```$", text, re.M | re.S):
        if m[1]:
            heading = m[1]
        elif m[2] == "python":
            blocks.append((heading, m[3]))
    return blocks


def readme_block(heading):
    """The first Python block of the README section that starts with `heading`."""
    return next(code for h, code in readme_blocks() if h.startswith(heading))
