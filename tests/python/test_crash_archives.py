"""Crash test of archives: a worker process (crash_archiver.py) snapshots, saves checkpoints or
restores them in a loop and is killed with SIGKILL at random moments. After every kill no file
under a final name is partial (every archive there verifies, every restored directory opens with
what was archived), restore_latest restores the newest checkpoint, and the next operation on the
same name removes what the killed one left behind (temporary archives, restore staging).

A few kills of each kind run every time; KVL_LONG=1 runs 100 of each (KVL_ARCHIVE_CRASH_TRIALS
overrides both).
"""

import collections
import os
import random
import re
import shutil
import sys
import warnings

import numpy as np
import pytest

import keelvault._native as native

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import crash_archiver as worker  # noqa: E402
from support import pending, run_and_kill  # noqa: E402

LONG = os.environ.get("KVL_LONG") == "1"
TRIALS = int(os.environ.get("KVL_ARCHIVE_CRASH_TRIALS", "100" if LONG else "4"))
SEED = int(os.environ.get("KVL_CRASH_SEED", "20270104"))
TEMPORARY = re.compile(r"^\..+\.kvl-tmp-\d+-\d+$")
CHECKPOINT = re.compile(r"^\d+\.tar$")


def run_worker(args, run_for):
    """Starts the worker, lets it work for `run_for` seconds once it is ready, kills it with
    SIGKILL and returns (acknowledged operations, the one in flight or None)."""
    return pending(run_and_kill("crash_archiver.py", args, run_for))


def temporaries(path):
    return sorted(n for n in os.listdir(path) if TEMPORARY.match(n))


def stagings(path):
    return sorted(n for n in os.listdir(path) if n.startswith(".kvl-restore-"))


def pack_ids(eng):
    return sorted(int(p) for p in eng.list_packs_metadata()["pack_ids"])


def restored_ids(archive, scratch):
    """Restores an archive (which verifies it whole) and returns the pack ids it holds."""
    target = os.path.join(scratch, "verify")
    eng = native.Engine.restore_from(str(archive), target)
    ids = pack_ids(eng)
    del eng
    shutil.rmtree(target)
    return ids


def make_engine(path, n):
    eng = worker.open_engine(str(path))
    for tag in range(1, n + 1):
        worker.write_pack(eng, tag)
    ids = pack_ids(eng)
    del eng
    return ids


def report(kind, stats):
    print(f"\narchive crash test, {kind}: {TRIALS} kills; {dict(stats)}")


def test_killed_snapshots_leave_the_whole_archive_or_none(tmp_path):
    rng = random.Random(SEED)
    src = tmp_path / "engine"
    ids = make_engine(src, 8)
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    out = out_dir / "snap.tar"
    stats = collections.Counter()
    for _ in range(TRIALS):
        acked, intent = run_worker(["snapshot", src, out], rng.uniform(0.0, 0.5))
        stats["in flight" if intent else "between"] += 1
        left = temporaries(out_dir)
        stats["temporary left"] += bool(left)
        assert set(os.listdir(out_dir)) <= {"snap.tar", *left}
        if acked:
            assert out.exists()
        if out.exists():
            assert restored_ids(out, tmp_path) == ids
        # The next snapshot of the same name takes what the killed one left.
        eng = native.Engine(str(src))
        eng.snapshot(str(out))
        del eng
        assert os.listdir(out_dir) == ["snap.tar"]
    report("snapshot", stats)


def test_killed_checkpoint_saves_leave_only_whole_checkpoints(tmp_path):
    rng = random.Random(SEED + 1)
    src, root = tmp_path / "engine", tmp_path / "checkpoints"
    label_dir = root / worker.LABEL
    newest_of = {}  # seq -> the newest pack id it holds
    stats = collections.Counter()
    for _ in range(TRIALS):
        acked, intent = run_worker(["checkpoint", src, root], rng.uniform(0.0, 0.6))
        stats["in flight" if intent else "between"] += 1
        for a in acked:
            newest_of[a["seq"]] = a["newest"]
        if not label_dir.exists():
            continue
        left = temporaries(label_dir)
        stats["temporary left"] += bool(left)
        names = set(os.listdir(label_dir))
        assert names == {n for n in names if CHECKPOINT.match(n)} | set(left)

        # Every archive under a checkpoint's name is whole; one that was never acknowledged is
        # the save in flight, published just before the kill.
        seqs = sorted(int(n[:-4]) for n in names if CHECKPOINT.match(n))
        assert set(newest_of) <= set(seqs), "an acknowledged checkpoint is gone"
        for seq in seqs:
            ids = restored_ids(label_dir / f"{seq:04d}.tar", tmp_path)
            if seq not in newest_of:
                assert intent and seq == seqs[-1], f"checkpoint {seq} was never saved"
                newest_of[seq] = intent["newest"]
                stats["published in flight"] += 1
            assert ids[-1] == newest_of[seq]

        # restore_latest takes the newest, with nothing to pass over.
        if seqs:
            target = tmp_path / "restored"
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                try:
                    eng = native.CheckpointRepository(str(root)).restore_latest(worker.LABEL, str(target))
                except (RuntimeError, RuntimeWarning) as e:
                    stats["unusable restore_latest"] += 1
                    raise AssertionError(f"restore_latest failed after a killed save: {e}") from None
            assert pack_ids(eng)[-1] == newest_of[seqs[-1]]
            del eng
            shutil.rmtree(target)
            stats["restore_latest after the kill"] += 1

        # The next save takes what the killed one left.
        eng = native.Engine(str(src))
        info = native.CheckpointRepository(str(root)).save(eng, worker.LABEL)
        newest_of[info["seq"]] = pack_ids(eng)[-1]
        del eng
        assert temporaries(label_dir) == []
        # Older checkpoints go, so that the repository stays small over many trials.
        for seq in sorted(newest_of)[:-2]:
            os.unlink(label_dir / f"{seq:04d}.tar")
            del newest_of[seq]
    stats["unusable restore_latest"] += 0
    report("checkpoint save", stats)


def test_killed_restores_leave_a_whole_target_or_none(tmp_path):
    rng = random.Random(SEED + 2)
    src, root, targets = tmp_path / "engine", tmp_path / "checkpoints", tmp_path / "targets"
    ids = make_engine(src, 8)
    eng = native.Engine(str(src))
    native.CheckpointRepository(str(root)).save(eng, worker.LABEL)
    del eng
    targets.mkdir()
    stats = collections.Counter()
    for _ in range(TRIALS):
        acked, intent = run_worker(["restore", targets, root, 0], rng.uniform(0.0, 0.5))
        stats["in flight" if intent else "between"] += 1
        left = stagings(targets)
        stats["staging left"] += bool(left)
        for a in acked:
            assert os.path.isdir(a["target"])
        for name in sorted(set(os.listdir(targets)) - set(left)):
            eng = native.Engine(str(targets / name))
            assert pack_ids(eng) == ids, f"restored directory {name} is not whole"
            del eng
        # The next restore into the same target takes what the killed one left.
        if intent:
            eng = native.CheckpointRepository(str(root)).restore_latest(worker.LABEL, intent["target"])
            assert pack_ids(eng) == ids
            del eng
        assert stagings(targets) == []
        for name in os.listdir(targets):
            shutil.rmtree(targets / name)
    report("restore", stats)
