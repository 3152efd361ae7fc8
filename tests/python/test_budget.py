"""Byte budgets: the setting and its errors, eviction by value with the directory kept under the
budget on disk, owners, batches and the write buffer, metrics and status, reopen and snapshots."""

import os
import re
import shutil
import subprocess
import threading

import numpy as np
import pytest

from keelvault import _native as kv
from support import payloads, random_key

SEGMENT = 16 * 1024
DRAFT, VALIDATED, CORE = 10.0, 60.0, 90.0  # saliences that land in each tier


def dir_bytes(path):
    # The space reserve is headroom, not contents: the engine's figure leaves it out.
    return sum(e.stat().st_size for e in os.scandir(path) if e.is_file() and e.name != "space_reserve.bin")


def open_engine(path):
    return kv.Engine(path, segment_size=SEGMENT)


def write(eng, rng, owner, salience, n_layers=4, text="t" * 40):
    return eng.mem_write_pack(owner, random_key(rng), payloads(rng, n_layers, 256), salience, text=text)


@pytest.fixture
def rng():
    return np.random.default_rng(5)


@pytest.mark.parametrize(
    "value, error",
    [
        (0, ValueError),
        (-1, ValueError),
        (2**63, ValueError),
        (2**70, ValueError),
        (-(2**70), ValueError),
        (True, TypeError),
        (1.0, TypeError),
        ("100", TypeError),
    ],
)
def test_bad_budgets_are_refused_and_change_nothing(engine, value, error):
    engine.set_max_bytes(10_000_000)
    engine.set_owner_max_bytes(3, 5_000_000)
    with pytest.raises(error, match="argument 'n'"):
        engine.set_max_bytes(value)
    with pytest.raises(error, match="argument 'n'"):
        engine.set_owner_max_bytes(3, value)
    assert engine.max_bytes() == 10_000_000
    assert engine.owner_max_bytes(3) == 5_000_000


def test_budgets_default_to_none_and_persist_across_reopen(engine_dir):
    eng = kv.Engine(engine_dir)
    assert eng.max_bytes() is None and eng.owner_max_bytes(7) is None
    assert not os.path.exists(os.path.join(engine_dir, "engine_settings.json"))
    eng.set_max_bytes(2**63 - 1)
    eng.set_owner_max_bytes(7, np.int64(1 << 20))
    del eng
    eng = kv.Engine(engine_dir)
    assert (eng.max_bytes(), eng.owner_max_bytes(7), eng.owner_max_bytes(8)) == (2**63 - 1, 1 << 20, None)
    eng.set_max_bytes(None)
    eng.set_owner_max_bytes(7, None)
    assert not os.path.exists(os.path.join(engine_dir, "engine_settings.json"))


def test_a_damaged_settings_file_fails_the_open(engine_dir):
    kv.Engine(engine_dir).set_max_bytes(1000)
    with open(os.path.join(engine_dir, "engine_settings.json"), "w") as f:
        f.write('{"max_bytes": 0, "owner_max_bytes": []}')
    with pytest.raises(RuntimeError, match="engine_settings.json parse error: .* at line 1 column"):
        kv.Engine(engine_dir)


def test_filling_past_the_budget_evicts_by_value_and_keeps_the_disk_under_it(engine_dir, rng):
    budget = 96 * 1024
    eng = open_engine(engine_dir)
    eng.set_max_bytes(budget)
    tiers = {}
    written = []
    # Mixed tiers and owners, Core and Validated written first (older than every Draft).
    for salience in (CORE, CORE, VALIDATED, VALIDATED):
        written.append(write(eng, rng, 1, salience))
        tiers[written[-1]] = salience
    for i in range(120):
        written.append(write(eng, rng, 1 + i % 3, DRAFT))
        tiers[written[-1]] = DRAFT
        assert dir_bytes(engine_dir) <= budget
        assert eng.status()["bytes_used"] == dir_bytes(engine_dir)
    s = eng.status()
    alive = {r["pack_id"] for r in eng.list_packs(fetch_text=False)}
    # Nothing acknowledged is lost outside the rule: each pack is served or counted as evicted.
    assert len(alive) + s["budget_evicted_packs"] == len(written)
    assert s["budget_evicted_packs"] > 0 and s["budget_evicted_bytes"] > 0
    # Draft packs went before any Validated or Core pack, the oldest Drafts first.
    assert all(p in alive for p in written[:4])
    drafts = written[4:]
    gone = [p for p in drafts if p not in alive]
    assert gone == drafts[: len(gone)]
    # Reopen: the budget, the figure and the served packs are what they were.
    used = s["bytes_used"]
    del eng
    eng = open_engine(engine_dir)
    assert eng.max_bytes() == budget and eng.status()["bytes_used"] == used == dir_bytes(engine_dir)
    assert {r["pack_id"] for r in eng.list_packs(fetch_text=False)} == alive


def test_core_goes_only_when_no_draft_or_validated_pack_is_left(engine_dir, rng):
    eng = open_engine(engine_dir)
    core = [write(eng, rng, 1, CORE) for _ in range(10)]
    eng.set_max_bytes(eng.status()["bytes_used"] + 4096)
    validated = write(eng, rng, 1, VALIDATED)
    draft = write(eng, rng, 1, DRAFT)
    write(eng, rng, 1, CORE)  # needs room: the Draft goes first, then the Validated pack, then Core
    alive = {r["pack_id"] for r in eng.list_packs(fetch_text=False)}
    assert draft not in alive
    if any(p not in alive for p in core):
        assert validated not in alive


def test_importance_from_reads_keeps_a_pack(engine_dir, rng):
    eng = open_engine(engine_dir)
    keys = [random_key(rng) for _ in range(6)]
    ids = [eng.mem_write_pack(1, k, payloads(rng, 4, 256), DRAFT) for k in keys]
    for _ in range(3):
        assert eng.mem_read_pack(keys[0], 1)[0]["pack_id"] == ids[0]  # reads raise its importance
    eng.set_max_bytes(eng.status()["bytes_used"] + 512)
    write(eng, rng, 1, DRAFT)
    alive = {r["pack_id"] for r in eng.list_packs(fetch_text=False)}
    assert ids[0] in alive and ids[1] not in alive


def test_oversized_pack_and_batch_are_refused_with_nothing_written_or_evicted(engine_dir, rng):
    eng = open_engine(engine_dir)
    for _ in range(3):
        write(eng, rng, 1, DRAFT)
    eng.set_max_bytes(8000)
    before = (eng.status(), dir_bytes(engine_dir), eng.durable_offset())
    with pytest.raises(RuntimeError, match=r"capacity exceeded: a pack of \d+ bytes is larger than the byte budget of 8000 bytes"):
        write(eng, rng, 1, DRAFT, n_layers=32)
    batch = [(1, random_key(rng), payloads(rng, 4, 256), DRAFT, None) for _ in range(8)]
    with pytest.raises(RuntimeError, match=r"a batch of 8 packs and \d+ bytes is larger than the byte budget"):
        eng.mem_write_batch_packs(batch)
    assert (eng.status(), dir_bytes(engine_dir), eng.durable_offset()) == before


def test_a_batch_evicts_once_for_all_its_packs(engine_dir, rng):
    eng = open_engine(engine_dir)
    old = [write(eng, rng, 1, DRAFT) for _ in range(20)]
    eng.set_max_bytes(eng.status()["bytes_used"] + 1024)
    batch = [(2, random_key(rng), payloads(rng, 4, 256), DRAFT, "b") for _ in range(5)]
    ids = eng.mem_write_batch_packs(batch)
    alive = {r["pack_id"] for r in eng.list_packs(fetch_text=False)}
    assert set(ids) <= alive and any(p not in alive for p in old)
    assert dir_bytes(engine_dir) <= eng.max_bytes()


def test_owner_budgets_keep_tenants_apart(engine_dir, rng):
    eng = open_engine(engine_dir)
    theirs = [write(eng, rng, 2, DRAFT) for _ in range(5)]
    eng.set_owner_max_bytes(1, 24 * 1024)
    mine = [write(eng, rng, 1, DRAFT) for _ in range(40)]
    assert eng.owner_bytes_used(1) <= 24 * 1024
    alive = {r["pack_id"] for r in eng.list_packs(fetch_text=False)}
    assert set(theirs) <= alive and mine[-1] in alive and mine[0] not in alive
    # Lowered under its usage: that owner's packs go at once, nobody else's.
    eng.set_owner_max_bytes(1, 4096)
    assert eng.owner_bytes_used(1) <= 4096
    assert set(theirs) <= {r["pack_id"] for r in eng.list_packs(fetch_text=False)}
    with pytest.raises(RuntimeError, match="larger than owner 1's byte budget of 4096 bytes"):
        write(eng, rng, 1, DRAFT, n_layers=16)


def test_lowering_the_budget_evicts_down_at_once_or_is_refused(engine_dir, rng):
    eng = open_engine(engine_dir)
    for _ in range(30):
        write(eng, rng, 1, DRAFT)
    used = eng.status()["bytes_used"]
    with pytest.raises(RuntimeError, match="is below the .* the directory takes even without any pack"):
        eng.set_max_bytes(100)
    assert eng.max_bytes() is None and eng.status()["bytes_used"] == used
    eng.set_max_bytes(used // 2)
    assert dir_bytes(engine_dir) <= used // 2 * 9 // 10 + 1
    assert eng.status()["budget_evicted_packs"] > 0


def test_imports_are_admitted_like_writes(tmp_path, rng):
    src = open_engine(str(tmp_path / "src"))
    image = src.export_pack(write(src, rng, 1, DRAFT, n_layers=16))
    small = open_engine(str(tmp_path / "small"))
    small.set_max_bytes(4096)
    with pytest.raises(RuntimeError, match="larger than the byte budget of 4096 bytes"):
        small.import_pack(image)
    assert small.status()["pack_count"] == 0
    dst = open_engine(str(tmp_path / "dst"))
    old = [write(dst, rng, 2, DRAFT) for _ in range(10)]
    dst.set_max_bytes(dst.status()["bytes_used"] + 1024)
    pid = dst.import_pack(image)
    alive = {r["pack_id"] for r in dst.list_packs(fetch_text=False)}
    assert pid in alive and old[0] not in alive
    assert dir_bytes(str(tmp_path / "dst")) <= dst.max_bytes() == dst.status()["max_bytes"]


def test_write_buffer_respects_the_budget_and_loses_nothing(engine_dir, rng):
    eng = kv.Engine.open_with_write_buffer(engine_dir, 8)
    eng.set_max_bytes(48 * 1024)
    ids = [write(eng, rng, 1 + i % 2, DRAFT) for i in range(60)]
    eng.flush_buffer()
    s = eng.status()
    assert dir_bytes(engine_dir) <= 48 * 1024
    assert s["pack_count"] + s["budget_evicted_packs"] == len(ids) == eng.durable_offset()
    # A pack too large for the budget is refused at the call, not at a later flush.
    with pytest.raises(RuntimeError, match="larger than the byte budget"):
        write(eng, rng, 1, DRAFT, n_layers=160)
    eng.flush_buffer()


def test_a_refused_flush_keeps_the_buffered_packs_until_there_is_room(engine_dir, rng):
    eng = kv.Engine.open_with_write_buffer(engine_dir, 100)
    eng.set_max_bytes(64 * 1024)
    ids = [write(eng, rng, 1, DRAFT, n_layers=16) for _ in range(5)]
    lora = np.zeros(64 * 64, dtype=np.float32)
    for i in range(3):  # about 48 KB of adapters: no room left for the buffered packs
        eng.store_synapsis(i, 1, lora, lora, 1.0, 64, 64)
    with pytest.raises(RuntimeError, match="no room for .* under the byte budget"):
        eng.flush_buffer()
    assert eng.durable_offset() == 0 and eng.status()["pack_count"] == 0
    eng.set_max_bytes(1 << 20)  # room again: the same packs, nothing lost
    eng.flush_buffer()
    assert eng.durable_offset() == 5
    assert sorted(r["pack_id"] for r in eng.list_packs(fetch_text=False)) == ids


def test_concurrent_writers_at_the_limit(engine_dir, rng):
    eng = open_engine(engine_dir)
    eng.set_max_bytes(64 * 1024)
    keys = [random_key(rng) for _ in range(4 * 25)]
    data = [payloads(rng, 4, 256) for _ in keys]
    ids, errors = [], []

    def writer(t):
        try:
            for i in range(t * 25, (t + 1) * 25):
                ids.append(eng.mem_write_pack(t, keys[i], data[i], DRAFT))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=writer, args=(t,)) for t in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    s = eng.status()
    assert len(set(ids)) == 100 and s["pack_count"] + s["budget_evicted_packs"] == 100
    assert dir_bytes(engine_dir) <= 64 * 1024


def test_the_sweep_evicts_down_after_side_files_grew(engine_dir, rng):
    eng = open_engine(engine_dir)
    for _ in range(10):
        write(eng, rng, 1, DRAFT)
    eng.set_max_bytes(eng.status()["bytes_used"] + 1000)
    lora = np.zeros(8 * 64, dtype=np.float32)
    eng.store_synapsis(1, 1, lora, lora, 1.0, 8, 64)  # about 2 KB of adapter, not a pack write
    assert dir_bytes(engine_dir) > eng.max_bytes()
    eng.start_maintenance(sweep_interval_secs=0.05, compaction_interval_secs=3600.0, eviction_threshold=0.0)
    try:
        for _ in range(200):
            if eng.maintenance_status()["sweep_count"] > 0:
                break
            threading.Event().wait(0.02)
    finally:
        eng.stop_maintenance()
    assert dir_bytes(engine_dir) <= eng.max_bytes()
    assert eng.maintenance_status()["total_packs_evicted"] > 0


def metric(text, series):
    m = re.search(r"^" + re.escape(series) + r" (\S+)$", text, re.M)
    return float(m.group(1)) if m else None


def test_metrics_and_status_fields(engine_dir, rng, tmp_path):
    eng = open_engine(engine_dir)
    s = eng.status()
    assert s["max_bytes"] is None and s["budget_evicted_packs"] == s["budget_evicted_bytes"] == 0
    text = eng.metrics_prometheus_text()
    assert metric(text, "kvl_disk_budget_bytes") == 0 and metric(text, "kvl_disk_used_bytes") == s["bytes_used"]
    before = metric(text, "kvl_budget_evicted_packs_total") or 0
    for _ in range(10):
        write(eng, rng, 1, DRAFT)
    eng.set_max_bytes(eng.status()["bytes_used"] // 2)
    s = eng.status()
    text = eng.metrics_prometheus_text()
    assert "# TYPE kvl_budget_evicted_packs_total counter" in text and "# TYPE kvl_disk_used_bytes gauge" in text
    assert metric(text, "kvl_disk_budget_bytes") == s["max_bytes"]
    assert metric(text, "kvl_disk_used_bytes") == s["bytes_used"]
    assert metric(text, "kvl_budget_evicted_packs_total") - before == s["budget_evicted_packs"] > 0
    promtool = shutil.which("promtool")
    if promtool is None:
        pytest.skip("promtool is not installed")
    r = subprocess.run([promtool, "check", "metrics"], input=text, capture_output=True, text=True)
    findings = [line for line in (r.stdout + r.stderr).splitlines() if line]
    # Only the deliberate absence of HELP lines.
    assert all(f.endswith(" no help text") for f in findings), findings


def test_the_budget_does_not_travel_with_a_snapshot(engine_dir, rng, tmp_path):
    eng = open_engine(engine_dir)
    write(eng, rng, 1, DRAFT)
    eng.set_max_bytes(1 << 30)
    eng.snapshot(str(tmp_path / "s.tar"))
    restored = kv.Engine.restore_from(str(tmp_path / "s.tar"), str(tmp_path / "restored"))
    assert restored.max_bytes() is None and restored.status()["pack_count"] == 1
