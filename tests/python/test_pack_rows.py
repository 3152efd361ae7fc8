"""Engine.load_pack_rows: layer payloads cut to element ranges."""

import numpy as np
import pytest

import keelvault as kv
from support import random_key

SIZES = (300, 301, 47, 300)  # payload lengths; layers 0, 0, 1, 2 (two payloads of layer 0)
LAYERS = (0, 0, 1, 2)
# Adjacent ranges (read as one), a single element, the last element.
SHARED = [(0, 10), (10, 5), (20, 1), (40, 7)]
PER_PAYLOAD = [[(0, 300)], [(1, 99), (100, 200), (300, 1)], [(0, 1), (46, 1)], [(5, 295)]]
# Draft (raw blocks), Validated and Core (zstd blocks).
SALIENCES = {0: 10.0, 1: 60.0, 2: 95.0}


def write(engine, rng, precision, salience, sizes=SIZES, layers=LAYERS, scale=3.0):
    engine.set_value_precision(precision)
    values = [(layer, (rng.standard_normal(n) * scale).astype(np.float32)) for layer, n in zip(layers, sizes)]
    return engine.mem_write_pack(1, random_key(rng), values, salience)


def cut(data, ranges):
    return np.concatenate([data[s:s + c] for s, c in ranges])


@pytest.fixture
def rng():
    return np.random.default_rng(5)


@pytest.mark.parametrize("precision", ["f16", "f32", "q4"])
@pytest.mark.parametrize("tier", sorted(SALIENCES))
@pytest.mark.parametrize("dtype", ["float32", "float16"])
def test_cuts_are_the_full_read_cut(engine, rng, precision, tier, dtype):
    pid = write(engine, rng, precision, SALIENCES[tier])
    full = engine.load_pack_by_id(pid)["layers"]
    assert full[0]["data"].size == 300 and full[1]["data"].size == 301  # two payloads of a layer: cell order
    for ranges, per_payload in ((SHARED, False), (PER_PAYLOAD, True)):
        got = engine.load_pack_rows(pid, ranges, dtype=dtype)
        assert got["pack_id"] == pid and got["owner"] == 1 and got["tier"] == tier
        assert [la["layer_idx"] for la in got["layers"]] == list(LAYERS)
        for j, (whole, part) in enumerate(zip(full, got["layers"])):
            want = cut(whole["data"], ranges[j] if per_payload else ranges).astype(dtype)
            assert part["data"].dtype == np.dtype(dtype) and part["payload_len"] == whole["data"].size
            assert part["data"].tobytes() == want.tobytes(), (j, ranges)


@pytest.mark.parametrize("dtype", ["float32", "float16"])
def test_large_results_stay_correct_when_their_memory_is_reused(engine, rng, dtype):
    # Results from 4 MB on (both dtypes here) come from huge pages kept once released: a later, different read into
    # the same memory must give its own values in every element.
    pid = write(engine, rng, "f16", 10.0, sizes=(1_100_000, 1_100_000), layers=(0, 1))
    full = [la["data"] for la in engine.load_pack_by_id(pid)["layers"]]
    first = engine.load_pack_rows(pid, [(0, 1_100_000)], dtype=dtype)["layers"]
    kept = first[1]["data"]
    del first
    ranges = [(1, 550_000), (550_001, 549_999)]
    second = engine.load_pack_rows(pid, ranges, dtype=dtype)["layers"]
    for whole, part in zip(full, second):
        assert part["data"].tobytes() == cut(whole, ranges).astype(dtype).tobytes()
    # An array outlives the result it came from, and the engine.
    engine.close()
    assert kept.tobytes() == full[1].astype(dtype).tobytes()
    kept[:] = 0  # writable, and its own memory
    assert second[1]["data"].tobytes() == cut(full[1], ranges).astype(dtype).tobytes()


def test_a_read_counts_as_use_exactly_as_load_pack_by_id(engine, rng):
    a, b = (write(engine, rng, "f16", 30.0) for _ in range(2))
    for _ in range(3):
        engine.load_pack_by_id(a)
        engine.load_pack_rows(b, [(0, 1)])
    assert engine.pack_importance(a) == engine.pack_importance(b) > 30.0
    rows = {r["pack_id"]: (r["tier"], r["importance"]) for r in engine.list_packs(fetch_text=False)}
    assert rows[a] == rows[b]


@pytest.mark.parametrize("pack,ranges,dtype,exc,message", [
    (99, [(0, 1)], "float32", KeyError, "pack not found: 99"),
    (None, [], "float32", ValueError, "no ranges given"),
    (None, [(0, 0)], "float32", ValueError, r"range 0 \(0, 0\) holds no elements"),
    (None, [(5, 2), (6, 1)], "float32", ValueError, "starts before the end of range 0 .7.: ranges must be ascending"),
    (None, [(5, 2), (1, 1)], "float32", ValueError, "ranges must be ascending and must not overlap"),
    (None, [(0, 48)], "float32", ValueError, r"range 0 \(0, 48\) runs past the 47 values of payload 2 \(layer 1\)"),
    (None, [(2**64 - 1, 2)], "float32", ValueError, "ends past 2\\*\\*64"),
    (None, [(-1, 2)], "float32", ValueError, "the start of range 0 is negative"),
    (None, [(0, -2)], "float32", ValueError, "the count of range 0 is negative"),
    (None, [[(0, 1)]] * 3, "float32", ValueError, "3 range lists for the pack's 4 payloads"),
    (None, [[(0, 1)], [(0, 1)], [], [(0, 1)]], "float32", ValueError, "payload 2: no ranges given"),
    (None, [(0, 1), [(0, 1)]], "float32", TypeError, "must be a \\(start, count\\) pair"),
    (None, [[(0, 1)], (0, 1)], "float32", TypeError, "mixes"),
    (None, [(0.5, 1)], "float32", TypeError, "must be a \\(start, count\\) pair"),
    (None, [(0, "1")], "float32", TypeError, "the count of range 0 must be an int"),
    (None, "ab", "float32", TypeError, "sequence of"),
    (None, [(0, 1)], "bfloat16", ValueError, 'unknown dtype "bfloat16"'),
])
def test_refusals_change_nothing(engine, rng, pack, ranges, dtype, exc, message):
    pid = write(engine, rng, "f16", 30.0)
    before = engine.pack_importance(pid)
    with pytest.raises(exc, match=message):
        engine.load_pack_rows(pid if pack is None else pack, ranges, dtype=dtype)
    assert engine.pack_importance(pid) == before


def test_ranges_of_any_int_kind_and_narrowing_that_overflows(engine, rng):
    engine.set_value_precision("f32")
    values = np.arange(10, dtype=np.float32)
    values[7] = 1e6
    pid = engine.mem_write_pack(1, random_key(rng), [(0, values)], 10.0)
    for ranges in (np.array([[1, 3], [8, 2]]), [(np.int64(1), np.uint8(3)), [8, 2]]):
        got = engine.load_pack_rows(pid, ranges, dtype="float16")["layers"][0]["data"]
        assert got.tolist() == [1, 2, 3, 8, 9]
    before = engine.pack_importance(pid)
    with pytest.raises(ValueError, match=r"value 1e\+06 at index 7 of layer 0 is beyond half precision's range"):
        engine.load_pack_rows(pid, [(5, 5)], dtype="float16")
    assert engine.pack_importance(pid) == before
    assert engine.load_pack_rows(pid, [(5, 5)])["layers"][0]["data"][2] == 1e6


def test_a_pack_without_payloads_and_packs_that_outlive_compaction(engine_dir, rng):
    eng = kv.Engine(engine_dir)
    empty = eng.mem_write_pack(1, random_key(rng), [], 10.0)
    assert eng.load_pack_rows(empty, [(0, 1)])["layers"] == []
    doomed = write(eng, rng, "f16", 10.0)
    pid = write(eng, rng, "f16", 95.0)
    want = [cut(la["data"], SHARED) for la in eng.load_pack_by_id(pid)["layers"]]
    eng.delete_pack(doomed)
    eng.compact()  # the records move
    del eng
    again = kv.Engine(engine_dir)
    got = again.load_pack_rows(pid, SHARED)["layers"]
    assert [la["data"].tobytes() for la in got] == [w.tobytes() for w in want]
