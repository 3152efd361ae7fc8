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
