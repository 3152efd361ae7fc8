"""`pip install .` builds the extension into a fresh virtual environment, which can import it.

Slow (a full native build): deselect with -m "not slow". pip's wheel cache and ccache are reused.
"""

import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
TIMEOUT = 3600  # seconds; a cold single-job build of the whole kernel takes a while


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, timeout=TIMEOUT, **kw)


def tree_state():
    """Tracked changes plus untracked and ignored files: anything the build might leave behind."""
    out = run(["git", "status", "--porcelain", "--ignored", "--untracked-files=all"], cwd=ROOT).stdout
    # The environments and build directories change under other work; bytecode caches come from
    # running this very suite.
    skip = (".venv", "build", '".venv')
    return sorted(
        line
        for line in out.splitlines()
        if not line[3:].startswith(skip) and "__pycache__" not in line and ".pytest_cache" not in line
    )


@pytest.mark.slow
def test_pip_install_builds_and_imports(tmp_path):
    before = tree_state()
    venv = tmp_path / "venv"
    # The same interpreter as the suite (a venv's python creates its venv from the same base).
    run([sys.executable, "-m", "venv", str(venv)])
    py = str(venv / "bin" / "python")
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", os.environ.get("KVL_JOBS", "1"))
    env["CCACHE_NOHASHDIR"] = "true"
    # Build requirements come from the same package sources scripts/setup uses; installing them
    # first and building without isolation works with or without a reachable index.
    run([py, "-m", "pip", "install", "-q", "numpy>=2", "scikit-build-core>=0.10"], env=env)
    try:
        run([py, "-m", "pip", "install", "-q", "--no-build-isolation", str(ROOT)], env=env, cwd=tmp_path)
    except subprocess.CalledProcessError as exc:
        pytest.fail(f"pip install failed:\n{exc.stdout}\n{exc.stderr}")
    probe = (
        "import pathlib, keelvault, keelvault._native as n\n"
        "e = n.Engine(str(pathlib.Path.cwd() / 'db'))\n"
        "print(n.__file__)\n"
        "print(n.__version__, e.pack_count(), e.status()['pipeline_stages'])\n"
        "pkg = pathlib.Path(n.__file__).parent\n"
        "print((pkg / '_native.pyi').is_file(), (pkg / 'py.typed').is_file())\n"
        "print(len(list(pkg.glob('_native*.so'))))\n"
    )
    out = run([py, "-c", probe], env=env, cwd=tmp_path).stdout.splitlines()
    assert pathlib.Path(out[0]).is_relative_to(venv)
    # The fresh build only: no module copied over from the in-place build of the source tree.
    assert out[1:] == ["0.8.1 0 2", "True True", "1"]
    assert tree_state() == before
