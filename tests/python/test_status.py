import inspect
import os
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

from keelvault import _native as kv
from support import random_key, write_packs

STATUS_KEYS = [
    "cell_count",
    "pack_count",
    "segment_count",
    "slb_occupancy",
    "slb_capacity",
    "vamana_active",
    "pipeline_stages",
    "governance_entries",
    "trace_edges",
    "arena_bytes",
    "arena_bytes_per_cell",
    "bytes_used",
    "max_bytes",
    "budget_evicted_packs",
    "budget_evicted_bytes",
]


@pytest.fixture
def rng():
    return np.random.default_rng(13)


def test_status_shape_and_types(engine, rng):
    write_packs(engine, rng, 3)
    s = engine.status()
    assert list(s) == STATUS_KEYS
    assert type(s["vamana_active"]) is bool
    assert all(type(v) is int for k, v in s.items() if k not in ("vamana_active", "max_bytes"))
    assert s["max_bytes"] is None
    assert (s["pack_count"], s["cell_count"], s["pipeline_stages"]) == (3, 9, 2)
    assert s["arena_bytes_per_cell"] == s["arena_bytes"] // 9


def test_pipeline_stage_count(engine):
    assert engine.pipeline_stage_count() == 2


def test_durable_offset_advances_per_write(engine, rng):
    assert engine.durable_offset() == 0
    write_packs(engine, rng, 2)
    assert engine.durable_offset() == 2
    engine.mem_write_batch_packs([(1, random_key(rng), [], 1.0, None)] * 3)
    assert engine.durable_offset() == 5
    engine.flush()
    assert engine.durable_offset() == 5


def test_write_buffer_defers_durability_until_flush(engine_dir, rng):
    eng = kv.Engine.open_with_write_buffer(engine_dir, 100)
    assert isinstance(eng, kv.Engine)
    eng.flush_buffer()  # nothing waiting: a no-op
    key = random_key(rng)
    pid = eng.mem_write_pack(1, key, [], 1.0, text="buffered")
    assert pid == 1 and eng.durable_offset() == 0
    eng.flush_buffer()
    assert eng.durable_offset() == 1
    assert eng.mem_read_pack(key, 1)[0]["pack_id"] == pid and eng.pack_text(pid) == "buffered"


def test_write_buffer_flushes_when_full_and_on_flush(engine_dir, rng):
    eng = kv.Engine.open_with_write_buffer(engine_dir, 2, max_idle_ms=5)
    write_packs(eng, rng, 1)
    assert eng.durable_offset() == 0
    write_packs(eng, rng, 1)
    assert eng.durable_offset() == 2
    write_packs(eng, rng, 1)
    eng.flush()
    assert eng.durable_offset() == 3


def test_open_with_write_buffer_arguments(engine_dir, tmp_path):
    with pytest.raises(TypeError):
        kv.Engine.open_with_write_buffer(1.5, 1)
    with pytest.raises(OverflowError):
        kv.Engine.open_with_write_buffer(engine_dir, -1)
    with pytest.raises(TypeError):
        kv.Engine.open_with_write_buffer(engine_dir, 1.0)
    (tmp_path / "file").write_text("")
    with pytest.raises(RuntimeError):
        kv.Engine.open_with_write_buffer(str(tmp_path / "file" / "x"), 1)


def test_compact(engine, rng):
    r = engine.compact()
    assert list(r) == ["segments_compacted", "cells_moved", "bytes_reclaimed"]
    assert all(type(v) is int for v in r.values())


def test_compaction_reclaims_dead_segments_and_keeps_live_packs(engine_dir, rng):
    eng = kv.Engine(engine_dir, segment_size=4096)
    ids, keys = write_packs(eng, rng, 30)
    for pid in ids[:25]:
        eng.delete_pack(pid)
    r = eng.compact()
    assert r["segments_compacted"] > 0 and r["bytes_reclaimed"] > 0
    for pid, key in zip(ids[25:], keys[25:]):
        assert eng.mem_read_pack(key, 1)[0]["pack_id"] == pid


def metric(text, series):
    m = re.search(r"^" + re.escape(series) + r" (\S+)$", text, re.M)
    return float(m.group(1)) if m else None


def test_metrics_text(engine, rng):
    write_packs(engine, rng, 1)
    text = engine.metrics_prometheus_text()
    assert "# TYPE kvl_issued_offset gauge" in text
    assert metric(text, "kvl_issued_offset") == metric(text, "kvl_durable_offset") is not None
    assert "# TYPE kvl_engine_open_seconds summary" in text


# Every metric of the engine exercised once in a process of its own, so that nothing the other
# tests did is in the process-wide registry: the text before and after all six are recorded.
FRESH_PROCESS_SCRIPT = r"""
import os, sys, tempfile
import numpy as np
from keelvault import _native as kv
from support import random_key, payloads
rng = np.random.default_rng(5)
with tempfile.TemporaryDirectory() as d:
    eng = kv.Engine(os.path.join(d, "a"))
    sys.stdout.write(eng.metrics_prometheus_text() + "\0")
    key = random_key(rng)
    eng.mem_write_pack(1, key, payloads(rng), 1.0)
    eng.mem_read_pack(key, 1, mode="confirmed", timeout_ms=60000)
    eng.snapshot(os.path.join(d, "snap.tar"))
    buffered = kv.Engine.open_with_write_buffer(os.path.join(d, "b"), 100)
    buffered.mem_write_pack(1, random_key(rng), [], 1.0)
    try:
        buffered.mem_read_pack(key, 1, mode="confirmed", timeout_ms=1)
    except RuntimeError:
        pass
    sys.stdout.write(eng.metrics_prometheus_text())
"""

QUANTILES = ("0", "0.5", "0.9", "0.95", "0.99", "0.999", "1")


def summary_shape(name):
    return ([f"# TYPE {name} summary"] + [f'{name}{{quantile="{q}"}}' for q in QUANTILES]
            + [f"{name}_sum", f"{name}_count"])


# What a fresh process renders, values left out: TYPE lines and series names with their labels.
DISK_GAUGES = ["# TYPE kvl_disk_budget_bytes gauge", "kvl_disk_budget_bytes",
               "# TYPE kvl_disk_used_bytes gauge", "kvl_disk_used_bytes"]
FRESH_AFTER_OPEN = [*DISK_GAUGES, *summary_shape("kvl_engine_open_seconds")]
FRESH_AFTER_EVERY_METRIC = [
    "# TYPE kvl_confirmed_read_total counter",
    'kvl_confirmed_read_total{outcome="ok"}',
    'kvl_confirmed_read_total{outcome="timeout"}',
    *summary_shape("kvl_confirmed_read_wait_seconds"),
    *DISK_GAUGES,
    "# TYPE kvl_durable_offset gauge",
    "kvl_durable_offset",
    *summary_shape("kvl_engine_open_seconds"),
    "# TYPE kvl_issued_offset gauge",
    "kvl_issued_offset",
    *summary_shape("kvl_snapshot_write_seconds"),
]


def text_shape(text):
    """Lines without their values; every sample line must end in a number."""
    shape = []
    for line in text.splitlines():
        if line.startswith("#"):
            shape.append(line)
            continue
        series, value = line.rsplit(" ", 1)
        float(value)
        shape.append(series)
    return shape


def test_fresh_process_renders_the_same_names_kinds_and_labels(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    r = subprocess.run([sys.executable, "-c", FRESH_PROCESS_SCRIPT], cwd=os.path.dirname(__file__), env=env,
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    after_open, after_all = r.stdout.split("\0")
    assert text_shape(after_open) == FRESH_AFTER_OPEN
    assert text_shape(after_all) == FRESH_AFTER_EVERY_METRIC
    assert metric(after_all, "kvl_engine_open_seconds_count") == 2
    assert metric(after_all, "kvl_issued_offset") == metric(after_all, "kvl_durable_offset") == 1
    promtool = shutil.which("promtool")
    if promtool:
        (tmp_path / "metrics.txt").write_text(after_all)
        with open(tmp_path / "metrics.txt") as stdin:
            check = subprocess.run([promtool, "check", "metrics"], stdin=stdin, capture_output=True, text=True)
        findings = [line for line in (check.stdout + check.stderr).splitlines() if line]
        # Only the deliberate absence of HELP lines, once per family.
        assert len(findings) == 8 and all(f.endswith(" no help text") for f in findings), findings


def test_refresh_shows_another_handles_writes(engine_dir, rng):
    a = kv.Engine(engine_dir)
    b = kv.Engine(engine_dir)
    ids, keys = write_packs(a, rng, 2, text="from a")
    a.add_pack_edge(ids[0], ids[1], 3)
    assert b.pack_count() == 0
    b.refresh()
    assert b.pack_count() == 2
    assert b.mem_read_pack(keys[1], 1)[0]["pack_id"] == ids[1]
    assert b.pack_text(ids[0]) == "from a"  # the cached text store follows the refresh
    assert b.pack_supports(ids[0]) == [ids[1]]
    a.delete_pack(ids[0])
    b.refresh()
    assert not b.pack_exists(ids[0])


# Every Engine method with its exact text signature; the lifecycle ones are listed where they exist.
SIGNATURES = {
    "mem_write_pack": "($self, owner, retrieval_key, layer_payloads, salience, text=None, salience_mode=None)",
    "mem_write_pack_tokens": "($self, owner, token_matrix, layer_payloads, salience, text=None, salience_mode=None)",
    "mem_write_batch_packs": "($self, packs)",
    "mem_write_pack_with_auto_link": (
        "($self, owner, retrieval_key, layer_payloads, salience, auto_link_threshold=None, text=None)"
    ),
    "add_view_keys": "($self, pack_id, view_keys)",
    "view_count": "($self, pack_id)",
    "mem_read_pack": '($self, query_key, k, owner=None, *, mode="unconfirmed", timeout_ms=None)',
    "mem_read_pack_batch": "($self, queries, k, owner)",
    "mem_read_multi_layer": "($self, query_keys, k, owner=None, rrf_k=60)",
    "mem_read_pack_with_trace_boost": "($self, query_key, k, owner, boost_factor)",
    "mem_read_pack_with_trace_boost_and_follow": "($self, query_key, k, owner, boost_factor)",
    "load_pack_by_id": "($self, pack_id)",
    "load_pack_rows": '($self, pack_id, ranges, dtype="float32")',
    "pack_count": "($self)",
    "mem_write": "($self, owner, layer, key, value, salience, parent_cell_id)",
    "mem_write_batch": "($self, requests)",
    "mem_read": "($self, query_key, k, owner)",
    "mem_read_tokens": "($self, query_tokens, k, owner)",
    "cell_importance": "($self, cell_id)",
    "cell_tier": "($self, cell_id)",
    "cell_count": "($self)",
    "trace_ancestors": "($self, cell_id)",
    "has_vamana": "($self)",
    "advance_days": "($self, days)",
    "evict_draft_packs": "($self, importance_threshold, owner=None)",
    "sweep_now": "($self, hours=0.0, eviction_threshold=15.0)",
    "list_owners": "($self)",
    "owner_exists": "($self, owner)",
    "delete_owner": "($self, owner)",
    "add_pack_edge": "($self, pack_id_1, pack_id_2, edge_type)",
    "add_pack_link": "($self, pack_id_1, pack_id_2)",
    "pack_links": "($self, pack_id)",
    "pack_links_by_type": "($self, pack_id, edge_type)",
    "pack_supports": "($self, pack_id)",
    "pack_contradicts": "($self, pack_id)",
    "pack_importance": "($self, pack_id)",
    "list_packs": "($self, owner=None, *, fetch_text)",
    "list_packs_metadata": "($self, owner=None)",
    "pack_text": "($self, pack_id)",
    "set_pack_text": "($self, pack_id, text)",
    "set_pack_texts": "($self, entries)",
    "pack_exists": "($self, pack_id)",
    "delete_pack": "($self, pack_id)",
    "open_with_write_buffer": "(path, max_batch_size, max_idle_ms=0)",
    "flush_buffer": "($self)",
    "status": "($self)",
    "compact": "($self)",
    "flush": "($self)",
    "durable_offset": "($self)",
    "refresh": "($self)",
    "pipeline_stage_count": "($self)",
    "metrics_prometheus_text": "($self)",
    "set_refinement_mode": "($self, mode, alpha=None, beta=None, k_prime=None)",
    "refinement_mode": "($self)",
    "set_token_reweighting": "($self, enabled)",
    "token_reweighting": "($self)",
    "set_exact_reads": "($self, on)",
    "exact_reads": "($self)",
    "load_embedding_table": "($self, weights)",
    "embedding_table_load_count": "($self)",
    "set_projection_matrix": "($self, matrix)",
    "compute_retrieval_key": '($self, token_ids, strategy="last_token")',
    "set_fingerprint_capacity": "($self, capacity)",
    "fingerprint_get": "($self, fingerprint)",
    "fingerprint_put": "($self, fingerprint, pack_id)",
    "fingerprint_release": "($self, fingerprint)",
    "fingerprint_len": "($self)",
    "store_synapsis": "($self, id, owner, lora_a, lora_b, scale, rank, d_model, last_used=None, quality=None)",
    "load_synapsis": "($self, owner)",
}


@pytest.mark.parametrize("name,signature", sorted(SIGNATURES.items()))
def test_text_signatures(name, signature):
    method = getattr(kv.Engine, name)
    assert method.__text_signature__ == signature
    inspect.signature(method)  # parses


def test_stub_lists_every_engine_method():
    import pathlib

    stub = (pathlib.Path(kv.__file__).parent / "_native.pyi").read_text()
    public = [n for n in dir(kv.Engine) if not n.startswith("_")]
    missing = [n for n in public if f"def {n}(" not in stub]
    assert missing == []
