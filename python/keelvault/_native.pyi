"""`Keelvault` — LLM-native database kernel for persistent KV cache memory."""

import os
from collections.abc import Sequence
from types import TracebackType
from typing import Any, Final, Literal, TypedDict, final

import numpy as np
import numpy.typing as npt

_F32Array = npt.NDArray[np.float32]
_U64Array = npt.NDArray[np.uint64]
_U8Array = npt.NDArray[np.uint8]
# Paths as os functions take them (str encoded with the file system's encoding, surrogateescape).
_Path = str | bytes | os.PathLike[str] | os.PathLike[bytes]

__version__: Final[str]
ENCODING_HEADER_SIZE: Final[int]
ENCODING_SENTINEL: Final[float]
ENCODING_N_TOKENS_IDX: Final[int]
ENCODING_DIM_IDX: Final[int]
SALIENCE_SCALE: Final[float]
SALIENCE_CAP: Final[float]

# Errors: the engine raises the classes below (keelvault.KeelvaultError and its subclasses).
# Each class also derives from every built-in type its errors were raised as before it existed,
# so `except RuntimeError` / `except ValueError` / `except KeyError` / `except OSError` clauses
# keep catching what they caught: engine errors were RuntimeErrors, a value the caller gave that
# cannot be stored a ValueError, and compute_retrieval_key, the module functions and
# add_pack_tokens (for a second record) raised their refusals as ValueError, hence
# InvalidArgumentError is both. Messages are unchanged.
#
# Arguments: float32 arrays of any strides and alignment are taken (copied where they cannot be
# read in place; payloads in the order their elements lie in memory). BadValueError, before anything
# is written, for a NaN or an infinity in a key, a query, a token matrix or a salience; a layer
# payload value the value precision cannot store; a per-token key header that 4-bit storage would
# read back as another key; an empty token matrix for a write; a surrogate in a str.

# ---- result shapes ----

class _LayerDict(TypedDict):
    layer_idx: int
    data: _F32Array

class _PackDict(TypedDict):
    pack_id: int
    owner: int
    score: float
    tier: int
    layers: list[_LayerDict]

class _RowsLayerDict(TypedDict):
    layer_idx: int
    data: npt.NDArray[np.float32] | npt.NDArray[np.float16]
    payload_len: int  # elements of the whole payload

class _PackRowsDict(TypedDict):
    pack_id: int
    owner: int
    tier: int
    layers: list[_RowsLayerDict]

class _FusedPackDict(TypedDict):
    pack_id: int
    owner: int
    score: float
    rrf_score: float
    tier: int
    layers: list[_LayerDict]

class _PackMatchDict(TypedDict):
    pack_id: int
    owner: int
    score: float
    weighted_score: float
    tier: int
    text: str | None
    matched_cell: int

class _AutoLinkDict(TypedDict):
    pack_id: int
    linked_pack_ids: list[int]

class _PackRowDict(TypedDict):
    pack_id: int
    owner: int
    tier: int
    importance: float
    text: str | None

class _PackMetadataDict(TypedDict):
    pack_ids: _U64Array
    owners: _U64Array
    tiers: _U8Array
    importances: _F32Array

class _StatusDict(TypedDict):
    cell_count: int
    pack_count: int
    segment_count: int
    slb_occupancy: int
    slb_capacity: int
    vamana_active: bool
    pipeline_stages: int
    governance_entries: int
    trace_edges: int
    arena_bytes: int
    arena_bytes_per_cell: int
    bytes_used: int
    max_bytes: int | None
    budget_evicted_packs: int
    budget_evicted_bytes: int

class _CompactionDict(TypedDict):
    segments_compacted: int
    cells_moved: int
    bytes_reclaimed: int

class _ManifestDict(TypedDict):
    magic: str
    format_version: int
    created_at: str
    pack_count: int
    owner_count: int
    sha256: str
    quantization_codec: str
    key_codec: str

class _CheckpointDict(TypedDict):
    label: str
    seq: int
    path: str
    manifest: _ManifestDict

class _ScheduledActionDict(TypedDict):
    type: Literal["evict_draft"]
    owner: int
    threshold: float

class _ScheduledEntryDict(TypedDict):
    id: int
    fires_at_unix_secs: float
    action: _ScheduledActionDict

class _MaintenanceStatusDict(TypedDict):
    sweep_count: int
    compaction_count: int
    total_packs_evicted: int
    total_bytes_reclaimed: int
    last_sweep_epoch_secs: int | None
    last_compaction_epoch_secs: int | None

class _SynapsisDict(TypedDict):
    id: int
    owner: int
    rank: int
    d_model: int
    scale: float
    last_used: int
    quality: float
    lora_a: _F32Array
    lora_b: _F32Array

_LayerPayloads = Sequence[tuple[int, npt.NDArray[np.float32]]]
_PackTuple = tuple[int, _F32Array, _LayerPayloads, float, str | None]
_CellTuple = tuple[int, int, _F32Array, _F32Array, float, int | None]

# ---- errors ----

class KeelvaultError(Exception):
    """Base of every error the engine raises on purpose. Each subclass also derives from the
    built-in exception its errors were raised as before (RuntimeError, ValueError, KeyError,
    OSError, ...), so that existing `except` clauses keep catching them."""

class NotFoundError(KeelvaultError, KeyError, RuntimeError):
    """A pack or cell id the engine does not hold: "pack not found: {id}" / "cell not found: {id}".
    str(e) is the message (no quotes, unlike a plain KeyError)."""

    what: Literal["pack", "cell"] | None
    id: int | None

class StorageError(KeelvaultError, OSError, RuntimeError):
    """A file that cannot be read or written, bytes that do not follow their format, a write-ahead
    log that cannot be recovered: "storage I/O error: ..." ("WAL recovery failed: ..."). `errno`
    is the system's error number (None when no system call failed), `path` the file or directory
    the failed call worked on (None when unknown), `io_kind` one of 'os', 'invalid_data',
    'invalid_input', 'unexpected_eof', 'other' (None for the log)."""

    path: str | None
    io_kind: Literal["os", "invalid_data", "invalid_input", "unexpected_eof", "other"] | None

class DirectoryLockedError(StorageError):
    """Another writer (another process, or another handle of this one) holds the engine
    directory's writer lock: this handle can read and refresh, not change. Nothing was written.
    `path` is the directory, `pid` the holder's process id (None when the lock names none)."""

    pid: int | None

class CapacityError(KeelvaultError, RuntimeError):
    """A write or a byte budget that cannot be made room for: larger than the byte budget (or an
    owner's), a full segment, a full disk ("capacity exceeded: ..."). Nothing was written."""

class DiskFullError(StorageError, CapacityError):
    """The file system has no space left (ENOSPC, EDQUOT): both a storage and a capacity error."""

class BadValueError(KeelvaultError, ValueError):
    """A value the caller handed in that cannot be taken as given: a NaN or an infinity in a key,
    a query, a token matrix or a salience, a layer payload value the value precision cannot store,
    an id out of range, a str that cannot be encoded. Nothing was written. `argument` names the
    refused argument (None for a payload value the engine refused); for a layer payload value,
    `layer`, `index`, `value` and `reason` ('not finite' or "beyond half precision's range") say
    which value and why (None otherwise)."""

    argument: str | None
    layer: int | None
    index: int | None
    value: float | None
    reason: str | None

class InvalidArgumentError(KeelvaultError, ValueError, RuntimeError):
    """A call the engine refuses as given: an unknown mode or strategy, an edge type above 3, a
    second maintenance worker, ids a pack already holds. Nothing changed."""

class DimensionMismatchError(InvalidArgumentError):
    """A vector or matrix of another dimension than the engine's: "dimension mismatch: expected
    {expected}, got {got} for {context}"."""

    expected: int | None
    got: int | None
    context: str | None

class EngineClosedError(KeelvaultError, RuntimeError):
    """A call on an engine after close(): "engine is closed: '{path}'"."""

    path: str | None

class SnapshotError(KeelvaultError, RuntimeError):
    """A file restore_from cannot restore: not a snapshot, a format version or codec this engine
    does not read, or bytes that fail their integrity check. Nothing was restored."""

class ReadTimeoutError(KeelvaultError, TimeoutError, RuntimeError):
    """A confirmed read whose durability target was not reached within `timeout_ms`."""

    timeout_ms: int | None

class InternalError(KeelvaultError):
    """The process cannot carry out the call at all (a broken invariant, a thread the system
    cannot create, another metrics recorder in the process): not the caller's doing."""

# ---- classes ----

@final
class ReadResult:
    """A single retrieval result returned from `mem_read`."""

    @property
    def cell_id(self) -> int: ...
    @property
    def owner(self) -> int: ...
    @property
    def layer(self) -> int: ...
    @property
    def score(self) -> float: ...
    @property
    def tier(self) -> int: ...
    @property
    def importance(self) -> float: ...
    def key(self) -> list[float]: ...
    def value(self) -> list[float]: ...

@final
class Engine:
    def __new__(cls, path: _Path, segment_size: int | None = None, vamana_threshold: int | None = None) -> Engine: ...
    # One handle at a time changes a directory (the writer lock, taken at the first change and
    # held until close); close stops the engine's threads and releases the lock and the files.
    def close(self) -> None: ...
    def __enter__(self) -> Engine: ...
    def __exit__(
        self, *exc_info: type[BaseException] | BaseException | TracebackType | None
    ) -> Literal[False]: ...

    # pack writes
    def mem_write_pack(
        self,
        owner: int,
        retrieval_key: _F32Array,
        layer_payloads: _LayerPayloads,
        salience: float,
        text: str | None = None,
        salience_mode: Literal["none", "explicit", "l2", "max"] | None = None,
    ) -> int: ...
    def mem_write_pack_tokens(
        self,
        owner: int,
        token_matrix: _F32Array,
        layer_payloads: _LayerPayloads,
        salience: float,
        text: str | None = None,
        salience_mode: Literal["none", "explicit", "l2", "max"] | None = None,
    ) -> int: ...
    def mem_write_batch_packs(self, packs: Sequence[_PackTuple]) -> list[int]: ...
    def mem_write_pack_with_auto_link(
        self,
        owner: int,
        retrieval_key: _F32Array,
        layer_payloads: _LayerPayloads,
        salience: float,
        auto_link_threshold: float | None = None,
        text: str | None = None,
    ) -> _AutoLinkDict: ...
    def add_view_keys(self, pack_id: int, view_keys: Sequence[_F32Array]) -> int: ...
    def view_count(self, pack_id: int) -> int: ...

    # pack reads
    def mem_read_pack(
        self,
        query_key: _F32Array,
        k: int,
        owner: int | None = None,
        *,
        mode: Literal["unconfirmed", "confirmed"] = "unconfirmed",
        timeout_ms: int | None = None,
    ) -> list[_PackDict]: ...
    def mem_read_pack_batch(
        self,
        queries: Sequence[_F32Array],
        k: int | Sequence[int],
        owner: int | None | Sequence[int | None],
    ) -> list[list[_PackDict]]: ...
    def mem_read_multi_layer(
        self, query_keys: Sequence[_F32Array], k: int, owner: int | None = None, rrf_k: int = 60
    ) -> list[_FusedPackDict]: ...
    def mem_read_pack_with_trace_boost(
        self, query_key: _F32Array, k: int, owner: int | None, boost_factor: float
    ) -> list[_PackDict]: ...
    def mem_read_pack_with_trace_boost_and_follow(
        self, query_key: _F32Array, k: int, owner: int | None, boost_factor: float
    ) -> list[_PackDict]: ...
    def find_packs(self, query_key: _F32Array, k: int, owner: int | None = None) -> list[_PackMatchDict]: ...
    def load_pack_by_id(self, pack_id: int) -> _PackDict: ...
    # load_pack_by_id's layer payloads cut to element ranges, the rest never read where a payload
    # is stored uncompressed in half or float32 precision (compressed and 4-bit payloads are
    # decoded whole, then cut). ranges: (start, count) pairs cut from every payload, or one
    # sequence of pairs per payload (in the order the payloads come back); each ascending, none
    # empty, none overlapping the one before. dtype "float32" widens half values; "float16" gives
    # them as stored (others narrowed; one beyond half precision's range is a ValueError).
    # Returns pack_id, owner, tier and the layers by ascending layer index (equal indices in cell
    # order), each data a 1-D array of its ranges back to back (payload_len: the whole payload's
    # elements). A use of the pack exactly as
    # load_pack_by_id is. KeyError for an unknown pack; ValueError, nothing changed, for a range
    # past its payload, an empty, descending or overlapping list, a negative number, a list count
    # that is not the payload count; TypeError for ranges that are not pairs of ints.
    def load_pack_rows(
        self,
        pack_id: int,
        ranges: Sequence[tuple[int, int]] | Sequence[Sequence[tuple[int, int]]],
        dtype: Literal["float32", "float16"] = "float32",
    ) -> _PackRowsDict: ...
    def pack_count(self) -> int: ...
    def export_pack(self, pack_id: int) -> bytes: ...
    def import_pack(self, data: bytes | bytearray | memoryview, owner: int | None = None) -> int: ...

    # token ids and prefix matching
    def add_pack_tokens(
        self,
        pack_id: int,
        model: str | bytes,
        token_ids: npt.NDArray[np.integer[Any]] | Sequence[int],
        meta: bytes | bytearray | memoryview = b"",
    ) -> None: ...
    def pack_tokens(self, pack_id: int) -> tuple[str | bytes, npt.NDArray[np.uint32]] | None: ...
    def pack_meta(self, pack_id: int) -> tuple[str | bytes, int, bytes] | None: ...
    def set_model_record(self, model: str | bytes, data: bytes | bytearray | memoryview) -> None: ...
    def model_record(self, model: str | bytes) -> bytes | None: ...
    def prefix_packs(self, model: str | bytes, owner: int) -> tuple[npt.NDArray[np.uint64], npt.NDArray[np.uint32]]: ...
    def match_prefix(
        self, model: str | bytes, token_ids: npt.NDArray[np.integer[Any]] | Sequence[int], owner: int | None = None
    ) -> tuple[int | None, int]: ...

    # cells
    def mem_write(
        self, owner: int, layer: int, key: _F32Array, value: _F32Array, salience: float, parent_cell_id: int | None
    ) -> int: ...
    def mem_write_batch(self, requests: Sequence[_CellTuple]) -> list[int]: ...
    def mem_read(self, query_key: _F32Array, k: int, owner: int | None) -> list[ReadResult]: ...
    def mem_read_tokens(self, query_tokens: _F32Array, k: int, owner: int | None) -> list[ReadResult]: ...
    def cell_importance(self, cell_id: int) -> float | None: ...
    def cell_tier(self, cell_id: int) -> int | None: ...
    def cell_count(self) -> int: ...
    def trace_ancestors(self, cell_id: int) -> list[int]: ...
    def has_vamana(self) -> bool: ...

    # governance
    def advance_days(self, days: float) -> None: ...
    def evict_draft_packs(self, importance_threshold: float, owner: int | None = None) -> int: ...
    def sweep_now(self, hours: float = 0.0, eviction_threshold: float = 15.0) -> int: ...
    def pack_importance(self, pack_id: int) -> float | None: ...

    # owners, listing, deletion
    def list_owners(self) -> list[int]: ...
    def owner_exists(self, owner: int) -> bool: ...
    def delete_owner(self, owner: int) -> int: ...
    def delete_pack(self, pack_id: int) -> None: ...
    def pack_exists(self, pack_id: int) -> bool: ...
    def list_packs(self, owner: int | None = None, *, fetch_text: bool) -> list[_PackRowDict]: ...
    def list_packs_metadata(self, owner: int | None = None) -> _PackMetadataDict: ...

    # trace edges
    def add_pack_edge(self, pack_id_1: int, pack_id_2: int, edge_type: int) -> None: ...
    def add_pack_link(self, pack_id_1: int, pack_id_2: int) -> None: ...
    def pack_links(self, pack_id: int) -> list[int]: ...
    def pack_links_by_type(self, pack_id: int, edge_type: int) -> list[int]: ...
    def pack_supports(self, pack_id: int) -> list[int]: ...
    def pack_contradicts(self, pack_id: int) -> list[int]: ...

    # texts
    def pack_text(self, pack_id: int) -> str | None: ...
    def set_pack_text(self, pack_id: int, text: str) -> None: ...
    def set_pack_texts(self, entries: Sequence[tuple[int, str]]) -> None: ...

    # lifecycle and observability
    def snapshot(self, out_path: _Path) -> _ManifestDict: ...
    @staticmethod
    def restore_from(in_path: _Path, target_dir: _Path) -> Engine: ...
    @staticmethod
    def open_with_write_buffer(path: _Path, max_batch_size: int, max_idle_ms: int = 0) -> Engine: ...
    def flush_buffer(self) -> None: ...
    def status(self) -> _StatusDict: ...
    def compact(self) -> _CompactionDict: ...
    def flush(self) -> None: ...
    def durable_offset(self) -> int: ...
    def refresh(self) -> None: ...
    def pipeline_stage_count(self) -> int: ...
    def metrics_prometheus_text(self) -> str: ...
    def schedule_evict_draft(self, fires_at_unix_secs: float, owner: int, threshold: float) -> int: ...
    def cancel_scheduled(self, id: int) -> bool: ...
    def list_scheduled(self) -> list[_ScheduledEntryDict]: ...
    def fire_due_scheduled(self) -> int: ...
    def start_maintenance(
        self,
        sweep_interval_secs: float = 3600.0,
        compaction_interval_secs: float = 21600.0,
        eviction_threshold: float = 15.0,
        hours_per_tick: float = 1.0,
    ) -> None: ...
    def stop_maintenance(self) -> None: ...
    def is_maintenance_running(self) -> bool: ...
    def maintenance_status(self) -> _MaintenanceStatusDict: ...

    # retrieval configuration, fingerprints, adapters
    def set_refinement_mode(
        self, mode: str, alpha: float | None = None, beta: float | None = None, k_prime: int | None = None
    ) -> None: ...
    def refinement_mode(self) -> Literal["none", "centered", "whitened", "prf"]: ...
    def set_token_reweighting(self, enabled: bool | np.bool_) -> None: ...
    def token_reweighting(self) -> bool: ...
    def set_scoring_rule(self, rule: Literal["top5avg", "maxsim"]) -> None: ...
    def scoring_rule(self) -> Literal["top5avg", "maxsim"]: ...
    def set_read_ranking(self, ranking: Literal["governed", "similarity"]) -> None: ...
    def read_ranking(self) -> Literal["governed", "similarity"]: ...
    def set_exact_reads(self, on: bool | np.bool_) -> None: ...
    def exact_reads(self) -> bool: ...
    def set_value_precision(
        self, precision: Literal["q4", "f16", "f32"], *, require_finite: bool = False, key_copies: bool = True
    ) -> None: ...
    def value_precision(self) -> Literal["q4", "f16", "f32"]: ...
    def load_embedding_table(self, weights: _F32Array) -> None: ...
    def embedding_table_load_count(self) -> int: ...
    def set_projection_matrix(self, matrix: _F32Array) -> None: ...
    def compute_retrieval_key(
        self, token_ids: Sequence[int], strategy: Literal["last_token", "mean_pool", "projected"] = "last_token"
    ) -> _F32Array | None: ...
    def set_max_bytes(self, n: int | None) -> None: ...
    def max_bytes(self) -> int | None: ...
    def set_owner_max_bytes(self, owner: int, n: int | None) -> None: ...
    def owner_max_bytes(self, owner: int) -> int | None: ...
    def owner_bytes_used(self, owner: int) -> int: ...
    def set_fingerprint_capacity(self, capacity: int) -> None: ...
    def fingerprint_get(self, fingerprint: int) -> int | None: ...
    def fingerprint_put(self, fingerprint: int, pack_id: int) -> None: ...
    def fingerprint_release(self, fingerprint: int) -> None: ...
    def fingerprint_len(self) -> int: ...
    def store_synapsis(
        self,
        id: int,
        owner: int,
        lora_a: _F32Array,
        lora_b: _F32Array,
        scale: float,
        rank: int,
        d_model: int,
        last_used: int | None = None,
        quality: float | None = None,
    ) -> None: ...
    def load_synapsis(self, owner: int) -> list[_SynapsisDict]: ...

@final
class CheckpointRepository:
    def __new__(cls, root: _Path) -> CheckpointRepository: ...
    @property
    def root(self) -> str: ...
    def save(self, engine: Engine, label: str) -> _CheckpointDict: ...
    def list(self, label: str | None = None) -> list[_CheckpointDict]: ...
    def latest(self, label: str) -> _CheckpointDict | None: ...
    def restore_latest(self, label: str, target_dir: _Path) -> Engine: ...

# ---- module functions ----

def find_chunk_boundary(text: str, max_pos: int, strategy: Literal["whitespace", "sentence", "paragraph"]) -> int: ...
def flat_to_paged(
    flat_kv: _F32Array, num_kv_heads: int, head_dim: int, block_size: int
) -> tuple[_F32Array, _F32Array]: ...
def paged_to_flat(k_blocks: _F32Array, v_blocks: _F32Array, seq_len: int, num_kv_heads: int, head_dim: int) -> _F32Array: ...
def flat_to_paged_torch(flat_kv: Any, num_kv_heads: int, head_dim: int, block_size: int) -> tuple[_F32Array, _F32Array]: ...
