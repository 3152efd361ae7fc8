"""Snapshots, restore, checkpoints, scheduled actions and the maintenance worker from Python."""

import hashlib
import io
import json
import math
import os
import pathlib
import shutil
import struct
import subprocess
import tarfile
import threading
import time

import numpy as np
import pytest

import keelvault._native as native

MANIFEST_KEYS = ["magic", "format_version", "created_at", "pack_count", "owner_count", "sha256",
                 "quantization_codec", "key_codec"]


def write_pack(engine, owner, salience=50.0):
    """A small pack, when this build has the pack methods; otherwise the test is skipped."""
    if not hasattr(engine, "mem_write_pack"):
        pytest.skip("pack writes are not in this build")
    key = np.full(16, 0.5, dtype=np.float32)
    return engine.mem_write_pack(owner, key, [(0, np.ones(8, dtype=np.float32))], salience, text="t")


def tree_digest(root):
    """The content digest, recomputed independently: files sorted by path components (the
    engine's space reserve, which archives leave out, left out)."""
    files = []
    for dirpath, _dirs, names in os.walk(root):
        for name in names:
            full = os.path.join(dirpath, name)
            parts = os.path.relpath(full, root).split(os.sep)
            if parts != ["space_reserve.bin"]:
                files.append(parts)
    h = hashlib.sha256()
    for parts in sorted(files):
        data = pathlib.Path(root, *parts).read_bytes()
        h.update("/".join(parts).encode() + b"\0" + struct.pack("<Q", len(data)) + data)
    return h.hexdigest()


@pytest.fixture
def engine(tmp_path):
    return native.Engine(str(tmp_path / "engine"))


# ---- snapshot and restore ---------------------------------------------------------------------

def test_snapshot_returns_the_manifest_dict(engine, tmp_path):
    m = engine.snapshot(str(tmp_path / "snap.tar"))
    assert list(m) == MANIFEST_KEYS
    assert m["magic"] == "kvl!" and m["format_version"] == 1
    assert m["created_at"].startswith("@") and int(m["created_at"][1:]) > 1_600_000_000
    assert (m["pack_count"], m["owner_count"]) == (0, 0)
    assert m["quantization_codec"] == "q4" and m["key_codec"] == "top5avg"
    assert len(m["sha256"]) == 64 and m["sha256"] == m["sha256"].lower()
    assert m["sha256"] == tree_digest(tmp_path / "engine")


@pytest.mark.parametrize("tool", ["tar", "bsdtar"])
def test_archive_is_read_by_standard_tar_tools(engine, tmp_path, tool):
    if shutil.which(tool) is None:
        pytest.skip(f"{tool} is not installed")
    m = engine.snapshot(str(tmp_path / "snap.tar"))
    listing = subprocess.run([tool, "-tf", str(tmp_path / "snap.tar")], check=True, capture_output=True,
                             text=True).stdout.split()
    assert listing[0] == "manifest.json"
    assert any(name.startswith("engine_state/segment_") for name in listing)
    out = tmp_path / "x"
    out.mkdir()
    subprocess.run([tool, "-xf", str(tmp_path / "snap.tar"), "-C", str(out)], check=True)
    text = (out / "manifest.json").read_text()
    assert list(json.loads(text)) == ["magic", "format_version", "created_at", "codecs", "stats", "sha256"]
    assert text.startswith('{\n  "magic": "kvl!",\n') and not text.endswith("\n")
    assert tree_digest(out / "engine_state") == m["sha256"] == json.loads(text)["sha256"]


def test_restore_round_trip_opens_an_equal_engine(engine, tmp_path):
    write_pack(engine, 1)
    write_pack(engine, 2)
    m = engine.snapshot(str(tmp_path / "snap.tar"))
    assert (m["pack_count"], m["owner_count"]) == (2, 2)
    target = tmp_path / "a" / "b" / "restored"
    restored = native.Engine.restore_from(str(tmp_path / "snap.tar"), str(target))
    assert isinstance(restored, native.Engine)
    assert restored.pack_count() == 2
    assert tree_digest(target) == m["sha256"]


def test_restore_of_an_empty_engine_snapshot(engine, tmp_path):
    engine.snapshot(str(tmp_path / "snap.tar"))
    restored = native.Engine.restore_from(in_path=str(tmp_path / "snap.tar"), target_dir=str(tmp_path / "r"))
    assert repr(restored).startswith("Engine(path='")
    assert (tmp_path / "r").is_dir()


def rewrite_archive(src, dst, change):
    """Copies an archive member by member through `change(info, data) -> (info, data)`."""
    with tarfile.open(src) as tin, tarfile.open(dst, "w", format=tarfile.PAX_FORMAT) as tout:
        for info in tin.getmembers():
            data = tin.extractfile(info).read() if info.isfile() else None
            info, data = change(info, data)
            if info is not None:
                tout.addfile(info, io.BytesIO(data) if data is not None else None)


def flip_segment_byte(info, data):
    if info.name.startswith("engine_state/segment_"):
        data = bytes([data[0] ^ 1]) + data[1:]
    return info, data


def escape_member(info, data):
    if info.name.startswith("engine_state/segment_"):
        info.name = "engine_state/../../escaped"
    return info, data


def bump_version(info, data):
    if info.name == "manifest.json":
        data = data.replace(b'"format_version": 1', b'"format_version": 2')
        info.size = len(data)
    return info, data


@pytest.mark.parametrize("change, message", [
    (flip_segment_byte, "snapshot integrity check failed: sha256 mismatch: manifest="),
    (escape_member, "snapshot integrity check failed: unsafe archive entry: \"engine_state/../../escaped\""),
    (bump_version, "unsupported snapshot format version 2, supported: 1"),
    (lambda info, data: (None, None) if info.name == "manifest.json" else (info, data),
     "not a Keelvault snapshot: manifest.json missing"),
])
def test_damaged_archives_are_refused_and_leave_nothing(engine, tmp_path, change, message):
    engine.snapshot(str(tmp_path / "good.tar"))
    rewrite_archive(tmp_path / "good.tar", tmp_path / "bad.tar", change)
    work = tmp_path / "work"
    work.mkdir()
    with pytest.raises(RuntimeError) as err:
        native.Engine.restore_from(str(tmp_path / "bad.tar"), str(work / "deep" / "target"))
    assert str(err.value).startswith(message)
    assert list(work.iterdir()) == []
    assert not (tmp_path / "escaped").exists()


def test_snapshot_inside_the_engine_directory_is_refused(engine, tmp_path):
    out = str(tmp_path / "engine" / "snap.tar")
    with pytest.raises(RuntimeError, match=r"^snapshot integrity check failed: out_path \(.*snap\.tar\) is inside "
                                           r"engine_dir \(.*\); pick a path outside the engine directory$"):
        engine.snapshot(out)
    assert not os.path.exists(out)


def test_snapshot_and_restore_take_path_like_paths(engine, tmp_path):
    engine.snapshot(tmp_path / "x.tar")
    restored = native.Engine.restore_from(os.fsencode(tmp_path / "x.tar"), tmp_path / "t")
    assert restored.pack_count() == engine.pack_count()
    with pytest.raises(TypeError, match="^argument 'out_path': expected str, bytes or os.PathLike object, not 'int'$"):
        engine.snapshot(5)
    with pytest.raises(ValueError, match="^argument 'target_dir': embedded null byte$"):
        native.Engine.restore_from(tmp_path / "x.tar", str(tmp_path / "u\0v"))
    assert not (tmp_path / "u").exists()


# ---- checkpoints --------------------------------------------------------------------------------

def test_checkpoint_repository_round_trip(engine, tmp_path):
    repo = native.CheckpointRepository(str(tmp_path / "ckpt"))
    assert repo.list() == [] and repo.latest("main") is None
    assert not (tmp_path / "ckpt").exists()
    first = repo.save(engine, "main")
    assert list(first) == ["label", "seq", "path", "manifest"]
    assert (first["label"], first["seq"]) == ("main", 1)
    assert first["path"] == str(tmp_path / "ckpt" / "main" / "0001.tar")
    assert list(first["manifest"]) == MANIFEST_KEYS
    repo.save(engine, "b")
    second = repo.save(engine, label="main")
    assert second["seq"] == 2
    assert [(c["label"], c["seq"]) for c in repo.list()] == [("b", 1), ("main", 1), ("main", 2)]
    assert [c["seq"] for c in repo.list("main")] == [1, 2]
    assert repo.latest("main") == second
    restored = repo.restore_latest("main", str(tmp_path / "restored"))
    assert isinstance(restored, native.Engine)
    assert tree_digest(tmp_path / "restored") == second["manifest"]["sha256"]


def test_restore_latest_passes_over_a_cut_off_checkpoint_and_warns(engine, tmp_path):
    repo = native.CheckpointRepository(str(tmp_path / "ckpt"))
    older = repo.save(engine, "main")
    for owner in range(1, 4):
        engine.mem_write_pack(owner, np.full(16, 0.5, dtype=np.float32), [(0, np.ones(8192, dtype=np.float32))], 50.0)
    newer = repo.save(engine, "main")
    assert os.path.getsize(newer["path"]) > 8192
    os.truncate(newer["path"], 4096)  # what a save killed halfway left, before archives were renamed into place
    assert repo.latest("main") == older
    assert [c["seq"] for c in repo.list("main")] == [1, 2]
    with pytest.warns(RuntimeWarning, match=f"^restore_latest passed over checkpoint {newer['path']}: storage I/O error"):
        restored = repo.restore_latest("main", str(tmp_path / "restored"))
    assert restored.pack_count() == 0
    assert tree_digest(tmp_path / "restored") == older["manifest"]["sha256"]
    assert sorted(os.listdir(tmp_path)) == ["ckpt", "engine", "restored"]  # nothing staged stays


@pytest.mark.parametrize("label", ["", ".", "..", "a/b", "x\0y"])
def test_checkpoint_labels_that_leave_their_directory_are_refused(engine, tmp_path, label):
    repo = native.CheckpointRepository(str(tmp_path / "ckpt"))
    with pytest.raises(ValueError):
        repo.save(engine, label)
    assert not (tmp_path / "ckpt").exists()


def test_checkpoint_argument_errors(engine, tmp_path):
    repo = native.CheckpointRepository(str(tmp_path / "ckpt"))
    with pytest.raises(TypeError):
        repo.save(object(), "x")
    with pytest.raises(TypeError):
        native.CheckpointRepository(object())
    assert native.CheckpointRepository(tmp_path / "c").root == str(tmp_path / "c")
    with pytest.raises(RuntimeError, match='^snapshot integrity check failed: no checkpoint found for label "nope"$'):
        repo.restore_latest("nope", str(tmp_path / "t"))
    assert not (tmp_path / "t").exists()


# ---- scheduled actions --------------------------------------------------------------------------

def test_schedule_list_cancel_and_fire(engine, tmp_path):
    now = time.time()
    past = engine.schedule_evict_draft(now - 1.0, 7, 15.0)
    future = engine.schedule_evict_draft(now + 3600.25, 8, 0.1)
    assert (past, future) == (1, 2)
    entries = engine.list_scheduled()
    assert [e["id"] for e in entries] == [1, 2]
    assert list(entries[1]) == ["id", "fires_at_unix_secs", "action"]
    assert entries[1]["fires_at_unix_secs"] == pytest.approx(now + 3600.25, abs=1e-6)
    assert entries[1]["fires_at_unix_secs"] % 1 != 0
    assert entries[1]["action"] == {"type": "evict_draft", "owner": 8, "threshold": np.float32(0.1).item()}
    assert engine.fire_due_scheduled() == 1
    assert [e["id"] for e in engine.list_scheduled()] == [2]
    assert engine.fire_due_scheduled() == 0
    assert engine.cancel_scheduled(id=2) is True
    assert engine.cancel_scheduled(2) is False
    assert engine.list_scheduled() == []
    saved = json.loads((tmp_path / "engine" / "scheduled_actions.json").read_text())
    assert saved == {"next_id": 3, "entries": []}


def test_a_due_eviction_removes_the_owners_low_drafts(engine):
    low = write_pack(engine, 1, salience=1.0)
    other = write_pack(engine, 2, salience=1.0)
    engine.schedule_evict_draft(0.0, 1, 15.0)
    assert engine.fire_due_scheduled() == 1
    assert not engine.pack_exists(low) and engine.pack_exists(other)


@pytest.mark.parametrize("when", [-1.0, math.nan, math.inf, -math.inf, 1e300, 18446744074.0])
def test_unrepresentable_fire_times_are_refused_before_the_schedule_changes(engine, tmp_path, when):
    with pytest.raises(ValueError, match="fires_at_unix_secs"):
        engine.schedule_evict_draft(when, 1, 1.0)
    assert engine.list_scheduled() == []
    assert not (tmp_path / "engine" / "scheduled_actions.json").exists()
    assert engine.schedule_evict_draft(1.0, 1, 1.0) == 1


def test_schedule_argument_types(engine):
    with pytest.raises(TypeError, match="argument 'fires_at_unix_secs'"):
        engine.schedule_evict_draft("soon", 1, 1.0)
    with pytest.raises(OverflowError):
        engine.schedule_evict_draft(1.0, -1, 1.0)
    with pytest.raises(OverflowError):
        engine.cancel_scheduled(-1)


# ---- maintenance --------------------------------------------------------------------------------

def wait_for(pred, timeout=30.0):
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def maintenance_threads():
    names = []
    for task in os.listdir("/proc/self/task"):
        try:
            names.append(pathlib.Path("/proc/self/task", task, "comm").read_text().strip())
        except OSError:
            pass
    return names.count("kvl-maintenance")


def test_maintenance_status_before_any_start(engine):
    assert engine.is_maintenance_running() is False
    assert engine.maintenance_status() == {
        "sweep_count": 0, "compaction_count": 0, "total_packs_evicted": 0, "total_bytes_reclaimed": 0,
        "last_sweep_epoch_secs": None, "last_compaction_epoch_secs": None,
    }
    engine.stop_maintenance()  # nothing to stop


def test_maintenance_sweeps_stops_and_restarts_from_zero(engine):
    engine.start_maintenance(sweep_interval_secs=0.02, compaction_interval_secs=3600.0)
    assert engine.is_maintenance_running() is True
    with pytest.raises(RuntimeError, match="^maintenance already running$"):
        engine.start_maintenance()
    assert wait_for(lambda: engine.maintenance_status()["sweep_count"] >= 2)
    engine.stop_maintenance()
    assert engine.is_maintenance_running() is False
    status = engine.maintenance_status()
    assert list(status) == ["sweep_count", "compaction_count", "total_packs_evicted", "total_bytes_reclaimed",
                            "last_sweep_epoch_secs", "last_compaction_epoch_secs"]
    assert status["compaction_count"] == 0 and status["last_compaction_epoch_secs"] is None
    assert isinstance(status["last_sweep_epoch_secs"], int)
    assert engine.maintenance_status() == status  # stopped: frozen
    engine.start_maintenance()  # default intervals: nothing happens soon
    assert engine.maintenance_status()["sweep_count"] == 0
    engine.stop_maintenance()
    assert engine.is_maintenance_running() is False


def test_maintenance_compacts_on_its_timer(engine):
    engine.start_maintenance(sweep_interval_secs=3600.0, compaction_interval_secs=0.01)
    assert wait_for(lambda: engine.maintenance_status()["compaction_count"] >= 1)
    engine.stop_maintenance()
    assert isinstance(engine.maintenance_status()["last_compaction_epoch_secs"], int)


@pytest.mark.parametrize("kwargs", [
    {"sweep_interval_secs": -1.0}, {"sweep_interval_secs": math.nan}, {"compaction_interval_secs": math.inf},
    {"compaction_interval_secs": 1e12}, {"hours_per_tick": math.nan},
])
def test_bad_maintenance_arguments_start_no_worker(engine, kwargs):
    with pytest.raises(ValueError):
        engine.start_maintenance(**kwargs)
    assert engine.is_maintenance_running() is False
    assert maintenance_threads() == 0


def test_stop_maintenance_while_another_call_is_inside_is_already_borrowed(engine):
    entered, release = threading.Event(), threading.Event()

    class SlowSeconds:
        # Converting this argument happens inside schedule_evict_draft, with the object borrowed.
        def __float__(self):
            entered.set()
            release.wait(30)
            return 1.0

    engine.start_maintenance()
    worker = threading.Thread(target=engine.schedule_evict_draft, args=(SlowSeconds(), 1, 1.0))
    worker.start()
    try:
        assert entered.wait(30)
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            engine.stop_maintenance()
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            engine.start_maintenance()
    finally:
        release.set()
        worker.join()
    assert engine.is_maintenance_running() is True
    engine.stop_maintenance()
    assert engine.is_maintenance_running() is False


def test_collecting_the_engine_stops_its_worker(tmp_path):
    e = native.Engine(str(tmp_path / "e"))
    before = maintenance_threads()
    e.start_maintenance(sweep_interval_secs=0.01)
    assert wait_for(lambda: maintenance_threads() == before + 1)  # the thread names itself as it starts
    del e
    assert wait_for(lambda: maintenance_threads() == before)
