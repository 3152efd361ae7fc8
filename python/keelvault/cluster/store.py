"""ShardedStore: the client of a sharded store. Any number of clients (drivers or actors) can
attach to one store by name; each routes calls to shard actors with the shard map it holds and
refreshes the map when a shard says it is stale.

Routing: an owner's calls go to the shard that rendezvous hashing picks among the active shards
of the caller's map version; a pack id names its shard (placement.py). A read without an owner
goes to every shard with one map version and the top k are merged by score. Scores from
different shards are comparable: a pack's score is its key's similarity to the query times its
own importance-derived weights, with no statistic of the rest of the corpus in it (this holds
while the refinement mode is "none", the engine's default, which the store never changes).

Waiting: a call whose shard is down (its node is gone and the coordinator is restoring it from
its checkpoint) or whose owner is being moved is retried until `timeout_s` has passed, then
raises ShardUnavailableError.
"""

from __future__ import annotations

import time
import uuid
from collections.abc import Sequence

import numpy as np
import ray

from keelvault.cluster.checkpoints import CheckpointBucket, CheckpointRef
from keelvault.cluster.coordinator import FAILED, Coordinator, live_node_resources
from keelvault.cluster.errors import (
    ClusterError,
    OwnerMovingError,
    ShardUnavailableError,
    StaleMapError,
    UnknownShardError,
)
from keelvault.cluster.placement import check_u64, split_pack_id
from keelvault.cluster.shard import DEFAULT_KEEP_CHECKPOINTS, HIDDEN_KEY_LAYER

_RETRY_SLEEP_S = 0.05
_DOWN_SLEEP_S = 0.25


def _actor_name(name: str) -> str:
    return f"keelvault:{name}:coordinator"


class ShardedStore:
    """A store of KV-cache packs sharded by owner over Ray actors, one per node."""

    def __init__(self, coordinator, name: str, timeout_s: float = 30.0):
        self._coord = coordinator
        self.name = name
        self.timeout_s = float(timeout_s)
        self._info = ray.get(coordinator.info.remote())

    # ---- lifecycle ---------------------------------------------------------------------------

    @classmethod
    def create(
        cls,
        name: str,
        *,
        bucket: str,
        nodes: Sequence[str],
        root: str,
        prefix: str = "keelvault",
        s3: dict | None = None,
        checkpoint_interval_s: float | None = 300.0,
        keep_checkpoints: int | None = DEFAULT_KEEP_CHECKPOINTS,
        health_interval_s: float = 1.0,
        restore_timeout_s: float = 600.0,
        timeout_s: float = 30.0,
        namespace: str = "keelvault",
        coordinator_resources: dict | None = None,
    ) -> ShardedStore:
        """Creates a store with one shard on each node of `nodes`. A node is named by a custom
        resource that it offers (`ray start --resources '{"kv_a": 1}'`); a shard needs 0.001 of
        it and no CPU. `root` is the directory on each node's local disk under which the shards'
        engines live. `bucket` must exist; `s3` holds extra `boto3.client("s3", ...)` arguments
        (credentials and region come from boto3's usual settings). The ray driver must be
        connected (`ray.init(address=...)`). Each shard keeps its newest `keep_checkpoints`
        checkpoints in the bucket and deletes older ones once a newer one is verified (None keeps
        every one)."""
        if not nodes:
            raise ValueError("a store needs at least one node")
        if keep_checkpoints is not None and (
                isinstance(keep_checkpoints, bool) or not isinstance(keep_checkpoints, int) or keep_checkpoints < 1):
            raise ValueError(f"keep_checkpoints must be a whole number of at least 1 or None, not {keep_checkpoints!r}")
        live = live_node_resources()
        missing = [n for n in nodes if n not in live]
        if missing:
            raise ClusterError(f"no live node offers resource(s) {missing}")
        cfg = {
            "name": name,
            "store_id": uuid.uuid4().hex,
            "bucket": bucket,
            "prefix": prefix,
            "client_kwargs": dict(s3 or {}),
            "root": root,
            "checkpoint_interval_s": checkpoint_interval_s,
            "keep_checkpoints": keep_checkpoints,
            "health_interval_s": health_interval_s,
            "restore_timeout_s": restore_timeout_s,
            "namespace": namespace,
        }
        CheckpointBucket(bucket, cfg["store_id"], prefix, cfg["client_kwargs"]).check_bucket()
        try:
            ray.get_actor(_actor_name(name), namespace=namespace)
        except ValueError:
            pass
        else:
            raise ClusterError(f"a store named {name!r} exists already; use ShardedStore.connect")
        coord = ray.remote(Coordinator).options(
            name=_actor_name(name), namespace=namespace, lifetime="detached", num_cpus=0,
            max_concurrency=16, resources=coordinator_resources or {},
        ).remote(cfg, list(nodes))
        try:
            ray.get(coord.start.remote())
        except BaseException:
            try:
                ray.get(coord.stop.remote(), timeout=10)
            finally:
                ray.kill(coord)
            raise
        return cls(coord, name, timeout_s)

    @classmethod
    def connect(cls, name: str, *, namespace: str = "keelvault", timeout_s: float = 30.0) -> ShardedStore:
        try:
            coord = ray.get_actor(_actor_name(name), namespace=namespace)
        except ValueError:
            raise ClusterError(f"no store named {name!r} in namespace {namespace!r}") from None
        return cls(coord, name, timeout_s)

    def shutdown(self) -> None:
        """Stops every shard actor and the coordinator. The engines' directories and the
        bucket's checkpoints stay."""
        try:
            ray.get(self._coord.stop.remote(), timeout=30)
        finally:
            ray.kill(self._coord)

    # ---- routing -----------------------------------------------------------------------------

    @property
    def map(self):
        return self._info["map"]

    @property
    def store_id(self) -> str:
        return self._info["store_id"]

    def _refresh(self) -> None:
        self._info = ray.get(self._coord.info.remote())

    def shard_of(self, owner: int) -> int:
        return self.map.place(check_u64(owner, "owner"))

    def _shard_of_pack(self, pack_id: int) -> int:
        shard = split_pack_id(pack_id)[0]
        if shard not in self._info["actors"]:
            self._refresh()
            if shard not in self._info["actors"]:
                raise UnknownShardError(f"pack {pack_id} names shard {shard}, which this store does not have")
        return shard

    def _down(self, shard: int, deadline: float, why: str) -> None:
        """Waits a little for a shard that did not answer, or raises once the time is up."""
        self._refresh()
        state = self._info["states"].get(shard)
        if state and state[0] == FAILED:
            raise ShardUnavailableError(f"shard {shard} is down: {state[1]}")
        if time.monotonic() >= deadline:
            raise ShardUnavailableError(
                f"shard {shard} did not answer within {self.timeout_s:g} s ({why}); a write in flight may still land"
                if why == "GetTimeoutError" else f"shard {shard} did not answer within {self.timeout_s:g} s ({why})")
        time.sleep(_DOWN_SLEEP_S)
        self._refresh()

    def _run(self, plan, deadline: float | None = None):
        """Runs `plan(info) -> {shard: (method, args)}` with one map version for every shard and
        returns {shard: result}. A stale map, a moving owner or a lost shard makes it plan again
        with the refreshed map. Each of these means the call did not run (a shard refuses before
        it changes anything, a dead shard's unacknowledged writes died with it), so sending it
        again cannot apply it twice; a call that is merely slow is not sent again: once the time
        is up it raises. Batches of writes go through their own loop, which resends only the
        parts that did not land."""
        deadline = deadline or time.monotonic() + self.timeout_s
        while True:
            info = self._info
            calls = plan(info)
            refs = {}
            for shard, (method, args) in calls.items():
                if shard not in info["actors"]:
                    raise UnknownShardError(f"unknown shard {shard}")
                refs[shard] = getattr(info["actors"][shard], method).remote(info["map"].version, *args)
            try:
                left = max(deadline - time.monotonic(), 0.1)
                return dict(zip(refs, ray.get(list(refs.values()), timeout=left)))
            except StaleMapError:
                if time.monotonic() >= deadline:
                    raise ShardUnavailableError(f"no consistent shard map within {self.timeout_s:g} s") from None
                self._refresh()
            except OwnerMovingError:
                if time.monotonic() >= deadline:
                    raise ShardUnavailableError(f"an owner's move did not finish within {self.timeout_s:g} s") from None
                time.sleep(_RETRY_SLEEP_S)
                self._refresh()
            except (ray.exceptions.RayActorError, ray.exceptions.GetTimeoutError) as e:
                shard = next((s for s, r in refs.items() if _failed(r)), next(iter(refs), -1))
                self._down(shard, deadline, type(e).__name__)

    def _one(self, shard: int, method: str, *args):
        return self._run(lambda info: {shard: (method, args)})[shard]

    def _by_owner(self, owner: int, method: str, *args):
        owner = check_u64(owner, "owner")

        def plan(info):
            return {info["map"].place(owner): (method, (owner,) + args)}

        return next(iter(self._run(plan).values()))

    def _by_pack(self, pack_id: int, method: str, *args):
        return self._one(self._shard_of_pack(check_u64(pack_id, "pack_id")), method, pack_id, *args)

    def _all(self, method: str, *args) -> dict:
        return self._run(lambda info: {s: (method, args) for s in info["map"].active})

    # ---- writes ------------------------------------------------------------------------------

    def mem_write_pack(self, owner, retrieval_key, layer_payloads, salience, text=None, salience_mode=None) -> int:
        """Writes one pack on its owner's shard; returns its store-wide pack id."""
        _check_pack(owner, retrieval_key, layer_payloads, salience, text)
        return self._by_owner(owner, "write_pack", retrieval_key, list(layer_payloads), salience, text,
                              salience_mode, False)

    def mem_write_pack_tokens(self, owner, token_matrix, layer_payloads, salience, text=None, salience_mode=None) -> int:
        _check_pack(owner, token_matrix, layer_payloads, salience, text, ndim=2)
        return self._by_owner(owner, "write_pack", token_matrix, list(layer_payloads), salience, text,
                              salience_mode, True)

    def mem_write_batch_packs(self, packs) -> list[int]:
        """Writes many packs: split by shard, one call (one fsync) per shard, ids in input
        order. Each shard's part is atomic; when a shard fails after others have written, the
        error names what was written."""
        packs = list(packs)
        for p in packs:
            if not isinstance(p, tuple) or len(p) != 5:
                raise TypeError("each pack must be a tuple (owner, retrieval_key, layer_payloads, salience, text)")
            _check_pack(*p)
        out: list[int | None] = [None] * len(packs)
        todo = list(range(len(packs)))
        deadline = time.monotonic() + self.timeout_s
        while todo:
            info = self._info
            groups: dict[int, list[int]] = {}
            for i in todo:
                groups.setdefault(info["map"].place(packs[i][0]), []).append(i)
            refs = {s: info["actors"][s].write_batch.remote(info["map"].version, [_row(packs[i]) for i in idx])
                    for s, idx in groups.items()}
            failed: list[int] = []
            retry: tuple[int, BaseException] | None = None
            for s, ref in refs.items():
                try:
                    for i, gid in zip(groups[s], ray.get(ref, timeout=max(deadline - time.monotonic(), 0.1))):
                        out[i] = gid
                except (StaleMapError, OwnerMovingError, ray.exceptions.RayActorError, ray.exceptions.GetTimeoutError) as e:
                    failed += groups[s]
                    retry = (s, e)
                except Exception as e:
                    written = [x for x in out if x is not None]
                    if not written:
                        raise
                    raise ClusterError(f"batch part for shard {s} not written ({_describe(e)}); "
                                       f"{len(written)} packs of the batch were written on other shards: {written}") from e
            todo = sorted(failed)
            if todo:
                assert retry is not None
                shard, why = retry
                if isinstance(why, StaleMapError):
                    self._refresh()
                elif isinstance(why, OwnerMovingError):
                    if time.monotonic() >= deadline:
                        raise ShardUnavailableError(f"an owner's move did not finish within {self.timeout_s:g} s")
                    time.sleep(_RETRY_SLEEP_S)
                    self._refresh()
                else:
                    self._down(shard, deadline, type(why).__name__)
        return out  # type: ignore[return-value]

    def delete_pack(self, pack_id: int) -> None:
        self._by_pack(pack_id, "delete_pack")

    def delete_owner(self, owner: int) -> int:
        return self._by_owner(owner, "delete_owner")

    def set_pack_text(self, pack_id: int, text: str) -> None:
        self.set_pack_texts([(pack_id, text)])

    def set_pack_texts(self, entries) -> None:
        """All or nothing across shards: every pack is checked before any text is written."""
        entries = list(entries)
        groups: dict[int, list] = {}
        for pack_id, text in entries:
            if not isinstance(text, str):
                raise TypeError(f"text of pack {pack_id} must be str")
            groups.setdefault(self._shard_of_pack(check_u64(pack_id, "pack_id")), []).append((pack_id, text))
        self._run(lambda info: {s: ("check_packs", ([p for p, _ in e], True)) for s, e in groups.items()})
        self._run(lambda info: {s: ("set_pack_texts", (e,)) for s, e in groups.items()})

    def add_view_keys(self, pack_id: int, view_keys) -> int:
        """Extra retrieval keys for a pack, on its shard; they move with it."""
        view_keys = list(view_keys)
        for k in view_keys:
            _check_array(k, "view_keys", 1)
        return self._by_pack(pack_id, "add_view_keys", view_keys)

    def view_count(self, pack_id: int) -> int:
        return self._by_pack(pack_id, "view_count")

    def add_pack_edge(self, pack_id_1: int, pack_id_2: int, edge_type: int) -> None:
        """Links two packs of one owner (so the link moves with the owner)."""
        s1 = self._shard_of_pack(check_u64(pack_id_1, "pack_id_1"))
        s2 = self._shard_of_pack(check_u64(pack_id_2, "pack_id_2"))
        if s1 != s2:
            raise ValueError(f"packs {pack_id_1} and {pack_id_2} are on different shards; a link joins two packs of one owner")
        self._one(s1, "add_pack_edge", pack_id_1, pack_id_2, edge_type)

    def add_pack_link(self, pack_id_1: int, pack_id_2: int) -> None:
        self.add_pack_edge(pack_id_1, pack_id_2, 1)

    # ---- reads -------------------------------------------------------------------------------

    def mem_read_pack(self, query_key, k: int, owner: int | None = None, *, mode: str = "unconfirmed",
                      timeout_ms: int | None = None) -> list[dict]:
        """The k packs best matching `query_key`, of one owner (on its shard) or of all owners
        (every shard asked for its top k, merged by score)."""
        _check_array(query_key, "query_key", 1)
        k = check_u64(k, "k")
        if owner is not None:
            owner = check_u64(owner, "owner")
            res = self._run(lambda info: {info["map"].place(owner): ("read", (query_key, k, owner, mode, timeout_ms))})
            return next(iter(res.values()))
        res = self._all("read", query_key, k, None, mode, timeout_ms)
        return _merge(res, k)

    def mem_read_pack_batch(self, queries, k, owner) -> list[list[dict]]:
        """Many queries: each shard gets one call with the queries it has to answer."""
        queries = list(queries)
        n = len(queries)
        ks = list(k) if isinstance(k, Sequence) else [k] * n
        owners = list(owner) if isinstance(owner, Sequence) else [owner] * n
        if len(ks) != n or len(owners) != n:
            raise ValueError("k and owner lists must have one entry per query")
        for q in queries:
            _check_array(q, "queries", 1)
        ks = [check_u64(x, "k") for x in ks]
        owners = [None if o is None else check_u64(o, "owner") for o in owners]

        routed: dict[int, list[int]] = {}  # the routing of the plan that ran last

        def plan(info):
            routed.clear()
            for i, o in enumerate(owners):
                for s in ([info["map"].place(o)] if o is not None else info["map"].active):
                    routed.setdefault(s, []).append(i)
            return {s: ("read_batch", ([queries[i] for i in idx], [ks[i] for i in idx], [owners[i] for i in idx]))
                    for s, idx in routed.items()}

        res = self._run(plan)
        per_query: list[dict] = [dict() for _ in range(n)]
        for s, lists in res.items():
            for i, hits in zip(routed[s], lists):
                per_query[i][s] = hits
        return [_merge(parts, ks[i]) for i, parts in enumerate(per_query)]

    def load_pack_by_id(self, pack_id: int) -> dict:
        return self._by_pack(pack_id, "load_pack")

    def pack_text(self, pack_id: int):
        return self._by_pack(pack_id, "pack_text")

    def pack_importance(self, pack_id: int):
        return self._by_pack(pack_id, "pack_importance")

    def pack_exists(self, pack_id: int) -> bool:
        check_u64(pack_id, "pack_id")
        shard = split_pack_id(pack_id)[0]
        if shard not in self._info["actors"]:
            return False
        return self._one(shard, "pack_exists", pack_id)

    def pack_links(self, pack_id: int) -> list[int]:
        return self._by_pack(pack_id, "pack_links", None)

    def pack_links_by_type(self, pack_id: int, edge_type: int) -> list[int]:
        return self._by_pack(pack_id, "pack_links", edge_type)

    def list_owners(self) -> list[int]:
        return sorted(o for owners in self._all("list_owners").values() for o in owners)

    def owner_exists(self, owner: int) -> bool:
        return self._by_owner(owner, "owner_exists")

    def list_packs(self, owner: int | None = None, *, fetch_text: bool = False) -> list[dict]:
        if owner is not None:
            return self._by_owner(owner, "list_packs", fetch_text)
        return [r for rows in self._all("list_packs", None, fetch_text).values() for r in rows]

    def pack_count(self) -> int:
        return len(self.list_packs())

    # ---- governance --------------------------------------------------------------------------

    def advance_days(self, days: float) -> None:
        self._all("advance_days", float(days))

    def sweep_now(self, hours: float = 0.0, eviction_threshold: float = 15.0) -> int:
        return sum(self._all("sweep_now", float(hours), float(eviction_threshold)).values())

    def evict_draft_packs(self, importance_threshold: float, owner: int | None = None) -> int:
        if owner is not None:
            owner = check_u64(owner, "owner")
            return self._run(lambda info: {info["map"].place(owner): ("evict_draft_packs", (float(importance_threshold), owner))}).popitem()[1]
        return sum(self._all("evict_draft_packs", float(importance_threshold), None).values())

    # ---- checkpoints, shards, nodes ----------------------------------------------------------

    def shards(self) -> dict[int, dict]:
        """Per shard: state ("serving", "recovering", "failed"), error, node and epoch."""
        self._refresh()
        return {s: {"state": st, "error": err, "node": node, "epoch": ep}
                for s, (st, err, node, ep) in self._info["states"].items()}

    def _shard_actor(self, shard: int):
        if shard not in self._info["actors"]:
            self._refresh()
        if shard not in self._info["actors"]:
            raise UnknownShardError(f"unknown shard {shard}")
        return self._info["actors"][shard]

    def checkpoint(self, shard: int | None = None) -> dict[int, dict]:
        """Snapshots and uploads now: one shard or all. Returns {shard: {"ref", "manifest"}}."""
        shards = list(self.map.active) if shard is None else [shard]
        for s in shards:
            self._shard_actor(s)
        out = {}
        for s in shards:
            deadline = time.monotonic() + self.timeout_s
            while True:
                try:
                    out[s] = ray.get(self._info["actors"][s].checkpoint.remote(), timeout=self.timeout_s)
                    break
                except (ray.exceptions.RayActorError, ray.exceptions.GetTimeoutError) as e:
                    self._down(s, deadline, type(e).__name__)
        return out

    def checkpoints(self, shard: int) -> list[CheckpointRef]:
        self._shard_actor(shard)
        cfg_bucket = ray.get(self._coord.bucket_args.remote())
        return CheckpointBucket(*cfg_bucket).list(shard)

    def restore_shard(self, shard: int, key: str | None = None) -> dict:
        """Replaces a shard by a restore of its latest checkpoint (or the one at `key`), on a
        live node. Writes acknowledged after that checkpoint are lost."""
        self._shard_actor(shard)
        result = ray.get(self._coord.recover.remote(shard, key, True))
        self._refresh()
        return result

    def add_node(self, node: str) -> dict:
        """Adds a shard on the node offering resource `node` and moves to it the owners that
        rendezvous hashing now places there. Returns the moved owners and the new ids of their
        packs ({old pack id: new pack id})."""
        result = ray.get(self._coord.add_node.remote(node))
        self._refresh()
        return result

    def history(self) -> list[dict]:
        return ray.get(self._coord.history.remote())

    def status(self) -> dict[int, dict]:
        self._refresh()
        refs = {s: a.status.remote() for s, a in self._info["actors"].items()}
        out = {}
        for s, r in refs.items():
            try:
                out[s] = ray.get(r, timeout=self.timeout_s)
            except ray.exceptions.RayError as e:
                out[s] = {"error": f"{type(e).__name__}"}
        return out


def _failed(ref) -> bool:
    ready, _ = ray.wait([ref], timeout=0)
    if not ready:
        return False
    try:
        ray.get(ready[0])
    except ray.exceptions.RayActorError:
        return True
    except Exception:
        return False
    return False


def _describe(e: BaseException) -> str:
    cause = getattr(e, "cause", None)
    if isinstance(e, ray.exceptions.RayTaskError) and isinstance(cause, BaseException):
        e = cause
    return f"{type(e).__name__}: {e}"


def _merge(parts: dict, k: int) -> list[dict]:
    hits = [h for s in sorted(parts) for h in parts[s]]
    hits.sort(key=lambda h: -h["score"])  # stable: equal scores keep shard order
    return hits[:k]


def _row(p):
    owner, key, layers, salience, text = p
    return (owner, key, list(layers), salience, text)


def _check_array(a, name: str, ndim: int) -> None:
    if not isinstance(a, np.ndarray) or a.dtype != np.float32 or a.ndim != ndim:
        raise TypeError(f"argument '{name}': expected a {ndim}-D float32 numpy array")


def _check_pack(owner, key, layers, salience, text, ndim: int = 1) -> None:
    """The engine's argument rules, applied before anything is routed, so that a bad pack in a
    batch fails the whole batch before any shard writes."""
    check_u64(owner, "owner")
    _check_array(key, "retrieval_key" if ndim == 1 else "token_matrix", ndim)
    for item in layers:
        if not isinstance(item, tuple) or len(item) != 2:
            raise TypeError("layer_payloads must hold (layer_idx, array) tuples")
        idx, data = item
        if isinstance(idx, bool) or not isinstance(idx, int):
            raise TypeError("argument 'layer_idx': expected int")
        if not 0 <= idx < HIDDEN_KEY_LAYER:
            raise ValueError(f"layer_idx {idx} out of range: the store takes 0..{HIDDEN_KEY_LAYER - 1}")
        if not isinstance(data, np.ndarray) or data.dtype != np.float32:
            raise TypeError("layer payloads must be float32 numpy arrays")
    if isinstance(salience, bool) or not isinstance(salience, (int, float)):
        raise TypeError("argument 'salience': expected float")
    if text is not None and not isinstance(text, str):
        raise TypeError("argument 'text': expected str or None")
