"""The worker process of the archive crash test (test_crash_archives.py): snapshots, saves
checkpoints or restores them in a loop until it is killed. Before each operation it prints an
intent line and after it returns an acknowledgement line (JSON, straight to the pipe).

Usage: crash_archiver.py snapshot ENGINE_DIR OUT_PATH
       crash_archiver.py checkpoint ENGINE_DIR REPO_ROOT   (a new pack before each save; the
                                                          oldest goes once there are ten)
       crash_archiver.py restore TARGETS_DIR REPO_ROOT FIRST  (restores into TARGETS_DIR/r{FIRST}, r{FIRST+1}, ...)
"""

import json
import os
import sys

import numpy as np

import keelvault._native as native

LABEL = "main"
DIM = 64
LAYERS = 4
FLOATS = 16384  # per layer, kept as float32: archives of a few MB, so that kills land inside them
KEEP_PACKS = 10


def say(line):
    os.write(1, (json.dumps(line) + "\n").encode())


def write_pack(eng, tag):
    rng = np.random.default_rng(tag)
    key = rng.standard_normal(DIM).astype(np.float32)
    layers = [(i, rng.standard_normal(FLOATS).astype(np.float32)) for i in range(LAYERS)]
    return eng.mem_write_pack(1, key, layers, 40.0, text=f"pack {tag}")


def open_engine(path):
    eng = native.Engine(path)
    eng.set_value_precision("f32")
    return eng


def main():
    mode, path, out = sys.argv[1], sys.argv[2], sys.argv[3]
    if mode == "snapshot":
        eng = open_engine(path)
        say({"ready": True})
        while True:
            say({"intent": {"op": "snapshot"}})
            m = eng.snapshot(out)
            say({"ack": {"op": "snapshot", "sha256": m["sha256"]}})
    elif mode == "checkpoint":
        eng = open_engine(path)
        repo = native.CheckpointRepository(out)
        packs = sorted(int(p) for p in eng.list_packs_metadata()["pack_ids"])
        say({"ready": True})
        while True:
            newest = write_pack(eng, (packs[-1] if packs else 0) + 1)
            packs.append(newest)
            if len(packs) > KEEP_PACKS:
                eng.delete_pack(packs.pop(0))
            # A checkpoint is told apart by its newest pack.
            say({"intent": {"op": "save", "newest": newest}})
            info = repo.save(eng, LABEL)
            say({"ack": {"op": "save", "newest": newest, "seq": info["seq"]}})
    elif mode == "restore":
        repo = native.CheckpointRepository(out)
        i = int(sys.argv[4])
        say({"ready": True})
        while True:
            target = os.path.join(path, f"r{i}")
            say({"intent": {"op": "restore", "target": target}})
            eng = repo.restore_latest(LABEL, target)
            del eng
            say({"ack": {"op": "restore", "target": target}})
            i += 1
    else:
        raise SystemExit(f"unknown mode {mode!r}")


if __name__ == "__main__":
    main()
