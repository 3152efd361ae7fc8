"""Concurrent single-pack writers: throughput by thread count, and read latency beside writers.

Through the Python module with threads, into an engine directory on disk (not tmpfs: the point
is the sync). Each write is one durable single pack: `mem_write_pack_tokens` with a 16 x 128
token matrix and 4 layer payloads of 1,024 float32 (4 KiB each), stored as the default 4-bit values.

  writers  1, 2, 4 and 8 threads, each writing packs back to back for --seconds; packs/s of all
           together and the ratio to one thread. Two ways per count: `grouped`, the single write
           as it is (concurrent writes share syncs), and `batches of one`, each pack written with
           `mem_write_batch_packs`, one write at a time with a sync of its own, as every single
           write went before group commit: the contrast. Beside them `C++ threads`: the grouped
           writes from C++ threads (build/bench/group_commit_threads, when built), the engine's
           group commit without the interpreter in the way, and `C++ threads, 1 ms syncs`: the
           same with every file sync held 1 ms longer, as on a disk whose flushes cost what they
           cost on most drives (this machine's mostly take 0.1-0.3 ms, 1-3 ms in spells of some
           seconds). Each C++ count takes quarter-second turns with one writer on one engine, its
           ratio taken against that writer, with the CPU time per pack of both and what the cores
           allow 8 writers at that cost.
  reads    `mem_read_pack(query, 5)` (8-token queries) over --packs packs (the default 2,000 hold
           10,000 cells: the graph index is active, as past its default threshold): median and
           p99 latency of --reads reads alone, of the same reads while 2 threads write single
           packs, while 2 threads only append to files of their own and sync them (what the
           syncs alone cost a reader), and while a thread writes batches of 16 packs, in
           alternating blocks of 50.
  disk     what the disk allows without the engine: build/bench/sync_bound (when built), 1 and 8
           threads appending a pack's worth of bytes and each waiting for its own sync, under the
           commit queue's schedule, under a thread that syncs back to back, and under one that
           waits for all 8 records before each sync, with no CPU work per record and with about
           the engine's; and the time of a sync of 8 records' bytes against one of a single
           record's, which bounds what sharing one sync can give 8 writers on this disk.

Runs are interleaved (--repeat times), each figure the median over them. The load average and the
CPU time the host took from this machine (steal, on a virtual machine) are printed with the
figures. --docs rewrites the section "Concurrent single-pack writers" of docs/benchmarks.md with
them, and the writers' load average in the page's header (nothing else of that page).

Usage: .venv/bin/python bench/group_commit_bench.py [--seconds 3] [--repeat 3] [--docs]
"""

import argparse
import os
import pathlib
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))

import numpy as np  # noqa: E402

from keelvault import _native as kv  # noqa: E402
from keelvault import per_token_key  # noqa: E402

TOKENS, DIM, LAYERS, FLOATS = 16, 128, 4, 1024
SECTION = "## Concurrent single-pack writers"
STORED_PACK_BYTES = 9600  # what one of these packs takes in a segment (bench/sync_bound.cpp too)


def pack_data(rng, n):
    """n distinct packs: (token matrix, layer payloads)."""
    return [
        (rng.standard_normal((TOKENS, DIM), dtype=np.float32),
         [(layer, rng.standard_normal(FLOATS, dtype=np.float32)) for layer in range(LAYERS)])
        for _ in range(n)
    ]


def write_for(eng, packs, way, stop, counts, slot):
    n = 0
    while not stop.is_set():
        tokens, layers = packs[n % len(packs)]
        if way == "grouped":
            eng.mem_write_pack_tokens(1, tokens, layers, 10.0)
        else:
            eng.mem_write_batch_packs([(1, per_token_key(tokens), layers, 10.0, None)])
        n += 1
    counts[slot] = n


def throughput(threads, way, args, data, tmp):
    with tempfile.TemporaryDirectory(dir=tmp) as d:
        eng = kv.Engine(os.path.join(d, "e"))
        stop = threading.Event()
        counts = [0] * threads
        workers = [threading.Thread(target=write_for, args=(eng, data[i], way, stop, counts, i)) for i in range(threads)]
        t0 = time.perf_counter()
        for w in workers:
            w.start()
        time.sleep(args.seconds)
        stop.set()
        for w in workers:
            w.join()
        elapsed = time.perf_counter() - t0
        # Released before its directory is removed: its graph linker may still be writing there.
        del eng
    return sum(counts) / elapsed


NATIVE = ROOT / "build" / "bench" / "group_commit_threads"
SLOW_SYNC_US = 1000  # added to every sync in the `C++ threads, 1 ms syncs` runs


def native_turns(threads, args, tmp, sync_us=0):
    """(packs/s of 1 writer, of `threads` writers, CPU us per pack of each) of the same grouped
    writes from C++ threads (bench/group_commit_threads.cpp), the two counts taking turns of a
    quarter second on one engine for --seconds each, every sync held `sync_us` longer."""
    with tempfile.TemporaryDirectory(dir=tmp) as d:
        out = subprocess.run([str(NATIVE), f"1/{threads}", f"{2 * args.seconds:g}", os.path.join(d, "e"), str(sync_us)],
                             check=True, capture_output=True, text=True)
        one, many, one_cpu, many_cpu = (float(x) for x in out.stdout.split())
        return one, many, one_cpu, many_cpu


BOUND = ROOT / "build" / "bench" / "sync_bound"
# CPU per pack in the commit queue's leader here (encoding about 16 us, publishing about 20 us,
# choosing and writing the graph's edges 40 us or more, timed inside it): what the disk-bound runs
# spend per record besides writing and syncing it.
ENGINE_WORK_US = 80


def sync_bound_rates(args, tmp):
    """{(schedule, work_us, threads): records/s} of bench/sync_bound.cpp: what the disk allows
    durable writers under three sync schedules, with no work and with the engine's work per pack;
    under "share", the median microseconds of an append and sync of one record and of 8."""
    with tempfile.TemporaryDirectory(dir=tmp) as d:
        out = subprocess.run([str(BOUND), f"{args.seconds:g}", d, "0", str(ENGINE_WORK_US)],
                             check=True, capture_output=True, text=True)
    rates = {}
    for line in out.stdout.splitlines():
        if line.startswith("share "):
            _, one_us, eight_us = line.split()
            rates["share"] = (float(one_us), float(eight_us))
            continue
        schedule, work, threads, rate, _ = line.split()
        rates[(schedule, int(work), int(threads))] = float(rate)
    return rates


def sync_cost_ms(tmp, writes=200):
    """Median ms of one fdatasync after appending a pack's worth of bytes (what one takes in a
    segment), in the directory the engines use: what group commit saves per write it shares a
    sync with."""
    with tempfile.TemporaryDirectory(dir=tmp) as d:
        fd = os.open(os.path.join(d, "probe"), os.O_WRONLY | os.O_CREAT)
        try:
            chunk = b"\0" * STORED_PACK_BYTES
            ms = []
            for _ in range(writes):
                os.write(fd, chunk)
                t0 = time.perf_counter()
                os.fdatasync(fd)
                ms.append((time.perf_counter() - t0) * 1e3)
        finally:
            os.close(fd)
        return statistics.median(ms)


def cpu_times():
    """The machine's CPU time so far (user, nice, system, idle, iowait, irq, softirq, steal), in
    ticks, or None where /proc/stat does not tell."""
    try:
        with open("/proc/stat") as f:
            fields = f.readline().split()
    except OSError:
        return None
    return [int(x) for x in fields[1:9]] if fields and fields[0] == "cpu" and len(fields) >= 9 else None


def stolen_text(before, after):
    """The share of the CPU time between two cpu_times() that the host (a hypervisor) took from
    this machine, of all of it and of its busy time (not idle, not waiting for I/O): on a virtual
    machine the time that most lengthens latency tails."""
    d = [b - a for a, b in zip(before, after)] if before and after else []
    total = sum(d)
    busy = total - d[3] - d[4] if d else 0
    if total <= 0 or busy <= 0:
        return "not known"
    return f"{100.0 * d[7] / total:.1f}% ({100.0 * d[7] / busy:.1f}% of the busy time)"


def load_text(load):
    """A load average (1/5/15 min) as the page prints it."""
    return " / ".join(f"{v:.2f}" for v in load)


class Switch:
    """Lets writer threads run while it is on; set(False) returns once none is inside a write."""

    def __init__(self):
        self.cond = threading.Condition()
        self.on = False
        self.stopped = False
        self.inside = 0

    def set(self, on):
        with self.cond:
            self.on = on
            self.cond.notify_all()
            self.cond.wait_for(lambda: on or self.inside == 0)

    def stop(self):
        with self.cond:
            self.stopped = True
            self.cond.notify_all()

    def writer(self, write):
        """Calls write(n) for n = 0, 1, ... while the switch is on."""
        n = 0
        while True:
            with self.cond:
                self.cond.wait_for(lambda: self.on or self.stopped)
                if self.stopped:
                    return
                self.inside += 1
            write(n)
            n += 1
            with self.cond:
                self.inside -= 1
                self.cond.notify_all()


def engine_writer(eng, packs):
    def write(n):
        tokens, layers = packs[n % len(packs)]
        eng.mem_write_pack_tokens(1, tokens, layers, 10.0)
    return write


def batch_writer(eng, packs, size=16):
    def write(n):
        batch = [packs[(n * size + i) % len(packs)] for i in range(size)]
        eng.mem_write_batch_packs([(1, per_token_key(t), layers, 10.0, None) for t, layers in batch])
    return write


def file_syncer(path):
    """Appends a pack's worth of stored bytes to its own file and syncs it, nothing of the engine:
    what the syncs alone cost a reader on this machine."""
    chunk = b"\0" * STORED_PACK_BYTES

    def write(_):
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND)
        try:
            os.write(fd, chunk)
            os.fdatasync(fd)
        finally:
            os.close(fd)
    return write


def read_latencies(args, data, queries, tmp):
    """Median and p99 ms of the reads alone, beside 2 writers, beside 2 threads that only append
    to files of their own and sync them, and beside a thread writing batches of 16 packs, on one
    engine. Blocks of the four alternate, so that the corpus the writers grow and the load of the
    machine weigh on all alike."""
    with tempfile.TemporaryDirectory(dir=tmp) as d:
        eng = kv.Engine(os.path.join(d, "e"))
        rng = np.random.default_rng(7)
        corpus = pack_data(rng, 64)
        for start in range(0, args.packs, 256):
            batch = [corpus[i % len(corpus)] for i in range(start, min(start + 256, args.packs))]
            eng.mem_write_batch_packs([(1, per_token_key(t + 0.01 * start), l, 10.0, None) for t, l in batch])

        def timed(block):
            out = []
            for q in block:
                t0 = time.perf_counter()
                eng.mem_read_pack(q, 5)
                out.append((time.perf_counter() - t0) * 1e3)
            return out

        timed(queries)  # warm the caches the reads use
        writers, syncers, batchers = Switch(), Switch(), Switch()
        threads = [threading.Thread(target=writers.writer, args=(engine_writer(eng, data[i]),)) for i in range(2)]
        threads += [threading.Thread(target=syncers.writer, args=(file_syncer(os.path.join(d, f"sync{i}")),))
                    for i in range(2)]
        threads.append(threading.Thread(target=batchers.writer, args=(batch_writer(eng, data[2]),)))
        for t in threads:
            t.start()
        alone, beside, beside_syncs, beside_batches = [], [], [], []
        step = 50
        for start in range(0, len(queries), step):
            block = queries[start:start + step]
            alone += timed(block)
            for switch, out in ((writers, beside), (syncers, beside_syncs), (batchers, beside_batches)):
                switch.set(True)
                time.sleep(0.02)  # the threads are past their first writes
                out += timed(block)
                switch.set(False)
        for switch in (writers, syncers, batchers):
            switch.stop()
        for t in threads:
            t.join()

        def stats(xs):
            xs = sorted(xs)
            return statistics.median(xs), xs[min(len(xs) - 1, int(round(0.99 * (len(xs) - 1))))]

        del eng  # before its directory is removed (see throughput)
    return stats(alone), stats(beside), stats(beside_syncs), stats(beside_batches)


def write_docs(text, load):
    """Puts `text` in place of the page's section, and `load` (the load average at this run's
    start) in the page's header, where the scale benchmark lists each section's."""
    path = ROOT / "docs" / "benchmarks.md"
    page = path.read_text()
    header = r"(?m)^(Machine: .*?\bwriters: )\d+\.\d+ / \d+\.\d+ / \d+\.\d+"
    page = re.sub(header, lambda m: m.group(1) + load, page, count=1)
    pattern = re.compile(re.escape(SECTION) + r"\n.*?(?=\n## |\Z)", re.S)
    if pattern.search(page):
        page = pattern.sub(lambda _: text.rstrip("\n"), page)
    else:
        page = page.rstrip("\n") + "\n\n" + text
    path.write_text(page.rstrip("\n") + "\n")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--seconds", type=float, default=3.0, help="each throughput run")
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--packs", type=int, default=2000, help="packs under the read benchmark")
    p.add_argument("--reads", type=int, default=500)
    p.add_argument("--tmp", default=None, help="where engine directories go (a disk, not tmpfs)")
    p.add_argument("--reads-only", action="store_true", help="only the read latencies (printed, never written)")
    p.add_argument("--docs", action="store_true", help="write the figures into docs/benchmarks.md")
    args = p.parse_args()
    rng = np.random.default_rng(1)
    data = [pack_data(rng, 32) for _ in range(8)]
    queries = [rng.standard_normal((8, DIM), dtype=np.float32) for _ in range(args.reads)]
    queries = [per_token_key(q) for q in queries]
    load_before = os.getloadavg()
    cpu_before = cpu_times()
    sync_before = sync_cost_ms(args.tmp)
    if args.reads_only:
        for _ in range(args.repeat):
            cpu_before = cpu_times()
            (a_med, a_p99), (b_med, b_p99), (s_med, s_p99), (w_med, w_p99) = read_latencies(args, data, queries,
                                                                                          args.tmp)
            steal = stolen_text(cpu_before, cpu_times())
            print(f"alone {a_med:.3f} / {a_p99:.3f} ms, beside 2 writers {b_med:.3f} / {b_p99:.3f} ms "
                  f"({b_med / a_med:.2f}x / {b_p99 / a_p99:.2f}x), beside 2 syncing threads {s_med:.3f} / "
                  f"{s_p99:.3f} ms ({s_med / a_med:.2f}x / {s_p99 / a_p99:.2f}x), beside a batch writer "
                  f"{w_med:.3f} / {w_p99:.3f} ms ({w_med / a_med:.2f}x / {w_p99 / a_p99:.2f}x), "
                  f"load {os.getloadavg()[0]:.2f}, CPU time stolen {steal}")
        return

    counts = [1, 2, 4, 8]
    ways = ("grouped", "batch") + (("native", "native_slow") if NATIVE.exists() else ())
    if not NATIVE.exists():
        print(f"({NATIVE.relative_to(ROOT)} not built: no C++ threads column)")
    rates = {(way, n): [] for way in ways for n in counts}
    ratios = {(way, n): [] for way in ways for n in counts}  # C++ rows: n writers against 1 in the same run
    cpu_per_pack = {(way, n): [] for way in ways for n in counts}
    reads = []
    bounds = []
    for _ in range(args.repeat):
        for n in counts:
            for way in ways:
                if way.startswith("native"):
                    if n == 1:
                        continue  # each other count's run has one writer take turns with it
                    slow = SLOW_SYNC_US if way == "native_slow" else 0
                    one, many, one_cpu, many_cpu = native_turns(n, args, args.tmp, slow)
                    rates[(way, 1)].append(one)
                    rates[(way, n)].append(many)
                    ratios[(way, n)].append(many / one)
                    cpu_per_pack[(way, 1)].append(one_cpu)
                    cpu_per_pack[(way, n)].append(many_cpu)
                else:
                    rates[(way, n)].append(throughput(n, way, args, data, args.tmp))
        reads.append(read_latencies(args, data, queries, args.tmp))
        if BOUND.exists():
            bounds.append(sync_bound_rates(args, args.tmp))
    load_after = os.getloadavg()
    cpu_after = cpu_times()
    sync_after = sync_cost_ms(args.tmp)

    rate = {k: statistics.median(v) for k, v in rates.items()}
    lines = [SECTION, "",
             "`bench/group_commit_bench.py` (Python threads through the module): single durable pack "
             f"writes of a {TOKENS} x {DIM} token key and {LAYERS} layer payloads of {FLOATS} float32, "
             f"{args.seconds:g} s per run, median of {args.repeat} interleaved runs. `grouped` is "
             "`mem_write_pack_tokens` (concurrent writes share syncs: group commit); `batches of one` "
             "writes each pack with `mem_write_batch_packs`, one write at a time with a sync of its own, "
             "as single writes went before. Load average (1/5/15 min) "
             f"{load_text(load_before)} at the start, {load_text(load_after)} at the end; CPU time the "
             "host (hypervisor) took from this machine during the runs (steal): "
             f"{stolen_text(cpu_before, cpu_after)}, which stalls whichever thread was running, a lock's "
             "holder or a reader. One fdatasync of "
             f"a pack's worth of appended bytes took {sync_before:.2f} ms (median) on this disk at the start, "
             f"{sync_after:.2f} ms at the end: the shorter the sync, the more of a single write is CPU work "
             "that sharing syncs does not save. `C++ threads` are the grouped writes from C++ threads "
             "(`bench/group_commit_threads`), without the interpreter; `C++ threads, 1 ms syncs` the same "
             f"with every file sync held {SLOW_SYNC_US / 1000:g} ms longer (the benchmark's own file "
             "layer sleeps after each), as on a disk whose flushes cost what they cost on most drives. In "
             "the C++ columns each count of writers takes turns of a quarter second with one writer on one "
             f"engine ({args.seconds:g} s each), and its ratio is to that writer's packs/s in the same run "
             "(the median of those ratios): this disk's sync time drifts severalfold within seconds, and "
             "turns have both counts write through the same spells of it.", "",
             "| writer threads | grouped packs/s | ratio to 1 | batches of one packs/s | ratio to 1 "
             "| C++ threads packs/s | ratio to 1 | C++ threads, 1 ms syncs, packs/s | ratio to 1 |",
             "|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]

    def native_cells(way, n):
        if way not in ways:
            return "- | -"
        ratio = statistics.median(ratios[(way, n)]) if n > 1 else 1.0
        return f"{rate[(way, n)]:,.0f} | {ratio:.2f}x"

    for n in counts:
        g, e = rate[("grouped", n)], rate[("batch", n)]
        lines.append(f"| {n} | {g:,.0f} | {g / rate[('grouped', 1)]:.2f}x | {e:,.0f} | "
                     f"{e / rate[('batch', 1)]:.2f}x | {native_cells('native', n)} | "
                     f"{native_cells('native_slow', n)} |")
    med = lambda xs: statistics.median(xs)  # noqa: E731
    if "native" in ways:
        cores = os.cpu_count() or 1
        one_cpu, eight_cpu = med(cpu_per_pack[("native", 1)]), med(cpu_per_pack[("native", 8)])
        most = cores * 1e6 / eight_cpu
        lines += ["",
                  f"CPU time per pack (the whole process: writers, encoding, syncs in the kernel, the graph's "
                  f"linker): {one_cpu:.0f} us with one C++ writer, {eight_cpu:.0f} us with 8. On {cores} cores 8 "
                  f"writers can then write at most about {cores} / {eight_cpu:.0f} us = {most:,.0f} packs/s however "
                  f"short the syncs, {most / rate[('native', 1)]:.2f}x the one writer's median "
                  f"{rate[('native', 1)]:,.0f} packs/s: while this disk's syncs are short, the cores bound the "
                  "ratio, not the sharing of syncs."]
    a_med, a_p99 = med(r[0][0] for r in reads), med(r[0][1] for r in reads)
    b_med, b_p99 = med(r[1][0] for r in reads), med(r[1][1] for r in reads)
    s_med, s_p99 = med(r[2][0] for r in reads), med(r[2][1] for r in reads)
    w_med, w_p99 = med(r[3][0] for r in reads), med(r[3][1] for r in reads)
    lines += ["",
              f"`mem_read_pack(query, 5)` over {args.packs:,} packs ({args.reads} queries of 8 tokens, the "
              "graph index active), alone, while 2 threads write single packs, while 2 threads do "
              f"nothing but append {STORED_PACK_BYTES:,} bytes to a file of their own and sync it (no "
              "engine: what the syncs alone cost a reader on this machine), and while a thread writes "
              "batches of 16 packs (`mem_write_batch_packs`), in alternating blocks of 50 reads (so that "
              "the corpus the writers grow and the machine's load weigh on all alike):", "",
              "| reads | median ms | p99 ms |", "|---|---:|---:|",
              f"| alone | {a_med:.3f} | {a_p99:.3f} |",
              f"| beside 2 writers | {b_med:.3f} ({b_med / a_med:.2f}x) | {b_p99:.3f} ({b_p99 / a_p99:.2f}x) |",
              f"| beside 2 syncing threads | {s_med:.3f} ({s_med / a_med:.2f}x) | {s_p99:.3f} ({s_p99 / a_p99:.2f}x) |",
              f"| beside a batch writer | {w_med:.3f} ({w_med / a_med:.2f}x) | {w_p99:.3f} ({w_p99 / a_p99:.2f}x) |",
              ""]
    if bounds:
        lines += ["What the disk allows (`bench/sync_bound`, the same runs interleaved, medians): threads "
                  f"append {STORED_PACK_BYTES:,}-byte records (what one of these packs takes in a segment) to "
                  "one file, each waiting until its own record is synced, with a given CPU work per record done one "
                  "record at a time. `groups` shares syncs as the commit queue does: a group's leader does a "
                  "fifth of the work before the sync and a quarter after it, then lets the next group in, and "
                  "the rest (the graph's links, the engine's linker thread) is done beside it; `syncer` syncs "
                  "back to back from a thread of its "
                  "own, so the disk never waits for the work (a third before the sync, the rest after); "
                  "`gather` is `syncer` with each sync "
                  "waiting (up to 1 ms) until all 8 records are in. Work 0 is the disk alone; "
                  f"{ENGINE_WORK_US} us is about what the commit queue's leader spends per pack here.", "",
                  "| schedule | work per record | 1 thread records/s | 8 threads records/s | ratio to 1 |",
                  "|---|---:|---:|---:|---:|"]
        for schedule in ("groups", "syncer", "gather"):
            for work in (0, ENGINE_WORK_US):
                one = med(b[(schedule, work, 1)] for b in bounds)
                eight = med(b[(schedule, work, 8)] for b in bounds)
                lines.append(f"| {schedule} | {work} us | {one:,.0f} | {eight:,.0f} | {eight / one:.2f}x |")
        one_us = med(b["share"][0] for b in bounds)
        eight_us = med(b["share"][1] for b in bounds)
        lines += ["",
                  f"One thread appending and syncing one record took {one_us:.0f} us, appending 8 in one call "
                  f"and syncing them {eight_us:.0f} us (medians, alternating blocks of 50, no work). A sync "
                  "takes longer the more bytes it carries, so 8 writers syncing one file one sync at a time, "
                  "each sync carrying all 8 records (the best case: fewer per sync only adds syncs), can have "
                  f"at most 8 x {one_us:.0f} / {eight_us:.0f} = {8 * one_us / eight_us:.2f}x the throughput "
                  "of one writer that syncs its own, with no CPU work at all: the engine's ratios above are "
                  "to be read against that.", ""]
    text = "\n".join(lines)
    print(text)
    if args.docs:
        write_docs(text, load_text(load_before))
        print("wrote docs/benchmarks.md")


if __name__ == "__main__":
    main()
