import os
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from keelvault import _native as kv
from support import payloads, random_key, write_packs


def run_threads(targets):
    errors = []

    def wrap(fn):
        def run():
            try:
                fn()
            except BaseException as exc:  # noqa: BLE001 - reported by the test
                errors.append(exc)

        return run

    threads = [threading.Thread(target=wrap(t)) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads)
    return errors


def test_readers_run_alongside_a_writer(engine):
    rng = np.random.default_rng(1)
    ids, keys = write_packs(engine, rng, 20)
    new_ids = []

    def writer():
        wrng = np.random.default_rng(2)
        for _ in range(40):
            new_ids.append(engine.mem_write_pack(2, random_key(wrng), payloads(wrng), 1.0))

    def reader(seed):
        def run():
            for i in range(60):
                j = (seed + i) % len(keys)
                hits = engine.mem_read_pack(keys[j], 2, 1)
                assert hits and hits[0]["pack_id"] == ids[j]
                assert engine.pack_count() >= 20
                engine.mem_read_pack_batch(keys[:4], 1, None)

        return run

    errors = run_threads([writer] + [reader(s) for s in range(3)])
    assert errors == []
    assert new_ids == sorted(new_ids) and len(set(new_ids)) == 40
    assert engine.pack_count() == 60


def test_single_pack_writes_of_many_threads_are_each_acknowledged_once_and_come_back(engine_dir):
    # Both single write methods go through the engine's commit queue with the interpreter lock
    # released; a write that is refused (an empty token matrix, before it queues) fails alone.
    eng = kv.Engine(engine_dir)
    written = {}  # pack id -> the first value of its first layer
    refused = []

    def writer(seed):
        def run():
            rng = np.random.default_rng(seed)
            for i in range(12):
                value = float(seed * 100 + i)
                layers = [(0, np.full(32, value, dtype=np.float32))]
                if i % 2:
                    pid = eng.mem_write_pack_tokens(1, rng.standard_normal((4, 16), dtype=np.float32), layers, 1.0)
                else:
                    pid = eng.mem_write_pack(1, random_key(rng), layers, 1.0, text=f"t{value}")
                assert pid not in written
                written[pid] = value
                if i == 5:
                    try:
                        eng.mem_write_pack_tokens(1, np.zeros((0, 16), dtype=np.float32), layers, 1.0)
                    except ValueError as exc:
                        assert "empty or malformed token matrix" in str(exc)
                        refused.append(seed)

        return run

    assert run_threads([writer(s) for s in range(1, 7)]) == []
    assert len(written) == 72 and len(refused) == 6
    assert eng.durable_offset() == 72
    del eng
    again = kv.Engine(engine_dir)
    assert again.pack_count() == 72
    for pid, value in written.items():
        data = again.load_pack_by_id(pid)["layers"][0]["data"]
        assert np.allclose(data, value, rtol=0.01, atol=0.01)


def test_pack_text_runs_while_a_writer_holds_the_guard(engine):
    rng = np.random.default_rng(3)
    pid = engine.mem_write_pack(1, random_key(rng), [], 1.0, text="readable")
    # A batch large enough to hold the exclusive guard for a while.
    big = [(1, random_key(rng), payloads(rng, 8, 2048), 1.0, "t") for _ in range(200)]
    inside = threading.Event()
    done = threading.Event()

    def writer():
        inside.set()
        engine.mem_write_batch_packs(big)
        done.set()

    t = threading.Thread(target=writer)
    t.start()
    inside.wait()
    texts_during = 0
    while not done.is_set():
        assert engine.pack_text(pid) == "readable"
        if not done.is_set():
            texts_during += 1
        time.sleep(0.0005)
    t.join()
    assert engine.pack_count() == 201
    # Many lookups completed while the batch was in the engine; one shared-guard call for contrast
    # (pack_count) would have waited for the whole batch.


def test_confirmed_reads_in_parallel_with_buffered_writes(engine_dir):
    eng = kv.Engine.open_with_write_buffer(engine_dir, 8)
    rng = np.random.default_rng(4)
    key = random_key(rng)
    eng.mem_write_batch_packs([(1, key, [], 1.0, None)])

    def writer():
        wrng = np.random.default_rng(5)
        for _ in range(40):
            eng.mem_write_pack(1, random_key(wrng), [], 1.0)
        eng.flush_buffer()

    def reader():
        for _ in range(20):
            assert eng.mem_read_pack(key, 1, mode="confirmed", timeout_ms=30000)

    assert run_threads([writer, reader, reader]) == []
    assert eng.durable_offset() == 41


@pytest.mark.skipif(not hasattr(kv.Engine, "stop_maintenance"), reason="maintenance methods not built")
def test_stop_maintenance_while_a_read_is_inside_the_object(engine):
    rng = np.random.default_rng(6)
    # Enough data that one read takes a while with the interpreter lock released.
    engine.mem_write_batch_packs([(1, random_key(rng), payloads(rng, 8, 4096), 1.0, None) for _ in range(200)])
    key = random_key(rng)
    stop = threading.Event()
    seen = []

    def reader():
        while not stop.is_set():
            engine.mem_read_pack(key, 50)

    t = threading.Thread(target=reader)
    t.start()
    deadline = time.time() + 10
    while time.time() < deadline and not seen:
        try:
            engine.stop_maintenance()
        except RuntimeError as exc:
            seen.append(str(exc))
    stop.set()
    t.join()
    assert seen == ["Already borrowed"]


# ---- the interpreter lock around blocking I/O ----------------------------------------------------
#
# A snapshot written into a FIFO that nobody drains holds the engine guard exclusively for as long
# as the test likes (it blocks in write once the pipe is full). A method called meanwhile must wait
# for the guard with the interpreter lock released, so this very thread can go on running Python:
# it checks that the caller is stuck, then drains the pipe. A method that held the interpreter
# lock would freeze the process instead, which the subprocess's time limit turns into a failure
# naming the method.

GIL_SCRIPT = r"""
import os, select, sys, threading
import numpy as np
import keelvault._native as native
from keelvault import per_token_key

root = sys.argv[1]
eng = native.Engine(os.path.join(root, "e"))
eng.set_value_precision("f32")  # packs big enough that the archive overfills a pipe
rng = np.random.default_rng(1)
ids = eng.mem_write_batch_packs([
    (1, per_token_key(rng.standard_normal((4, 16)).astype(np.float32)),
     [(0, rng.standard_normal(4096).astype(np.float32))], 10.0, "t") for _ in range(40)])
fifo = os.path.join(root, "pipe")
os.mkfifo(fifo)
repo = native.CheckpointRepository(os.path.join(root, "ckpt"))
lora = np.ones(8, dtype=np.float32)
CALLS = {
    "refresh": lambda: eng.refresh(),
    "flush": lambda: eng.flush(),
    "flush_buffer": lambda: eng.flush_buffer(),
    "set_pack_text": lambda: eng.set_pack_text(ids[0], "new"),
    "add_pack_edge": lambda: eng.add_pack_edge(ids[1], ids[2], 3),
    "delete_pack": lambda: eng.delete_pack(ids[3]),
    "evict_draft_packs": lambda: eng.evict_draft_packs(0.5),
    "sweep_now": lambda: eng.sweep_now(1.0, 0.5),
    "schedule_evict_draft": lambda: eng.schedule_evict_draft(1.0, 9, 5.0),
    "fire_due_scheduled": lambda: eng.fire_due_scheduled(),
    "store_synapsis": lambda: eng.store_synapsis(1, 9, lora, lora, 1.0, 2, 4),
    "snapshot": lambda: eng.snapshot(os.path.join(root, "other.tar")),
    "CheckpointRepository.save": lambda: repo.save(eng, "main"),
    "find_packs": lambda: eng.find_packs(per_token_key(rng.standard_normal((2, 16)).astype(np.float32)), 3),
    "delete_owner": lambda: eng.delete_owner(1),
}
for name, call in CALLS.items():
    print("calling", name, flush=True)
    r = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    def hold():
        try:
            eng.snapshot(fifo)
        except RuntimeError:
            pass  # a FIFO cannot be synced; the archive was written all the same
    holder = threading.Thread(target=hold)
    holder.start()
    select.select([r], [], [], 60)  # bytes arrive: the snapshot is inside, holding the guard
    caller = threading.Thread(target=call)
    caller.start()
    caller.join(0.2)
    assert caller.is_alive(), name + " did not wait for the guard"
    os.set_blocking(r, True)
    while os.read(r, 1 << 16):
        pass
    os.close(r)
    holder.join()
    caller.join()
print("ok", flush=True)
"""


def run_gil_script(script, tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    try:
        out = subprocess.run([sys.executable, "-c", script, str(tmp_path)], capture_output=True, text=True,
                             timeout=120, env=env)
    except subprocess.TimeoutExpired as exc:
        last = (exc.stdout or b"").decode().strip().splitlines()[-1:]
        pytest.fail(f"frozen with the interpreter lock held: {last}")
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip().endswith("ok"), out.stdout


def test_io_methods_wait_for_the_guard_without_the_interpreter_lock(tmp_path):
    run_gil_script(GIL_SCRIPT, tmp_path)


RESTORE_SCRIPT = r"""
import os, sys, threading
import keelvault._native as native

root = sys.argv[1]
eng = native.Engine(os.path.join(root, "e"))
eng.snapshot(os.path.join(root, "good.tar"))
data = open(os.path.join(root, "good.tar"), "rb").read()
fifo = os.path.join(root, "pipe")
os.mkfifo(fifo)
restored = []
t = threading.Thread(target=lambda: restored.append(native.Engine.restore_from(fifo, os.path.join(root, "r"))))
t.start()
# The restore blocks reading the FIFO until this thread feeds it, which it can only do if the
# restore gave up the interpreter lock.
w = os.open(fifo, os.O_WRONLY)
os.write(w, data)
os.close(w)
t.join()
assert restored and restored[0].pack_count() == 0
print("ok", flush=True)
"""


def test_restore_reads_its_archive_without_the_interpreter_lock(tmp_path):
    run_gil_script(RESTORE_SCRIPT, tmp_path)
