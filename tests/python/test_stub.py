"""The type stub agrees with the module at run time (names, parameters, defaults, kinds)."""

import os
import pathlib
import subprocess
import sys

import pytest

pytest.importorskip("mypy.stubtest")

ROOT = pathlib.Path(__file__).resolve().parents[2]

# Methods and classes of the lifecycle group that the stub declares ahead of their binding.
NOT_YET_BUILT = [
    "keelvault._native.CheckpointRepository",
    "keelvault._native.Engine.snapshot",
    "keelvault._native.Engine.restore_from",
    "keelvault._native.Engine.schedule_evict_draft",
    "keelvault._native.Engine.cancel_scheduled",
    "keelvault._native.Engine.list_scheduled",
    "keelvault._native.Engine.fire_due_scheduled",
    "keelvault._native.Engine.start_maintenance",
    "keelvault._native.Engine.stop_maintenance",
    "keelvault._native.Engine.is_maintenance_running",
    "keelvault._native.Engine.maintenance_status",
]


def test_stub_matches_the_runtime_module(tmp_path):
    allowlist = tmp_path / "allowlist.txt"
    allowlist.write_text("\n".join(NOT_YET_BUILT) + "\n")
    # The cache goes to the temporary directory, not into the source tree.
    config = tmp_path / "mypy.ini"
    config.write_text(f"[mypy]\ncache_dir = {tmp_path / 'mypy_cache'}\n")
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"))
    r = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "keelvault._native", "--allowlist", str(allowlist),
         "--ignore-unused-allowlist", "--mypy-config-file", str(config)],
        cwd=ROOT / "python", env=env, capture_output=True, text=True, timeout=600,
    )
    assert r.returncode == 0, r.stdout + r.stderr
