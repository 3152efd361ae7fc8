"""One shard: an Engine in a directory on its node's local disk, served by one Ray actor.

The actor checks every call against the shard map version the caller routed with, so that no
shard ever serves an owner it does not hold: calls for an owner placed elsewhere, or routed with
a map version the shard has dropped, are refused, and fan-out reads and listings keep only the
owners that the caller's map version places here. That makes a move look atomic to readers: at
every map version each owner has exactly one shard, and the old shard keeps a moved owner's packs
until no caller can still route with a version that places the owner there.

A move copies packs with the engine's export and import: each pack leaves as one byte string
(key, view keys, layers as stored, text, importance, tier, age) and the copy's own export must be
the same bytes. Packs written by earlier versions of this module carry a hidden extra layer
(HIDDEN_KEY_LAYER) with a copy of their key; it moves with them and is never shown to callers.

`cluster_shard.json` in the engine directory records the store, the shard and the history of the
shard's epochs (the first engine pack id issued in each); being in the directory, it travels in
every snapshot and comes back with every restore.
"""

from __future__ import annotations

import functools
import json
import os
import shutil
import threading
import time

from keelvault import _native
from keelvault.cluster.checkpoints import CheckpointBucket, CheckpointRef
from keelvault.cluster.errors import (
    CheckpointError,
    ClusterError,
    ForeignCheckpointError,
    OwnerMovingError,
    PackNotFoundError,
    StaleMapError,
    UnknownOwnerError,
)
from keelvault.cluster.placement import ShardMap, make_pack_id, split_pack_id

HIDDEN_KEY_LAYER = 65533
STATE_FILE = "cluster_shard.json"
DEFAULT_KEEP_CHECKPOINTS = 3
EDGE_TYPES = (0, 1, 2, 3)


class _Gate:
    """A shared/exclusive lock. Calls hold it shared from their map-version check to the end of
    their engine work; a new map version or a raised minimum takes it exclusively, so it lands
    between calls: no write checked against the old map lands after a move has listed what to
    copy, and no read checked against an old version runs after that version's owners were
    dropped. Waiting exclusive takers go first, so a stream of calls cannot starve them."""

    def __init__(self):
        self._cond = threading.Condition()
        self._shared = 0
        self._exclusive = False
        self._waiting = 0

    def acquire_shared(self):
        with self._cond:
            self._cond.wait_for(lambda: not self._exclusive and not self._waiting)
            self._shared += 1

    def release_shared(self):
        with self._cond:
            self._shared -= 1
            if not self._shared:
                self._cond.notify_all()

    def acquire_exclusive(self):
        with self._cond:
            self._waiting += 1
            self._cond.wait_for(lambda: not self._exclusive and not self._shared)
            self._waiting -= 1
            self._exclusive = True

    def release_exclusive(self):
        with self._cond:
            self._exclusive = False
            self._cond.notify_all()


def _gated(method):
    @functools.wraps(method)
    def run(self, *args, **kwargs):
        self._gate.acquire_shared()
        try:
            return method(self, *args, **kwargs)
        finally:
            self._gate.release_shared()

    return run


class ShardServer:
    """The body of a shard actor (wrapped with ray.remote by the coordinator). Thread-safe: the
    engine is, and the map state is guarded by `_lock`."""

    def __init__(self, cfg: dict, shard: int, epoch: int, maps: list[ShardMap], restore: CheckpointRef | None):
        # A failed open is kept and raised by ping(), with its own type: Ray reports an
        # exception from an actor's constructor only as the actor's death.
        self._open_error: BaseException | None = None
        try:
            self._open(cfg, shard, epoch, maps, restore)
        except Exception as e:
            self._open_error = e

    def _open(self, cfg: dict, shard: int, epoch: int, maps: list[ShardMap], restore: CheckpointRef | None):
        self.cfg = cfg
        self.shard = shard
        self.epoch = epoch
        self.bucket = CheckpointBucket(cfg["bucket"], cfg["store_id"], cfg["prefix"], cfg["client_kwargs"])
        base = os.path.join(cfg["root"], cfg["name"])
        os.makedirs(base, exist_ok=True)
        self.dir = os.path.join(base, f"shard-{shard:04d}-e{epoch:04d}")
        self._lock = threading.Lock()  # guards _maps, _min_version, _pack_owner, _epochs
        self._ckpt_lock = threading.Lock()  # one snapshot at a time
        self._gate = _Gate()
        self._maps = {m.version: m for m in maps}
        self._latest = max(self._maps)
        self._min_version = self._latest
        self._seq = 0
        self.last_checkpoint: CheckpointRef | None = None
        self.last_checkpoint_error: str | None = None
        self.last_prune_error: str | None = None
        self.restored_from = restore
        if os.path.exists(self.dir):
            raise ClusterError(f"shard directory {self.dir} already exists; refusing to serve what it holds")
        if restore is None:
            self.engine = _native.Engine(self.dir)
            self._epochs = {0: 1}
            self._write_state()
        else:
            self._restore(restore)
        meta = self.engine.list_packs_metadata(None)
        self._pack_owner = {int(p): int(o) for p, o in zip(meta["pack_ids"], meta["owners"])}
        if restore is not None:
            self._prune_foreign_owners()
        self._stop = threading.Event()
        self._ticker = None
        interval = cfg.get("checkpoint_interval_s")
        if interval:
            self._ticker = threading.Thread(target=self._tick, args=(float(interval),), daemon=True,
                                            name=f"kvl-shard-{shard}-checkpoints")
            self._ticker.start()

    # ---- setup -------------------------------------------------------------------------------

    def _restore(self, ref: CheckpointRef) -> None:
        archive = self.dir + ".restore.tar"
        self.bucket.download(ref, self.shard, archive)
        try:
            self.engine = _native.Engine.restore_from(archive, self.dir)
        finally:
            os.unlink(archive)
        try:
            with open(os.path.join(self.dir, STATE_FILE)) as f:
                state = json.load(f)
            if state.get("store_id") != self.cfg["store_id"] or state.get("shard") != self.shard:
                raise ForeignCheckpointError(
                    f"checkpoint {ref.key} holds shard {state.get('shard')} of store {state.get('store_id')}, "
                    f"not shard {self.shard} of store {self.cfg['store_id']}"
                )
        except (OSError, ValueError) as e:
            self._discard()
            raise ForeignCheckpointError(f"checkpoint {ref.key} carries no readable shard record: {e}") from None
        except BaseException:
            self._discard()
            raise
        meta = self.engine.list_packs_metadata(None)
        first_new = int(meta["pack_ids"].max()) + 1 if len(meta["pack_ids"]) else 1
        self._epochs = {int(e): int(s) for e, s in state["epochs"].items()}
        # Ids at or above first_new that older epochs issued were lost with the node.
        self._epochs[self.epoch] = max(first_new, max(self._epochs.values()))
        self._write_state()

    def _discard(self) -> None:
        del self.engine
        shutil.rmtree(self.dir, ignore_errors=True)

    def _write_state(self) -> None:
        state = {"store_id": self.cfg["store_id"], "shard": self.shard,
                 "epochs": {str(e): s for e, s in sorted(self._epochs.items())}}
        tmp = os.path.join(self.dir, STATE_FILE + ".tmp")
        with open(tmp, "w") as f:
            json.dump(state, f)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, os.path.join(self.dir, STATE_FILE))

    def _prune_foreign_owners(self) -> None:
        """A checkpoint taken before a move finished may hold owners the map now places
        elsewhere; they are deleted so that nothing stale lingers."""
        m = self._maps[self._latest]
        for owner in set(self._pack_owner.values()):
            if m.place(owner) != self.shard and not (self.shard in m.joining and m.moving(owner)):
                self.engine.delete_owner(owner)
        self._forget_missing()

    def _forget_missing(self) -> None:
        with self._lock:
            meta = self.engine.list_packs_metadata(None)
            self._pack_owner = {int(p): int(o) for p, o in zip(meta["pack_ids"], meta["owners"])}

    # ---- map versions and checks ------------------------------------------------------------

    def ping(self) -> dict:
        if self._open_error is not None:
            raise self._open_error
        return {"shard": self.shard, "epoch": self.epoch, "dir": self.dir, "version": self._latest,
                "node_id": _node_id(), "pid": os.getpid()}

    def set_map(self, m: ShardMap) -> None:
        self._gate.acquire_exclusive()
        try:
            with self._lock:
                self._maps[m.version] = m
                self._latest = max(self._latest, m.version)
        finally:
            self._gate.release_exclusive()

    def set_min_version(self, version: int) -> None:
        self._gate.acquire_exclusive()
        try:
            with self._lock:
                self._min_version = max(self._min_version, version)
                for v in [v for v in self._maps if v < self._min_version]:
                    del self._maps[v]
        finally:
            self._gate.release_exclusive()

    def _map(self, version: int, write: bool = False) -> ShardMap:
        with self._lock:
            m = self._maps.get(version)
            if m is None or version < self._min_version or (write and version != self._latest):
                raise StaleMapError(f"shard {self.shard} no longer serves map version {version} (now {self._latest})")
            return m

    def _owner_map(self, version: int, owner: int, write: bool = False) -> ShardMap:
        m = self._map(version, write)
        if m.place(owner) != self.shard:
            raise ClusterError(f"owner {owner} is placed on shard {m.place(owner)}, not on shard {self.shard}")
        if write and m.moving(owner):
            raise OwnerMovingError(f"owner {owner} is moving to shard {m.joining}; writes wait for the switch")
        return m

    def _no_moves(self, version: int) -> ShardMap:
        m = self._map(version, write=True)
        if m.joining:
            raise OwnerMovingError(f"shard {m.joining} is joining; shard-wide changes wait for the switch")
        return m

    def _issued_epoch(self, local: int) -> int:
        return max((e for e, start in self._epochs.items() if start <= local), default=0)

    def _gid(self, local: int) -> int:
        return make_pack_id(self.shard, self._issued_epoch(local), local)

    def _local(self, pack_id: int) -> tuple[int, int]:
        """(engine pack id, owner) of a store-wide pack id that this shard holds."""
        shard, epoch, local = split_pack_id(pack_id)
        with self._lock:
            owner = self._pack_owner.get(local)
            if shard != self.shard or owner is None or self._issued_epoch(local) != epoch:
                raise PackNotFoundError(f"pack not found: {pack_id}", pack_id)
        return local, owner

    def _serves(self, m: ShardMap, owner: int) -> bool:
        return m.place(owner) == self.shard

    def _hit(self, hit: dict) -> dict:
        local = hit["pack_id"]
        hit["pack_id"] = self._gid(local)
        if hit["owner"] == 0:  # the graph stage reports no owner
            hit["owner"] = self._pack_owner.get(local, 0)
        hit["layers"] = [lay for lay in hit["layers"] if lay["layer_idx"] != HIDDEN_KEY_LAYER]
        return hit

    # ---- writes ------------------------------------------------------------------------------

    @_gated
    def write_pack(self, version: int, owner: int, key, layers, salience, text, salience_mode, tokens: bool) -> int:
        self._owner_map(version, owner, write=True)
        if tokens:
            local = self.engine.mem_write_pack_tokens(owner, key, list(layers), salience, text, salience_mode)
        else:
            local = self.engine.mem_write_pack(owner, key, list(layers), salience, text, salience_mode)
        with self._lock:
            self._pack_owner[local] = owner
        return self._gid(local)

    @_gated
    def write_batch(self, version: int, packs: list) -> list[int]:
        for p in packs:
            self._owner_map(version, p[0], write=True)
        locals_ = self.engine.mem_write_batch_packs([(o, k, list(lay), s, t) for o, k, lay, s, t in packs])
        with self._lock:
            for local, p in zip(locals_, packs):
                self._pack_owner[local] = p[0]
        return [self._gid(x) for x in locals_]

    @_gated
    def delete_pack(self, version: int, pack_id: int) -> None:
        local, owner = self._local(pack_id)
        self._owner_map(version, owner, write=True)
        self.engine.delete_pack(local)
        with self._lock:
            self._pack_owner.pop(local, None)

    @_gated
    def delete_owner(self, version: int, owner: int) -> int:
        self._owner_map(version, owner, write=True)
        if owner not in self._pack_owner.values():
            raise UnknownOwnerError(f"owner {owner} holds no packs")
        n = self.engine.delete_owner(owner)
        self._forget_missing()
        return n

    @_gated
    def set_pack_texts(self, version: int, entries: list) -> None:
        resolved = []
        for pack_id, text in entries:
            local, owner = self._local(pack_id)
            self._owner_map(version, owner, write=True)
            resolved.append((local, text))
        self.engine.set_pack_texts(resolved)

    @_gated
    def add_view_keys(self, version: int, pack_id: int, view_keys: list) -> int:
        local, owner = self._local(pack_id)
        self._owner_map(version, owner, write=True)
        return self.engine.add_view_keys(local, view_keys)

    @_gated
    def view_count(self, version: int, pack_id: int) -> int:
        local, owner = self._local(pack_id)
        self._owner_map(version, owner)
        return self.engine.view_count(local)

    @_gated
    def check_packs(self, version: int, pack_ids: list, write: bool) -> None:
        for pack_id in pack_ids:
            _, owner = self._local(pack_id)
            self._owner_map(version, owner, write=write)

    @_gated
    def add_pack_edge(self, version: int, a: int, b: int, edge_type: int) -> None:
        la, oa = self._local(a)
        lb, ob = self._local(b)
        if oa != ob:
            raise ValueError(f"packs {a} (owner {oa}) and {b} (owner {ob}) belong to different owners; "
                             "a link joins two packs of one owner")
        self._owner_map(version, oa, write=True)
        self.engine.add_pack_edge(la, lb, edge_type)

    @_gated
    def advance_days(self, version: int, days: float) -> None:
        self._no_moves(version)
        self.engine.advance_days(days)

    @_gated
    def sweep_now(self, version: int, hours: float, eviction_threshold: float) -> int:
        self._no_moves(version)
        n = self.engine.sweep_now(hours, eviction_threshold)
        self._forget_missing()
        return n

    @_gated
    def evict_draft_packs(self, version: int, threshold: float, owner: int | None) -> int:
        if owner is None:
            m = self._no_moves(version)
            n = sum(self.engine.evict_draft_packs(threshold, o) for o in self._owners(m))
        else:
            self._owner_map(version, owner, write=True)
            n = self.engine.evict_draft_packs(threshold, owner)
        self._forget_missing()
        return n

    # ---- reads -------------------------------------------------------------------------------

    @_gated
    def read(self, version: int, query, k: int, owner: int | None, mode: str, timeout_ms) -> list:
        if owner is not None:
            self._owner_map(version, owner)
            return [self._hit(h) for h in self.engine.mem_read_pack(query, k, owner, mode=mode, timeout_ms=timeout_ms)]
        m = self._map(version)
        return self._filtered(m, lambda n: self.engine.mem_read_pack(query, n, None, mode=mode, timeout_ms=timeout_ms), k)

    def _filtered(self, m: ShardMap, run, k: int) -> list:
        """A fan-out read keeps only owners placed here; when that drops hits (only while a
        moved owner's packs still wait for deletion) it asks again for more."""
        n = k
        while True:
            hits = run(n)
            kept = [h for h in hits if self._serves(m, h["owner"] or self._pack_owner.get(h["pack_id"], 0))]
            if len(kept) >= k or len(hits) < n or n >= len(self._pack_owner):
                return [self._hit(h) for h in kept[:k]]
            n *= 2

    @_gated
    def read_batch(self, version: int, queries: list, ks: list, owners: list) -> list:
        m = self._map(version)
        for o in owners:
            if o is not None:
                self._owner_map(version, o)
        out = self.engine.mem_read_pack_batch(queries, ks, owners)
        for i, (hits, o) in enumerate(zip(out, owners)):
            if o is None and any(not self._serves(m, h["owner"] or self._pack_owner.get(h["pack_id"], 0)) for h in hits):
                out[i] = self._filtered(m, lambda n, q=queries[i]: self.engine.mem_read_pack(q, n, None), ks[i])
            else:
                out[i] = [self._hit(h) for h in hits]
        return out

    @_gated
    def load_pack(self, version: int, pack_id: int) -> dict:
        local, owner = self._local(pack_id)
        self._owner_map(version, owner)
        return self._hit(self.engine.load_pack_by_id(local))

    @_gated
    def pack_text(self, version: int, pack_id: int):
        local, owner = self._local(pack_id)
        self._owner_map(version, owner)
        return self.engine.pack_text(local)

    @_gated
    def pack_importance(self, version: int, pack_id: int):
        local, owner = self._local(pack_id)
        self._owner_map(version, owner)
        return self.engine.pack_importance(local)

    @_gated
    def pack_links(self, version: int, pack_id: int, edge_type: int | None) -> list[int]:
        local, owner = self._local(pack_id)
        self._owner_map(version, owner)
        links = self.engine.pack_links(local) if edge_type is None else self.engine.pack_links_by_type(local, edge_type)
        return sorted(self._gid(x) for x in links)

    @_gated
    def pack_exists(self, version: int, pack_id: int) -> bool:
        try:
            _, owner = self._local(pack_id)
        except PackNotFoundError:
            return False
        return self._serves(self._map(version), owner)

    def _owners(self, m: ShardMap) -> list[int]:
        with self._lock:
            return sorted(o for o in set(self._pack_owner.values()) if self._serves(m, o))

    @_gated
    def owner_exists(self, version: int, owner: int) -> bool:
        self._owner_map(version, owner)
        with self._lock:
            return owner in self._pack_owner.values()

    @_gated
    def list_owners(self, version: int) -> list[int]:
        return self._owners(self._map(version))

    @_gated
    def list_packs(self, version: int, owner: int | None, fetch_text: bool) -> list[dict]:
        if owner is not None:
            self._owner_map(version, owner)
            rows = self.engine.list_packs(owner, fetch_text=fetch_text)
        else:
            m = self._map(version)
            rows = [r for r in self.engine.list_packs(None, fetch_text=fetch_text) if self._serves(m, r["owner"])]
        for r in rows:
            r["pack_id"] = self._gid(r["pack_id"])
        return rows

    def status(self) -> dict:
        s: dict = dict(self.engine.status())
        s.update(self.ping())
        s["last_checkpoint"] = self.last_checkpoint.key if self.last_checkpoint else None
        s["last_checkpoint_error"] = self.last_checkpoint_error
        s["last_prune_error"] = self.last_prune_error
        s["restored_from"] = self.restored_from.key if self.restored_from else None
        return s

    # ---- checkpoints -------------------------------------------------------------------------

    def checkpoint(self) -> dict:
        """Snapshot, upload, verify; then the shard's oldest checkpoints beyond the newest
        `keep_checkpoints` are deleted. Returns the reference and the snapshot's manifest."""
        with self._ckpt_lock:
            self._seq += 1
            archive = f"{self.dir}.checkpoint-{self._seq}.tar"
            try:
                manifest = self.engine.snapshot(archive)
                ref = self.bucket.upload(self.shard, archive, self._seq)
            finally:
                if os.path.exists(archive):
                    os.unlink(archive)
            self.last_checkpoint = ref
            self.last_checkpoint_error = None
            self._prune(ref)
            return {"ref": ref, "manifest": manifest}

    def _prune(self, verified: CheckpointRef) -> None:
        """Deletes the shard's oldest checkpoints until `keep_checkpoints` remain. Called only once
        `verified` was uploaded and read back whole, and it is always among those kept, whatever
        its time says (another node's clock may run ahead). Objects whose names do not follow the
        checkpoint layout are never listed, so never deleted. A failure does not fail the
        checkpoint: it is kept for status() and the next checkpoint deletes what is left."""
        keep = self.cfg.get("keep_checkpoints", DEFAULT_KEEP_CHECKPOINTS)
        if keep is None:
            return
        try:
            others = [r for r in self.bucket.list(self.shard) if r.key != verified.key]
            for ref in others[:max(len(others) - (keep - 1), 0)]:
                self.bucket.delete(ref)
            self.last_prune_error = None
        except CheckpointError as e:
            self.last_prune_error = str(e)

    def _tick(self, interval: float) -> None:
        while not self._stop.wait(interval):
            try:
                self.checkpoint()
            except Exception as e:  # kept for status(); the next tick tries again
                self.last_checkpoint_error = f"{type(e).__name__}: {e}"

    def stop(self) -> None:
        self._stop.set()

    # ---- moves -------------------------------------------------------------------------------

    @_gated
    def owners_moving(self, version: int) -> list[int]:
        m = self._map(version, write=True)
        return [o for o in self._owners(m) if m.moving(o)]

    @_gated
    def export_owners(self, version: int, owners: list[int]) -> dict[int, list[dict]]:
        """Everything a move copies of these owners' packs: per owner, ascending by engine id,
        each pack's export (which is no access: nothing changes here) and its links."""
        m = self._map(version)
        out = {}
        for owner in owners:
            if not m.moving(owner) or m.place(owner) != self.shard:
                raise ClusterError(f"owner {owner} is not moving away from shard {self.shard}")
            out[owner] = [{
                "local": local,
                "gid": self._gid(local),
                "data": self.engine.export_pack(local),
                "links": {t: sorted(self.engine.pack_links_by_type(local, t)) for t in EDGE_TYPES},
            } for local in sorted(int(p) for p in self.engine.list_packs_metadata(owner)["pack_ids"])]
        return out

    @_gated
    def import_owners(self, version: int, exported: dict[int, list[dict]]) -> dict[int, int]:
        """Writes moved owners' packs here, then compares each copy's export with the original's
        (equal bytes: key, view keys, layers, text, importance, tier and age) and its links. On a
        mismatch or any error every copy this call wrote is deleted again and the move stops.
        Returns old store-wide id -> new store-wide id."""
        m = self._map(version, write=True)
        for owner in exported:
            if self.shard not in m.joining or not m.moving(owner):
                raise ClusterError(f"owner {owner} is not moving to shard {self.shard}")
            if owner in self._pack_owner.values():
                raise ClusterError(f"shard {self.shard} already holds packs of owner {owner}")
        written = []
        moved = {}
        try:
            for owner, records in exported.items():
                written.append(owner)
                ids = {}
                for r in records:
                    ids[r["local"]] = local = self.engine.import_pack(r["data"], owner)
                    with self._lock:
                        self._pack_owner[local] = owner
                for r in records:
                    for t, targets in r["links"].items():
                        for other in targets:
                            if other > r["local"] and other in ids:
                                self.engine.add_pack_edge(ids[r["local"]], ids[other], t)
                self._verify_copy(records, ids)
                moved.update({r["gid"]: self._gid(ids[r["local"]]) for r in records})
        except BaseException:
            for owner in written:
                self.engine.delete_owner(owner)
            self._forget_missing()
            raise
        return moved

    def _verify_copy(self, records: list[dict], ids: dict[int, int]) -> None:
        for r in records:
            local = ids[r["local"]]
            same = self.engine.export_pack(local) == r["data"]
            want_links = {t: sorted(ids[x] for x in v if x in ids) for t, v in r["links"].items()}
            same = same and all(sorted(self.engine.pack_links_by_type(local, t)) == want_links[t] for t in EDGE_TYPES)
            if not same:
                raise ClusterError(f"copy of pack {r['local']} on shard {self.shard} does not match its original")

    @_gated
    def drop_owner(self, version: int, owner: int) -> int:
        """Deletes a moved owner's packs from the shard it left. Refused while this shard still
        serves the owner at any map version it accepts."""
        with self._lock:
            versions = [self._maps[v] for v in self._maps if v >= self._min_version]
        if any(m.place(owner) == self.shard for m in versions):
            raise ClusterError(f"shard {self.shard} still serves owner {owner} at an accepted map version")
        n = self.engine.delete_owner(owner)
        self._forget_missing()
        return n


def _node_id() -> str | None:
    try:
        import ray

        return ray.get_runtime_context().get_node_id()
    except Exception:
        return None
