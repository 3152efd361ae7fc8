"""Reads past the graph index's threshold: the per-token stage takes its shortlist from the graph
(approximate), the exact-reads switch scans every cell as below the threshold, owner filters and
deletions hold, the batch path equals separate reads, and the graph follows writes."""

import shutil
import struct

import numpy as np
import pytest

from support import encode

N_PACKS = 1500
THRESHOLD = 1000  # cells: each pack is a key cell and one layer cell
DIM = 16
NEVER = 1 << 40


def pack_key(rng, centre):
    return encode(centre + 0.6 * rng.standard_normal((4, DIM)).astype(np.float32))


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    """A directory of N_PACKS packs around 30 topics (owners 1, 2 and, for ten packs, 3) whose
    graph index is active, and queries near stored packs."""
    from keelvault import _native

    rng = np.random.default_rng(5)
    centres = rng.standard_normal((30, DIM)).astype(np.float32) * 2
    path = tmp_path_factory.mktemp("graph") / "engine"
    engine = _native.Engine(str(path), vamana_threshold=THRESHOLD)
    layer = [(0, np.zeros(8, np.float32))]
    writes = []
    for i in range(N_PACKS):
        owner = 3 if i % 150 == 7 else (2 if i % 5 == 0 else 1)
        writes.append((owner, pack_key(rng, centres[i % 30]), layer, 50.0, None))
    for a in range(0, N_PACKS, 300):
        engine.mem_write_batch_packs(writes[a:a + 300])
    assert engine.has_vamana() and engine.pipeline_stage_count() == 3
    del engine
    queries = [pack_key(rng, centres[j % 30]) for j in range(30)]
    return path, queries


def opened(corpus, tmp_path, name, threshold=THRESHOLD):
    from keelvault import _native

    path, _ = corpus
    copy = tmp_path / name
    shutil.copytree(path, copy)
    return _native.Engine(str(copy), vamana_threshold=threshold)


def ranked(results):
    return [(r["pack_id"], r["score"]) for r in results]


def test_the_switch_makes_reads_past_the_threshold_exact(corpus, tmp_path):
    _, queries = corpus
    exact = opened(corpus, tmp_path, "exact", threshold=NEVER)
    switched = opened(corpus, tmp_path, "switched")
    graph = opened(corpus, tmp_path, "graph")
    assert not exact.has_vamana() and switched.has_vamana()
    assert switched.exact_reads() is False
    switched.set_exact_reads(True)
    assert switched.exact_reads() is True
    found = 0
    for q in queries:
        want = exact.mem_read_pack(q, 10)
        assert ranked(switched.mem_read_pack(q, 10)) == ranked(want)
        found += len({r["pack_id"] for r in graph.mem_read_pack(q, 10)} & {r["pack_id"] for r in want})
    # Without the switch the shortlist is the graph's, approximate: nearly the same packs.
    assert found / (10 * len(queries)) >= 0.9
    switched.set_exact_reads(False)
    assert ranked(switched.mem_read_pack(queries[0], 10)) == ranked(graph.mem_read_pack(queries[0], 10))


def test_owner_filters_and_deletions_hold_past_the_threshold(corpus, tmp_path):
    _, queries = corpus
    graph = opened(corpus, tmp_path, "graph")
    exact = opened(corpus, tmp_path, "exact", threshold=NEVER)
    for q in queries[:10]:
        two = graph.mem_read_pack(q, 10, 2)
        assert len(two) == 10 and {r["owner"] for r in two} == {2}
        # Ten packs in all: the graph leaves too few of them, and the owner's cells are scanned.
        assert ranked(graph.mem_read_pack(q, 5, 3)) == ranked(exact.mem_read_pack(q, 5, 3))
    top = graph.mem_read_pack(queries[0], 3)
    graph.delete_pack(top[0]["pack_id"])
    after = graph.mem_read_pack(queries[0], 10)
    assert top[0]["pack_id"] not in {r["pack_id"] for r in after}
    assert top[1]["pack_id"] in {r["pack_id"] for r in after}


def test_batch_reads_equal_separate_reads_past_the_threshold(corpus, tmp_path):
    _, queries = corpus
    batch = opened(corpus, tmp_path, "batch")
    single = opened(corpus, tmp_path, "single")
    owners = [None, 2, 3] * 10
    got = batch.mem_read_pack_batch(queries, 5, owners)
    for q, owner, results in zip(queries, owners, got):
        assert ranked(results) == ranked(single.mem_read_pack(q, 5, owner))


def node_count(path):
    with open(path / "vamana.idx", "rb") as f:
        return struct.unpack("<Q", f.read(32)[24:32])[0]


def test_packs_written_after_a_reopen_are_linked_and_found(corpus, tmp_path):
    from keelvault import _native

    engine = opened(corpus, tmp_path, "grow")
    path = tmp_path / "grow"
    before = node_count(path)
    rng = np.random.default_rng(9)
    fresh = [encode(rng.standard_normal((4, DIM)).astype(np.float32) * 3) for _ in range(20)]
    ids = [engine.mem_write_pack(1, k, [], 50.0) for k in fresh]
    for pid, k in zip(ids, fresh):
        assert engine.mem_read_pack(k, 1)[0]["pack_id"] == pid
    # Twenty nodes are far from an eighth of the graph: the file is rewritten at flush, and at
    # release for what came after.
    assert node_count(path) == before
    engine.flush()
    assert node_count(path) == before + 20
    more = encode(rng.standard_normal((4, DIM)).astype(np.float32) * 3)
    ids.append(engine.mem_write_pack(1, more, [], 50.0))
    del engine
    assert node_count(path) == before + 21
    again = _native.Engine(str(path), vamana_threshold=THRESHOLD)
    assert again.has_vamana()
    assert again.mem_read_pack(fresh[3], 1)[0]["pack_id"] == ids[3]


def test_a_single_pack_write_that_crosses_the_threshold_activates_the_graph(engine_dir):
    from keelvault import _native

    engine = _native.Engine(engine_dir, vamana_threshold=6)
    rng = np.random.default_rng(3)
    for i in range(3):
        assert not engine.has_vamana()
        engine.mem_write_pack(1, encode(rng.standard_normal((2, DIM)).astype(np.float32)), [(0, np.ones(4, np.float32))], 1.0)
    assert engine.has_vamana() and engine.pipeline_stage_count() == 3
