import re
import threading
import time

import numpy as np
import pytest

from keelvault import _native as kv
from support import encode, misaligned, payloads, random_key, strided, write_packs
PACK_KEYS = ["pack_id", "owner", "score", "tier", "layers"]


@pytest.fixture
def rng():
    return np.random.default_rng(7)


def test_write_then_read_returns_the_pack_with_its_layers(engine, rng):
    key = random_key(rng)
    layers = payloads(rng, n_layers=3, size=64)
    pid = engine.mem_write_pack(5, key, layers, 10.0, text="hello")
    assert pid == 1 and engine.pack_count() == 1
    [hit] = engine.mem_read_pack(key, 3)
    assert list(hit) == PACK_KEYS
    assert (hit["pack_id"], hit["owner"], hit["tier"]) == (1, 5, 0)
    assert isinstance(hit["score"], float) and hit["score"] > 0
    assert [list(layer) for layer in hit["layers"]] == [["layer_idx", "data"]] * 3
    for (idx, data), got in zip(layers, hit["layers"]):
        assert got["layer_idx"] == idx
        assert got["data"].dtype == np.float32 and got["data"].shape == (64,)
        # Values are stored 4-bit quantized: close, not equal.
        assert np.corrcoef(got["data"], data)[0, 1] > 0.95


def test_payload_arrays_of_any_shape_are_flattened_in_memory_order(engine, rng):
    data = np.arange(12, dtype=np.float32).reshape(3, 4)
    pid = engine.mem_write_pack(1, random_key(rng), [(7, data), (2, np.asfortranarray(data))], 1.0)
    layers = engine.load_pack_by_id(pid)["layers"]
    by_layer = {layer["layer_idx"]: layer["data"] for layer in layers}
    assert by_layer[7].shape == (12,)
    assert np.allclose(by_layer[7], data.ravel(order="C"), atol=1.0)
    assert np.allclose(by_layer[2], data.ravel(order="F"), atol=1.0)


def test_returned_layer_data_is_independent_of_the_engine(engine, rng):
    key = random_key(rng)
    pid = engine.mem_write_pack(1, key, payloads(rng), 1.0)
    first = engine.load_pack_by_id(pid)["layers"][0]["data"]
    before = first.copy()
    first[:] = 1e6
    assert np.array_equal(engine.load_pack_by_id(pid)["layers"][0]["data"], before)
    assert first.base is None or first.base is not before.base


@pytest.mark.parametrize("precision", ["q4", "f32"])
def test_caller_may_mutate_its_arrays_after_the_write(engine_dir, rng, precision):
    # The engine reads payload arrays in place during the call; only the write buffer keeps them
    # past it, and it keeps copies.
    direct = kv.Engine(engine_dir + "-direct")
    buffered = kv.Engine.open_with_write_buffer(engine_dir + "-buffered", 100)
    for eng in (direct, buffered):
        eng.set_value_precision(precision)
        key = random_key(rng)
        data = rng.standard_normal(32).astype(np.float32)
        tokens = rng.standard_normal((3, 8)).astype(np.float32)
        pid = eng.mem_write_pack(1, key, [(0, data)], 1.0)
        tid = eng.mem_write_pack_tokens(1, tokens, [(0, data[::-1].copy())], 1.0)
        expected, original_key = data.copy(), key.copy()
        data[:] = 0
        key[64:] = 0
        tokens[:] = 0
        eng.flush_buffer()
        got = eng.load_pack_by_id(pid)["layers"][0]["data"]
        assert np.corrcoef(got, expected)[0, 1] > 0.95
        assert eng.mem_read_pack(original_key, 1)[0]["pack_id"] == pid
        assert np.corrcoef(eng.load_pack_by_id(tid)["layers"][0]["data"], expected[::-1])[0, 1] > 0.95


@pytest.mark.parametrize("precision,value,require_finite,message", [
    ("f16", 1e6, False, r"value 1e\+06 at index 50 of layer 2 is beyond half precision's range \(65504\); "
                        r"store it at precision f32 or q4"),
    ("f16", -np.inf, True, r"value -inf at index 50 of layer 2 is not finite"),
    ("f32", np.nan, True, r"value nan at index 50 of layer 2 is not finite"),
    ("q4", np.inf, True, r"value inf at index 50 of layer 2 is not finite"),
])
@pytest.mark.parametrize("salience", [10.0, 95.0])  # Draft (raw blocks) and Core (zstd)
def test_a_write_refused_while_encoding_leaves_nothing_and_keeps_the_arrays(engine, rng, precision, value,
                                                                           require_finite, message, salience):
    engine.set_value_precision(precision, require_finite=require_finite)
    layers = payloads(rng, n_layers=3, size=100)
    layers[2][1][50] = value
    kept = [data.copy() for _, data in layers]
    before = (engine.durable_offset(), engine.status()["arena_bytes"])
    for write in (lambda: engine.mem_write_pack(1, random_key(rng), layers, salience, text="t"),
                  lambda: engine.mem_write_pack_tokens(1, rng.standard_normal((3, 8)).astype(np.float32), layers,
                                                       salience)):
        with pytest.raises(ValueError, match=message):
            write()
        assert engine.pack_count() == 0 and engine.cell_count() == 0
        assert (engine.durable_offset(), engine.status()["arena_bytes"]) == before
        assert all(np.array_equal(data, k, equal_nan=True) for (_, data), k in zip(layers, kept))
    with pytest.raises(ValueError, match="^pack 1 of the batch: " + message):
        engine.mem_write_batch_packs([(1, random_key(rng), payloads(rng), salience, "a"),
                                      (1, random_key(rng), layers, salience, "b")])
    assert engine.pack_count() == 0 and engine.durable_offset() == before[0]
    assert engine.mem_write_pack(1, random_key(rng), [], salience) == 1  # the refusals took no id
    if precision != "q4":  # without the check a NaN or an infinity is stored as it is
        engine.set_value_precision(precision)
        layers[2][1][50] = np.nan if np.isfinite(value) else value
        got = engine.load_pack_by_id(engine.mem_write_pack(1, random_key(rng), layers, salience))["layers"][2]["data"]
        assert got[50] == layers[2][1][50] or (np.isnan(got[50]) and np.isnan(layers[2][1][50]))


@pytest.mark.parametrize(
    "args,exc,message",
    [
        (lambda k, p: (-1, k, p, 1.0), OverflowError, None),
        (lambda k, p: (2**64, k, p, 1.0), OverflowError, None),
        (lambda k, p: (1.5, k, p, 1.0), TypeError, "argument 'owner'"),
        (lambda k, p: (1, k.astype(np.float64), p, 1.0), TypeError, "argument 'retrieval_key'"),
        (lambda k, p: (1, list(k), p, 1.0), TypeError, "argument 'retrieval_key'"),
        (lambda k, p: (1, k.reshape(1, -1), p, 1.0), TypeError, "argument 'retrieval_key'"),
        (lambda k, p: (1, with_value(k, 70, np.nan), p, 1.0), ValueError,
         "argument 'retrieval_key': value nan at index 70 is not finite"),
        (lambda k, p: (1, with_value(k, 0, -np.inf), p, 1.0), ValueError,
         "argument 'retrieval_key': value -inf at index 0 is not finite"),
        # NaN in the tokens of a key whose salience is derived from them: refused, not skipped.
        (lambda k, p: (1, with_value(k, 64, np.nan), p, 1.0, None, "max"), ValueError,
         "argument 'retrieval_key': value nan at index 64 is not finite"),
        # A token count at index 32 shares the dim's 4-bit group and would round the dim away.
        (lambda k, p: (1, with_value(k, 32, 40.0), p, 1.0), ValueError,
         "argument 'retrieval_key': it would read back from storage as an invalid key (a sentinel whose header "
         "does not add up) instead of a per-token key of dim 16 (4 tokens): keys are kept in 4-bit groups of 32 "
         "floats, which round each value to a step of the group's largest one; write 0 in the header slots other "
         "than 0 (the sentinel) and 33 (dim)"),
        (lambda k, p: (1, with_value(k, 5, 1e12), p, 1.0), ValueError,
         "argument 'retrieval_key': it would read back from storage as a plain key of 128 floats"),
        (lambda k, p: (1, k, "payloads", 1.0), TypeError, "argument 'layer_payloads'"),
        (lambda k, p: (1, k, [(0, p[0][1], 3)], 1.0), ValueError, "expected tuple of length 2, but got tuple of length 3"),
        (lambda k, p: (1, k, [[0, p[0][1]]], 1.0), TypeError, "argument 'layer_payloads'"),
        (lambda k, p: (1, k, [(70000, p[0][1])], 1.0), OverflowError, None),
        (lambda k, p: (1, k, [(65534, p[0][1])], 1.0), ValueError, "layer index 65534 is reserved for key cells"),
        (lambda k, p: (1, k, [(0, p[0][1].astype(np.float16))], 1.0), TypeError, None),
        (lambda k, p: (1, k, p, "high"), TypeError, "argument 'salience'"),
        (lambda k, p: (1, k, p, float("nan")), ValueError, "argument 'salience': nan is not finite"),
        (lambda k, p: (1, k, p, -np.inf), ValueError, "argument 'salience': -inf is not finite"),
        (lambda k, p: (1, k, p, -1e39), ValueError, "argument 'salience': -1e+39 is beyond the range of a 32-bit float"),
        (lambda k, p: (1, k, p, 1.0, "a\udc80b"), ValueError,
         "argument 'text': 'utf-8' codec can't encode character '\\udc80' in position 1: surrogates not allowed"),
        (lambda k, p: (1, k, p, 1.0, b"bytes"), TypeError, "argument 'text'"),
        (lambda k, p: (1, k, p, 1.0, None, "L2"), ValueError, None),
        (lambda k, p: (1, k, p, 1.0, None, 3), TypeError, "argument 'salience_mode'"),
    ],
)
def test_mem_write_pack_rejects_bad_arguments_before_writing(engine, rng, args, exc, message):
    before = engine.durable_offset()
    with pytest.raises(exc) as e:
        engine.mem_write_pack(*args(random_key(rng), payloads(rng)))
    if message:
        assert message in str(e.value)
    assert engine.pack_count() == 0 and engine.cell_count() == 0
    assert engine.durable_offset() == before
    assert engine.mem_write_pack(1, random_key(rng), [], 1.0) == 1


def with_value(a, i, x):
    a = a.copy()
    a[i] = x
    return a


def test_a_header_slot_storage_keeps_is_accepted_and_the_key_reads_back_after_a_reopen(engine_dir, rng):
    # A token count at index 32 small beside the dim rounds, but the dim it shares a group with
    # does not: the key is taken, and found again once read back from storage.
    eng = kv.Engine(engine_dir)
    key = with_value(random_key(rng, n_tokens=4, dim=16), 32, 4.0)
    pid = eng.mem_write_pack(1, key, [], 1.0)
    del eng
    assert kv.Engine(engine_dir).mem_read_pack(key, 1)[0]["pack_id"] == pid


def test_arrays_of_any_layout_are_taken_by_copying(engine, rng):
    # Keys in their logical order; payloads in the order their elements lie in memory, as a
    # contiguous array's are (a strided view of a Fortran array reads in Fortran order).
    keys = [random_key(rng) for _ in range(4)]
    grid = np.asfortranarray(rng.standard_normal((6, 8)).astype(np.float32))
    layers = [(0, strided(40)), (1, misaligned(np.arange(40, dtype=np.float32))), (2, grid[:, ::2])]
    for key, given in [(keys[0], misaligned(keys[0])), (keys[1], np.repeat(keys[1], 2)[::2])]:
        pid = engine.mem_write_pack(1, given, layers, 1.0)
        assert engine.mem_read_pack(key, 1)[0]["pack_id"] == pid
        assert engine.mem_read_pack(given, 1)[0]["pack_id"] == pid
        got = [layer["data"] for layer in engine.load_pack_by_id(pid)["layers"]]
        assert np.allclose(got[0], np.arange(0, 80, 2), atol=6)
        assert np.allclose(got[1], np.arange(40), atol=3)
        assert np.allclose(got[2], grid[:, ::2].ravel(order="F"), atol=0.5)
    tokens = keys[2][64:].reshape(4, 16)
    tid = engine.mem_write_pack_tokens(1, misaligned(tokens.ravel()).reshape(4, 16), [], 1.0)
    assert engine.mem_read_pack(keys[2], 1)[0]["pack_id"] == tid
    assert engine.add_view_keys(tid, [np.repeat(keys[3], 2)[::2]]) == 1
    assert engine.mem_read_pack(keys[3], 1)[0]["pack_id"] == tid


def tokens_key(values):
    return encode(np.array(values, dtype=np.float32).reshape(-1, 1))


@pytest.mark.parametrize(
    "key,mode,salience,expected",
    [
        (np.ones(64, np.float32), "l2", 10.0, 10.0),  # header only: the given salience
        (tokens_key([3.0]), "l2", 10.0, 100.0),  # 3 * 50 capped
        (tokens_key([0.6, 0.8]), "l2", 10.0, 25.0),  # sqrt(1) / 2 * 50
        (tokens_key([-0.5, 0.25]), "max", 10.0, 25.0),
        (tokens_key([0.6, 0.8]), "explicit", 10.0, 10.0),
        (tokens_key([0.6, 0.8]), "none", 10.0, 10.0),
        (tokens_key([0.6, 0.8]), None, 10.0, 10.0),
    ],
)
def test_salience_modes(engine, key, mode, salience, expected):
    pid = engine.mem_write_pack(1, key, [(0, np.ones(4, np.float32))], salience, salience_mode=mode)
    # A write's importance is its salience + 5, capped at 100.
    assert engine.pack_importance(pid) == pytest.approx(min(expected + 5.0, 100.0))


def test_unknown_salience_mode_is_quoted_with_escapes(engine):
    for mode, shown in [("L2", '"L2"'), ('a"b\\c\n', '"a\\"b\\\\c\\n"')]:
        with pytest.raises(ValueError) as e:
            engine.mem_write_pack(1, tokens_key([1.0]), [], 1.0, salience_mode=mode)
        assert str(e.value) == f'unknown salience_mode {shown}; expected one of "l2", "max", "none"'
    assert engine.pack_count() == 0


def test_mem_write_pack_tokens_encodes_in_the_engine(engine, rng):
    tokens = rng.standard_normal((5, 8)).astype(np.float32)
    pid = engine.mem_write_pack_tokens(3, tokens, payloads(rng), 10.0, text="t")
    [hit] = engine.mem_read_pack(encode(tokens), 1)
    assert hit["pack_id"] == pid and engine.pack_text(pid) == "t"


def test_mem_write_pack_tokens_accepts_any_layout_and_resolves_salience(engine):
    base = np.array([[0.6, 9.0], [0.8, 9.0]], dtype=np.float32)
    column = base[:, :1]  # strided view, logical shape (2, 1)
    pid = engine.mem_write_pack_tokens(1, column, [], 10.0, salience_mode="l2")
    assert engine.pack_importance(pid) == pytest.approx(30.0)
    pid = engine.mem_write_pack_tokens(1, np.asfortranarray(base), [], 10.0, salience_mode="explicit")
    assert engine.pack_importance(pid) == pytest.approx(15.0)


@pytest.mark.parametrize("matrix,message", [
    (np.zeros((0, 4), np.float32), "empty or malformed token matrix: n_tokens=0, dim=4, buffer_len=0"),
    (np.zeros((3, 0), np.float32), "empty or malformed token matrix: n_tokens=3, dim=0, buffer_len=0"),
    (with_value(np.ones((3, 4), np.float32), (2, 1), np.inf), "value inf at row 2, column 1 is not finite"),
    (with_value(np.ones((3, 4), np.float32), (0, 3), np.nan), "value nan at row 0, column 3 is not finite"),
])
def test_mem_write_pack_tokens_refuses_a_matrix_it_cannot_key(engine, rng, matrix, message):
    for mode in (None, "l2"):
        with pytest.raises(ValueError) as e:
            engine.mem_write_pack_tokens(1, matrix, payloads(rng), 1.0, text="t", salience_mode=mode)
        assert str(e.value) == "argument 'token_matrix': " + message
    with pytest.raises(ValueError, match="unknown salience_mode"):
        engine.mem_write_pack_tokens(1, np.ones((2, 4), np.float32), [], 1.0, salience_mode="bogus")
    with pytest.raises(TypeError):
        engine.mem_write_pack_tokens(1, np.zeros(4, np.float32), [], 1.0)
    assert engine.pack_count() == 0 and engine.cell_count() == 0 and engine.durable_offset() == 0
    assert engine.mem_write_pack_tokens(1, np.ones((2, 4), np.float32), [], 1.0) == 1
    assert "BadValueError" in kv.Engine.mem_write_pack_tokens.__doc__ and "kvl::" not in kv.Engine.mem_write_pack_tokens.__doc__


def test_batch_write_returns_increasing_ids_in_input_order(engine, rng):
    assert engine.mem_write_batch_packs([]) == []
    assert engine.durable_offset() == 0
    keys = [random_key(rng) for _ in range(4)]
    packs = [(i, k, payloads(rng), 1.0, f"text {i}" if i % 2 else None) for i, k in enumerate(keys)]
    ids = engine.mem_write_batch_packs(packs)
    assert ids == sorted(ids) and len(set(ids)) == 4
    for i, (pid, key) in enumerate(zip(ids, keys)):
        [hit] = engine.mem_read_pack(key, 1, i)
        assert hit["pack_id"] == pid
        assert engine.pack_text(pid) == (f"text {i}" if i % 2 else None)


@pytest.mark.parametrize(
    "bad,exc,message",
    [
        ((1, None, [], 1.0), ValueError, "expected tuple of length 5, but got tuple of length 4"),
        ([1, None, [], 1.0, None], TypeError, None),
        ((1, None, [], 1.0, None), TypeError, "argument 'retrieval_key'"),
        ((-1, None, [], 1.0, None), OverflowError, None),
        ((1, np.ones(8, np.float32), [(65534, np.ones(4, np.float32))], 1.0, None), ValueError, "reserved for key cells"),
    ],
)
def test_batch_write_is_all_or_nothing_on_bad_elements(engine, rng, bad, exc, message):
    good = (1, random_key(rng), payloads(rng), 1.0, None)
    with pytest.raises(exc) as e:
        engine.mem_write_batch_packs([good, bad])
    if message:
        assert message in str(e.value)
    assert engine.pack_count() == 0
    with pytest.raises(TypeError):
        engine.mem_write_batch_packs("packs")


def test_auto_link(engine, rng):
    key = random_key(rng)
    first = engine.mem_write_pack(1, key, [], 10.0)
    r = engine.mem_write_pack_with_auto_link(1, key, [], 10.0, auto_link_threshold=float("-inf"))
    assert list(r) == ["pack_id", "linked_pack_ids"]
    assert r["linked_pack_ids"] == [first]
    assert engine.pack_links(r["pack_id"]) == [first]
    # The default threshold is 250.0: a modest score does not link.
    r = engine.mem_write_pack_with_auto_link(1, key, [], 10.0)
    assert r == {"pack_id": r["pack_id"], "linked_pack_ids": []}
    score = engine.mem_read_pack(key, 1)[0]["score"]
    assert score < 250.0
    r = engine.mem_write_pack_with_auto_link(1, key, [], 10.0, None, "text")
    assert r["linked_pack_ids"] == [] and engine.pack_text(r["pack_id"]) == "text"


def test_view_keys(engine, rng):
    pid = engine.mem_write_pack(1, random_key(rng), [], 1.0)
    assert engine.view_count(pid) == 0
    assert engine.add_view_keys(pid, []) == 0
    view = random_key(rng)
    assert engine.add_view_keys(pid, [view, random_key(rng)]) == 2
    assert engine.add_view_keys(pid, [random_key(rng)]) == 1
    assert engine.view_count(pid) == 3
    assert engine.mem_read_pack(view, 1)[0]["pack_id"] == pid
    with pytest.raises(ValueError) as e:
        engine.add_view_keys(pid, [random_key(rng), with_value(view, 70, np.inf)])
    assert str(e.value) == "argument 'view_keys': item 1: value inf at index 70 is not finite"
    with pytest.raises(ValueError, match="^argument 'view_keys': item 0: it would read back from storage as"):
        engine.add_view_keys(pid, [with_value(view, 40, -1e4)])
    assert engine.view_count(pid) == 3 and engine.cell_count() == 4  # neither key of the list was written
    with pytest.raises(RuntimeError, match="^pack not found: 99$"):
        engine.add_view_keys(99, [view])
    with pytest.raises(RuntimeError, match="^pack not found: 99$"):
        engine.view_count(99)
    assert engine.view_count(pid) == 3


def test_mem_read_pack_modes_are_checked_before_the_read(engine, rng):
    key = random_key(rng)
    engine.mem_write_pack(1, key, [], 1.0)
    with pytest.raises(ValueError) as e:
        engine.mem_read_pack(key, 1, mode="confirmed")
    assert str(e.value) == (
        "mode='confirmed' requires timeout_ms (a confirmed read without a deadline can hang indefinitely)"
    )
    with pytest.raises(ValueError) as e:
        engine.mem_read_pack(key, 1, mode="Confirmed", timeout_ms=5)
    assert str(e.value) == "unknown mode \"Confirmed\": expected 'unconfirmed' or 'confirmed'"
    with pytest.raises(TypeError):
        engine.mem_read_pack(key, 1, None, "confirmed")  # keyword-only
    with pytest.raises(OverflowError):
        engine.mem_read_pack(key, 1, mode="confirmed", timeout_ms=-1)
    assert len(engine.mem_read_pack(key, 1, mode="unconfirmed", timeout_ms=0)) == 1
    assert len(engine.mem_read_pack(key, 1, mode="confirmed", timeout_ms=0)) == 1
    assert engine.mem_read_pack(key, 1, owner=2) == []
    with pytest.raises(ValueError, match=r"^argument 'query_key': value nan at index 64 is not finite$"):
        engine.mem_read_pack(with_value(key, 64, np.nan), 1)


def metric(text, series):
    m = re.search(r"^" + re.escape(series) + r" (\S+)$", text, re.M)
    return float(m.group(1)) if m else 0.0


def test_confirmed_read_times_out_while_writes_are_buffered(engine_dir, rng):
    eng = kv.Engine.open_with_write_buffer(engine_dir, 100)
    key = random_key(rng)
    eng.mem_write_pack(1, key, [], 1.0)
    text = eng.metrics_prometheus_text()
    timeouts = metric(text, 'kvl_confirmed_read_total{outcome="timeout"}')
    waits = metric(text, "kvl_confirmed_read_wait_seconds_count")
    with pytest.raises(RuntimeError) as e:
        eng.mem_read_pack(key, 1, mode="confirmed", timeout_ms=30)
    assert str(e.value) == "confirmed read timeout: durability did not reach target within 30 ms"
    text = eng.metrics_prometheus_text()
    assert metric(text, 'kvl_confirmed_read_total{outcome="timeout"}') == timeouts + 1
    assert metric(text, "kvl_confirmed_read_wait_seconds_count") == waits


def test_confirmed_read_waits_without_the_guard_until_a_flush(engine_dir, rng):
    eng = kv.Engine.open_with_write_buffer(engine_dir, 100)
    key = random_key(rng)
    eng.mem_write_batch_packs([(1, key, [], 1.0, None)])  # durable: the read has something to find
    eng.mem_write_pack(1, random_key(rng), [], 1.0)  # buffered
    before = eng.metrics_prometheus_text()
    out = {}

    def reader():
        try:
            out["hits"] = eng.mem_read_pack(key, 1, mode="confirmed", timeout_ms=20000)
        except Exception as exc:  # noqa: BLE001 - reported below
            out["error"] = exc

    t = threading.Thread(target=reader)
    t.start()
    time.sleep(0.2)
    # The flush needs the guard exclusively: it can only run if the waiting read does not hold it.
    eng.flush_buffer()
    t.join(20)
    assert "error" not in out and len(out["hits"]) == 1
    after = eng.metrics_prometheus_text()
    ok = 'kvl_confirmed_read_total{outcome="ok"}'
    assert metric(after, ok) == metric(before, ok) + 1
    assert metric(after, "kvl_confirmed_read_wait_seconds_count") == (
        metric(before, "kvl_confirmed_read_wait_seconds_count") + 1
    )


@pytest.fixture
def three_owners(engine, rng):
    keys = []
    for owner in (7, 8, 9):
        key = random_key(rng)
        engine.mem_write_pack(owner, key, [], 1.0)
        keys.append(key)
    return keys


def test_batch_read_matches_single_reads(engine, three_owners):
    batch = engine.mem_read_pack_batch(three_owners, 3, None)
    assert len(batch) == 3
    for key, results in zip(three_owners, batch):
        single = engine.mem_read_pack(key, 3)
        assert [r["pack_id"] for r in results] == [r["pack_id"] for r in single]
    assert engine.mem_read_pack_batch([], 5, None) == []
    assert engine.mem_read_pack_batch([], [], []) == []


def test_batch_read_per_query_k_and_owner(engine, three_owners):
    # Non-contiguous queries are accepted and copied.
    strided_keys = [np.repeat(k, 2)[::2] for k in three_owners]
    batch = engine.mem_read_pack_batch(strided_keys, [1, 2, 3], [7, None, 9])
    assert [[r["owner"] for r in rs] for rs in batch][0] == [7]
    assert len(batch[1]) == 2
    assert {r["owner"] for r in batch[2]} == {9}
    assert [len(rs) for rs in engine.mem_read_pack_batch(three_owners, np.uint64(2), np.int64(8))] == [1, 1, 1]


@pytest.mark.parametrize(
    "k,owner,message",
    [
        ([1, 2], None, "k list length 2 does not match queries length 3"),
        ("3", None, "k must be an int or a list[int]"),
        (3.0, None, "k must be an int or a list[int]"),
        ([1, 2.0, 3], None, "k must be an int or a list[int]"),
        (3, [1, None], "owner list length 2 does not match queries length 3"),
        (3, "7", "owner must be int | None | list[int | None]"),
        (3, 7.0, "owner must be int | None | list[int | None]"),
        (3, [1, "x", None], "owner must be int | None | list[int | None]"),
    ],
)
def test_batch_read_argument_rules(engine, three_owners, k, owner, message):
    with pytest.raises(ValueError) as e:
        engine.mem_read_pack_batch(three_owners, k, owner)
    assert str(e.value) == message


def test_batch_read_conversion_errors(engine, three_owners):
    with pytest.raises(OverflowError):
        engine.mem_read_pack_batch(three_owners, [1, -1, 1], None)
    with pytest.raises(TypeError):
        engine.mem_read_pack_batch([three_owners[0].astype(np.float64)], 1, None)
    with pytest.raises(TypeError):
        engine.mem_read_pack_batch("queries", 1, None)


def test_multi_layer_fusion(engine, three_owners):
    results = engine.mem_read_multi_layer(three_owners[:2], 3)
    assert results and list(results[0]) == ["pack_id", "owner", "score", "rrf_score", "tier", "layers"]
    assert results[0]["rrf_score"] >= results[-1]["rrf_score"]
    # Each list adds 1 / (60 + rank): a pack found by both queries scores at most 2 / 61.
    assert 1 / 61 <= results[0]["rrf_score"] <= 2 / 61
    assert engine.mem_read_multi_layer(three_owners, 3, 9, rrf_k=1)[0]["owner"] == 9
    with pytest.raises(TypeError):
        engine.mem_read_multi_layer(three_owners, 3, None, 60.0)
    with pytest.raises(OverflowError):
        engine.mem_read_multi_layer(three_owners, 3, None, 2**32)
    assert engine.mem_read_multi_layer([], 3) == []


def test_trace_boost_reads(engine, rng):
    key = random_key(rng)
    a = engine.mem_write_pack(1, key, [], 1.0)
    b = engine.mem_write_pack(1, random_key(rng), [], 1.0)
    engine.add_pack_link(a, b)
    plain = engine.mem_read_pack_with_trace_boost(key, 1, None, 0.0)
    boosted = engine.mem_read_pack_with_trace_boost(key, 1, 1, 1.0)
    assert plain[0]["pack_id"] == boosted[0]["pack_id"] == a
    assert boosted[0]["score"] == pytest.approx(plain[0]["score"] * 2, rel=0.05)
    follow = engine.mem_read_pack_with_trace_boost_and_follow(key, 1, None, 0.5)
    assert [r["pack_id"] for r in follow] == [a, b]
    assert list(follow[1]) == PACK_KEYS
    with pytest.raises(TypeError):
        engine.mem_read_pack_with_trace_boost(key, 1, 0.5)  # owner is required


def test_load_pack_by_id(engine, rng):
    pid = engine.mem_write_pack(4, random_key(rng), payloads(rng, 2, 16), 1.0)
    r = engine.load_pack_by_id(pid)
    assert list(r) == PACK_KEYS
    assert (r["pack_id"], r["owner"], r["score"]) == (pid, 4, 0.0)
    assert [layer["layer_idx"] for layer in r["layers"]] == [0, 1]
    with pytest.raises(RuntimeError) as e:
        engine.load_pack_by_id(42)
    assert str(e.value) == "pack not found: 42"


# ---- finding packs by meaning, and the read ranking -------------------------------------------

FIND_KEYS = ["pack_id", "owner", "score", "weighted_score", "tier", "text", "matched_cell"]


def governance(engine):
    return [(r["pack_id"], r["tier"], r["importance"]) for r in engine.list_packs(fetch_text=False)]


def test_find_packs_changes_nothing_and_answers_the_same_every_time(engine, rng):
    keys = []
    for i in range(6):
        keys.append(random_key(rng))
        # 58 + 5 = 63: a read's boost would take the pack to Validated.
        engine.mem_write_pack(1 + i % 2, keys[-1], payloads(rng), 58.0 if i % 2 else 90.0, text=f"doc {i}")
    before = governance(engine)
    first = engine.find_packs(keys[3], 3)
    assert [list(m) for m in first] == [FIND_KEYS] * 3  # no layers
    assert (first[0]["pack_id"], first[0]["owner"], first[0]["tier"], first[0]["text"]) == (4, 2, 0, "doc 3")
    assert [m["score"] for m in first] == sorted((m["score"] for m in first), reverse=True)
    for _ in range(20):
        assert engine.find_packs(keys[3], 3) == first
    assert governance(engine) == before


def test_find_packs_weighted_score_is_what_a_governed_read_reports(engine, rng):
    keys = [random_key(rng) for _ in range(3)]
    for key, salience in zip(keys, (58.0, 90.0, 20.0)):
        engine.mem_write_pack(1, key, payloads(rng), salience)
    engine.advance_days(12.0)
    # The first pack's reads take it past 65 (Validated): the answer before each read already
    # carries the multiplier that read gives.
    for key in (keys[0], keys[0], keys[0], keys[1], keys[2]):
        found = engine.find_packs(key, 1)[0]
        read = engine.mem_read_pack(key, 1)[0]
        assert (found["pack_id"], found["weighted_score"]) == (read["pack_id"], read["score"])
    assert engine.find_packs(keys[0], 1)[0]["tier"] == 1


@pytest.mark.parametrize("per_token", [True, False], ids=["per-token", "plain"])
def test_reads_give_k_distinct_packs_however_many_view_keys_of_one_match(engine, rng, per_token):
    shape = (4, 16) if per_token else (16,)
    key = (lambda v: encode(v)) if per_token else (lambda v: v)
    q = rng.standard_normal(shape).astype(np.float32)
    # Three times the query (plus noise): above the random keys of its scale (Cauchy-Schwarz).
    near = lambda: key((3 * q + 0.05 * rng.standard_normal(shape)).astype(np.float32))  # noqa: E731
    crowded = engine.mem_write_pack(1, near(), payloads(rng), 10.0)
    for i in range(6):
        engine.mem_write_pack(1 if i < 3 else 2, key(rng.standard_normal(shape).astype(np.float32)), [], 10.0)
    engine.add_view_keys(crowded, [near() for _ in range(40)])
    query = key(q)
    found = engine.find_packs(query, 5)
    assert found[0]["pack_id"] == crowded and found[0]["matched_cell"] > 2  # a view key's cell
    assert len({m["pack_id"] for m in found}) == 5
    assert len({r["pack_id"] for r in engine.mem_read_pack(query, 5)}) == 5
    assert [len(r) for r in engine.mem_read_pack_batch([query, query], [5, 7], None)] == [5, 7]
    of_two = engine.find_packs(query, 3, 2)
    assert len(of_two) == 3 and {m["owner"] for m in of_two} == {2}
    assert len(engine.mem_read_pack(query, 3, 2)) == 3
    assert len(engine.find_packs(query, 50)) == 7


def test_find_packs_answers_nothing_without_matching_packs(engine, rng):
    key = random_key(rng)
    assert engine.find_packs(key, 3) == []
    engine.mem_write_pack(1, key, [], 1.0)
    assert engine.find_packs(key, 0) == []
    assert engine.find_packs(key, 3, owner=9) == []
    assert len(engine.find_packs(key, 2**64 - 1)) == 1


@pytest.mark.parametrize(
    "args,exc",
    [
        (lambda q: (q, -1), OverflowError),
        (lambda q: (q, 2**64), OverflowError),
        (lambda q: (q, 1.5), TypeError),
        (lambda q: (q, "3"), TypeError),
        (lambda q: (q, 1, -1), OverflowError),
        (lambda q: (q, 1, "7"), TypeError),
        (lambda q: (q.astype(np.float64), 1), TypeError),
        (lambda q: (list(q), 1), TypeError),
        (lambda q: (q.reshape(1, -1), 1), TypeError),
        (lambda q: (with_value(q, 64, np.nan), 1), ValueError),
    ],
)
def test_find_packs_refuses_bad_arguments_as_mem_read_pack_does(engine, rng, args, exc):
    key = random_key(rng)
    engine.mem_write_pack(1, key, [], 1.0)
    before = governance(engine)
    errors = []
    for read in (engine.find_packs, engine.mem_read_pack):
        with pytest.raises(exc) as e:
            read(*args(key))
        errors.append(str(e.value))
    assert errors[0] == errors[1]
    assert governance(engine) == before


def test_read_ranking_by_similarity_orders_by_raw_score_and_keeps_the_boost(engine_dir, rng):
    engine = kv.Engine(engine_dir)
    tokens = rng.standard_normal((4, 16)).astype(np.float32)
    core = engine.mem_write_pack(1, encode(0.9 * tokens), [], 90.0)  # 95: Core, x1.25
    draft = engine.mem_write_pack(1, encode(tokens), [], 10.0)
    query = encode(tokens)
    assert engine.read_ranking() == "governed"
    assert [r["pack_id"] for r in engine.mem_read_pack(query, 2)] == [core, draft]
    raw = engine.find_packs(query, 2)
    assert [m["pack_id"] for m in raw] == [draft, core]

    engine.set_read_ranking("similarity")
    assert engine.read_ranking() == "similarity"
    importance = engine.pack_importance(draft)
    read = engine.mem_read_pack(query, 2)
    assert [(r["pack_id"], r["score"]) for r in read] == [(m["pack_id"], m["score"]) for m in raw]
    assert read[1]["tier"] == 2
    assert engine.pack_importance(draft) == importance + 3.0
    assert engine.mem_read_multi_layer([query], 2)[0]["pack_id"] == draft
    assert engine.mem_read_pack(query, 1, mode="confirmed", timeout_ms=1000)[0]["pack_id"] == draft

    for bad, exc in (("Similarity", ValueError), ("", ValueError), (None, TypeError), (1, TypeError)):
        with pytest.raises(exc) as e:
            engine.set_read_ranking(bad)
        if exc is ValueError:
            assert "'governed'" in str(e.value) and "'similarity'" in str(e.value)
    assert engine.read_ranking() == "similarity"
    engine.refresh()
    assert engine.read_ranking() == "similarity"
    del engine
    assert kv.Engine(engine_dir).read_ranking() == "governed"  # not persisted


def test_packs_persist_across_a_reopen(engine_dir, rng):
    eng = kv.Engine(engine_dir)
    ids, keys = write_packs(eng, rng, 5, text="kept")
    del eng
    eng = kv.Engine(engine_dir)
    assert eng.pack_count() == 5
    for pid, key in zip(ids, keys):
        assert eng.mem_read_pack(key, 1)[0]["pack_id"] == pid
        assert eng.pack_text(pid) == "kept"
    assert eng.mem_write_pack(1, keys[0], [], 1.0) == ids[-1] + 1


class LyingSequence:
    """Claims an enormous length; its items never arrive."""

    def __len__(self):
        return 10**18

    def __getitem__(self, i):
        raise IndexError(i)


def test_sequence_lengths_and_counts_do_not_size_allocations(engine, rng):
    key = random_key(rng)
    engine.mem_write_pack(1, key, payloads(rng), 1.0)
    for call in (
        lambda: engine.mem_write_batch_packs(LyingSequence()),
        lambda: engine.mem_write_pack(1, key, LyingSequence(), 1.0),
        lambda: engine.mem_read_pack_batch(LyingSequence(), 1, None),
        lambda: engine.mem_write_batch(LyingSequence()),
        lambda: engine.set_pack_texts(LyingSequence()),
        lambda: engine.compute_retrieval_key(LyingSequence()),
    ):
        with pytest.raises(IndexError):
            call()
    assert engine.pack_count() == 1
    huge = 2**64 - 1
    assert len(engine.mem_read_pack(key, huge)) == 1
    assert len(engine.mem_read_pack_batch([key], huge, None)[0]) == 1
    assert len(engine.mem_read_multi_layer([key], huge)) == 1
    assert len(engine.mem_read_pack_with_trace_boost_and_follow(key, huge, None, 1.0)) == 1


# ---- export and import ----------------------------------------------------------------------


@pytest.mark.parametrize("precision", ["q4", "f16", "f32"])
def test_an_exported_pack_imports_into_another_engine_with_the_same_score_and_layers(tmp_path, rng, precision):
    src_dir = str(tmp_path / "src")
    src = kv.Engine(src_dir)
    src.set_value_precision(precision)
    key, view = random_key(rng), random_key(rng, n_tokens=3)
    pid = src.mem_write_pack(4, key, payloads(rng, n_layers=3, size=40), 70.0, text="t")
    src.add_view_keys(pid, [view])
    del src
    src = kv.Engine(src_dir)  # keys as stored, as the import indexes them
    src.advance_days(1.5)
    data = src.export_pack(pid)
    assert isinstance(data, bytes)
    dst = kv.Engine(str(tmp_path / "dst"))
    new = dst.import_pack(bytearray(data))
    assert dst.export_pack(new) == data
    q = random_key(rng, n_tokens=2)
    for query in (q, view):
        [a], [b] = src.mem_read_pack(query, 1, 4), dst.mem_read_pack(query, 1, 4)
        assert (b["score"], b["tier"]) == (a["score"], a["tier"])
        assert [(x["layer_idx"], x["data"].tobytes()) for x in b["layers"]] == \
               [(x["layer_idx"], x["data"].tobytes()) for x in a["layers"]]
    assert dst.pack_text(new) == "t" and dst.view_count(new) == 1
    assert dst.pack_importance(new) == src.pack_importance(pid)
    other = dst.import_pack(data, owner=9)
    assert [r["pack_id"] for r in dst.list_packs(9, fetch_text=False)] == [other]


def test_import_refuses_damaged_bytes_and_export_an_unknown_pack(engine, rng, tmp_path):
    pid = engine.mem_write_pack(1, random_key(rng), payloads(rng), 10.0)
    data = engine.export_pack(pid)
    cells = engine.cell_count()
    for bad in (b"", data[:-1], data[:40], b"X" + data[1:], data[:-5] + bytes([data[-5] ^ 1]) + data[-4:]):
        with pytest.raises(RuntimeError, match="pack export"):
            engine.import_pack(bad)
    assert engine.cell_count() == cells and engine.pack_count() == 1
    with pytest.raises(TypeError, match="argument 'data'"):
        engine.import_pack("not bytes")
    with pytest.raises(RuntimeError, match="pack not found: 99"):
        engine.export_pack(99)
    wide = kv.Engine(str(tmp_path / "wide"))
    wide_export = wide.export_pack(wide.mem_write_pack(1, random_key(rng, dim=32), payloads(rng), 10.0))
    with pytest.raises(RuntimeError, match="dimension mismatch: expected 16, got 32"):
        engine.import_pack(wide_export)
    assert engine.cell_count() == cells
