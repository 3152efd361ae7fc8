import numpy as np
import pytest

from keelvault import _native as kv
from support import encode, misaligned, strided


@pytest.fixture
def rng():
    return np.random.default_rng(11)


def vec(rng, n=16):
    return rng.standard_normal(n).astype(np.float32)


def with_value(a, i, x):
    a = a.copy()
    a[i] = x
    return a


def test_write_and_read_a_cell(engine, rng):
    key, value = vec(rng), vec(rng, 8)
    cid = engine.mem_write(3, 5, key, value, 20.0, None)
    assert cid == 0 and engine.cell_count() == 1
    [r] = engine.mem_read(key, 4, None)
    assert isinstance(r, kv.ReadResult)
    assert (r.cell_id, r.owner, r.layer) == (cid, 3, 5)
    assert isinstance(r.score, float) and r.score > 0
    assert r.tier == engine.cell_tier(cid) == 0
    assert r.importance == pytest.approx(engine.cell_importance(cid))
    assert r.importance == pytest.approx(28.0)  # salience + 5, then + 3 for the read
    assert np.corrcoef(r.key(), key)[0, 1] > 0.95 and len(r.value()) == 8
    assert repr(r).startswith(f"ReadResult(cell_id={cid}, owner=3, score=")
    assert engine.mem_read(key, 4, 4) == []  # another owner


def test_parent_links_give_ancestors(engine, rng):
    a = engine.mem_write(1, 0, vec(rng), vec(rng), 1.0, None)
    b = engine.mem_write(1, 0, vec(rng), vec(rng), 1.0, a)
    c = engine.mem_write(1, 0, vec(rng), vec(rng), 1.0, b)
    assert sorted(engine.trace_ancestors(c)) == [a, b]
    assert engine.trace_ancestors(a) == []


def test_batch_write_in_input_order(engine, rng):
    keys = [vec(rng) for _ in range(3)]
    ids = engine.mem_write_batch([(1, i, k, vec(rng), 1.0, None) for i, k in enumerate(keys)])
    assert ids == [0, 1, 2]
    assert engine.mem_read(keys[1], 1, 1)[0].layer == 1
    assert engine.mem_write_batch([]) == []


@pytest.mark.parametrize(
    "bad,exc,message",
    [
        (lambda r: (1, 0, vec(r), vec(r), 1.0), ValueError, "expected tuple of length 6, but got tuple of length 5"),
        (lambda r: [1, 0, vec(r), vec(r), 1.0, None], TypeError, None),
        (lambda r: (1, 70000, vec(r), vec(r), 1.0, None), OverflowError, None),
        (lambda r: (1, 0, with_value(vec(r), 3, np.nan), vec(r), 1.0, None), ValueError,
         "argument 'key': value nan at index 3 is not finite"),
        (lambda r: (1, 2, vec(r), with_value(vec(r, 40), 33, -np.inf), 1.0, None), ValueError,
         "cell 1 of the batch: value -inf at index 33 of layer 2 is not finite, which a 4-bit group cannot hold "
         "(its group would read back as NaN or the value as 0); store it at precision f16 or f32"),
        (lambda r: (1, 0, vec(r), vec(r), float("nan"), None), ValueError, "argument 'salience': nan is not finite"),
        (lambda r: (1, 0, vec(r), vec(r).astype(np.float64), 1.0, None), TypeError, None),
        (lambda r: (1, 0, vec(r), vec(r), 1.0, -3), OverflowError, None),
    ],
)
def test_batch_write_rejects_bad_requests_and_writes_nothing(engine, rng, bad, exc, message):
    good = (1, 0, vec(rng), vec(rng), 1.0, None)
    with pytest.raises(exc) as e:
        engine.mem_write_batch([good, bad(rng)])
    if message:
        assert str(e.value) == message
    assert engine.cell_count() == 0
    assert engine.mem_write_batch([good]) == [0]  # no cell id was taken


def test_single_write_argument_errors(engine, rng):
    with pytest.raises(TypeError):
        engine.mem_write(1, 0, vec(rng), vec(rng), 1.0)  # parent_cell_id is required
    with pytest.raises(TypeError):
        engine.mem_read(vec(rng), 1)  # owner is required
    for value in (np.inf, np.nan):  # a 4-bit group cannot hold either
        with pytest.raises(ValueError, match=r"^value (inf|nan) at index 5 of layer 4 is not finite, which a 4-bit"):
            engine.mem_write(1, 4, vec(rng), with_value(vec(rng), 5, value), 1.0, None)
    assert engine.cell_count() == 0
    assert engine.mem_write(1, 4, vec(rng), vec(rng), 1.0, None) == 0


def test_arrays_of_any_layout_are_copied(engine, rng):
    # Strided and misaligned arrays read as their logical order, as a contiguous copy would.
    key, value = np.arange(32, dtype=np.float32) - 16, np.linspace(-1, 1, 8, dtype=np.float32)
    for k, v in [(key[::2], value[::-1]), (misaligned(key), misaligned(value))]:
        cid = engine.mem_write(1, 0, k, v, 1.0, None)
        [r] = engine.mem_read(np.ascontiguousarray(k), 1, None)
        assert r.cell_id == cid
        assert np.allclose(r.value(), v, atol=0.2)
        assert engine.mem_read(k, 1, None)[0].cell_id == cid


def test_read_tokens(engine, rng):
    tokens = rng.standard_normal((3, 8)).astype(np.float32)
    cid = engine.mem_write(1, 0, encode(tokens), vec(rng), 1.0, None)
    [r] = engine.mem_read_tokens(tokens, 2, None)
    assert r.cell_id == cid
    assert engine.mem_read_tokens(np.asfortranarray(tokens), 2, 1)[0].cell_id == cid
    assert engine.mem_read_tokens(np.zeros((0, 8), np.float32), 2, None) == []
    with pytest.raises(TypeError):
        engine.mem_read_tokens(tokens.ravel(), 2, None)


def test_lookups_that_find_nothing_return_none(engine):
    assert engine.cell_tier(123) is None
    assert engine.cell_importance(123) is None
    assert engine.pack_importance(123) is None
    assert engine.trace_ancestors(123) == []
    assert engine.has_vamana() is False
    with pytest.raises(OverflowError):
        engine.cell_tier(-1)
    with pytest.raises(TypeError):
        engine.cell_tier("1")
