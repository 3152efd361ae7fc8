"""One writer per directory, clean lifetimes, paths as os functions take them, read-only
directories."""

import os
import pathlib
import shutil
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import keelvault._native as kv
from support import EXIT_WITH_THREADS, payloads, random_key

HERE = os.path.dirname(os.path.abspath(__file__))
LOCKED = r"^storage I/O error: engine directory '.*' is locked by "
# Child interpreters find these helpers and the package under test.
CHILD_ENV = dict(os.environ, PYTHONPATH=os.pathsep.join([HERE, os.path.dirname(os.path.dirname(kv.__file__))]))


def texts_by_id(path):
    with kv.Engine(path) as e:
        return {r["pack_id"]: r["text"] for r in e.list_packs(fetch_text=True)}


def run_child(code, *args, timeout=120):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args], capture_output=True, text=True,
                          timeout=timeout, env=CHILD_ENV)


# ---- the writer lock ----------------------------------------------------------------------------

def test_a_second_handle_in_one_process_is_refused_and_ids_never_collide(engine_dir):
    rng = np.random.default_rng(1)
    a, b = kv.Engine(engine_dir), kv.Engine(engine_dir)
    assert a.mem_write_pack(1, random_key(rng), payloads(rng), 10.0, text="a") == 1
    with pytest.raises(RuntimeError, match=LOCKED + rf"another handle of this process \(process {os.getpid()}\)"):
        b.mem_write_pack(2, random_key(rng), payloads(rng), 10.0, text="b")
    b.refresh()  # reading and refreshing stay open to it
    assert [r["text"] for r in b.list_packs(fetch_text=True)] == ["a"]
    a.close()
    # b takes the lock now and catches up first: the next id, not a reused one.
    assert b.mem_write_pack(2, random_key(rng), payloads(rng), 10.0, text="b") == 2
    b.close()
    assert texts_by_id(engine_dir) == {1: "a", 2: "b"}


@pytest.mark.parametrize("change", [
    lambda e, rng: e.mem_write_pack(1, random_key(rng), payloads(rng), 10.0),
    lambda e, rng: e.mem_write_batch_packs([(1, random_key(rng), payloads(rng), 10.0, None)]),
    lambda e, rng: e.mem_write(1, 0, rng.standard_normal(16).astype(np.float32),
                               rng.standard_normal(16).astype(np.float32), 10.0, None),
    lambda e, rng: e.delete_pack(1),
    lambda e, rng: e.delete_owner(1),
    lambda e, rng: e.set_pack_text(1, "other"),
    lambda e, rng: e.add_pack_link(1, 1),
    lambda e, rng: e.add_view_keys(1, [random_key(rng)]),
    lambda e, rng: e.evict_draft_packs(100.0),
    lambda e, rng: e.sweep_now(1.0, 100.0),
    lambda e, rng: e.compact(),
    lambda e, rng: e.set_max_bytes(1 << 20),
    lambda e, rng: e.schedule_evict_draft(time.time() + 3600, 1, 1.0),
    lambda e, rng: e.fire_due_scheduled(),
    lambda e, rng: e.import_pack(e.export_pack(1)),
    lambda e, rng: e.add_pack_tokens(1, "model", [1, 2, 3]),
], ids=["pack", "batch", "cell", "delete", "delete_owner", "text", "link", "view_keys", "evict", "sweep",
        "compact", "budget", "schedule", "fire", "import", "pack_tokens"])
def test_every_change_of_a_second_handle_is_refused_before_anything_is_written(engine_dir, change):
    rng = np.random.default_rng(2)
    a = kv.Engine(engine_dir)
    a.mem_write_pack(1, random_key(rng), payloads(rng), 10.0, text="kept")
    b = kv.Engine(engine_dir)
    before = {n: os.path.getsize(os.path.join(engine_dir, n)) for n in os.listdir(engine_dir)}
    with pytest.raises(RuntimeError, match=LOCKED):
        change(b, rng)
    assert {n: os.path.getsize(os.path.join(engine_dir, n)) for n in os.listdir(engine_dir)} == before
    assert b.pack_text(1) == "kept" and b.pack_count() == 1


HOLDER = """
    import sys, numpy as np, keelvault._native as kv
    from support import payloads, random_key
    rng = np.random.default_rng(3)
    e = kv.Engine(sys.argv[1])
    print(e.mem_write_pack(1, random_key(rng), payloads(rng), 10.0, text="child"), flush=True)
    sys.stdin.readline()
    print(e.mem_write_pack(1, random_key(rng), payloads(rng), 10.0, text="child again"), flush=True)
"""


def test_another_process_holding_the_lock_is_named_and_nothing_is_lost(engine_dir):
    rng = np.random.default_rng(4)
    kv.Engine(engine_dir).close()
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(HOLDER), engine_dir], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True, env=CHILD_ENV)
    try:
        assert child.stdout.readline().strip() == "1"
        me = kv.Engine(engine_dir)
        for change in (lambda: me.mem_write_pack(2, random_key(rng), payloads(rng), 10.0, text="parent"),
                       lambda: me.compact(), lambda: me.delete_pack(1)):
            with pytest.raises(RuntimeError, match=LOCKED + rf"another writer \(process {child.pid}\)"):
                change()
        me.refresh()
        assert me.pack_text(1) == "child"
        child.stdin.write("\n")
        child.stdin.flush()
        assert child.stdout.readline().strip() == "2"
    finally:
        child.stdin.close()
        assert child.wait(timeout=60) == 0
    # The child is gone: this handle takes the lock, catches up with pack 2 it never refreshed
    # to, and goes on after it.
    assert me.mem_write_pack(2, random_key(rng), payloads(rng), 10.0, text="parent") == 3
    me.close()
    assert texts_by_id(engine_dir) == {1: "child", 2: "child again", 3: "parent"}


READER_COMPACTOR = """
    import sys, keelvault._native as kv
    e = kv.Engine(sys.argv[1])
    refused = 0
    for i in range(40):
        e.refresh()
        ids = [r["pack_id"] for r in e.list_packs(fetch_text=False)]
        for change in (e.compact, lambda: e.delete_pack(ids[0]) if ids else e.compact()):
            try:
                change()
            except RuntimeError as x:
                assert "is locked by another writer" in str(x), x
                refused += 1
    print(refused)
"""


def test_a_reading_and_compacting_process_is_refused_and_loses_nothing(engine_dir):
    rng = np.random.default_rng(5)
    w = kv.Engine(engine_dir)
    w.mem_write_pack(1, random_key(rng), payloads(rng), 10.0, text="t1")
    reader = subprocess.Popen([sys.executable, "-c", textwrap.dedent(READER_COMPACTOR), engine_dir],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=CHILD_ENV)
    acknowledged = {1: "t1"}
    while reader.poll() is None and len(acknowledged) < 400:
        text = f"t{len(acknowledged) + 1}"
        acknowledged[w.mem_write_pack(1, random_key(rng), payloads(rng), 10.0, text=text)] = text
        if len(acknowledged) % 4 == 0:
            victim = min(acknowledged)
            w.delete_pack(victim)
            del acknowledged[victim]
    out, err = reader.communicate(timeout=120)
    assert reader.returncode == 0, err
    assert int(out) == 80  # every change refused
    w.close()
    assert texts_by_id(engine_dir) == acknowledged


FORKS = """
    import os, sys, numpy as np, keelvault._native as kv
    from support import payloads, random_key
    rng = np.random.default_rng(12)
    e = kv.Engine(sys.argv[1])
    e.mem_write_pack(1, random_key(rng), payloads(rng), 10.0, text="parent")
    pid = os.fork()
    if pid == 0:  # the child: the same handle, but the lock is the parent's
        try:
            e.mem_write_pack(1, random_key(rng), payloads(rng), 10.0, text="child")
            code = 1
        except RuntimeError as x:
            code = 0 if f"another writer (process {os.getppid()})" in str(x) else 2
        os._exit(code)
    assert os.waitpid(pid, 0)[1] == 0
    assert e.mem_write_pack(1, random_key(rng), payloads(rng), 10.0, text="parent again") == 2
"""


def test_a_forked_child_does_not_inherit_the_parents_lock(engine_dir):
    # In an interpreter of its own: this one has threads of other tests' engines.
    r = run_child(FORKS, engine_dir)
    assert r.returncode == 0, r.stderr
    assert texts_by_id(engine_dir) == {1: "parent", 2: "parent again"}


OPEN_AT = """
    import sys, time, keelvault._native as kv
    while time.time() < float(sys.argv[2]):
        pass
    kv.Engine(sys.argv[1]).close()
"""


def test_handles_opening_a_new_directory_at_the_same_moment_all_open(tmp_path):
    for round in range(4):
        start = time.time() + 0.3
        procs = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(OPEN_AT), str(tmp_path / str(round)),
                                   str(start)], stderr=subprocess.PIPE, text=True, env=CHILD_ENV) for _ in range(4)]
        for p in procs:
            _, err = p.communicate(timeout=60)
            assert p.returncode == 0, err


def test_a_directory_without_a_lock_file_opens_and_takes_one(engine_dir):
    rng = np.random.default_rng(6)
    with kv.Engine(engine_dir) as e:
        e.mem_write_pack(1, random_key(rng), payloads(rng), 10.0, text="old")
    os.unlink(os.path.join(engine_dir, "writer.lock"))  # as every earlier version left it
    with kv.Engine(engine_dir) as e:
        assert e.mem_write_pack(1, random_key(rng), payloads(rng), 10.0) == 2
    with open(os.path.join(engine_dir, "writer.lock"), "rb") as f:
        record = f.read()
    assert len(record) == 64 and record.startswith(b"pid 0\ngeneration 2\n")


def test_a_restore_into_a_directory_another_handle_changes_is_refused(tmp_path):
    import tarfile

    rng = np.random.default_rng(11)
    with kv.Engine(tmp_path / "a") as a:
        a.mem_write_pack(1, random_key(rng), payloads(rng), 10.0, text="from a")
        a.snapshot(tmp_path / "a.tar")
    with tarfile.open(tmp_path / "a.tar") as t:
        assert not [n for n in t.getnames() if n.endswith("writer.lock")]  # the directory's, not its contents
    b = kv.Engine(tmp_path / "b")
    b.mem_write_pack(1, random_key(rng), payloads(rng), 10.0, text="from b")
    with pytest.raises(RuntimeError, match=LOCKED):
        kv.Engine.restore_from(tmp_path / "a.tar", tmp_path / "b")
    b.close()
    assert texts_by_id(tmp_path / "b") == {1: "from b"}
    with kv.Engine.restore_from(tmp_path / "a.tar", tmp_path / "b") as restored:
        assert restored.pack_text(1) == "from a"


# ---- lifetimes ------------------------------------------------------------------------------------

def test_close_releases_the_lock_and_every_later_call_is_refused(engine_dir):
    rng = np.random.default_rng(7)
    e = kv.Engine.open_with_write_buffer(pathlib.Path(engine_dir), 100)
    e.start_maintenance(sweep_interval_secs=0.01)
    assert [e.mem_write_pack(1, random_key(rng), payloads(rng), 10.0) for _ in range(3)] == [1, 2, 3]
    e.close()
    e.close()  # twice is fine
    closed = rf"^engine is closed: '{engine_dir}'$"
    for call in (lambda: e.pack_count(), lambda: e.pack_text(1), lambda: e.refresh(), lambda: e.is_maintenance_running(),
                 lambda: e.mem_write_pack(1, random_key(rng), payloads(rng), 10.0), lambda: e.__enter__()):
        with pytest.raises(RuntimeError, match=closed):
            call()
    assert repr(e) == f"Engine(path='{engine_dir}', closed)"
    # The buffered packs were written, and the lock is free for the next handle.
    with kv.Engine(engine_dir) as again:
        assert again.pack_count() == 3
        assert again.mem_write_pack(1, random_key(rng), payloads(rng), 10.0) == 4
    with pytest.raises(RuntimeError, match="engine is closed"):
        again.pack_count()


def test_close_waits_for_calls_in_progress_and_later_ones_fail_cleanly(engine_dir):
    rng = np.random.default_rng(8)
    e = kv.Engine(engine_dir)
    keys = [random_key(rng) for _ in range(8)]
    for k in keys:
        e.mem_write_pack(1, k, payloads(rng), 10.0)
    errors, done = [], []

    def reader():
        try:
            while True:
                e.mem_read_pack(keys[0], 3)
                done.append(1)
        except RuntimeError as x:
            errors.append(str(x))

    threads = [threading.Thread(target=reader) for _ in range(3)]
    for t in threads:
        t.start()
    while len(done) < 10:
        time.sleep(0.001)
    e.close()
    for t in threads:
        t.join(timeout=30)
    assert errors == [f"engine is closed: '{engine_dir}'"] * 3




@pytest.mark.parametrize("kind, seconds", [("plain", 0.05), ("plain", 0.25), ("buffered", 0.1)])
def test_the_interpreter_exits_cleanly_with_threads_inside_calls(tmp_path, kind, seconds):
    # Buffered: the packs the write buffer took are acknowledged too, and written at exit.
    path = str(tmp_path / "e")
    r = run_child(EXIT_WITH_THREADS, path, str(seconds), kind)
    assert r.returncode == 0 and "terminate called" not in r.stderr, r.stderr
    acknowledged = {int(line) for line in r.stdout.split()}
    assert acknowledged
    with kv.Engine(path) as e:
        served = {row["pack_id"] for row in e.list_packs(fetch_text=False)}
    assert acknowledged <= served


# ---- paths ----------------------------------------------------------------------------------------

def test_paths_are_taken_as_os_functions_take_them(tmp_path):
    for path in (tmp_path / "pathlike", os.fsencode(tmp_path / "bytes"), str(tmp_path / "str")):
        with kv.Engine(path) as e:
            assert e.pack_count() == 0
        assert os.path.isdir(path)
    # A lone surrogate escapes the byte it stands for, as os.fsencode has it.
    with kv.Engine(str(tmp_path / "s\udcff")) as e:
        assert repr(e) == f"Engine(path='{tmp_path}/s\udcff', cells=0)"
    assert b"s\xff" in os.listdir(os.fsencode(tmp_path))
    repo = kv.CheckpointRepository(tmp_path / "ckpt\udcfe")
    assert repo.root == str(tmp_path / "ckpt\udcfe")


@pytest.mark.parametrize("open_it", [
    lambda p: kv.Engine(p),
    lambda p: kv.Engine.open_with_write_buffer(p, 4),
    lambda p: kv.CheckpointRepository(p).latest("x"),
], ids=["engine", "write_buffer", "checkpoints"])
@pytest.mark.parametrize("bad, error, message", [
    ("a\0b", ValueError, "embedded null byte"),
    (b"a\0b", ValueError, "embedded null byte"),
    ("a\ud800", ValueError, "cannot be encoded in the file system's encoding"),
    (3, TypeError, "expected str, bytes or os.PathLike object, not 'int'"),
], ids=["nul", "nul_bytes", "surrogate", "int"])
def test_bad_paths_are_refused_before_anything_is_created(tmp_path, open_it, bad, error, message):
    if not isinstance(bad, int):
        bad = os.path.join(os.fsencode(tmp_path) if isinstance(bad, bytes) else str(tmp_path), bad)
    with pytest.raises(error, match=r"^argument '(path|root)': " + message):
        open_it(bad)
    assert os.listdir(tmp_path) == []


# ---- read-only directories --------------------------------------------------------------------------

READ_ONLY = """
    import os, sys, numpy as np, keelvault._native as kv
    from support import payloads, random_key
    rng = np.random.default_rng(9)
    e = kv.Engine(sys.argv[1])
    rows = e.list_packs(fetch_text=True)
    e.refresh()
    assert [r["text"] for r in rows] == ["a", "b"], rows
    assert len(e.mem_read_pack(random_key(rng), 2)) == 2
    e.snapshot(sys.argv[2])
    for change in (lambda: e.mem_write_pack(1, random_key(rng), payloads(rng), 10.0), lambda: e.compact(),
                   lambda: e.delete_pack(1), lambda: e.set_pack_text(1, "x")):
        try:
            change()
            raise SystemExit("a change went through")
        except RuntimeError as x:
            assert "is read-only (Read-only file system, os error 30)" in str(x), x
    e.flush()
    e.close()
    print("ok")
"""


def test_a_directory_on_a_read_only_file_system_opens_for_reading(tmp_path):
    if shutil.which("unshare") is None or os.geteuid() != 0:
        pytest.skip("needs unshare and root for a private read-only bind mount")
    rng = np.random.default_rng(10)
    src, ro = tmp_path / "src", tmp_path / "ro"
    ro.mkdir()
    with kv.Engine(src / "e") as e:
        e.mem_write_pack(1, random_key(rng), payloads(rng), 10.0, text="a")
        e.mem_write_pack(1, random_key(rng), payloads(rng), 10.0, text="b")
    before = sorted(os.listdir(src / "e"))
    script = tmp_path / "ro_child.py"
    script.write_text(textwrap.dedent(READ_ONLY))
    mount = f"mount --bind {src} {ro} && mount -o remount,bind,ro {ro}"
    probe = subprocess.run(["unshare", "-m", "sh", "-c", mount], capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip(f"cannot mount here: {probe.stderr.strip()}")
    r = subprocess.run(["unshare", "-m", "sh", "-c", f'{mount} && exec "$0" "$1" "$2" "$3"', sys.executable,
                        str(script), str(ro / "e"), str(tmp_path / "backup.tar")],
                       capture_output=True, text=True, env=CHILD_ENV, timeout=120)
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr
    assert sorted(os.listdir(src / "e")) == before
    with kv.Engine.restore_from(tmp_path / "backup.tar", tmp_path / "restored") as back:
        assert sorted(r["text"] for r in back.list_packs(fetch_text=True)) == ["a", "b"]
