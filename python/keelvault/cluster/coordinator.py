"""The store's coordinator: a named Ray actor that owns the shard map (no other coordination
service), watches the shards, restores a lost shard from its latest checkpoint onto a live node,
and runs moves when a node joins.

Map versions only grow. A new version is pushed to every shard before it is committed here, so a
caller that has read version v from the coordinator finds every shard already knowing v.
"""

from __future__ import annotations

import threading
import time

import ray

from keelvault.cluster.checkpoints import CheckpointBucket
from keelvault.cluster.errors import ClusterError, UnknownShardError
from keelvault.cluster.placement import MAX_EPOCHS, MAX_SHARDS, ShardMap
from keelvault.cluster.shard import ShardServer

SERVING, RECOVERING, FAILED = "serving", "recovering", "failed"


def live_node_resources() -> set[str]:
    names: set[str] = set()
    for node in ray.nodes():
        if node.get("Alive"):
            names.update(node.get("Resources", {}))
    return names


class Coordinator:
    def __init__(self, cfg: dict, nodes: list[str]):
        self.cfg = cfg
        self.nodes = list(nodes)  # placement resources, in the order they joined
        self.bucket = CheckpointBucket(cfg["bucket"], cfg["store_id"], cfg["prefix"], cfg["client_kwargs"])
        self._lock = threading.RLock()  # guards shards, maps, _pending
        self._move_lock = threading.Lock()  # one move at a time
        self.shards: dict[int, dict] = {}
        self.maps: list[ShardMap] = [ShardMap(1, tuple(range(len(nodes))))]
        self._pending: ShardMap | None = None
        self.events: list[dict] = []
        self._stop = threading.Event()

    # ---- shard actors ------------------------------------------------------------------------

    def _spawn(self, shard: int, node: str, epoch: int, restore=None):
        maps = [self.maps[-1]] + ([self._pending] if self._pending else [])
        actor_cls = ray.remote(ShardServer)
        return actor_cls.options(
            name=f"keelvault:{self.cfg['name']}:shard-{shard}:e{epoch}",
            namespace=self.cfg["namespace"],
            num_cpus=0,
            resources={node: 0.001},
            max_concurrency=8,
            max_restarts=0,
        ).remote(self.cfg, shard, epoch, maps, restore)

    def start(self) -> dict:
        with self._lock:
            for shard, node in enumerate(self.nodes):
                self.shards[shard] = {"node": node, "epoch": 0, "actor": self._spawn(shard, node, 0),
                                      "state": SERVING, "error": None}
        # A first checkpoint right away, so that every shard has one to be restored from.
        ray.get([s["actor"].checkpoint.remote() for s in self.shards.values()])
        interval = self.cfg["health_interval_s"]
        if interval:
            threading.Thread(target=self._watch, args=(interval,), daemon=True, name="kvl-coordinator-watch").start()
        return self.info()

    def info(self) -> dict:
        with self._lock:
            return {
                "map": self.maps[-1],
                "actors": {i: s["actor"] for i, s in self.shards.items()},
                "states": {i: (s["state"], s["error"], s["node"], s["epoch"]) for i, s in self.shards.items()},
                "store_id": self.cfg["store_id"],
            }

    def bucket_args(self) -> tuple:
        return (self.cfg["bucket"], self.cfg["store_id"], self.cfg["prefix"], self.cfg["client_kwargs"])

    def history(self) -> list[dict]:
        return list(self.events)

    def stop(self) -> None:
        self._stop.set()
        with self._lock:
            actors = [s["actor"] for s in self.shards.values()]
        for a in actors:
            try:
                ray.get(a.stop.remote(), timeout=5)
            except Exception:
                pass
            ray.kill(a)

    # ---- failure detection and restore ------------------------------------------------------

    def _watch(self, interval: float) -> None:
        while not self._stop.wait(interval):
            with self._lock:
                serving = [(i, s["actor"]) for i, s in self.shards.items() if s["state"] == SERVING]
            for shard, actor in serving:
                try:
                    ray.get(actor.ping.remote(), timeout=max(interval * 5, 5.0))
                except ray.exceptions.RayActorError:
                    self.recover(shard)
                except ray.exceptions.GetTimeoutError:
                    pass  # slow, not gone: Ray tells us when the actor or its node dies

    def recover(self, shard: int, key: str | None = None, raise_errors: bool = False) -> dict:
        """Restores `shard` from its latest checkpoint (or the one at `key`) onto a live node;
        a failure is raised when `raise_errors`, else recorded in the shard's state.
        The replacement is built and verified first; only then is the old actor killed and the
        new one published, so a bad checkpoint never replaces a shard that still serves, and two
        copies never serve at once."""
        with self._lock:
            if shard not in self.shards:
                raise UnknownShardError(f"unknown shard {shard}")
            rec = self.shards[shard]
            old, was = rec["actor"], rec["state"]
            rec["state"] = RECOVERING if was != SERVING or key is None else was
        t0 = time.time()
        actor = None
        try:
            ref = self.bucket.ref_for_key(key) if key else self.bucket.latest(shard)
            if ref is None:
                raise ClusterError(f"shard {shard} has no checkpoint in bucket {self.cfg['bucket']}")
            node = self._pick_node(exclude=rec["node"] if key is None else None)
            epoch = rec["epoch"] + 1
            if epoch >= MAX_EPOCHS:
                raise ClusterError(f"shard {shard} has been restored {epoch} times; its pack ids are exhausted")
            with self._lock:
                actor = self._spawn(shard, node, epoch, ref)
            ray.get(actor.ping.remote(), timeout=self.cfg["restore_timeout_s"])
        except Exception as e:
            if actor is not None:
                ray.kill(actor)
            e = _unwrap(e)
            error = f"restore of shard {shard} failed: {_cause(e)}"
            alive = _alive(old)
            with self._lock:
                rec["state"] = SERVING if alive else FAILED
                rec["error"] = None if alive else error
                self.events.append({"shard": shard, "event": "restore-failed", "error": error})
            if raise_errors:
                raise type(e)(error) if isinstance(e, ClusterError) else ClusterError(error) from None
            return {"shard": shard, "state": rec["state"], "error": error}
        ray.kill(old)
        with self._lock:
            rec.update(actor=actor, node=node, epoch=epoch, state=SERVING, error=None)
        # A checkpoint of the new epoch at once: it records where the epoch's pack ids begin.
        ray.get(actor.checkpoint.remote(), timeout=self.cfg["restore_timeout_s"])
        event = {"shard": shard, "event": "restored", "node": node, "epoch": epoch, "checkpoint": ref.key,
                 "checkpoint_taken_at": ref.taken_at_unix, "seconds": time.time() - t0}
        with self._lock:
            self.events.append(event)
        return dict(event, state=SERVING)

    def _pick_node(self, exclude: str | None) -> str:
        live = live_node_resources()
        candidates = [n for n in self.nodes if n in live and n != exclude] or [n for n in self.nodes if n in live]
        if not candidates:
            raise ClusterError(f"no live node offers any of {self.nodes}")
        with self._lock:
            load = {n: sum(1 for s in self.shards.values() if s["node"] == n and s["state"] == SERVING) for n in candidates}
        return min(candidates, key=lambda n: (load[n], self.nodes.index(n)))

    # ---- growth ------------------------------------------------------------------------------

    def _publish(self, m: ShardMap, order: list[int]) -> None:
        """Push `m` to the shards in `order`, then commit it."""
        with self._lock:
            self._pending = m
            actors = [self.shards[i]["actor"] for i in order]
        ray.get([a.set_map.remote(m) for a in actors])
        with self._lock:
            self.maps.append(m)
            self._pending = None

    def add_node(self, node: str) -> dict:
        """A new shard on `node`; the owners that rendezvous hashing now places there are copied,
        verified, switched and deleted from where they were."""
        if node not in live_node_resources():
            raise ClusterError(f"no live node offers resource {node!r}")
        with self._move_lock:
            t0 = time.time()
            with self._lock:
                shard = max(self.shards) + 1
                if shard >= MAX_SHARDS:
                    raise ClusterError(f"a store holds at most {MAX_SHARDS} shards")
                old_shards = sorted(self.shards)
                cur = self.maps[-1]
                if node not in self.nodes:
                    self.nodes.append(node)
                joining = ShardMap(cur.version + 1, cur.active, (shard,))
                self.shards[shard] = {"node": node, "epoch": 0, "actor": None, "state": "joining", "error": None}
                self._pending = joining
                actor = self._spawn(shard, node, 0)
                self.shards[shard]["actor"] = actor
            moved: dict[int, int] = {}
            owners: list[tuple[int, int]] = []
            try:
                ray.get(actor.ping.remote())
                self._publish(joining, old_shards + [shard])
                for s in old_shards:
                    src = self.shards[s]["actor"]
                    moving = ray.get(src.owners_moving.remote(joining.version))
                    if not moving:
                        continue
                    # One call out and one call in per old shard, for all its moving owners.
                    exported = ray.get(src.export_owners.remote(joining.version, moving))
                    moved.update(ray.get(actor.import_owners.remote(joining.version, exported)))
                    owners.extend((s, owner) for owner in moving)
                # The copies must survive a loss of the new node before the map points at them.
                ray.get(actor.checkpoint.remote())
            except Exception as e:
                # Nothing was switched: the old shards still serve every owner. Undo the join.
                with self._lock:
                    del self.shards[shard]
                    self._pending = None
                self._publish(ShardMap(joining.version + 1, cur.active), old_shards)
                ray.kill(actor)
                raise ClusterError(f"adding node {node} failed before the switch, nothing moved: {_cause(e)}") from None
            switched = ShardMap(joining.version + 1, cur.active + (shard,))
            with self._lock:
                self.shards[shard]["state"] = SERVING
            # The new shard learns the switch first: between the pushes each owner is still
            # served at exactly one shard for every version a caller can hold.
            self._publish(switched, [shard] + old_shards)
            ray.get([self.shards[s]["actor"].set_min_version.remote(switched.version) for s in old_shards + [shard]])
            # The move is done; what follows only frees space. A failure here leaves packs that no
            # map version lets their old shard serve, and a restore of that shard prunes them.
            cleanup_errors = []
            for s, owner in owners:
                try:
                    ray.get(self.shards[s]["actor"].drop_owner.remote(switched.version, owner))
                except Exception as e:
                    cleanup_errors.append(f"shard {s} owner {owner}: {_cause(e)}")
            for s in sorted({s for s, _ in owners}):
                try:
                    ray.get(self.shards[s]["actor"].checkpoint.remote())
                except Exception as e:
                    cleanup_errors.append(f"checkpoint of shard {s}: {_cause(e)}")
            result = {"shard": shard, "node": node, "owners_moved": sorted(o for _, o in owners),
                      "pack_ids": moved, "seconds": time.time() - t0, "version": switched.version,
                      "cleanup_errors": cleanup_errors}
            self.events.append({"event": "added", **{k: v for k, v in result.items() if k != "pack_ids"}})
            return result


def _alive(actor) -> bool:
    try:
        ray.get(actor.ping.remote(), timeout=5)
        return True
    except Exception:
        return False


def _unwrap(e: BaseException) -> BaseException:
    """The exception a remote call raised, without Ray's wrapper."""
    cause = getattr(e, "cause", None)
    return cause if isinstance(e, ray.exceptions.RayTaskError) and isinstance(cause, BaseException) else e


def _cause(e: BaseException) -> str:
    e = _unwrap(e)
    text = str(e).strip().splitlines()
    return f"{type(e).__name__}: {text[-1] if text else ''}"

