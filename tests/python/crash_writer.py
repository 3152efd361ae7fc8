"""The writer process of the crash test (test_crash.py): opens an engine directory and runs random
operations until it is killed. Before each operation it prints an intent line and after it
returns an acknowledgement line (JSON, written straight to the pipe), so the test knows exactly
which operations were acknowledged and which one was in flight when the kill came.

Usage: crash_writer.py DIR SEED FIRST_TAG SEGMENT_SIZE
"""

import json
import os
import random
import sys

import numpy as np

import keelvault._native as native
from keelvault import per_token_key

DIM = 16
N_TOKENS = 3


def key_of(tag):
    rng = np.random.default_rng(tag)
    return per_token_key(rng.standard_normal((N_TOKENS, DIM)).astype(np.float32))


def layers_of(tag):
    """Two layers whose values name the write, so that a visible pack says which one it is."""
    base = np.arange(32, dtype=np.float32)
    return [(0, base + np.float32(tag)), (1, base * np.float32(-1) - np.float32(tag))]


def text_of(tag, version):
    return f"pack {tag} text {version} " + "x" * (tag % 97)


def say(line):
    os.write(1, (json.dumps(line) + "\n").encode())


def main():
    path, seed, first_tag, segment_size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    rng = random.Random(seed)
    eng = native.Engine(path, segment_size=segment_size)
    eng.set_value_precision("f32")  # layers come back exactly, so a pack's values identify it
    live = [int(p) for p in eng.list_packs_metadata()["pack_ids"]]
    say({"ready": True})
    tag = first_tag
    while True:
        roll = rng.random()
        if roll < 0.35 or not live:
            op = {"op": "write", "tag": tag, "text": rng.random() < 0.7}
            say({"intent": op})
            pid = eng.mem_write_pack(1, key_of(tag), layers_of(tag), 10.0,
                                     text=text_of(tag, 0) if op["text"] else None)
            live.append(pid)
            tag += 1
        elif roll < 0.5:
            tags = list(range(tag, tag + rng.randint(2, 4)))
            op = {"op": "batch", "tags": tags}
            say({"intent": op})
            pids = eng.mem_write_batch_packs([(2, key_of(t), layers_of(t), 10.0, text_of(t, 0)) for t in tags])
            live.extend(pids)
            tag += len(tags)
            op["packs"] = pids
        elif roll < 0.65:
            pid = rng.choice(live)
            op = {"op": "text", "pack": pid, "text": text_of(pid, rng.randint(1, 10**6))}
            say({"intent": op})
            eng.set_pack_text(pid, op["text"])
        elif roll < 0.8:
            pid = rng.choice(live)
            op = {"op": "delete", "pack": pid}
            say({"intent": op})
            eng.delete_pack(pid)
            live.remove(pid)
        elif roll < 0.92:
            a, b = rng.choice(live), rng.choice(live)
            op = {"op": "edge", "from": a, "to": b}
            say({"intent": op})
            eng.add_pack_edge(a, b, 3)
        else:
            op = {"op": "compact"}
            say({"intent": op})
            eng.compact()
        if op["op"] == "write":
            op["pack"] = pid
        say({"ack": op})


if __name__ == "__main__":
    main()
