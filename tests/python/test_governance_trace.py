import numpy as np
import pytest

from support import random_key


@pytest.fixture
def rng():
    return np.random.default_rng(3)


def pack(engine, rng, salience, owner=1):
    return engine.mem_write_pack(owner, random_key(rng), [], salience)


def test_decay_and_eviction(engine, rng):
    low = pack(engine, rng, 0.0)  # importance 5, Draft
    high = pack(engine, rng, 95.0)  # importance 100, Core
    assert engine.pack_importance(low) == pytest.approx(5.0)
    engine.advance_days(30.0)
    assert engine.pack_importance(low) < 5.0
    assert engine.evict_draft_packs(1.0) == 0
    assert engine.evict_draft_packs(10.0, owner=2) == 0
    assert engine.evict_draft_packs(10.0, owner=1) == 1
    assert not engine.pack_exists(low) and engine.pack_exists(high)
    assert engine.pack_importance(low) is None


def test_sweep_now_defaults_evict_below_15_without_decay(engine, rng):
    low = pack(engine, rng, 5.0)  # importance 10
    mid = pack(engine, rng, 15.0)  # importance 20
    assert engine.sweep_now() == 1
    assert not engine.pack_exists(low) and engine.pack_exists(mid)
    assert engine.pack_importance(mid) == pytest.approx(20.0)  # no decay
    assert engine.sweep_now(hours=0.0, eviction_threshold=25.0) == 1


def test_sweep_now_with_hours_decays_first(engine, rng):
    p = pack(engine, rng, 15.0)
    engine.sweep_now(24.0 * 60, 0.0)
    assert engine.pack_importance(p) < 20.0


def test_argument_types(engine, rng):
    with pytest.raises(TypeError):
        engine.advance_days("1")
    with pytest.raises(TypeError):
        engine.evict_draft_packs(None)
    with pytest.raises(OverflowError):
        engine.evict_draft_packs(1.0, owner=-1)


def test_typed_edges(engine, rng):
    a, b, c = (pack(engine, rng, 1.0) for _ in range(3))
    engine.add_pack_edge(a, b, 3)
    engine.add_pack_edge(a, c, 2)
    engine.add_pack_link(b, c)
    assert engine.pack_supports(a) == [b] and engine.pack_supports(b) == [a]
    assert engine.pack_contradicts(a) == [c]
    assert engine.pack_links_by_type(b, 1) == [c]
    assert sorted(engine.pack_links(a)) == [b, c]
    assert engine.status()["trace_edges"] == 6  # both directions


def test_edge_type_is_validated_before_the_engine(engine, rng):
    a, b = pack(engine, rng, 1.0), pack(engine, rng, 1.0)
    with pytest.raises(RuntimeError) as e:
        engine.add_pack_edge(a, b, 4)
    assert str(e.value) == "Invalid edge_type 4. Valid: 0=CausedBy, 1=Follows, 2=Contradicts, 3=Supports"
    assert engine.pack_links(a) == [] and engine.status()["trace_edges"] == 0
    with pytest.raises(RuntimeError) as e:
        engine.pack_links_by_type(a, 7)
    assert str(e.value) == "Invalid edge_type 7"
    with pytest.raises(OverflowError):
        engine.add_pack_edge(a, b, 2**64)
    with pytest.raises(OverflowError):
        engine.add_pack_edge(a, b, -1)


def test_edges_to_missing_packs(engine, rng):
    a = pack(engine, rng, 1.0)
    with pytest.raises(RuntimeError, match="^pack not found: 77$"):
        engine.add_pack_edge(a, 77, 0)
    with pytest.raises(RuntimeError, match="^pack not found: 77$"):
        engine.add_pack_link(77, a)
    assert engine.pack_links(77) == []


def test_edges_persist_across_a_reopen(engine_dir, rng):
    from keelvault import _native as kv

    eng = kv.Engine(engine_dir)
    a, b = pack(eng, rng, 1.0), pack(eng, rng, 1.0)
    eng.add_pack_edge(a, b, 3)
    del eng
    eng = kv.Engine(engine_dir)
    assert eng.pack_supports(b) == [a]
