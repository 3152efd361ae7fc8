"""A real full disk: a small tmpfs filled with packs until the device refuses more. Deleting most
packs and compacting, or lowering the byte budget, must give the space back (the engine's space
reserve lets the deletion records, the settings file and the compaction's first copies through),
and writes go on afterwards. The test mounts the tmpfs itself and is skipped where mounting is
not permitted."""
import errno
import os
import shutil
import subprocess

import numpy as np
import pytest

from keelvault import _native as kv

@pytest.fixture
def small_disk(tmp_path):
    mnt = tmp_path / "disk"
    mnt.mkdir()
    if shutil.which("mount") is None:
        pytest.skip("no mount command")
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", str(mnt)], capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: " + r.stderr.strip())
    try:
        yield mnt
    finally:
        subprocess.run(["umount", "-l", str(mnt)], check=False)


def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


def a_pack(rng):
    key = rng.standard_normal(64).astype(np.float32)
    layers = [(layer, rng.standard_normal(24 * 1024).astype(np.float32)) for layer in range(4)]
    return key, layers


def fill(engine, rng):
    """Writes packs until the device is full; the failing write must leave nothing behind."""
    ids = []
    while True:
        key, layers = a_pack(rng)
        count = engine.pack_count()
        try:
            ids.append(engine.mem_write_pack(1 + len(ids) % 3, key, layers, 10.0))
        except RuntimeError as e:
            assert "No space left on device" in str(e)
            assert isinstance(e, kv.DiskFullError) and e.errno in (errno.ENOSPC, errno.EDQUOT)
            assert engine.pack_count() == count
            return ids


def test_deleting_and_compacting_on_a_full_disk_gives_space_back(small_disk):
    rng = np.random.default_rng(3)
    path = str(small_disk / "engine")
    engine = kv.Engine(path)  # the default segment size: every pack in the active segment
    assert not os.path.exists(os.path.join(path, "space_reserve.bin"))  # taken by a writer only
    ids = fill(engine, rng)
    assert os.path.exists(os.path.join(path, "space_reserve.bin"))
    assert len(ids) > 30
    full = free_bytes(small_disk)
    arena = engine.status()["arena_bytes"]

    kept = ids[::3]
    for pid in ids:
        if pid not in kept:
            engine.delete_pack(pid)  # each needs a deletion record on a full device
    stats = engine.compact()
    assert stats["segments_compacted"] >= 1
    assert stats["cells_moved"] == len(kept) * 5
    # The deleted two thirds of the packs' bytes came back (the reserve, given up and taken
    # again, evens out).
    returned = free_bytes(small_disk) - full
    assert returned > 0.6 * arena, (returned, arena)
    assert os.path.exists(os.path.join(path, "space_reserve.bin"))

    key, layers = a_pack(rng)
    more = engine.mem_write_pack(4, key, layers, 10.0)
    assert sorted(p["pack_id"] for p in engine.list_packs(fetch_text=False)) == sorted(kept + [more])
    del engine

    again = kv.Engine(path)
    assert sorted(p["pack_id"] for p in again.list_packs(fetch_text=False)) == sorted(kept + [more])
    [hit] = again.mem_read_pack(key, 1)
    assert hit["pack_id"] == more
    np.testing.assert_allclose(hit["layers"][0]["data"], layers[0][1], atol=1.0)


def test_lowering_the_budget_on_a_full_disk_evicts_and_gives_space_back(small_disk):
    rng = np.random.default_rng(4)
    path = str(small_disk / "engine")
    engine = kv.Engine(path)
    ids = fill(engine, rng)
    full = free_bytes(small_disk)
    used = engine.status()["bytes_used"]
    engine.set_max_bytes(used // 3)  # the settings file and the deletion records need room too
    assert engine.status()["max_bytes"] == used // 3
    assert engine.status()["bytes_used"] <= used // 3
    assert free_bytes(small_disk) - full > used // 2
    assert 0 < engine.pack_count() < len(ids)
    key, layers = a_pack(rng)
    engine.mem_write_pack(4, key, layers, 10.0)
    count = engine.pack_count()
    del engine
    again = kv.Engine(path)
    assert again.pack_count() == count and again.status()["max_bytes"] == used // 3
