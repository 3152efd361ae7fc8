"""Throughput and latency of keelvault.cluster on this machine: 1, 2 and 4 shards on a local Ray
cluster (a head and four worker nodes, all on 127.0.0.1), and the cost of a checkpoint upload and
of a restore per GB against moto's S3 server on loopback.

    PYTHONPATH=python .venv/bin/python bench/cluster_bench.py [--packs 400] [--ckpt-mb 256]

Every node here shares the same two cores and disk, so the figures are per-shard costs plus
Ray's per-call overhead, not the scaling of separate machines (docs/cluster.md models that).
"""

import argparse
import logging
import os
import secrets
import shutil
import socket
import statistics
import sys
import tempfile
import threading
import time

os.environ.update(RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER="0", RAY_USAGE_STATS_ENABLED="0")
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python"))

import numpy as np  # noqa: E402
import ray  # noqa: E402

from keelvault.cluster import ShardedStore  # noqa: E402

DIM, TOKENS = 64, 16


def key(rng):
    k = np.zeros(64 + TOKENS * DIM, np.float32)
    k[0], k[33] = -1e9, DIM
    k[64:] = rng.standard_normal(TOKENS * DIM)
    return k


def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(p / 100 * len(xs)))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--packs", type=int, default=400, help="packs written per configuration")
    ap.add_argument("--layer-floats", type=int, default=8192, help="floats per layer (8 layers a pack)")
    ap.add_argument("--ckpt-mb", type=int, default=256, help="payload written before the checkpoint test")
    args = ap.parse_args()

    scratch = tempfile.mkdtemp(prefix="kvbench", dir="/tmp")
    os.mkdir(os.path.join(scratch, "ray"))
    token = os.path.join(scratch, "token")
    with open(token, "w") as f:
        f.write(secrets.token_hex(32))
    os.environ.update(RAY_AUTH_TOKEN_PATH=token, RAY_TMPDIR=scratch, AWS_EC2_METADATA_DISABLED="true",
                      AWS_ACCESS_KEY_ID="bench", AWS_SECRET_ACCESS_KEY="bench", AWS_DEFAULT_REGION="us-east-1",
                      NO_PROXY="127.0.0.1,localhost",
                      PYTHONPATH=os.pathsep.join(filter(None, [os.path.join(ROOT, "python"), os.environ.get("PYTHONPATH")])))
    from moto.server import ThreadedMotoServer
    from ray.cluster_utils import Cluster

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    logging.getLogger("werkzeug").setLevel(logging.ERROR)
    server = ThreadedMotoServer(ip_address="127.0.0.1", port=port, verbose=False)
    server.start()
    s3 = {"endpoint_url": f"http://127.0.0.1:{port}", "region_name": "us-east-1"}
    import boto3

    boto3.client("s3", **s3).create_bucket(Bucket="bench")
    t0 = time.time()
    cluster = Cluster(initialize_head=True, head_node_args={"num_cpus": 1, "include_dashboard": False,
                                                              "resources": {"kv_head": 1}})
    nodes = [f"kv_{i}" for i in range(4)]
    for n in nodes:
        cluster.add_node(num_cpus=1, resources={n: 1})
    cluster.connect(namespace="keelvault-bench")
    print(f"cluster of 5 nodes up in {time.time() - t0:.1f} s; {os.cpu_count()} cores shared by all of them")
    rng = np.random.default_rng(0)
    layers = [(i, rng.standard_normal(args.layer_floats).astype(np.float32)) for i in range(8)]
    pack_mb = 8 * args.layer_floats * 4 / 2**20
    try:
        print(f"\npacks of {pack_mb:.2f} MB (8 layers), key {TOKENS}x{DIM}; {args.packs} packs per run")
        print("shards | batch write packs/s  MB/s | single write p50 p99 ms | read k=5 fan-out p50 p99 ms  q/s(4 threads) | owner read p50 ms")
        for n in (1, 2, 4):
            store = ShardedStore.create(f"bench-{n}", bucket="bench", nodes=nodes[:n], root=os.path.join(scratch, "engines"),
                                        s3=s3, checkpoint_interval_s=None, coordinator_resources={"kv_head": 0.001})
            owners = list(range(1, 65))
            batch = [(owners[i % 64], key(rng), layers, 10.0, None) for i in range(args.packs)]
            t = time.perf_counter()
            for i in range(0, len(batch), 32):
                store.mem_write_batch_packs(batch[i:i + 32])
            dt = time.perf_counter() - t
            lat = []
            for i in range(50):
                t1 = time.perf_counter()
                store.mem_write_pack(owners[i % 64], key(rng), layers, 10.0)
                lat.append(time.perf_counter() - t1)
            queries = [key(rng) for _ in range(50)]
            rlat = []
            for q in queries:
                t1 = time.perf_counter()
                store.mem_read_pack(q, 5)
                rlat.append(time.perf_counter() - t1)
            olat = []
            for i, q in enumerate(queries):
                t1 = time.perf_counter()
                store.mem_read_pack(q, 5, owner=owners[i % 64])
                olat.append(time.perf_counter() - t1)
            done = []

            def reader(qs):
                for q in qs:
                    store.mem_read_pack(q, 5)
                    done.append(1)

            threads = [threading.Thread(target=reader, args=(queries,)) for _ in range(4)]
            t = time.perf_counter()
            for th in threads:
                th.start()
            for th in threads:
                th.join()
            qps = len(done) / (time.perf_counter() - t)
            print(f"{n:6d} | {args.packs / dt:19.0f} {args.packs * pack_mb / dt:5.0f} | {1e3 * pct(lat, 50):15.1f} {1e3 * pct(lat, 99):5.1f}"
                  f" | {1e3 * pct(rlat, 50):24.1f} {1e3 * pct(rlat, 99):5.1f} {qps:15.0f} | {1e3 * statistics.median(olat):17.1f}")
            store.shutdown()

        store = ShardedStore.create("bench-ckpt", bucket="bench", nodes=nodes[:1], root=os.path.join(scratch, "engines"),
                                    s3=s3, checkpoint_interval_s=None, coordinator_resources={"kv_head": 0.001},
                                    timeout_s=600)
        n_packs = max(1, int(args.ckpt_mb / pack_mb))
        for i in range(0, n_packs, 32):
            store.mem_write_batch_packs([(1 + j % 8, key(rng), layers, 10.0, None) for j in range(min(32, n_packs - i))])
        t = time.perf_counter()
        ref = store.checkpoint(0)[0]["ref"]
        up = time.perf_counter() - t
        t = time.perf_counter()
        store.restore_shard(0)
        down = time.perf_counter() - t
        gb = ref.size / 2**30
        print(f"\ncheckpoint of {ref.size / 2**20:.0f} MB archive ({n_packs} packs): snapshot+upload+read-back {up:.2f} s "
              f"= {up / gb:.1f} s/GB; restore (download+verify+unpack+open+new checkpoint) {down:.2f} s = {down / gb:.1f} s/GB")
        store.shutdown()
    finally:
        ray.shutdown()
        cluster.shutdown()
        server.stop()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
