"""keelvault.cluster on a three-node Ray cluster on this machine (a head and two workers, each
worker offering a custom resource that pins one shard to it) and moto's S3 server on loopback.
The cluster and the server start once for the module and stop at its end."""

import os
import re
import secrets
import shutil
import socket
import tempfile
import threading
import time

import numpy as np
import pytest

from support import encode

# Read by Ray when it is imported: keep every node on 127.0.0.1 and send no usage reports.
os.environ["RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER"] = "0"
os.environ["RAY_USAGE_STATS_ENABLED"] = "0"
ray = pytest.importorskip("ray")
pytest.importorskip("boto3")
pytest.importorskip("moto.server")
psutil = pytest.importorskip("psutil")
pytestmark = pytest.mark.cluster

from keelvault import _native  # noqa: E402
from keelvault.cluster import (  # noqa: E402
    CheckpointDigestError,
    CheckpointError,
    ClusterError,
    ForeignCheckpointError,
    PackNotFoundError,
    ShardUnavailableError,
    ShardedStore,
    ShardMap,
    UnknownBucketError,
    UnknownOwnerError,
    UnknownShardError,
    rendezvous,
    split_pack_id,
)
from keelvault.cluster.placement import make_pack_id  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LOOPBACK = {"127.0.0.1", "::ffff:127.0.0.1", "::1"}
DIM = 16


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def scratch(tmp_path_factory):
    return tmp_path_factory.mktemp("cluster")


@pytest.fixture(scope="module")
def s3(scratch):
    """moto's S3 server on 127.0.0.1 with dummy credentials; no AWS configuration is read."""
    from moto.server import ThreadedMotoServer

    env = {
        "AWS_ACCESS_KEY_ID": "testing", "AWS_SECRET_ACCESS_KEY": "testing", "AWS_DEFAULT_REGION": "us-east-1",
        "AWS_CONFIG_FILE": str(scratch / "no-aws-config"), "AWS_SHARED_CREDENTIALS_FILE": str(scratch / "no-aws-creds"),
        "AWS_EC2_METADATA_DISABLED": "true", "NO_PROXY": "127.0.0.1,localhost", "no_proxy": "127.0.0.1,localhost",
    }
    saved = {k: os.environ.get(k) for k in env}
    os.environ.update(env)
    port = _free_port()
    server = ThreadedMotoServer(ip_address="127.0.0.1", port=port, verbose=False)
    server.start()
    kwargs = {"endpoint_url": f"http://127.0.0.1:{port}", "aws_access_key_id": "testing",
              "aws_secret_access_key": "testing", "region_name": "us-east-1"}
    import boto3

    client = boto3.client("s3", **kwargs)
    client.create_bucket(Bucket="kv-checkpoints")
    yield {"kwargs": kwargs, "client": client, "bucket": "kv-checkpoints"}
    server.stop()
    for k, v in saved.items():
        if v is None:
            os.environ.pop(k, None)
        else:
            os.environ[k] = v


@pytest.fixture(scope="module")
def cluster(scratch, s3):
    """Head (coordinator) and two workers offering kv_a and kv_b, all on 127.0.0.1."""
    from ray.cluster_utils import Cluster

    # A short folder: Ray's socket paths must fit in 107 bytes.
    tmp = tempfile.mkdtemp(prefix="kvray", dir="/tmp")
    os.mkdir(os.path.join(tmp, "ray"))
    token = scratch / "ray-token"
    token.write_text(secrets.token_hex(32))
    env = {
        "RAY_USAGE_STATS_ENABLED": "0", "RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER": "0",
        "RAY_AUTH_TOKEN_PATH": str(token), "RAY_TMPDIR": tmp,
        "PYTHONPATH": os.pathsep.join(filter(None, [os.path.join(ROOT, "python"), os.environ.get("PYTHONPATH")])),
    }
    saved = {k: os.environ.get(k) for k in env}
    os.environ.update(env)
    c = Cluster(initialize_head=True, head_node_args={"num_cpus": 1, "include_dashboard": False,
                                                        "resources": {"kv_head": 1}})
    workers = {name: c.add_node(num_cpus=1, resources={name: 1}) for name in ("kv_a", "kv_b")}
    c.connect(namespace="keelvault-tests")
    yield c, workers
    ray.shutdown()
    c.shutdown()
    shutil.rmtree(tmp, ignore_errors=True)
    for k, v in saved.items():
        if v is None:
            os.environ.pop(k, None)
        else:
            os.environ[k] = v


@pytest.fixture
def store_factory(cluster, s3, scratch):
    stores = []

    def make(name, nodes=("kv_a", "kv_b"), **kw):
        kw.setdefault("checkpoint_interval_s", None)
        kw.setdefault("health_interval_s", 0.3)
        kw.setdefault("timeout_s", 60.0)
        store = ShardedStore.create(name, bucket=s3["bucket"], nodes=list(nodes), root=str(scratch / "engines"),
                                    s3=s3["kwargs"], coordinator_resources={"kv_head": 0.001}, **kw)
        stores.append(store)
        return store

    yield make
    for store in stores:
        store.shutdown()


def _kill(actor):
    """Kills a shard's actor and returns once it is gone: ray.kill only asks for it, and a call
    sent at once may still be answered."""
    ray.kill(actor)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            ray.get(actor.ping.remote(), timeout=5)
        except ray.exceptions.RayActorError:
            return
        except ray.exceptions.GetTimeoutError:
            pass
        time.sleep(0.05)
    raise AssertionError("the killed actor still answers")


def _pack(rng, owner, i, n_layers=2):
    key = encode(rng.standard_normal((4, DIM)).astype(np.float32))
    layers = [(j, rng.standard_normal(24).astype(np.float32)) for j in range(n_layers)]
    return (owner, key, layers, 10.0 + i, f"owner {owner} pack {i}")


# ---- placement (no cluster) -------------------------------------------------------------------


def test_importing_keelvault_imports_neither_ray_nor_boto3():
    import subprocess
    import sys

    code = "import sys, keelvault; print(sorted({'ray', 'boto3'} & set(sys.modules)))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         env=dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python")))
    assert out.stdout.strip() == "[]"



def test_rendezvous_moves_only_owners_that_land_on_the_new_shard():
    before = {o: rendezvous(o, (0, 1)) for o in range(2000)}
    after = {o: rendezvous(o, (0, 1, 2)) for o in range(2000)}
    moved = [o for o in before if before[o] != after[o]]
    assert all(after[o] == 2 for o in moved)
    assert 500 < len(moved) < 830  # about a third
    m = ShardMap(3, (0, 1), (2,))
    assert {o for o in range(2000) if m.moving(o)} == set(moved)


@pytest.mark.parametrize("fields", [(0, 0, 1), (4095, 4095, (1 << 40) - 1), (7, 3, 12345)])
def test_pack_ids_carry_shard_epoch_and_engine_id(fields):
    assert split_pack_id(make_pack_id(*fields)) == fields


@pytest.mark.parametrize("fields", [(4096, 0, 1), (0, 4096, 1), (0, 0, 1 << 40), (-1, 0, 1)])
def test_pack_id_fields_out_of_range_are_refused(fields):
    with pytest.raises(OverflowError):
        make_pack_id(*fields)


# ---- the cluster ------------------------------------------------------------------------------


def test_every_ray_socket_listens_on_loopback(cluster):
    c, workers = cluster
    listening = []
    for node in [c.head_node, *workers.values()]:
        for procs in node.all_processes.values():
            for info in procs:
                try:
                    root = psutil.Process(info.process.pid)
                    family = [root, *root.children(recursive=True)]
                except psutil.NoSuchProcess:
                    continue
                for p in family + [psutil.Process()]:  # and this driver
                    try:
                        listening += [(p.name(), s.laddr) for s in p.net_connections("inet") if s.status == psutil.CONN_LISTEN]
                    except psutil.NoSuchProcess:
                        pass
    assert listening
    assert [(n, a) for n, a in listening if a.ip not in LOOPBACK] == []


def test_unknown_bucket_and_node_are_refused(cluster, s3, scratch):
    with pytest.raises(UnknownBucketError, match="absent-bucket"):
        ShardedStore.create("no-bucket", bucket="absent-bucket", nodes=["kv_a"], root=str(scratch), s3=s3["kwargs"])
    with pytest.raises(ClusterError, match="kv_nowhere"):
        ShardedStore.create("no-node", bucket=s3["bucket"], nodes=["kv_nowhere"], root=str(scratch), s3=s3["kwargs"])
    with pytest.raises(ClusterError, match="no store named"):
        ShardedStore.connect("never-created")
    for keep in (0, -1, 2.0, True):
        with pytest.raises(ValueError, match="keep_checkpoints"):
            ShardedStore.create("bad-keep", bucket=s3["bucket"], nodes=["kv_a"], root=str(scratch), s3=s3["kwargs"],
                                keep_checkpoints=keep)


def test_writes_reads_and_merge_match_one_engine(store_factory, tmp_path):
    store = store_factory("routing")
    rng = np.random.default_rng(7)
    packs = [_pack(rng, owner, i) for owner in range(1, 9) for i in range(3)]
    ids = store.mem_write_batch_packs(packs[:-4]) + [store.mem_write_pack(*p) for p in packs[-4:]]
    assert len(set(ids)) == len(ids)
    # Each owner lives on the shard rendezvous hashing picks, and both shards hold some.
    for pid, p in zip(ids, packs):
        assert split_pack_id(pid)[0] == store.shard_of(p[0])
    assert {split_pack_id(i)[0] for i in ids} == {0, 1}
    assert store.list_owners() == list(range(1, 9))
    assert sorted(r["pack_id"] for r in store.list_packs()) == sorted(ids)

    # The merged top k equals one engine's top k over the same packs.
    single = _native.Engine(str(tmp_path / "single"))
    local = single.mem_write_batch_packs([p for p in packs])
    by_local = dict(zip(local, ids))
    for _ in range(5):
        q = encode(rng.standard_normal((3, DIM)).astype(np.float32))
        want = [(by_local[h["pack_id"]], round(h["score"], 3)) for h in single.mem_read_pack(q, 5)]
        got = [(h["pack_id"], round(h["score"], 3)) for h in store.mem_read_pack(q, 5)]
        assert got == want
    batch = store.mem_read_pack_batch([packs[0][1], packs[5][1]], [2, 3], [None, packs[5][0]])
    assert batch[0][0]["pack_id"] == ids[0] and len(batch[1]) == 3
    assert {h["owner"] for h in batch[1]} == {packs[5][0]}

    hit = store.load_pack_by_id(ids[0])
    assert [lay["layer_idx"] for lay in hit["layers"]] == [0, 1]  # the key copy stays hidden
    np.testing.assert_allclose(hit["layers"][1]["data"], packs[0][2][1][1], atol=0.5)
    assert store.pack_text(ids[0]) == "owner 1 pack 0"
    store.set_pack_texts([(ids[0], "new"), (ids[-1], "last")])
    assert (store.pack_text(ids[0]), store.pack_text(ids[-1])) == ("new", "last")
    store.add_pack_edge(ids[0], ids[1], 3)
    assert store.pack_links_by_type(ids[0], 3) == [ids[1]] and store.pack_links(ids[1]) == [ids[0]]

    # Bad input: a clear error and nothing written.
    other_owner = next(i for i, p in zip(ids, packs) if p[0] != packs[0][0] and split_pack_id(i)[0] == split_pack_id(ids[0])[0])
    with pytest.raises(ValueError, match="one owner"):
        store.add_pack_edge(ids[0], other_owner, 1)
    n = store.pack_count()
    bad = _pack(rng, 3, 9)
    with pytest.raises(ValueError, match="layer_idx"):
        store.mem_write_batch_packs([_pack(rng, 1, 5), (bad[0], bad[1], [(65533, bad[2][0][1])], 1.0, None)])
    with pytest.raises(TypeError):
        store.mem_write_batch_packs([_pack(rng, 1, 5), (1, bad[1].astype(np.float64), [], 1.0, None)])
    with pytest.raises(OverflowError):
        store.mem_write_pack(-1, bad[1], [], 1.0)
    with pytest.raises(ValueError, match="empty or malformed token matrix"):
        store.mem_write_pack_tokens(1, np.zeros((0, DIM), np.float32), [], 1.0)
    assert store.pack_count() == n
    with pytest.raises(UnknownOwnerError):
        store.delete_owner(12345)
    with pytest.raises(UnknownShardError):
        store.pack_text(make_pack_id(77, 0, 1))
    with pytest.raises(_native.NotFoundError) as e:  # the engine's class, so a KeyError too
        store.pack_text(make_pack_id(0, 0, 999999))
    assert isinstance(e.value, PackNotFoundError) and str(e.value).endswith(f"pack not found: {make_pack_id(0, 0, 999999)}")
    with pytest.raises(PackNotFoundError):  # right engine id, wrong epoch
        store.pack_text(ids[0] | (5 << 40))
    assert store.mem_read_pack(packs[0][1], 3, owner=424242) == []

    store.delete_pack(ids[0])
    assert not store.pack_exists(ids[0]) and store.pack_exists(ids[1])
    assert store.delete_owner(packs[3][0]) == 3
    assert packs[3][0] not in store.list_owners()
    tid = store.mem_write_pack_tokens(5, rng.standard_normal((3, DIM)).astype(np.float32), [(0, np.ones(8, np.float32))], 1.0)
    assert store.evict_draft_packs(50.0, owner=5) >= 1 and not store.pack_exists(tid)
    store.advance_days(1.0)


def test_checkpoints_keys_digests_and_refused_objects(store_factory, s3):
    store = store_factory("checkpoints")
    rng = np.random.default_rng(3)
    store.mem_write_batch_packs([_pack(rng, o, 0) for o in range(1, 6)])
    done = store.checkpoint()
    assert set(done) == {0, 1}
    ref = done[1]["ref"]
    assert re.fullmatch(rf"keelvault/{store.store_id}/shard-0001/\d{{8}}T\d{{6}}\.\d{{6}}Z-\d{{8}}-[0-9a-f]{{64}}\.tar", ref.key)
    assert done[1]["manifest"]["pack_count"] == len(store.list_packs(None)) - len([o for o in range(1, 6) if store.shard_of(o) == 0])
    assert store.checkpoints(1)[-1] == ref
    client, bucket = s3["client"], s3["bucket"]
    before = store.list_packs()

    # An object whose bytes do not match the digest in its name: refused, the shard keeps serving.
    body = client.get_object(Bucket=bucket, Key=ref.key)["Body"].read()
    bad_key = ref.key.replace(ref.taken_at, "29990101T000000.000000Z")
    client.put_object(Bucket=bucket, Key=bad_key, Body=body[:-1] + bytes([body[-1] ^ 1]), Metadata={
        "keelvault-store": store.store_id, "keelvault-shard": "1", "sha256": ref.sha256})
    with pytest.raises(CheckpointDigestError):
        store.restore_shard(1, bad_key)
    assert store.shards()[1]["state"] == "serving" and store.list_packs() == before
    client.delete_object(Bucket=bucket, Key=bad_key)

    # Another store's checkpoint, by its own key or copied under this store's prefix.
    other = store_factory("other-store", nodes=("kv_a",))
    other_ref = other.checkpoint()[0]["ref"]
    with pytest.raises(ForeignCheckpointError):
        store.restore_shard(0, other_ref.key)
    copied = f"keelvault/{store.store_id}/shard-0000/29990101T000000.000000Z-00000001-{other_ref.sha256}.tar"
    client.copy_object(Bucket=bucket, Key=copied, CopySource={"Bucket": bucket, "Key": other_ref.key})
    with pytest.raises(ForeignCheckpointError):
        store.restore_shard(0, copied)
    client.delete_object(Bucket=bucket, Key=copied)
    assert store.list_packs() == before

    # A good restore on demand serves exactly what the checkpoint held.
    result = store.restore_shard(1, ref.key)
    assert result["state"] == "serving" and result["epoch"] == 1
    assert sorted(r["pack_id"] for r in store.list_packs()) == sorted(r["pack_id"] for r in before)


def test_scheduled_checkpoints_keep_only_the_newest(store_factory):
    store = store_factory("scheduled", nodes=("kv_a",), checkpoint_interval_s=0.3, keep_checkpoints=2)
    seen, deadline = set(), time.time() + 30
    while len(seen) < 5 and time.time() < deadline:
        refs = store.checkpoints(0)
        assert len(refs) <= 3  # the newest two, and one just verified while the oldest goes
        seen.update(r.key for r in refs)
        time.sleep(0.1)
    assert len(seen) >= 5  # the one taken at creation and four by the schedule
    status = store.status()[0]
    assert status["last_checkpoint_error"] is None and status["last_prune_error"] is None
    assert status["last_checkpoint"] in {r.key for r in store.checkpoints(0)}


def test_old_checkpoints_go_only_after_a_newer_one_is_verified(s3, scratch):
    """One shard's server in this process (no Ray): the bucket is the moto server's."""
    from keelvault.cluster.checkpoints import CheckpointBucket
    from keelvault.cluster.shard import ShardServer

    store_id = secrets.token_hex(8)
    cfg = {"name": "retention", "store_id": store_id, "bucket": s3["bucket"], "prefix": "keelvault",
           "client_kwargs": s3["kwargs"], "root": str(scratch / "retention"), "checkpoint_interval_s": None,
           "keep_checkpoints": 2}
    server = ShardServer(cfg, 0, 0, [ShardMap(1, (0,))], None)
    assert server._open_error is None
    bucket = CheckpointBucket(s3["bucket"], store_id, "keelvault", s3["kwargs"])
    foreign = f"keelvault/{store_id}/shard-0000/notes.txt"  # not a checkpoint's name: never deleted
    s3["client"].put_object(Bucket=s3["bucket"], Key=foreign, Body=b"mine")

    made = [server.checkpoint()["ref"] for _ in range(4)]
    assert bucket.list(0) == made[-2:]

    # An upload that does not read back whole is deleted again and deletes nothing older.
    real_hash = server.bucket._hash_object
    server.bucket._hash_object = lambda key, out=None: ("0" * 64, real_hash(key, out)[1])
    with pytest.raises(CheckpointDigestError):
        server.checkpoint()
    assert bucket.list(0) == made[-2:]
    server.bucket._hash_object = real_hash

    # A failed deletion does not fail the checkpoint; the next one deletes what is left.
    def refuse(ref):
        raise CheckpointError(f"deleting {ref.key} failed")

    real_delete, server.bucket.delete = server.bucket.delete, refuse
    extra = server.checkpoint()["ref"]
    assert "failed" in server.last_prune_error and bucket.list(0) == made[-2:] + [extra]
    server.bucket.delete = real_delete
    last = server.checkpoint()["ref"]
    assert bucket.list(0) == [extra, last] and server.last_prune_error is None
    assert s3["client"].get_object(Bucket=s3["bucket"], Key=foreign)["Body"].read() == b"mine"
    server.stop()


def test_a_lost_shard_that_cannot_be_restored_fails_calls_clearly(store_factory, s3):
    store = store_factory("unrestorable", nodes=("kv_a",), health_interval_s=0, timeout_s=2.0)
    rng = np.random.default_rng(2)
    ids = store.mem_write_batch_packs([_pack(rng, o, 0) for o in (1, 2)])
    _kill(store._info["actors"][0])  # the shard dies; no watcher restores it
    with pytest.raises(ShardUnavailableError, match="shard 0 did not answer within 2 s"):
        store.pack_text(ids[0])
    for ref in store.checkpoints(0):
        s3["client"].delete_object(Bucket=s3["bucket"], Key=ref.key)
    with pytest.raises(ClusterError, match="shard 0 has no checkpoint"):
        store.restore_shard(0)
    assert store.shards()[0]["state"] == "failed"
    with pytest.raises(ShardUnavailableError, match="shard 0 is down: restore of shard 0 failed.*no checkpoint"):
        store.list_packs()


def test_node_loss_restores_the_shard_and_loses_only_writes_after_its_checkpoint(store_factory, cluster):
    c, workers = cluster
    store = store_factory("node-loss")
    rng = np.random.default_rng(11)
    owners = list(range(100, 120))
    lost_shard = 1
    assert store.shards()[lost_shard]["node"] == "kv_b"
    before = store.mem_write_batch_packs([_pack(rng, o, 0) for o in owners])
    ck = store.checkpoint(lost_shard)[lost_shard]
    after = store.mem_write_batch_packs([_pack(rng, o, 1) for o in owners])
    acked_after_checkpoint = [i for i in after if split_pack_id(i)[0] == lost_shard]
    assert acked_after_checkpoint

    # A writer keeps going while the node disappears; its calls wait during the outage.
    written, errors, stop = [], [], threading.Event()

    def writer():
        i = 2
        while not stop.is_set():
            try:
                written.append((time.time(), store.mem_write_pack(*_pack(rng, owners[i % len(owners)], i))))
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(e)
            i += 1

    t = threading.Thread(target=writer)
    t.start()
    time.sleep(0.5)
    c.remove_node(workers.pop("kv_b"))
    removed_at = time.time()
    deadline = time.time() + 60
    while time.time() < deadline:
        restored = [e for e in store.history() if e.get("event") == "restored" and e["shard"] == lost_shard]
        if restored and any(ts > removed_at and split_pack_id(p)[0] == lost_shard for ts, p in written):
            break
        time.sleep(0.2)
    stop.set()
    t.join()
    assert errors == []
    assert restored and restored[0]["checkpoint"] == ck["ref"].key
    assert store.shards()[lost_shard] == {"state": "serving", "error": None, "node": "kv_a", "epoch": 1}

    # Acknowledged writes that the old incarnation (epoch 0) of the shard took after its
    # checkpoint are the loss; everything else is there.
    have = {r["pack_id"] for r in store.list_packs()}
    lost = [(ts, p) for ts, p in written if split_pack_id(p)[:2] == (lost_shard, 0)]
    survivors = [p for _, p in written if split_pack_id(p)[:2] != (lost_shard, 0)]
    assert set(before) <= have and set(survivors) <= have
    assert not (set(acked_after_checkpoint) | {p for _, p in lost}) & have
    last_lost = max([ts for ts, _ in lost], default=ck["ref"].taken_at_unix)
    print(f"\nnode loss: {len(acked_after_checkpoint) + len(lost)} acknowledged writes lost, taken in the "
          f"{last_lost - ck['ref'].taken_at_unix:.2f} s after the checkpoint; the restore took {restored[0]['seconds']:.2f} s")
    # An id of a lost pack names nothing, although the restored shard reuses its engine id.
    for gid in acked_after_checkpoint:
        with pytest.raises(PackNotFoundError):
            store.pack_text(gid)


def test_adding_a_node_moves_owners_and_readers_never_see_gaps(store_factory, cluster):
    c, workers = cluster
    if "kv_b" not in workers:
        workers["kv_b"] = c.add_node(num_cpus=1, resources={"kv_b": 1})
    store = store_factory("growth", nodes=("kv_a",))
    rng = np.random.default_rng(5)
    owners = list(range(1, 25))
    ids = store.mem_write_batch_packs([_pack(rng, o, i) for o in owners for i in range(2)])
    a, b = ids[0], ids[1]
    store.add_pack_edge(a, b, 2)
    assert store.add_view_keys(a, [encode(rng.standard_normal((2, DIM)).astype(np.float32))]) == 1
    q = encode(rng.standard_normal((3, DIM)).astype(np.float32))
    store.advance_days(0.6)  # an age that a copy must keep: 0.5 more days cross a day boundary
    top = {h["pack_id"]: h["score"] for h in store.mem_read_pack(q, len(ids))}
    rows = store.list_packs(fetch_text=True)
    expected = sorted((r["owner"], r["text"]) for r in rows)
    importance = sorted((r["owner"], r["text"], r["importance"]) for r in rows)

    seen, acked, stop = [], [], threading.Event()
    writers_owners = list(range(1000, 1012))  # some of them move, and their writes wait

    def reader():
        while not stop.is_set():
            # Listings only: a read counts as an access and would change the importances
            # compared below.
            rows = store.list_packs(fetch_text=True)
            seen.append(sorted((r["owner"], r["text"]) for r in rows if r["owner"] < 1000))

    def writer():
        i = 0
        while not stop.is_set():
            acked.append(store.mem_write_pack(*_pack(rng, writers_owners[i % 12], i)))
            i += 1

    threads = [threading.Thread(target=reader), threading.Thread(target=writer)]
    for t in threads:
        t.start()
    result = store.add_node("kv_b")
    time.sleep(0.3)
    stop.set()
    for t in threads:
        t.join()
    # Every acknowledged write is there, under its new id if its owner moved.
    have = {r["pack_id"]: r["owner"] for r in store.list_packs()}
    assert all(result["pack_ids"].get(g, g) in have for g in acked)
    assert {have[result["pack_ids"].get(g, g)] for g in acked} == set(writers_owners)
    for o in writers_owners:
        assert {split_pack_id(r["pack_id"])[0] for r in store.list_packs(owner=o)} == {rendezvous(o, (0, 1))}

    moved = result["owners_moved"]
    assert moved == sorted(o for o in owners + writers_owners if rendezvous(o, (0, 1)) == 1) and moved
    assert len(seen) > 3 and all(s == expected for s in seen)  # never missing, never doubled
    # Importance, tier and age came along exactly: equal now, and equal after a day boundary
    # that only a kept age crosses (one decay step, in the engine's 32-bit arithmetic).
    def importances():
        return sorted((r["owner"], r["text"], r["importance"])
                      for r in store.list_packs(fetch_text=True) if r["owner"] < 1000)

    assert importances() == importance
    store.advance_days(0.5)
    assert importances() == [(o, t, float(np.float32(i) * np.float32(0.995))) for o, t, i in importance]
    assert {split_pack_id(r["pack_id"])[0] for r in store.list_packs(owner=moved[0])} == {1}
    assert set(i for i, o in zip(ids, [o for o in owners for _ in range(2)]) if o in moved) <= set(result["pack_ids"])
    # Keys, view keys, layers, texts and links came along; the old ids name nothing.
    # (A moved pack's score comes from its stored, quantized key, as after any reopen: close to
    # the original, not always equal.)
    # Half a day older since: recency exp(-age / 30); every pack is Draft, its multiplier 1.
    renamed = {result["pack_ids"].get(p, p): score * np.exp(np.float32(-0.5 / 30)) for p, score in top.items()}
    new_top = {h["pack_id"]: h["score"] for h in store.mem_read_pack(q, store.pack_count()) if h["pack_id"] in renamed}
    assert renamed.keys() == new_top.keys()
    assert all(abs(new_top[p] - renamed[p]) <= 0.05 * abs(renamed[p]) + 0.05 for p in new_top)
    if 1 in moved:
        na, nb = result["pack_ids"][a], result["pack_ids"][b]
        assert store.pack_links_by_type(na, 2) == [nb]
        assert store.view_count(na) == 1
        with pytest.raises(PackNotFoundError):
            store.pack_text(a)
    status = store.status()
    assert all(s["pack_count"] == len([r for r in store.list_packs() if split_pack_id(r["pack_id"])[0] == sid])
               for sid, s in status.items())
    # New writes for moved owners go to the new shard.
    assert split_pack_id(store.mem_write_pack(*_pack(rng, moved[0], 9)))[0] == 1


def test_a_move_that_fails_before_the_switch_changes_nothing(store_factory, scratch):
    store = store_factory("failed-move", nodes=("kv_a",))
    rng = np.random.default_rng(9)
    store.mem_write_batch_packs([_pack(rng, o, 0) for o in range(1, 9)])
    before = store.list_packs(fetch_text=True)
    # The new shard refuses to open over a directory it did not create.
    (scratch / "engines" / "failed-move" / "shard-0001-e0000").mkdir(parents=True)
    with pytest.raises(ClusterError, match="nothing moved.*already exists"):
        store.add_node("kv_a")
    assert list(store.shards()) == [0] and store.map.active == (0,)
    assert store.list_packs(fetch_text=True) == before
    assert split_pack_id(store.mem_write_pack(*_pack(rng, 1, 1)))[0] == 0
