"""The type stub agrees with the module at run time (names, parameters, defaults, kinds)."""

import os
import pathlib
import subprocess
import sys

import pytest

pytest.importorskip("mypy.stubtest")

ROOT = pathlib.Path(__file__).resolve().parents[2]

# Names the stub may declare ahead of their binding (none at present).
NOT_YET_BUILT: list[str] = []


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
