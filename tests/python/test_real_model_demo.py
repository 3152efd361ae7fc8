"""The main job (examples/real_model_demo.py) end to end on small settings: three documents,
four-token answers, both phases in their two processes, with the real SmolLM2-135M-Instruct.

Runs under the CPython 3.11 environment (torch, transformers, matplotlib); skipped elsewhere.
"""

import os
import re
import subprocess
import sys

import pytest

pytest.importorskip("torch")
pytest.importorskip("transformers")
pytest.importorskip("matplotlib")

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def test_the_job_answers_from_composed_documents_after_a_restart(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"), TQDM_DISABLE="1")
    run = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "real_model_demo.py"), "--out", str(tmp_path),
                          "--questions", "3", "--max-new-tokens", "4"],
                         capture_output=True, text=True, env=env, timeout=900)
    assert run.returncode == 0, run.stdout[-3000:] + run.stderr[-3000:]
    out = run.stdout
    # The answers come from a second interpreter that only shared the directory.
    assert re.search(r"\[answer\] new process (\d+)", out).group(1) != str(os.getpid())
    assert len(re.findall(r"^Q\d+ \[", out, re.M)) == 3
    assert re.search(r"time to first token, median: recompute \d+ ms, prefix-only \d+ ms, composed \d+ ms", out)
    # Every prompt reused stored tokens both ways (the head and the first document at least).
    for prefix, reused in re.findall(r"prefix-only \d+ ms \((\d+) reused\) \| composed \d+ ms \((\d+) reused", out):
        assert int(prefix) > 0 and int(reused) > 0
    assert (tmp_path / "ttft.png").stat().st_size > 0


@pytest.mark.parametrize("flags, message", [
    (["--questions", "0"], "--questions must be at least 1"),
    (["--recompute", "1.5"], "--recompute must be between 0 and 1"),
    (["--max-new-tokens", "0"], "--max-new-tokens must be at least 1"),
])
def test_bad_flags_are_refused_before_any_work(tmp_path, flags, message):
    run = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "real_model_demo.py"), "--out", str(tmp_path),
                          *flags], capture_output=True, text=True, timeout=60)
    assert run.returncode == 2 and message in run.stderr
    assert not (tmp_path / "store").exists()
