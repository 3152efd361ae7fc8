"""Plain-key reads over a corpus larger than the hot-key cache (the 4,096 newest cells): cell
and pack reads return the corpus's best, not the cache's: exactly below the graph threshold
(for one owner too, and again after a reopen), and nearly all of it past the threshold, where
the graph answers."""

import numpy as np
import pytest

HOT = 4096
N_PACKS = HOT + 600
DIM = 16
NEVER = 1 << 40
LAYER = [(0, np.zeros(4, np.float32))]


def best(keys, owners, q, k, owner=None):
    scores = keys.astype(np.float64) @ q
    if owner is not None:
        scores = np.where(owners == owner, scores, -np.inf)
    return list(np.argsort(-scores, kind="stable")[:k] + 1)  # pack ids start at 1


def write(engine, keys, owners):
    engine.mem_write_batch_packs([(int(o), k, LAYER, 50.0, None) for k, o in zip(keys, owners)])
    assert engine.status()["slb_occupancy"] == HOT


def test_below_the_graph_threshold_plain_reads_return_the_exact_best(engine_dir):
    from keelvault import _native

    # Packs 1-10 (owner 1) lie far along a direction c, 11-20 (owner 2) not as far, all older
    # than every pack the cache holds; the newest lean towards c a little, so that the cache
    # alone has plenty of (worse) hits for a query along c.
    rng = np.random.default_rng(3)
    c = rng.standard_normal(DIM).astype(np.float32)
    c /= np.linalg.norm(c)
    keys = rng.standard_normal((N_PACKS, DIM)).astype(np.float32)
    keys[:10] += 8 * c
    keys[10:20] += 4 * c
    keys[N_PACKS - HOT:] += c
    owners = np.where(np.arange(N_PACKS) % 2 == 0, 1, 2)
    owners[:10], owners[10:20] = 1, 2
    engine = _native.Engine(engine_dir, vamana_threshold=NEVER)
    write(engine, keys, owners)

    truth = best(keys, owners, c, 10)
    assert sorted(truth) == list(range(1, 11))
    assert [r["pack_id"] for r in engine.mem_read_pack(c, 10)] == truth
    for owner in (1, 2):
        assert [r["pack_id"] for r in engine.mem_read_pack(c, 10, owner)] == best(keys, owners, c, 10, owner)
    # A cell read finds the same packs' key cells (each pack is its key cell, then its layer).
    cells = engine.mem_read(c, 10, 2)
    assert [r.owner for r in cells] == [2] * 10
    assert sorted(r.cell_id // 2 + 1 for r in cells) == sorted(best(keys, owners, c, 10, 2))

    # Reopened, the cache holds the newest again; the stored keys are a lossy copy, so the far
    # packs come back, perhaps in another order.
    del engine
    again = _native.Engine(engine_dir, vamana_threshold=NEVER)
    assert again.status()["slb_occupancy"] == HOT
    for owner in (None, 1):
        assert sorted(r["pack_id"] for r in again.mem_read_pack(c, 10, owner)) == list(range(1, 11))


def test_past_the_graph_threshold_plain_reads_find_the_corpus_best(engine_dir):
    from keelvault import _native

    # Unit keys around 70 topics, queries near stored keys of the packs the cache does not hold.
    rng = np.random.default_rng(4)
    centres = rng.standard_normal((70, DIM)).astype(np.float32)
    keys = centres[rng.integers(0, 70, N_PACKS)] + 0.5 * rng.standard_normal((N_PACKS, DIM)).astype(np.float32)
    keys /= np.linalg.norm(keys, axis=1, keepdims=True)
    owners = np.where(np.arange(N_PACKS) % 3 == 0, 2, 1)
    engine = _native.Engine(engine_dir, vamana_threshold=2000)
    write(engine, keys, owners)
    assert engine.has_vamana()

    old = rng.integers(0, N_PACKS - HOT, 30)
    queries = keys[old] + 0.05 * rng.standard_normal((30, DIM)).astype(np.float32)
    found = total = 0
    for q in queries:
        for owner in (None, 2):
            truth = best(keys, owners, q, 10, owner)
            got = [r["pack_id"] for r in engine.mem_read_pack(q, 10, owner)]
            assert truth[0] in got  # the stored key the query was made from (of an old pack)
            found += len(set(got) & set(truth))
            total += 10
    assert found / total >= 0.95
