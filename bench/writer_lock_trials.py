"""Trials of one writer per directory and of a clean interpreter exit, counted over many runs.

  writers  --trials times: two processes open one fresh directory at the same moment and each
           writes --packs packs as fast as it can (its own text on each), both staying alive until
           both are done. Counted: acknowledged writes that a reopen does not serve with their text
           (lost), trials in which the second writer was not refused on every write, and the
           writes refused.
  handles  the same within one process: two handles on one directory (`a, b = Engine(d),
           Engine(d)`), each written by a thread of its own.
  exit     --trials times: an interpreter starts daemon threads that write, read and compact
           (and the maintenance worker sweeping and compacting every millisecond), then exits
           while they are inside engine calls. Counted: exits that did not end with status 0 or
           that printed "terminate called", and acknowledged writes a reopen does not serve.

Not part of the tests (it runs for a minute or two): `PYTHONPATH=python .venv/bin/python
bench/writer_lock_trials.py [--trials 100] [--packs 24] [--only writers|handles|exit]`.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import textwrap

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ENV = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(ROOT, "tests", "python"), os.path.join(ROOT, "python")]))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
from support import EXIT_WITH_THREADS  # noqa: E402  (the test suite's child, run here many times)

WRITER = """
    import os, sys, time, numpy as np, keelvault._native as kv
    from support import payloads, random_key
    path, name, n, start = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    rng = np.random.default_rng(abs(hash(name)) % 2**32)
    while time.time() < start:
        pass
    e = kv.Engine(path)
    refused = 0
    for i in range(n):
        text = f"{name}-{i}"
        try:
            print("ack", e.mem_write_pack(1, random_key(rng), payloads(rng), 10.0, text=text), text, flush=True)
        except RuntimeError as x:
            assert "is locked by another" in str(x), x
            refused += 1
    print("refused", refused, flush=True)
    open(os.path.join(os.path.dirname(path), name + ".done"), "w").close()
    deadline = time.time() + 60
    while not all(os.path.exists(os.path.join(os.path.dirname(path), w + ".done")) for w in ("a", "b")):
        if time.time() > deadline:
            raise SystemExit("the other writer never finished")
        time.sleep(0.001)
"""



def served(path):
    import keelvault._native as kv

    with kv.Engine(path) as e:
        return {r["pack_id"]: r["text"] for r in e.list_packs(fetch_text=True)}


def writers(trials, packs):
    import time

    lost = not_refused = refused_total = acked_total = 0
    for t in range(trials):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "e")
            start = time.time() + 0.3
            procs = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(WRITER), path, name, str(packs), str(start)],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=ENV)
                     for name in ("a", "b")]
            outs = [p.communicate(timeout=300) for p in procs]
            for p, (_, err) in zip(procs, outs):
                if p.returncode != 0:
                    raise SystemExit(f"trial {t}: a writer failed:\n{err}")
            acked, refused = {}, []
            for out, _ in outs:
                for line in out.splitlines():
                    parts = line.split()
                    if parts[0] == "ack":
                        acked[int(parts[1])] = parts[2]
                    else:
                        refused.append(int(parts[1]))
            if sorted(refused) != [0, packs]:
                not_refused += 1
            on_disk = served(path)
            lost += sum(1 for pack, text in acked.items() if on_disk.get(pack) != text)
            refused_total += sum(refused)
            acked_total += len(acked)
    print(f"two writers on one directory, {trials} trials of {packs} packs each: {acked_total} writes acknowledged, "
          f"{lost} lost; {refused_total} refused; trials where the second writer was not refused throughout: "
          f"{not_refused}")


def handles(trials, packs):
    import threading

    import numpy as np

    sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
    import keelvault._native as kv
    from support import payloads, random_key

    lost = not_refused = refused_total = acked_total = 0
    for t in range(trials):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "e")
            engines = {"a": kv.Engine(path), "b": kv.Engine(path)}
            acked, refused, go = {}, {}, threading.Barrier(2)

            def write(name):
                rng = np.random.default_rng([t, ord(name)])
                go.wait()
                refused[name] = 0
                for i in range(packs):
                    try:
                        acked[engines[name].mem_write_pack(1, random_key(rng), payloads(rng), 10.0,
                                                           text=f"{name}-{i}")] = f"{name}-{i}"
                    except RuntimeError:
                        refused[name] += 1

            threads = [threading.Thread(target=write, args=(n,)) for n in engines]
            for th in threads:
                th.start()
            for th in threads:
                th.join()
            for e in engines.values():
                e.close()
            if sorted(refused.values()) != [0, packs]:
                not_refused += 1
            on_disk = served(path)
            lost += sum(1 for pack, text in acked.items() if on_disk.get(pack) != text)
            refused_total += sum(refused.values())
            acked_total += len(acked)
    print(f"two handles on one directory in one process, {trials} trials of {packs} packs each: {acked_total} writes "
          f"acknowledged, {lost} lost; {refused_total} refused; trials where the second handle was not refused "
          f"throughout: {not_refused}")


def exits(trials):
    aborts = lost = acked_total = 0
    for t in range(trials):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "e")
            r = subprocess.run([sys.executable, "-c", textwrap.dedent(EXIT_WITH_THREADS), path,
                                str(0.05 + 0.01 * (t % 20)), "plain"],
                               capture_output=True, text=True, env=ENV, timeout=120)
            if r.returncode != 0 or "terminate called" in r.stderr:
                aborts += 1
            acked = {int(x) for x in r.stdout.split()}
            acked_total += len(acked)
            lost += len(acked - set(served(path)))
    print(f"interpreter exits with threads inside calls, {trials} trials: {aborts} aborts; "
          f"{acked_total} writes acknowledged, {lost} lost")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--trials", type=int, default=100)
    ap.add_argument("--packs", type=int, default=24)
    ap.add_argument("--only", choices=["writers", "handles", "exit"])
    a = ap.parse_args()
    if a.only in (None, "writers"):
        writers(a.trials, a.packs)
    if a.only in (None, "handles"):
        handles(a.trials, a.packs)
    if a.only in (None, "exit"):
        exits(a.trials)


if __name__ == "__main__":
    main()
