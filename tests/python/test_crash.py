"""Crash test: a writer process (crash_writer.py) is killed with SIGKILL at random moments while
it writes packs one by one and in batches, sets texts, deletes packs, links them and compacts;
torn tails (cut-off records) are then appended to the files it was writing. After every kill the
directory is reopened: every acknowledged operation must be there, and nothing that was never
acknowledged may be visible (the one operation in flight at the kill may have happened, whole).

A few trials run every time; KVL_LONG=1 runs 1,000 (KVL_CRASH_TRIALS overrides both). Up to 25
trials in a row continue in one directory, so torn tails pile up and later writes must append
past them; then a fresh directory keeps the check of every pack after every kill affordable.
"""

import collections
import os
import random
import struct
import sys

import numpy as np
import pytest

import keelvault._native as native

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import crash_writer as writer  # noqa: E402
from support import pending, run_and_kill  # noqa: E402

LONG = os.environ.get("KVL_LONG") == "1"
TRIALS = int(os.environ.get("KVL_CRASH_TRIALS", "1000" if LONG else "6"))
SEGMENT_SIZE = 64 * 1024  # small, so that compaction has sealed segments to work on
SEED = int(os.environ.get("KVL_CRASH_SEED", "20261213"))
TRIALS_PER_DIRECTORY = 25


class Expected:
    """What the acknowledged operations say the directory holds."""

    def __init__(self):
        self.packs = {}  # pack id -> {"tag": int, "text": str | None}
        self.deleted = set()
        self.edges = set()
        self.acked = 0
        self.in_flight = collections.Counter()

    def apply(self, op):
        kind = op["op"]
        if kind == "write":
            self.packs[op["pack"]] = {"tag": op["tag"], "text": writer.text_of(op["tag"], 0) if op["text"] else None}
        elif kind == "batch":
            for pid, tag in zip(op["packs"], op["tags"]):
                self.packs[pid] = {"tag": tag, "text": writer.text_of(tag, 0)}
        elif kind == "text":
            self.packs[op["pack"]]["text"] = op["text"]
        elif kind == "delete":
            del self.packs[op["pack"]]
            self.deleted.add(op["pack"])
        elif kind == "edge":
            self.edges.add((op["from"], op["to"]))
        self.acked += 1


def run_writer(path, seed, first_tag, run_for):
    """Starts the writer, lets it work for `run_for` seconds once it is ready, kills it with
    SIGKILL and returns its intent and acknowledgement lines."""
    return run_and_kill("crash_writer.py", [path, seed, first_tag, SEGMENT_SIZE], run_for)


def record_ends(data, start, length_of):
    """Offsets where the records of a length-prefixed log end, walking from `start`."""
    ends, at = [], start
    while True:
        n = length_of(data, at)
        if n is None or at + n > len(data):
            return ends
        at += n
        ends.append(at)


def framing(name):
    """(offset of the first record, length of the record at an offset or None) for a file."""
    if name.startswith("segment_"):
        return 8, lambda d, at: 4 + struct.unpack_from("<I", d, at)[0] if at + 4 <= len(d) else None
    if name == "text_store.bin":
        return 0, lambda d, at: 12 + struct.unpack_from("<I", d, at + 8)[0] if at + 12 <= len(d) else None
    size = 8 if name == "deletion_log.bin" else 26
    return 0, lambda d, at: size if at + size <= len(d) else None


def tear_tails(path, rng):
    """Appends to some of the files a cut-off copy of one of their own records: what a crash in
    the middle of an append leaves behind. Only where the file ends on a record boundary: the
    kill may have cut a record already, and nothing ever lands behind such a tail."""
    names = os.listdir(path)
    segments = sorted(n for n in names if n.startswith("segment_") and n.endswith(".kvl"))
    for name in ([segments[-1]] if segments else []) + ["text_store.bin", "deletion_log.bin", "trace.wal"]:
        full = os.path.join(path, name)
        if not os.path.exists(full) or rng.random() < 0.5:
            continue
        with open(full, "rb") as f:
            data = f.read()
        start, length_of = framing(name)
        ends = record_ends(data, start, length_of)
        if not ends or ends[-1] != len(data):
            continue
        record = data[start:ends[0]]
        if len(record) < 2:
            continue
        with open(full, "ab") as f:
            f.write(record[:rng.randint(1, len(record) - 1)])


def tag_of(layers):
    return int(layers[0]["data"][0])


def check_and_settle(path, exp, in_flight):
    """Reopens the directory and checks it against `exp`; what the in-flight operation did (if
    anything) is then taken into `exp`, since it is durable now."""
    eng = native.Engine(path, segment_size=SEGMENT_SIZE)
    visible = {int(p) for p in eng.list_packs_metadata()["pack_ids"]}
    kind = in_flight["op"] if in_flight else None

    for pid in list(exp.packs):
        want = exp.packs[pid]
        if kind == "delete" and in_flight["pack"] == pid and pid not in visible:
            exp.apply(in_flight)
            exp.acked -= 1
            continue
        assert pid in visible, f"acknowledged pack {pid} (tag {want['tag']}) is gone"
        got = eng.load_pack_by_id(pid)["layers"]
        expected_layers = writer.layers_of(want["tag"])
        assert [l["layer_idx"] for l in got] == [l for l, _ in expected_layers]
        for have, (_, data) in zip(got, expected_layers):
            np.testing.assert_array_equal(have["data"], data)
        text = eng.pack_text(pid)
        allowed = {want["text"]}
        if kind == "text" and in_flight["pack"] == pid:
            allowed.add(in_flight["text"])
        assert text in allowed, f"pack {pid}: text {text!r}, expected one of {allowed!r}"
        want["text"] = text

    assert not (exp.deleted & visible), f"deleted packs are back: {sorted(exp.deleted & visible)}"

    extra = visible - set(exp.packs)
    if extra:
        assert kind in ("write", "batch"), f"packs {sorted(extra)} were never acknowledged"
        tags = {tag_of(eng.load_pack_by_id(pid)["layers"]): pid for pid in extra}
        wanted = [in_flight["tag"]] if kind == "write" else in_flight["tags"]
        assert sorted(tags) == sorted(wanted), f"unacknowledged packs {tags} for an in-flight {in_flight}"
        for tag, pid in tags.items():
            text = eng.pack_text(pid)
            assert text in (None, writer.text_of(tag, 0))
            exp.packs[pid] = {"tag": tag, "text": text}

    for a, b in exp.edges:
        if a != b and a in exp.packs and b in exp.packs:  # a pack is never listed among its own links
            assert b in eng.pack_links(a), f"acknowledged link {a} -> {b} is gone"
    del eng


def check_a_write_after_the_tails(path, exp, tag):
    """The torn tails of the last kill sit where the next write goes; it must still read back."""
    eng = native.Engine(path, segment_size=SEGMENT_SIZE)
    eng.set_value_precision("f32")
    pid = eng.mem_write_pack(1, writer.key_of(tag), writer.layers_of(tag), 10.0, text="after")
    del eng
    exp.apply({"op": "write", "tag": tag, "text": False, "pack": pid})
    exp.packs[pid]["text"] = "after"
    check_and_settle(path, exp, None)


def test_sigkill_at_random_moments_loses_no_acknowledged_write(tmp_path):
    rng = random.Random(SEED)
    acked, in_flight_at_kill = 0, collections.Counter()
    for first in range(0, TRIALS, TRIALS_PER_DIRECTORY):
        path = str(tmp_path / f"engine{first}")
        exp = Expected()
        next_tag = 1
        for trial in range(first, min(first + TRIALS_PER_DIRECTORY, TRIALS)):
            lines = run_writer(path, rng.randrange(2**32), next_tag, rng.uniform(0.0, 0.4))
            done, in_flight = pending(lines)
            for op in done:
                exp.apply(op)
            exp.in_flight[in_flight["op"] if in_flight else "none"] += 1
            next_tag += sum(1 for m in lines if "intent" in m and m["intent"]["op"] == "write")
            next_tag += sum(len(m["intent"]["tags"]) for m in lines if "intent" in m and m["intent"]["op"] == "batch")
            tear_tails(path, rng)
            check_and_settle(path, exp, in_flight)
        check_a_write_after_the_tails(path, exp, next_tag)
        acked += exp.acked
        in_flight_at_kill.update(exp.in_flight)
    print(f"\ncrash test: {TRIALS} kills, {acked} acknowledged operations all present; "
          f"in flight at the kill: {dict(in_flight_at_kill)}")
