"""Value precision of pack payloads and the per-token scoring rule."""

import numpy as np
import pytest

import keelvault as kv
from support import encode, random_key


def layers_of(hit):
    return [layer["data"] for layer in hit["layers"]]


def expected(values, precision):
    if precision == "f32":
        return values
    if precision == "f16":
        return values.astype(np.float16).astype(np.float32)
    return None  # 4-bit: checked by bound


def check_values(got, written, precision):
    want = expected(written, precision)
    if want is None:
        assert np.max(np.abs(got - written)) <= np.max(np.abs(written)) / 7 + 1e-6
        assert not np.array_equal(got, written)
    else:
        assert got.tobytes() == want.tobytes()


@pytest.fixture
def rng():
    return np.random.default_rng(11)


def test_precision_setting_and_bad_names(engine):
    assert engine.value_precision() == "q4"
    for name in ("f16", "f32", "q4"):
        engine.set_value_precision(name)
        assert engine.value_precision() == name
    for bad in ("F16", "bf16", ""):
        with pytest.raises(ValueError, match="unknown value precision"):
            engine.set_value_precision(bad)
    with pytest.raises(TypeError):
        engine.set_value_precision(16)
    assert engine.value_precision() == "q4"


@pytest.mark.parametrize("precision", ["q4", "f16", "f32"])
@pytest.mark.parametrize("salience", [10.0, 95.0])  # Draft (raw blocks) and Core (zstd)
def test_payloads_read_back_at_their_precision_after_reopen(engine_dir, rng, precision, salience):
    eng = kv.Engine(engine_dir)
    eng.set_value_precision(precision)
    key = random_key(rng)
    values = [rng.standard_normal(300).astype(np.float32) * 3 for _ in range(3)]
    values[0][:3] = [1 / 3, 1e-8, 65519.99]  # not halves; below the half range; rounds to its top
    if precision != "q4":
        values[1][0] = -np.inf  # stored as it is
    pid = eng.mem_write_pack(1, key, list(enumerate(values)), salience)
    for got, want in zip(layers_of(eng.load_pack_by_id(pid)), values):
        check_values(got, want, precision)
    del eng
    again = kv.Engine(engine_dir)
    assert again.value_precision() == "q4"  # a setting, not a property of the directory
    hit = again.mem_read_pack(key, 1)[0]
    assert hit["pack_id"] == pid
    for got, want in zip(layers_of(hit), values):
        check_values(got, want, precision)


def test_4bit_packs_without_key_copies_read_the_same_in_less_room(engine_dir, rng):
    eng = kv.Engine(engine_dir)
    tokens = rng.standard_normal((64, 32)).astype(np.float32)
    layers = [(i, rng.standard_normal(256).astype(np.float32)) for i in range(4)]
    sizes, pids = [], []
    for copies in (True, False):
        eng.set_value_precision("q4", key_copies=copies)
        before = eng.status()["arena_bytes"]
        pids.append(eng.mem_write_pack_tokens(1, tokens, layers, 50.0))
        sizes.append(eng.status()["arena_bytes"] - before)
    # Every layer cell of the first carries the 64 x 32 key: four copies of 20 bytes a group.
    assert sizes[0] - sizes[1] >= 4 * 64 * 32 // 32 * 20
    del eng
    again = kv.Engine(engine_dir)
    a, b = (layers_of(again.load_pack_by_id(p)) for p in pids)
    assert all(x.tobytes() == y.tobytes() for x, y in zip(a, b))
    hits = again.mem_read_pack(encode(tokens), 2)
    assert sorted(h["pack_id"] for h in hits) == sorted(pids)
    assert hits[0]["score"] == pytest.approx(hits[1]["score"])


def test_every_write_path_takes_the_precision_in_force_when_it_accepts_the_pack(tmp_path, rng):
    values = [rng.standard_normal(64).astype(np.float32)]
    eng = kv.Engine(str(tmp_path / "a"))
    eng.set_value_precision("f32")
    batch = eng.mem_write_batch_packs([(1, random_key(rng), [(0, values[0])], 10.0, None)] * 2)
    tokens = eng.mem_write_pack_tokens(1, rng.standard_normal((3, 16)).astype(np.float32), [(0, values[0])], 10.0)
    for pid in batch + [tokens]:
        check_values(layers_of(eng.load_pack_by_id(pid))[0], values[0], "f32")

    buffered = kv.Engine.open_with_write_buffer(str(tmp_path / "b"), 10)
    buffered.set_value_precision("f16")
    pid = buffered.mem_write_pack(1, random_key(rng), [(0, values[0])], 10.0)
    buffered.set_value_precision("q4")  # changed before the buffer is written
    buffered.flush_buffer()
    check_values(layers_of(buffered.load_pack_by_id(pid))[0], values[0], "f16")


def segment_records(path):
    """(cell id, layer, key elements, value elements, record length) of every record of the
    engine directory's segments, in file order."""
    out = []
    for seg in sorted(path.glob("segment_*.kvl")):
        raw, pos = seg.read_bytes(), 8
        while pos + 4 <= len(raw):
            n = 4 + int.from_bytes(raw[pos:pos + 4], "little")
            rec = raw[pos:pos + n]
            out.append((int.from_bytes(rec[4:12], "little"), int.from_bytes(rec[20:22], "little"),
                        int.from_bytes(rec[22:26], "little"), int.from_bytes(rec[26:30], "little"), n))
            pos += n
    return out


@pytest.mark.parametrize("precision,width", [("q4", None), ("f16", 2), ("f32", 4)])
def test_layer_cells_of_half_and_float32_packs_carry_no_key_copy(tmp_path, rng, precision, width):
    eng = kv.Engine(str(tmp_path / "e"))
    eng.set_value_precision(precision)
    key = random_key(rng, n_tokens=5, dim=16)
    eng.mem_write_pack(1, key, [(i, rng.standard_normal(100).astype(np.float32)) for i in range(2)], 10.0)
    key_cell, *layer_cells = segment_records(tmp_path / "e")
    assert key_cell[1:4] == (0xFFFE, key.size, 0)
    for _, layer, key_elems, value_elems, length in layer_cells:
        assert value_elems == 100
        if width is None:  # 4-bit packs keep the copy, as before
            assert key_elems == key.size and length == key_cell[4] + 4 * 4 + 4 * 16
        else:  # the fixed part and the values, nothing else
            assert key_elems == 0 and length == 92 + width * 100


def test_compaction_snapshot_and_restore_carry_the_records_unchanged(tmp_path, rng):
    eng = kv.Engine(str(tmp_path / "engine"), segment_size=4096)
    written = {}
    for i in range(30):
        eng.set_value_precision(["q4", "f16", "f32"][i % 3])
        values = rng.standard_normal(200).astype(np.float32)
        key = random_key(rng)
        pid = eng.mem_write_pack(1, key, [(0, values), (1, -values)], 10.0, text=f"pack {i}")
        written[pid] = (values, ["q4", "f16", "f32"][i % 3], key, f"pack {i}")
    before = {pid: layers_of(eng.load_pack_by_id(pid))[0].tobytes() for pid in written}
    for i, pid in enumerate(list(written)):
        if written[pid][1] == "q4" or i % 4:  # most segments fall below half live
            eng.delete_pack(pid)
            del written[pid]
    assert {precision for _, precision, _, _ in written.values()} == {"f16", "f32"}

    def check(engine):
        # Every surviving pack keeps its layers and is still found by its key (layer cells of
        # these precisions hold none: the key cell's is the only copy).
        for pid, (values, precision, key, text) in written.items():
            got = layers_of(engine.load_pack_by_id(pid))
            check_values(got[0], values, precision)
            check_values(got[1], -values, precision)
            assert got[0].tobytes() == before[pid]
            assert engine.mem_read_pack(key, 1, 1)[0]["pack_id"] == pid
            assert engine.pack_text(pid) == text

    assert eng.compact()["cells_moved"] > 0
    check(eng)
    check(kv.Engine(str(tmp_path / "engine")))
    archive = str(tmp_path / "snap.tar")
    eng.snapshot(archive)
    restored = kv.Engine.restore_from(archive, str(tmp_path / "restored"))
    check(restored)


def test_default_records_are_byte_identical_to_an_engine_that_never_set_a_precision(tmp_path, rng):
    key, values = random_key(rng), rng.standard_normal(100).astype(np.float32)
    plain = kv.Engine(str(tmp_path / "plain"))
    plain.mem_write_pack(1, key, [(0, values)], 60.0)
    chosen = kv.Engine(str(tmp_path / "chosen"))
    chosen.set_value_precision("f32")
    chosen.set_value_precision("q4")
    chosen.mem_write_pack(1, key, [(0, values)], 60.0)

    def record_bytes(path):
        raw = (path / "segment_000000.kvl").read_bytes()
        # Timestamps (offsets 50..65 of each record) differ between the two writes.
        out, pos = bytearray(), 8
        while pos < len(raw):
            n = 4 + int.from_bytes(raw[pos:pos + 4], "little")
            rec = bytearray(raw[pos:pos + n])
            rec[50:66] = bytes(16)
            out += rec
            pos += n
        return bytes(out)

    assert record_bytes(tmp_path / "plain") == record_bytes(tmp_path / "chosen")


# --- scoring rule ---------------------------------------------------------------------------

def reference_scores(query, keys, rule):
    scale = 1 / np.sqrt(query.shape[1])
    out = []
    for tokens in keys:
        pairs = scale * (query @ tokens.T)  # (query tokens, stored tokens)
        if rule == "maxsim":
            out.append(pairs.max(axis=1).mean())
        else:
            out.append(np.sort(pairs.ravel())[::-1][:5].mean())
    return np.array(out)


def test_scoring_rule_setting_and_bad_names(engine):
    assert engine.scoring_rule() == "top5avg"
    engine.set_scoring_rule("maxsim")
    assert engine.scoring_rule() == "maxsim"
    for bad in ("MaxSim", "top5", ""):
        with pytest.raises(ValueError, match="unknown scoring rule"):
            engine.set_scoring_rule(bad)
    with pytest.raises(TypeError):
        engine.set_scoring_rule(None)
    assert engine.scoring_rule() == "maxsim"


def test_the_rules_rank_differently_where_they_should(engine):
    e = np.eye(4, dtype=np.float32)
    one_token_many_times = engine.mem_write_pack(1, encode(np.stack([5 * e[0]] * 5)), [], 10.0)
    every_query_token = engine.mem_write_pack(1, encode(np.stack([3 * e[0], 3 * e[1]])), [], 10.0)
    query = encode(np.stack([e[0], e[1]]))
    assert [h["pack_id"] for h in engine.mem_read_pack(query, 2)] == [one_token_many_times, every_query_token]
    engine.set_scoring_rule("maxsim")
    hits = engine.mem_read_pack(query, 2)
    assert [h["pack_id"] for h in hits] == [every_query_token, one_token_many_times]
    assert hits[0]["score"] == pytest.approx(3 / 2, rel=1e-2)  # (3 + 3) / 2 * 1/sqrt(4)


@pytest.mark.parametrize("rule", ["top5avg", "maxsim"])
def test_scores_follow_the_float_reference_within_the_int8_tolerance(engine, rng, rule):
    keys = [rng.standard_normal((int(rng.integers(1, 9)), 32)).astype(np.float32) for _ in range(40)]
    ids = [engine.mem_write_pack(1, encode(k), [], 10.0) for k in keys]
    engine.set_scoring_rule(rule)
    for _ in range(5):
        query = rng.standard_normal((int(rng.integers(1, 6)), 32)).astype(np.float32)
        want = dict(zip(ids, reference_scores(query, keys, rule)))
        hits = engine.mem_read_pack(encode(query), 40)
        assert len(hits) == 40
        for h in hits:
            assert h["score"] == pytest.approx(want[h["pack_id"]], abs=0.03)
        batch = engine.mem_read_pack_batch([encode(query)], 40, None)[0]
        assert [(h["pack_id"], h["score"]) for h in batch] == [(h["pack_id"], h["score"]) for h in hits]
