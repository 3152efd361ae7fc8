import os
import sys

import pytest

# The in-place build puts the module next to the package sources; KVL_PYTHON_DIR names another
# copy of the package (the sanitized build's, see scripts/sanitize).
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.environ.get("KVL_PYTHON_DIR") or os.path.join(ROOT, "python"))


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: builds and installs the package (deselect with -m 'not slow')")
    config.addinivalue_line("markers", "cluster: starts a Ray cluster and an S3 server on loopback (deselect with -m 'not cluster')")


@pytest.fixture
def engine_dir(tmp_path):
    return str(tmp_path / "engine")


@pytest.fixture
def engine(engine_dir):
    from keelvault import _native

    return _native.Engine(engine_dir)
