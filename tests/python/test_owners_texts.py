import numpy as np
import pytest

from keelvault import _native as kv
from support import random_key

ROW_KEYS = ["pack_id", "owner", "tier", "importance", "text"]


@pytest.fixture
def rng():
    return np.random.default_rng(5)


@pytest.fixture
def filled(engine, rng):
    """Packs: owner 3 (importance 10, text), owner 1 (importance 70, Validated), owner 3 (importance 30)."""
    a = engine.mem_write_pack(3, random_key(rng), [], 5.0, text="first")
    b = engine.mem_write_pack(1, random_key(rng), [], 65.0)
    c = engine.mem_write_pack(3, random_key(rng), [], 25.0, text="third")
    return a, b, c


def test_owners(engine, filled):
    a, b, c = filled
    assert engine.list_owners() == [1, 3]
    assert engine.owner_exists(3) and not engine.owner_exists(2)
    assert engine.delete_owner(2) == 0
    assert engine.delete_owner(3) == 2
    assert engine.list_owners() == [1]
    assert not engine.pack_exists(a) and not engine.pack_exists(c) and engine.pack_exists(b)
    assert engine.pack_count() == 1


def test_delete_pack(engine, filled):
    a, b, c = filled
    engine.delete_pack(b)
    assert not engine.pack_exists(b) and engine.pack_count() == 2
    with pytest.raises(RuntimeError, match=f"^pack not found: {b}$"):
        engine.delete_pack(b)


def test_list_packs_orders_by_importance(engine, filled):
    a, b, c = filled
    rows = engine.list_packs(fetch_text=True)
    assert [list(r) for r in rows] == [ROW_KEYS] * 3
    assert [r["pack_id"] for r in rows] == [b, c, a]
    assert rows[0] == {"pack_id": b, "owner": 1, "tier": 1, "importance": 70.0, "text": None}
    assert rows[1]["text"] == "third" and rows[2]["text"] == "first"
    assert all(r["text"] is None for r in engine.list_packs(fetch_text=False))
    assert [r["pack_id"] for r in engine.list_packs(3, fetch_text=np.bool_(True))] == [c, a]


def test_list_packs_fetch_text_is_a_required_bool(engine, filled):
    with pytest.raises(TypeError):
        engine.list_packs()
    with pytest.raises(TypeError):
        engine.list_packs(None, True)  # keyword-only
    with pytest.raises(TypeError):
        engine.list_packs(fetch_text=1)


def test_list_packs_metadata(engine, filled):
    a, b, c = filled
    meta = engine.list_packs_metadata()
    assert list(meta) == ["pack_ids", "owners", "tiers", "importances"]
    assert meta["pack_ids"].tolist() == [b, c, a]
    assert meta["owners"].tolist() == [1, 3, 3]
    assert meta["tiers"].tolist() == [1, 0, 0]
    assert meta["importances"].tolist() == [70.0, 30.0, 10.0]
    assert engine.list_packs_metadata(owner=1)["pack_ids"].tolist() == [b]


def test_list_packs_metadata_on_an_empty_engine(engine):
    meta = engine.list_packs_metadata()
    expected = {"pack_ids": np.uint64, "owners": np.uint64, "tiers": np.uint8, "importances": np.float32}
    for name, dtype in expected.items():
        assert meta[name].dtype == dtype and meta[name].shape == (0,)
    assert engine.list_packs(fetch_text=True) == [] and engine.list_owners() == []


def test_texts(engine, filled):
    a, b, c = filled
    assert engine.pack_text(a) == "first" and engine.pack_text(b) is None
    engine.set_pack_text(b, "now set \u00e9")
    assert engine.pack_text(b) == "now set \u00e9"
    engine.set_pack_texts([(a, "A"), (c, "C")])
    assert (engine.pack_text(a), engine.pack_text(c)) == ("A", "C")
    engine.set_pack_texts([])


def test_text_errors_write_nothing(engine, filled):
    a, b, c = filled
    with pytest.raises(RuntimeError) as e:
        engine.set_pack_text(99, "x")
    assert str(e.value) == "pack not found: 99"
    assert engine.pack_text(99) is None
    with pytest.raises(RuntimeError, match="^pack not found: 99$"):
        engine.set_pack_texts([(a, "changed"), (99, "x")])
    assert engine.pack_text(a) == "first"
    with pytest.raises(ValueError, match="expected tuple of length 2, but got tuple of length 3"):
        engine.set_pack_texts([(a, "x", 1)])
    with pytest.raises(TypeError):
        engine.set_pack_texts([(a, b"bytes")])
    with pytest.raises(TypeError):
        engine.set_pack_text(a, None)
    for call, name in [(lambda: engine.set_pack_text(a, "x\ud800"), "text"),
                       (lambda: engine.set_pack_texts([(b, "fine"), (a, "\udfff")]), "entries")]:
        with pytest.raises(ValueError, match=f"^argument '{name}': .*surrogates not allowed"):
            call()
    assert engine.pack_text(a) == "first" and engine.pack_text(b) is None


def test_texts_keep_nul_bytes_exactly(engine_dir, rng):
    texts = ["\0", "a\0b", "\0\0trailing\0", "\u00e9\0\U0001f600"]
    eng = kv.Engine(engine_dir)
    ids = [eng.mem_write_pack(1, random_key(rng), [], 1.0, text=texts[0])]
    ids += eng.mem_write_batch_packs([(1, random_key(rng), [], 1.0, texts[1])])
    ids.append(eng.mem_write_pack(1, random_key(rng), [], 1.0))
    eng.set_pack_text(ids[2], texts[2])
    ids.append(eng.mem_write_pack_tokens(1, np.ones((2, 4), np.float32), [], 1.0))
    eng.set_pack_texts([(ids[3], texts[3])])
    del eng
    eng = kv.Engine(engine_dir)
    assert [eng.pack_text(i) for i in ids] == texts
    assert [row["text"] for row in eng.list_packs(fetch_text=True)] == texts


def test_deletions_and_texts_persist(engine_dir, rng):
    eng = kv.Engine(engine_dir)
    a = eng.mem_write_pack(1, random_key(rng), [], 1.0)
    b = eng.mem_write_pack(2, random_key(rng), [], 1.0)
    eng.set_pack_text(b, "kept")
    eng.delete_pack(a)
    del eng
    eng = kv.Engine(engine_dir)
    assert not eng.pack_exists(a) and eng.pack_exists(b)
    assert eng.list_owners() == [2] and eng.pack_text(b) == "kept"
