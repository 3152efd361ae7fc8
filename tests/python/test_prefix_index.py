"""Token ids of packs and the longest-prefix match over them: durability, deletion, snapshots,
pack moves and the argument errors."""

import os

import numpy as np
import pytest

from keelvault import _native as native
from support import payloads, random_key

FILE = "prefix_index.bin"


@pytest.fixture
def rng():
    return np.random.default_rng(7)


def write(engine, rng, ids, owner=1, model="m", salience=10.0):
    pack = engine.mem_write_pack(owner, random_key(rng), payloads(rng), salience)
    engine.add_pack_tokens(pack, model, ids)
    return pack


def test_ids_survive_a_reopen_and_match_the_longest_prefix(engine_dir, rng):
    e = native.Engine(engine_dir)
    a = write(e, rng, list(range(40)))
    b = write(e, rng, np.arange(70, dtype=np.int64), model=b"m-bytes")
    c = write(e, rng, list(range(20)) + [999] * 5)
    del e
    e = native.Engine(engine_dir)
    model, ids = e.pack_tokens(a)
    assert model == "m" and ids.dtype == np.uint32 and ids.tolist() == list(range(40))
    assert e.pack_tokens(b)[0] == b"m-bytes"
    assert e.match_prefix("m", list(range(100))) == (a, 40)
    assert e.match_prefix("m", list(range(20)) + [999, 999, 1]) == (c, 22)
    assert e.match_prefix("m", list(range(10))) == (c, 10)  # short: ties to the newest
    assert e.match_prefix(b"m-bytes", np.arange(100, dtype=np.uint16)) == (b, 70)
    assert e.match_prefix("m-bytes", list(range(5))) == (b, 5)  # a str is its UTF-8 bytes
    assert e.match_prefix("m", [5, 6]) == (None, 0)
    assert e.match_prefix("other", list(range(100))) == (None, 0)


def test_owner_scoping(engine, rng):
    a = write(engine, rng, list(range(48)), owner=1)
    b = write(engine, rng, list(range(32)), owner=2)
    assert engine.match_prefix("m", list(range(64))) == (a, 48)
    assert engine.match_prefix("m", list(range(64)), owner=2) == (b, 32)
    assert engine.match_prefix("m", list(range(64)), owner=3) == (None, 0)


def test_a_pack_holds_one_record_and_unknown_packs_are_refused(engine, rng):
    a = write(engine, rng, [1, 2, 3])
    plain = engine.mem_write_pack(1, random_key(rng), payloads(rng), 10.0)
    with pytest.raises(ValueError, match="already has token ids"):
        engine.add_pack_tokens(a, "m", [4, 5])
    assert engine.pack_tokens(a)[1].tolist() == [1, 2, 3]
    assert engine.pack_tokens(plain) is None
    with pytest.raises(RuntimeError, match="not found"):
        engine.add_pack_tokens(999, "m", [1])
    with pytest.raises(RuntimeError, match="not found"):
        engine.pack_tokens(999)


@pytest.mark.parametrize(
    "model, ids, error, message",
    [
        ("m", [], ValueError, "at least one token id"),
        ("m", np.array([], dtype=np.int32), ValueError, "at least one token id"),
        ("m", [1, -1], ValueError, "id -1 at position 1 is outside"),
        ("m", [2**32], ValueError, "id 4294967296 at position 0 is outside"),
        ("m", [2**70], ValueError, "is outside"),
        ("m", np.array([3, -2], dtype=np.int8), ValueError, "id -2 at position 1"),
        ("m", np.array([2**40], dtype=np.uint64), ValueError, "is outside"),
        ("m", np.array([1.0, 2.0]), TypeError, "dtype float64"),
        ("m", np.array([True]), TypeError, "dtype bool"),
        ("m", np.zeros((2, 2), dtype=np.int32), ValueError, "1-D array"),
        ("m", [1, 2.5], TypeError, "item 1 is 'float'"),
        ("m", [True], TypeError, "item 0 is 'bool'"),
        ("m", "abc", TypeError, "not 'str'"),
        ("m", b"abc", TypeError, "not 'bytes'"),
        ("m", 5, TypeError, "not 'int'"),
        ("", [1], ValueError, "1 to 256 bytes, got 0"),
        ("x" * 257, [1], ValueError, "got 257"),
        ("é" * 129, [1], ValueError, "got 258"),
        (7, [1], TypeError, "expected str or bytes, not 'int'"),
        (None, [1], TypeError, "expected str or bytes"),
    ],
)
def test_bad_arguments_are_refused_and_write_nothing(engine_dir, rng, model, ids, error, message):
    e = native.Engine(engine_dir)
    pack = e.mem_write_pack(1, random_key(rng), payloads(rng), 10.0)
    with pytest.raises(error, match=message):
        e.add_pack_tokens(pack, model, ids)
    assert e.pack_tokens(pack) is None
    path = os.path.join(engine_dir, FILE)
    assert not os.path.exists(path) or os.path.getsize(path) == 0
    # match_prefix converts the same way.
    with pytest.raises(error, match=message):
        e.match_prefix(model, ids)


def test_the_longest_identity_and_extreme_ids_are_kept(engine, rng):
    pack = engine.mem_write_pack(1, random_key(rng), payloads(rng), 10.0)
    ids = np.array([0, 2**32 - 1, 5], dtype=np.uint64)
    engine.add_pack_tokens(pack, b"\x00" * 256, ids)
    model, got = engine.pack_tokens(pack)
    assert model == b"\x00" * 256 and got.tolist() == [0, 2**32 - 1, 5]


def test_deleted_packs_leave_the_index_at_once_and_compaction_drops_their_records(engine_dir, rng):
    e = native.Engine(engine_dir)
    keep = write(e, rng, list(range(20)), owner=1)
    deleted = write(e, rng, list(range(40)), owner=1)
    gone_owner = write(e, rng, list(range(60)), owner=2)
    evicted = write(e, rng, list(range(80)), owner=3, salience=0.0)
    assert e.match_prefix("m", list(range(100))) == (evicted, 80)
    assert e.evict_draft_packs(10.0, owner=3) == 1
    assert e.match_prefix("m", list(range(100))) == (gone_owner, 60)
    assert e.delete_owner(2) == 1
    assert e.match_prefix("m", list(range(100))) == (deleted, 40)
    e.delete_pack(deleted)
    assert e.match_prefix("m", list(range(100))) == (keep, 20)
    path = os.path.join(engine_dir, FILE)
    before = os.path.getsize(path)
    e.compact()
    assert os.path.getsize(path) < before
    del e
    e = native.Engine(engine_dir)
    assert e.match_prefix("m", list(range(100))) == (keep, 20)
    assert e.pack_tokens(keep)[1].tolist() == list(range(20))


def test_budget_eviction_takes_packs_out_of_the_index(engine, rng):
    packs = [write(engine, rng, list(range(16 * (i + 1))), salience=float(i)) for i in range(6)]
    engine.set_max_bytes(engine.status()["bytes_used"] // 2)
    served = [p for p in packs if engine.pack_exists(p)]
    assert len(served) < len(packs)
    pack, n = engine.match_prefix("m", list(range(200)))
    assert pack in served and n == 16 * (packs.index(pack) + 1)
    assert n == max(16 * (packs.index(p) + 1) for p in served)


def test_snapshot_and_restore_carry_the_ids(engine, rng, tmp_path):
    a = write(engine, rng, list(range(33)))
    engine.snapshot(str(tmp_path / "snap.tar"))
    restored = native.Engine.restore_from(str(tmp_path / "snap.tar"), str(tmp_path / "restored"))
    assert restored.match_prefix("m", list(range(50))) == (a, 33)
    assert restored.pack_tokens(a)[1].tolist() == list(range(33))


def test_export_and_import_carry_the_ids_and_images_without_them_still_import(engine, rng, tmp_path):
    a = write(engine, rng, list(range(33)), model="model-x")
    plain = engine.mem_write_pack(1, random_key(rng), payloads(rng), 10.0)
    other = native.Engine(str(tmp_path / "other"))
    moved = other.import_pack(engine.export_pack(a), owner=5)
    assert other.pack_tokens(moved)[0] == "model-x"
    assert other.match_prefix("model-x", list(range(40)), owner=5) == (moved, 33)
    image = engine.export_pack(plain)
    assert image[10:12] == b"\x00\x00"  # an image without ids is the old format byte for byte
    assert other.pack_tokens(other.import_pack(image)) is None
    # A damaged image is refused before anything is written.
    bad = bytearray(engine.export_pack(a))
    bad[10] = 3
    count = other.pack_count()
    with pytest.raises(RuntimeError, match="damaged"):
        other.import_pack(bytes(bad))
    assert other.pack_count() == count


def test_a_torn_tail_is_ignored_and_the_next_append_is_found(engine_dir, rng):
    e = native.Engine(engine_dir)
    a = write(e, rng, list(range(20)))
    b = write(e, rng, list(range(30)))
    del e
    path = os.path.join(engine_dir, FILE)
    with open(path, "r+b") as f:
        f.truncate(os.path.getsize(path) - 5)
    e = native.Engine(engine_dir)
    assert e.pack_tokens(b) is None
    assert e.match_prefix("m", list(range(40))) == (a, 20)
    e.add_pack_tokens(b, "m", list(range(25)))
    del e
    e = native.Engine(engine_dir)
    assert e.match_prefix("m", list(range(40))) == (b, 25)


def test_another_handle_sees_new_ids_after_refresh(engine_dir, rng):
    writer = native.Engine(engine_dir)
    reader = native.Engine(engine_dir)
    a = write(writer, rng, list(range(20)))
    assert reader.match_prefix("m", list(range(20))) == (None, 0)
    reader.refresh()
    assert reader.match_prefix("m", list(range(20))) == (a, 20)


def test_a_restore_over_an_older_directory_leaves_none_of_its_ids(tmp_path, rng):
    empty = native.Engine(str(tmp_path / "plain"))
    plain = empty.mem_write_pack(1, random_key(rng), payloads(rng), 10.0)
    empty.snapshot(str(tmp_path / "plain.tar"))
    target = str(tmp_path / "target")
    old = native.Engine(target)
    write(old, rng, list(range(30)))  # the same pack id as `plain`, with ids
    del old
    restored = native.Engine.restore_from(str(tmp_path / "plain.tar"), target)
    assert restored.pack_tokens(plain) is None
    assert restored.match_prefix("m", list(range(30))) == (None, 0)


def test_a_buffered_pack_is_written_before_its_ids(tmp_path, rng):
    e = native.Engine.open_with_write_buffer(str(tmp_path / "e"), 100)
    pack = e.mem_write_pack(1, random_key(rng), payloads(rng), 10.0)
    e.add_pack_tokens(pack, "m", [4, 5, 6])
    del e
    e = native.Engine(str(tmp_path / "e"))
    assert e.pack_exists(pack)
    assert e.match_prefix("m", [4, 5, 6, 7]) == (pack, 3)


def test_matches_run_beside_writes_and_deletions(engine, rng):
    import threading

    keep = write(engine, rng, list(range(64)))
    stop = threading.Event()
    errors = []

    def reader():
        try:
            while not stop.is_set():
                pack, n = engine.match_prefix("m", list(range(100)))
                # Whatever is served at that moment: the kept pack or a longer, newer one.
                assert n >= 64 and (pack == keep or n > 64)
        except Exception as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=reader) for _ in range(3)]
    for t in threads:
        t.start()
    for i in range(30):
        p = write(engine, rng, list(range(64 + i + 1)))
        engine.delete_pack(p)
    stop.set()
    for t in threads:
        t.join()
    assert not errors
    assert engine.match_prefix("m", list(range(100))) == (keep, 64)


def test_metadata_and_model_records_survive_reopen_compaction_snapshot_and_moves(engine_dir, rng, tmp_path):
    e = native.Engine(engine_dir)
    a = write(e, rng, list(range(40)))
    b = e.mem_write_pack(1, random_key(rng), payloads(rng), 10.0)
    e.add_pack_tokens(b, "m", np.arange(20), meta=bytes(range(255)))
    c = e.mem_write_pack(2, random_key(rng), payloads(rng), 10.0)
    e.add_pack_tokens(c, "m", [1, 2, 3], meta=bytearray(b"\x00c"))
    gone = e.mem_write_pack(1, random_key(rng), payloads(rng), 10.0)
    e.add_pack_tokens(gone, "m", [9], meta=b"gone")
    e.set_model_record("m", b"old")
    e.set_model_record("m", memoryview(b"config of m"))
    assert e.model_record("m") == b"config of m" and e.model_record(b"other") is None
    e.delete_pack(gone)
    e.compact()

    def check(x, first=a, second=b):
        assert x.pack_meta(first) == ("m", 40, b"")
        assert x.pack_meta(second) == ("m", 20, bytes(range(255)))
        assert x.model_record("m") == b"config of m"

    del e
    e = native.Engine(engine_dir)
    check(e)
    ids, counts = e.prefix_packs("m", 1)
    assert ids.dtype == np.uint64 and counts.dtype == np.uint32
    assert ids.tolist() == [a, b] and counts.tolist() == [40, 20]
    assert e.prefix_packs("m", 2)[0].tolist() == [c] and e.prefix_packs("x", 1)[0].size == 0
    assert e.pack_meta(e.mem_write_pack(1, random_key(rng), payloads(rng), 10.0)) is None

    e.snapshot(str(tmp_path / "snap.tar"))
    check(native.Engine.restore_from(str(tmp_path / "snap.tar"), str(tmp_path / "restored")))
    other = native.Engine(str(tmp_path / "other"))
    moved = other.import_pack(e.export_pack(b), owner=5)
    assert other.pack_meta(moved) == ("m", 20, bytes(range(255)))
    assert other.model_record("m") == b"config of m"  # the target had none
    assert other.prefix_packs("m", 5)[1].tolist() == [20]


@pytest.mark.parametrize("call, error, message", [
    (lambda e, p: e.add_pack_tokens(p, "m", [1], meta=b"x" * 256), ValueError, "at most 255 bytes, got 256"),
    (lambda e, p: e.add_pack_tokens(p, "m", [1], meta="text"), TypeError, "meta"),
    (lambda e, p: e.set_model_record("m", b"x" * ((1 << 20) + 1)), ValueError, "at most 1048576 bytes"),
    (lambda e, p: e.set_model_record("", b"x"), ValueError, "got 0"),
    (lambda e, p: e.set_model_record("m", None), TypeError, "data"),
    (lambda e, p: e.prefix_packs("m", -1), OverflowError, "owner"),
    (lambda e, p: e.pack_meta(p + 100), RuntimeError, "not found"),
])
def test_bad_metadata_arguments_are_refused_and_write_nothing(engine_dir, rng, call, error, message):
    e = native.Engine(engine_dir)
    pack = e.mem_write_pack(1, random_key(rng), payloads(rng), 10.0)
    with pytest.raises(error, match=message):
        call(e, pack)
    assert e.pack_meta(pack) is None and e.model_record("m") is None
    path = os.path.join(engine_dir, FILE)
    assert not os.path.exists(path) or os.path.getsize(path) == 0


def test_a_damaged_metadata_blob_is_reported_and_its_pack_never_matched(engine_dir, rng):
    e = native.Engine(engine_dir)
    a = write(e, rng, list(range(30)))
    b = e.mem_write_pack(1, random_key(rng), payloads(rng), 10.0)
    e.add_pack_tokens(b, "m", list(range(40)), meta=b"blob of b")
    del e
    path = os.path.join(engine_dir, FILE)
    data = bytearray(open(path, "rb").read())
    data[data.index(b"blob of b") + 2] ^= 0x20
    open(path, "wb").write(bytes(data))
    e = native.Engine(engine_dir)
    with pytest.raises(RuntimeError, match=f"token record of pack {b} .* is damaged"):
        e.pack_meta(b)
    assert e.pack_tokens(b) is None
    assert e.match_prefix("m", list(range(50))) == (a, 30)
    assert e.prefix_packs("m", 1)[0].tolist() == [a]
