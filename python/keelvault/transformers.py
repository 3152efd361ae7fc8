"""A transformers language model's KV caches, kept as packs and found again by meaning.

    from keelvault.transformers import KVCacheStore, SentenceEncoder, cache_kwarg

    store = KVCacheStore("/var/lib/agent/kv", model, tokenizer, encoder=SentenceEncoder())
    out = model(ids, use_cache=True)
    pack = store.put(ids, out.cache, text="the prompt")         # one durable engine call
    pack, n = store.match(new_ids)                               # longest stored prefix
    cache = store.load(pack, upto=n)                             # a DynamicCache of n tokens
    model(new_ids[:, n:], **{cache_kwarg(model): cache})         # or generate(..., same kwarg)
    store.find("what did we say about invoices?", k=3)          # [Found(pack_id, score, text)]

    doc = store.put_document(doc_ids, after=head_ids, text="...")  # prefilled by the store
    c = store.compose([head_ids, doc, found[0], question_ids])  # several packs in one prompt
    model.generate(c.input_ids, **{cache_kwarg(model): c.cache})  # see keelvault.compose

Supported: transformers 5.x (the cache is a `DynamicCache` whose `layers[i].keys` and
`layers[i].values` are (batch, kv_heads, seq, head_dim) tensors) with torch 2.x, decoder-only
models whose every layer is full attention (no sliding windows), and batch size 1 only (other
batch sizes are refused with ValueError). 5.x renamed the forward and `generate` argument
`past_key_values` to `cache` (the old name still works but warns); `cache_kwarg(model)` names
the one the installed version takes, and `cache_of(outputs)` reads the cache off a forward's
outputs under either name. Importing `keelvault` never imports torch or transformers; this
module imports them when a store is made.

One pack per stored prefix: the layer payloads (per transformer layer, that layer's K and V),
retrieval keys (the document's unit vector as the key, blends of it with each passage's as view
keys; see DOCUMENT_WEIGHT), the token ids, kept exactly in binary by the engine's prefix index
(where `match` finds them) under the model's identity, with 56 bytes of binary metadata beside
them under the same checksum (format version 4, `_PackInfo`): the shapes, the cache dtype, the
precision and payload layout, a digest of the retrieval key space, and the position and context
the cache was computed at (a pack of `put_document` prefilled after other tokens: where its
first token sat, and the BLAKE2b-128 digest of those tokens' ids, see context_digest; 0 and none
for a cache computed at offset 0 of the pack's own ids). The pack's text is the caller's text itself. The model's
configuration and digests are kept once per model (the engine's model record), not per pack.
Packs of format version 3 kept that metadata as JSON in the pack's text, with the caller's text
inside it; those of versions 1 and 2 the whole configuration and the token ids as well. All are
still served. At "f32" and
"f16" (format version 2 on) K and V are two payloads of the same layer index, each handed to the
engine straight from the tensor's memory; at "q4" they are one payload, staged in the layout
below (its layer cells carry no copy of the key: the store turns the engine's 4-bit key copies
off). Packs of format
version 1 (K and V always one payload) are read as well. A store only
serves packs of its own model (same configuration and same weights) and its own key space:
others are skipped by `match` and `find` and refused by `load`.

Precisions (the engine's value precision for the layer payloads): "f32" stores the floats
themselves, "f16" half precision (the default), "q4" the engine's 4-bit groups of 32 floats
(6.4x smaller than float32). For "q4" each K is laid out channel-major (a channel's values over
consecutive tokens are contiguous, so a group shares a channel's scale) and each V token-major
(a group is part of one token's head vector), rows padded with zeros to a multiple of 32 so no
group straddles two rows; that layout lost least of the ones measured.

A store is not safe to use from two threads at once; the engine it wraps is.
"""

from __future__ import annotations

import hashlib
import json
import os
import struct
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field, replace
from typing import Any, NamedTuple

import numpy as np
import numpy.typing as npt

from keelvault import _native
from keelvault.compose import DEFAULT_RECOMPUTE, DEFAULT_RULE, Composition
from keelvault.encoders import DEFAULT_ENCODER, SentenceEncoder, passage_starts

__all__ = [
    "Found",
    "KVCacheStore",
    "MiniLMEncoder",
    "PRECISIONS",
    "SentenceEncoder",
    "cache_kwarg",
    "cache_of",
    "model_identity",
]

PRECISIONS = ("f32", "f16", "q4")
# Passages cut from token rows when the encoder gives rows (a SentenceEncoder cuts its own).
PASSAGE_TOKENS = 256
PASSAGE_STRIDE = 128
# Each passage key is DOCUMENT_WEIGHT x the document's vector + (1 - DOCUMENT_WEIGHT) x the
# passage's, so a pack's best key scores DOCUMENT_WEIGHT x the document's cosine plus the rest x
# its best passage's (dot products are linear): the passage lifts the document a question is
# about, and the document's share keeps one close passage of a broad document from outranking
# it. The key cell holds the document's vector alone. 0.8 put the right document first most
# often on the team's question set (bench/retrieval_quality.py; the second set held out).
DOCUMENT_WEIGHT = 0.8
FORMAT = "keelvault.kvcache"
FORMAT_VERSION = 4  # written; READABLE_VERSIONS are read
READABLE_VERSIONS = (1, 2, 3, 4)
JSON_VERSIONS = (1, 2, 3)  # metadata as JSON in the pack's text
Q4_GROUP = 32
STAGING_KEEP = 256 << 20  # bytes of 4-bit staging memory a store keeps between puts

# Configuration entries that name, label or describe a model without changing what it computes:
# left out of the identity so that the same weights loaded another way (from GGUF, from a saved
# folder, under another transformers minor) are the same model. Entries starting with "_" are
# left out as well.
_CONFIG_NOISE = frozenset({
    "architectures", "dtype", "torch_dtype", "transformers_version", "name_or_path",
    "quantization_config", "use_cache", "return_dict", "output_attentions", "output_hidden_states",
    "id2label", "label2id", "problem_type", "tokenizer_class", "task_specific_params", "prefix",
    "finetuning_task", "chunk_size_feed_forward",
})


class Found(NamedTuple):
    """One pack `find` returned: unpacks as (pack_id, score, text), and is a part `compose`
    takes as the pack it names."""

    pack_id: int
    score: float
    text: str | None


# Bytes of the digest a document prefilled after a head records of that head's token ids.
CONTEXT_DIGEST_BYTES = 16


def context_digest(ids: npt.NDArray[np.int64]) -> bytes:
    """What a pack records of the tokens it was prefilled after: BLAKE2b (16 bytes) of the ids
    as little-endian int64."""
    return hashlib.blake2b(np.ascontiguousarray(ids, dtype="<i8").tobytes(), digest_size=CONTEXT_DIGEST_BYTES).digest()


# ---------------------------------------------------------------------------------------------
# transformers version differences


def cache_kwarg(model: Any) -> str:
    """The keyword under which `model`'s forward takes a cache: "cache" in transformers
    versions that renamed it, "past_key_values" before."""
    import inspect

    try:
        params = inspect.signature(model.forward).parameters
    except (TypeError, ValueError):
        return "past_key_values"
    return "cache" if "cache" in params else "past_key_values"


def cache_of(outputs: Any) -> Any:
    """The cache on a forward's outputs, under the name this transformers version uses."""
    # Only the declared field is read: the other name is a warning-raising alias where it exists.
    fields = getattr(outputs, "__dataclass_fields__", {})
    for name in ("cache", "past_key_values"):
        if name in fields and getattr(outputs, name) is not None:
            return getattr(outputs, name)
    raise ValueError("the outputs carry no cache; call the model with use_cache=True")


# ---------------------------------------------------------------------------------------------
# model identity


def _config_view(model: Any) -> dict[str, Any]:
    raw = model.config.to_dict()
    return {k: v for k, v in sorted(raw.items()) if not k.startswith("_") and k not in _CONFIG_NOISE}


# Pieces of a parameter's bytes hashed on their own (the last one may be shorter). Fixed, so that
# the digest does not depend on how many threads computed it.
WEIGHTS_PIECE = 1 << 24
WEIGHTS_TREE = "sha256-tree-16MiB"


def _parameters(model: Any) -> list[tuple[str, Any]]:
    """(name, contiguous CPU tensor) of every parameter, in name order (tied ones once)."""
    out = []
    for name, p in sorted(model.named_parameters(), key=lambda item: item[0]):
        t = p.detach()
        if t.device.type != "cpu":
            t = t.cpu()
        out.append((name, t.contiguous()))
    return out


def _parameter_header(name: str, t: Any) -> bytes:
    return f"{name}\0{str(t.dtype).removeprefix('torch.')}\0{tuple(t.shape)}\0".encode()


def _parameter_bytes(t: Any) -> memoryview:
    import torch

    return memoryview(t.view(torch.uint8).reshape(-1).numpy()) if t.numel() else memoryview(b"")


def _weights_tree_sha256(model: Any) -> str:
    """SHA-256 over the parameters in name order, each given by its name, dtype and shape and the
    SHA-256 of every WEIGHTS_PIECE bytes of its data: a digest of all the weights whose pieces are
    hashed on all cores at once (hashlib lets go of the interpreter lock while it hashes)."""
    from concurrent.futures import ThreadPoolExecutor

    params = [(name, t, _parameter_bytes(t)) for name, t in _parameters(model)]
    pieces = [raw[at:at + WEIGHTS_PIECE] for _, _, raw in params for at in range(0, len(raw), WEIGHTS_PIECE)]
    with ThreadPoolExecutor(max_workers=max(1, min(os.cpu_count() or 1, len(pieces)))) as pool:
        digests = iter(list(pool.map(lambda piece: hashlib.sha256(piece).digest(), pieces)))
    h = hashlib.sha256()
    for name, t, raw in params:
        h.update(_parameter_header(name, t))
        for _ in range(0, len(raw), WEIGHTS_PIECE):
            h.update(next(digests))
    return h.hexdigest()


def _weights_sha256(model: Any) -> str:
    """The digest of format version 1 packs: one SHA-256 stream over every parameter's header and
    bytes, in name order (one core only). Computed only to recognise such packs."""
    h = hashlib.sha256()
    for name, t in _parameters(model):
        h.update(_parameter_header(name, t))
        h.update(_parameter_bytes(t))
    return h.hexdigest()


def model_identity(model: Any) -> dict[str, Any]:
    """What a pack records about its model: the configuration (without naming-only entries),
    its sha256, and a digest of the parameters' names, dtypes, shapes and bytes (`weights_digest`,
    of the kind named by `weights_digest_kind`; see _weights_tree_sha256). Two models are the same
    exactly when both digests are equal. Packs written before the tree digest carry
    `weights_sha256` (_weights_sha256) instead."""
    config = _config_view(model)
    blob = json.dumps(config, sort_keys=True, separators=(",", ":"), default=str)
    return {
        "model_type": getattr(model.config, "model_type", None),
        "config": json.loads(blob),
        "config_sha256": hashlib.sha256(blob.encode()).hexdigest(),
        "weights_digest_kind": WEIGHTS_TREE,
        "weights_digest": _weights_tree_sha256(model),
    }


# ---------------------------------------------------------------------------------------------
# encoders


class MiniLMEncoder(SentenceEncoder):
    """The default sentence encoder, `sentence-transformers/all-MiniLM-L6-v2`, from the hub (or
    from `folder`, a local copy of it). Calling it gives the per-token rows of a text, one per
    word piece without the [CLS]/[SEP] markers, of unit length unless `normalize` is false."""

    def __init__(self, *, normalize: bool = True, folder: str | os.PathLike[str] | None = None, **kw: Any):
        super().__init__(DEFAULT_ENCODER if folder is None else folder, **kw)
        self.normalize = bool(normalize)

    def __call__(self, text: str) -> npt.NDArray[np.float32]:
        if self.normalize:
            return super().__call__(text)
        return np.ascontiguousarray(self.token_rows(text).numpy(), dtype=np.float32)


# ---------------------------------------------------------------------------------------------
# payload layouts


def _padded(n: int, multiple: int) -> int:
    return -(-n // multiple) * multiple


def _layout_for(precision: str) -> dict[str, Any]:
    """How one layer's K and V are flattened into its payload (K first, then V).

    "hsd": rows are (head, token), a row holds the head's channels of one token.
    "hds": rows are (head, channel), a row holds one channel over the tokens.
    `row_multiple`: each row is zero-padded to a multiple of this many floats.
    `split` (version 2): K and V are two payloads of the layer's index, K first; absent or false,
    one payload holds K then V.

    "f32" and "f16" lose nothing in any layout, so they take the one the tensors' memory already
    has ((batch 1,) heads, tokens, channels): the payloads are the tensors' own bytes.
    """
    if precision == "q4":
        return {"k": "hds", "v": "hsd", "row_multiple": Q4_GROUP, "split": False}
    return {"k": "hsd", "v": "hsd", "row_multiple": 1, "split": True}


def _as_numpy(t: Any) -> npt.NDArray[np.float32]:
    """A float32 CPU tensor's memory as an array (no copy); other tensors are converted."""
    return t.detach().to(device="cpu").float().numpy()


def _flatten_into(out: npt.NDArray[np.float32], t: Any, order: str, row_multiple: int) -> None:
    """(heads, seq, dim) tensor -> `out`, flat float32 rows in `order`, each padded with zeros
    as described (`out` holds exactly the flattened size)."""
    a = _as_numpy(t)
    if order == "hds":
        a = a.transpose(0, 2, 1)
    heads, rows, cols = a.shape
    width = _padded(cols, row_multiple)
    view = out.reshape(heads, rows, width)
    view[:, :, :cols] = a
    if width != cols:
        view[:, :, cols:] = 0.0


def _flat_view(t: Any) -> npt.NDArray[np.float32]:
    """(heads, seq, dim) tensor -> its floats in memory order ("hsd", unpadded), without a copy
    when the tensor is already contiguous float32 on the CPU."""
    return np.ascontiguousarray(_as_numpy(t)).reshape(-1)


def _unflatten(flat: npt.NDArray[np.float32], order: str, row_multiple: int, heads: int, seq: int, dim: int,
               upto: int) -> npt.NDArray[np.float32]:
    """Inverse of _flatten_into, cut to the first `upto` tokens: a (heads, upto, dim) array."""
    if order == "hds":
        a = flat.reshape(heads, dim, _padded(seq, row_multiple))[:, :, :upto].transpose(0, 2, 1)
    else:
        a = flat.reshape(heads, seq, _padded(dim, row_multiple))[:, :upto, :dim]
    return np.ascontiguousarray(a)


def _payload_len(info: _PackInfo) -> tuple[int, int]:
    layout, h, s = info.layout, info.kv_heads, info.n_tokens
    m = layout["row_multiple"]

    def size(order: str, dim: int) -> int:
        return h * (dim * _padded(s, m) if order == "hds" else s * _padded(dim, m))

    return size(layout["k"], info.k_head_dim), size(layout["v"], info.v_head_dim)


# ---------------------------------------------------------------------------------------------
# per-pack metadata

# Format version 4's metadata, in the pack's token record (little-endian): format version (u8),
# dtype code, precision code, layout code (u8 each), n_layers, kv_heads, k_head_dim, v_head_dim
# (u16 each), key_dim, passages, position (u32 each), key-space digest (16 bytes: sha256 of the key
# space string), context digest (16 bytes, zeros for none). Codes index the tables below, which
# only ever grow.
_PACK_STRUCT = struct.Struct("<4B4H3I16s16s")
_DTYPES = ("float32", "float16", "bfloat16", "float64", "float8_e4m3fn", "float8_e5m2", "float8_e4m3fnuz",
           "float8_e5m2fnuz")
_LAYOUTS = ({"k": "hsd", "v": "hsd", "row_multiple": 1, "split": True},
            {"k": "hds", "v": "hsd", "row_multiple": Q4_GROUP, "split": False})
NO_CONTEXT = bytes(16)
_UNREAD = object()  # _pack_info's text not given


def _digest16(text: str) -> bytes:
    return hashlib.sha256(text.encode()).digest()[:16]


@dataclass(frozen=True, eq=False)
class _PackInfo:
    """What a pack of this module records about its cache, whichever format wrote it.

    ours: the pack holds a cache of the store's model (the rest is only filled in when it does).
    layout: as _layout_for gives it ("split" false for version 1).
    key_space: the 16-byte digest of the key space string the pack was keyed in.
    position: the position of the pack's first token when its cache was computed (0: the start).
    context: a digest of the token ids the cache was computed after (NO_CONTEXT: none).
    text: the caller's text, where it was read (JSON formats, or given by the caller).
    tokens: the token ids of versions 1 and 2 (in their metadata only); None otherwise.
    """

    version: int
    ours: bool
    model_type: str | None = None
    n_tokens: int = 0
    n_layers: int = 0
    kv_heads: int = 0
    k_head_dim: int = 0
    v_head_dim: int = 0
    dtype: str = "float32"
    precision: str = "f16"
    layout: dict[str, Any] = field(default_factory=dict)
    key_dim: int = 0
    passages: int = 0
    key_space: bytes = b""
    position: int = 0
    context: bytes = NO_CONTEXT
    text: str | None = None
    tokens: npt.NDArray[np.int64] | None = None

    def blob(self) -> bytes:
        """The format version 4 record of this pack."""
        layout = _LAYOUTS.index(self.layout)
        return _PACK_STRUCT.pack(FORMAT_VERSION, _DTYPES.index(self.dtype), PRECISIONS.index(self.precision), layout,
                                 self.n_layers, self.kv_heads, self.k_head_dim, self.v_head_dim, self.key_dim,
                                 self.passages, self.position, self.key_space, self.context)

    @staticmethod
    def of_blob(n_tokens: int, blob: bytes) -> _PackInfo:
        """ValueError for a record this version cannot read."""
        if len(blob) < 1 or blob[0] != FORMAT_VERSION:
            raise ValueError(f"metadata of format version {blob[0] if blob else None}, not {FORMAT_VERSION}")
        if len(blob) != _PACK_STRUCT.size:
            raise ValueError(f"{len(blob)} bytes of metadata, not {_PACK_STRUCT.size}")
        (version, dtype, precision, layout, n_layers, kv_heads, kd, vd, key_dim, passages, position, key_space,
         context) = _PACK_STRUCT.unpack(blob)
        if dtype >= len(_DTYPES) or precision >= len(PRECISIONS) or layout >= len(_LAYOUTS):
            raise ValueError(f"unknown codes (dtype {dtype}, precision {precision}, layout {layout})")
        return _PackInfo(version=version, ours=True, n_tokens=n_tokens, n_layers=n_layers, kv_heads=kv_heads,
                         k_head_dim=kd, v_head_dim=vd, dtype=_DTYPES[dtype], precision=PRECISIONS[precision],
                         layout=dict(_LAYOUTS[layout]), key_dim=key_dim, passages=passages, key_space=key_space,
                         position=position, context=context)


def _fill_layer(cache: Any, i: int, k: Any, v: Any) -> None:
    """cache.update(k, v, i) on an empty cache, without the copy its concatenation with an empty
    tensor makes: a plain dynamic layer takes the tensors themselves (it never writes into them;
    generation concatenates into new ones). Any other layer, or an offloading cache, goes
    through update."""
    try:
        from transformers.cache_utils import DynamicLayer
    except ImportError:
        DynamicLayer = None
    layers = getattr(cache, "layers", None)
    layer = layers[i] if isinstance(layers, list) and i < len(layers) else None
    if DynamicLayer is not None and type(layer) is DynamicLayer and not getattr(cache, "offloading", False) \
            and not layer.is_initialized:
        layer.lazy_initialization(k, v)
        layer.keys, layer.values = k, v
    else:
        cache.update(k, v, i)


# ---------------------------------------------------------------------------------------------
# argument checks


def _token_ids(input_ids: Any, vocab: int, what: str = "input_ids") -> npt.NDArray[np.int64]:
    """1-D int64 ids from a list, a 1-D or (1, n) array or tensor; batch size 1 only."""
    if hasattr(input_ids, "detach"):
        input_ids = input_ids.detach().cpu().numpy()
    if isinstance(input_ids, (str, bytes)):
        raise TypeError(f"{what} must be token ids, not text; tokenize it first")
    arr = np.asarray(input_ids)
    if arr.dtype == object:
        raise TypeError(f"{what} must be integers")
    if arr.ndim == 2:
        if arr.shape[0] != 1:
            raise ValueError(f"batch size 1 only: {what} has shape {arr.shape}")
        arr = arr[0]
    if arr.ndim != 1:
        raise ValueError(f"{what} must be 1-D or (1, n); got shape {arr.shape}")
    if arr.size == 0:
        raise ValueError(f"{what} is empty")
    if arr.dtype == np.bool_ or not np.issubdtype(arr.dtype, np.integer):
        raise TypeError(f"{what} must be integers; got dtype {arr.dtype}")
    lo, hi = int(arr.min()), int(arr.max())
    if lo < 0 or hi >= vocab:
        bad = lo if lo < 0 else hi
        raise ValueError(f"{what} holds token id {bad}, outside the model's vocabulary 0..{vocab - 1}")
    return arr.astype(np.int64)


def _cache_layers(cache: Any) -> list[tuple[Any, Any]]:
    """(K, V) per layer from a transformers Cache or a sequence of (K, V) pairs."""
    layers = getattr(cache, "layers", None)
    if layers is not None:
        out = []
        for i, layer in enumerate(layers):
            if getattr(layer, "is_sliding", False):
                raise ValueError(f"cache layer {i} is a sliding-window layer; only full-attention caches are stored")
            keys, values = getattr(layer, "keys", None), getattr(layer, "values", None)
            if keys is None or values is None:
                raise ValueError(f"cache layer {i} holds no keys/values (an empty or uninitialised cache)")
            out.append((keys, values))
        return out
    if isinstance(cache, Sequence) and not isinstance(cache, (str, bytes)):
        out = []
        for i, item in enumerate(cache):
            if not (isinstance(item, Sequence) and len(item) >= 2):
                raise TypeError(f"cache entry {i} is not a (keys, values) pair")
            out.append((item[0], item[1]))
        return out
    raise TypeError(f"cache must be a transformers DynamicCache (or (keys, values) pairs); got {type(cache).__name__}")


def _as_unit(v: npt.NDArray[np.float32], what: str) -> npt.NDArray[np.float32]:
    """`v` (a vector or rows) scaled to unit length; ValueError for NaN, infinity or zero."""
    if v.size == 0:
        raise ValueError(f"the encoder gave no values for {what}")
    if not np.isfinite(v).all():
        raise ValueError(f"the encoder gave NaN or infinity for {what}")
    norms = np.linalg.norm(v, axis=-1, keepdims=True)
    if np.any(norms == 0) or not np.isfinite(norms).all():
        raise ValueError(f"the encoder gave a vector of length zero for {what}")
    return np.ascontiguousarray(v / norms, dtype=np.float32)


def _check_choice(name: str, value: Any, allowed: tuple[str, ...]) -> str:
    if not isinstance(value, str) or value not in allowed:
        raise ValueError(f"{name} must be one of {', '.join(map(repr, allowed))}; got {value!r}")
    return value


# ---------------------------------------------------------------------------------------------
# the store


class KVCacheStore:
    """KV caches of one model in one engine, for one owner.

    path_or_engine: an engine directory (opened or created) or an open `keelvault.Engine`,
        which may be shared with other stores and callers.
    model: the transformers causal LM whose caches are stored; its configuration and weights
        are the store's identity (the weight digest is computed once, here).
    tokenizer: used by `find` to tokenize a prompt when there is no encoder, and by `put` to
        recover a text to encode when an encoder is set and no text is given.
    precision: "f32" (bit-exact), "f16" (default) or "q4" (4-bit groups).
    encoder: what keys packs and prompts by meaning: a `SentenceEncoder` (e.g.
        `SentenceEncoder()`, all-MiniLM-L6-v2 from the hub), a model name or folder (loaded as
        one), or any callable from a text to (n_tokens, dim) token rows or one (dim,) vector.
        Without one, keys are the model's own input embeddings of the tokens, so a store works
        with a model alone (and finds far less well).

    Each pack is keyed by the document's unit vector and, as view keys, by one blend of it with
    each overlapping passage's (see DOCUMENT_WEIGHT); `find` ranks packs by their best key's
    similarity alone and changes nothing, so the same prompt finds the same packs every time.
    owner: the engine owner under which packs are written and searched.
    document_weight: the whole document's share in a passage key (0 < w <= 1; see
        DOCUMENT_WEIGHT).
    """

    def __init__(self, path_or_engine: Any, model: Any, tokenizer: Any = None, *, precision: str = "f16",
                 encoder: Callable[[str], Any] | str | None = None, owner: int = 0,
                 document_weight: float = DOCUMENT_WEIGHT):
        import torch  # noqa: F401  (fails here, clearly, where torch is missing)

        self.precision = _check_choice("precision", precision, PRECISIONS)
        if isinstance(document_weight, bool) or not isinstance(document_weight, (int, float)) \
                or not 0 < document_weight <= 1:
            raise ValueError(f"document_weight must be a number in (0, 1]; got {document_weight!r}")
        self.document_weight = float(document_weight)
        if isinstance(owner, bool) or not isinstance(owner, int) or not 0 <= owner < 2**64:
            raise ValueError(f"owner must be an integer in 0..2**64-1; got {owner!r}")
        if isinstance(encoder, (str, os.PathLike)):
            encoder = SentenceEncoder(encoder)
        if encoder is not None and not callable(encoder):
            raise TypeError("encoder must be a model name, a SentenceEncoder or a callable from text to an array")
        if not hasattr(model, "config") or not hasattr(model, "get_input_embeddings"):
            raise TypeError(f"model must be a transformers model; got {type(model).__name__}")
        self.model = model
        self.tokenizer = tokenizer
        self.encoder = encoder
        self.owner = owner

        cfg = model.config.get_text_config(decoder=True) if hasattr(model.config, "get_text_config") else model.config
        self.n_layers = int(cfg.num_hidden_layers)
        heads = int(cfg.num_attention_heads)
        self.kv_heads = int(getattr(cfg, "num_key_value_heads", None) or heads)
        self.head_dim = int(getattr(cfg, "head_dim", None) or cfg.hidden_size // heads)
        self.vocab = int(model.get_input_embeddings().num_embeddings)
        if self.n_layers < 1 or self.n_layers > 65534:
            raise ValueError(f"the model has {self.n_layers} layers; a pack holds 1..65534")
        kinds = set(getattr(cfg, "layer_types", None) or ["full_attention"])
        if kinds != {"full_attention"}:
            raise ValueError(f"the model has {sorted(kinds)} layers; only full-attention models are supported")

        self.identity = model_identity(model)
        self._legacy_sha256: str | None = None
        self.key_space = self._key_space()
        # Packs keyed another way (per-token keys of earlier versions, another encoder or passage
        # weight) are loadable and matchable, but their scores do not compare with these.
        self._key_space_digest = _digest16(self.key_space)
        self._model_recorded = False

        if isinstance(path_or_engine, _native.Engine):
            self.engine = path_or_engine
        elif isinstance(path_or_engine, (str, os.PathLike)):
            self.engine = _native.Engine(os.fspath(path_or_engine))
        else:
            raise TypeError(f"path_or_engine must be a path or a keelvault.Engine; got {type(path_or_engine).__name__}")
        self._apply_precision()

        # pack id -> its token ids, for this model's packs of this owner (rebuilt from the
        # engine on open and brought up to date before each match).
        self._stage: npt.NDArray[np.float32] | None = None
        self._key_dim: int | None = None
        # The prefix index's scope: this model's identity (the same for every store of it).
        self._model_key = f"{FORMAT}:{self.identity['config_sha256']}:{self.identity['weights_digest_kind']}:" \
                          f"{self.identity['weights_digest']}"
        self._indexed: dict[int, int] = {}  # pack id -> tokens, of packs the engine's index holds
        self._prefixes: dict[int, npt.NDArray[np.int64]] = {}
        self._not_ours: set[int] = set()
        self._sync_index()

    # -- staging

    def _staging(self, n: int) -> npt.NDArray[np.float32]:
        """n floats for the 4-bit payloads (K laid out channel-major), which the engine reads
        during the put only. Kept for the next put up to STAGING_KEEP bytes: filling fresh memory
        costs a page fault for every 4 KiB, a third of a 2,048-token put here."""
        if self._stage is not None and self._stage.size >= n:
            return self._stage[:n]
        buf = np.empty(n, dtype=np.float32)
        if 4 * n <= STAGING_KEEP:
            self._stage = buf
        return buf

    # -- engine settings

    def _apply_precision(self) -> None:
        # Finiteness and half precision's range are checked by the engine before it writes; a
        # 4-bit pack keeps its key in its key cell only (a copy per layer would double its size).
        self.engine.set_value_precision(self.precision, require_finite=True, key_copies=False)

    # -- keys

    def _key_space(self) -> str:
        # The key's form is part of the space: packs keyed another way (per-token keys of
        # earlier versions, another passage weight) are never ranked against these.
        form = f"document+passages@{self.document_weight:g}"
        if self.encoder is None:
            return f"input-embeddings:{self.identity['weights_digest'][:16]}/{form}"
        space = getattr(self.encoder, "key_space", None)
        if not (isinstance(space, str) and space):
            enc = self.encoder
            space = f"{getattr(type(enc), '__module__', '?')}.{getattr(enc, '__qualname__', type(enc).__qualname__)}"
        return f"{space}/{form}"

    def _embed_ids(self, ids: npt.NDArray[np.int64]) -> npt.NDArray[np.float32]:
        import torch

        emb = self.model.get_input_embeddings()
        with torch.inference_mode():
            rows = emb(torch.as_tensor(ids, device=emb.weight.device)[None])[0]
        return rows.float().cpu().numpy()

    def _encoded(self, text: str, what: str) -> npt.NDArray[np.float32]:
        """What the encoder gives for `text` as float32: (dim,) or (n, dim), finite, not empty."""
        assert self.encoder is not None
        out = self.encoder(text)
        if hasattr(out, "detach"):
            out = out.detach().float().cpu().numpy()
        try:
            arr = np.asarray(out, dtype=np.float32)
        except (TypeError, ValueError):
            raise ValueError(f"the encoder gave {type(out).__name__} for {what}, not an array of floats") from None
        if arr.ndim not in (1, 2) or arr.size == 0 or arr.shape[-1] == 0:
            raise ValueError(f"the encoder gave an array of shape {arr.shape} for {what}; it must give (n_tokens, dim) "
                             "token rows or one (dim,) vector")
        if not np.isfinite(arr).all():
            raise ValueError(f"the encoder gave NaN or infinity for {what}")
        return arr

    def _check_dim(self, vectors: npt.NDArray[np.float32], what: str) -> None:
        if self._key_dim is None:
            self._key_dim = int(vectors.shape[-1])
        elif vectors.shape[-1] != self._key_dim:
            raise ValueError(f"the encoder gave {what} of dimension {vectors.shape[-1]}; it gave {self._key_dim} before")

    def _document_keys(self, ids: npt.NDArray[np.int64], text: str | None) -> tuple[
            npt.NDArray[np.float32], npt.NDArray[np.float32]]:
        """(pooled, passages): the document's unit vector and one unit vector per passage (a
        short document has one passage, the same text as the whole)."""
        enc = self.encoder
        if enc is None:
            rows = self._embed_ids(ids)
        else:
            source = text if text is not None else self.tokenizer.decode(ids.tolist())
            if not source.strip():
                raise ValueError("the text to encode is empty; pass text= with the document's text")
            if callable(getattr(enc, "embed", None)) and callable(getattr(enc, "passages", None)):
                pooled = _as_unit(np.asarray(enc.embed(source), dtype=np.float32), "the document's vector")
                passages = _as_unit(np.asarray(enc.passages(source), dtype=np.float32), "the passages")
                if pooled.ndim != 1 or passages.ndim != 2 or passages.shape[0] == 0 \
                        or passages.shape[1] != pooled.shape[0]:
                    raise ValueError(f"the encoder gave a vector of shape {pooled.shape} and passages of shape "
                                     f"{passages.shape}; they must be (dim,) and (n, dim)")
                self._check_dim(pooled, "vectors")
                return pooled, passages
            rows = self._encoded(source, "the document")
            if rows.ndim == 1:
                pooled = _as_unit(rows, "the document's vector")
                self._check_dim(pooled, "vectors")
                return pooled, pooled[None]
        self._check_dim(rows, "token rows")
        pooled = _as_unit(rows.mean(axis=0), "the document's vector")
        starts = passage_starts(len(rows), PASSAGE_TOKENS, PASSAGE_STRIDE)
        passages = _as_unit(np.stack([rows[at:at + PASSAGE_TOKENS].mean(axis=0) for at in starts]), "the passages")
        return pooled, passages

    def _query_key(self, prompt: str) -> npt.NDArray[np.float32]:
        enc: Any = self.encoder
        if enc is None:
            if self.tokenizer is None:
                raise ValueError("a store without an encoder needs a tokenizer to search by text")
            q = self._embed_ids(self._tokenize(prompt, f"the prompt {prompt!r}", "the prompt's token ids")).mean(axis=0)
        elif callable(getattr(enc, "embed", None)):
            q = np.asarray(enc.embed(prompt), dtype=np.float32)
            if q.ndim != 1:
                raise ValueError(f"the encoder gave a vector of shape {q.shape} for the prompt; it must be (dim,)")
        else:
            out = self._encoded(prompt, "the prompt")
            q = out if out.ndim == 1 else out.mean(axis=0)
        q = _as_unit(q, "the prompt's vector")
        self._check_dim(q, "the prompt's vector")
        return q

    def _tokenize(self, text: str, subject: str, ids_name: str) -> npt.NDArray[np.int64]:
        """The store tokenizer's ids of `text` (no special tokens). ValueError "{subject} has no
        tokens" when there are none; `ids_name` names the ids in _token_ids' errors. The caller
        checks that the store has a tokenizer."""
        assert self.tokenizer is not None
        try:
            ids = self.tokenizer.encode(text, add_special_tokens=False)
        except TypeError:
            ids = self.tokenizer.encode(text)
        if len(ids) == 0:
            raise ValueError(f"{subject} has no tokens")
        return _token_ids(ids, self.vocab, ids_name)

    # -- metadata

    def _meta_of(self, text: str | None) -> dict[str, Any] | None:
        if not text:
            return None
        try:
            meta = json.loads(text)
        except ValueError:
            return None
        if not isinstance(meta, dict) or meta.get("format") != FORMAT:
            return None
        return meta

    def _legacy_weights_sha256(self) -> str:
        """The model's digest as packs written before the tree digest carry it: worked out (one
        slow pass over the weights) the first time such a pack is met, then kept."""
        if self._legacy_sha256 is None:
            self._legacy_sha256 = _weights_sha256(self.model)
        return self._legacy_sha256

    def _is_ours(self, meta: dict[str, Any] | None) -> bool:
        if meta is None or meta.get("version") not in JSON_VERSIONS:
            return False
        model = meta.get("model") or {}
        if not isinstance(model, dict) or model.get("config_sha256") != self.identity["config_sha256"]:
            return False
        if "weights_digest" in model:
            return (model.get("weights_digest_kind") == self.identity["weights_digest_kind"]
                    and model["weights_digest"] == self.identity["weights_digest"])
        return "weights_sha256" in model and model["weights_sha256"] == self._legacy_weights_sha256()

    def _pack_info(self, pack_id: int, text: Any = _UNREAD) -> _PackInfo | None:
        """What the pack records about its cache: None when it is not a KV cache stored by this
        module (or its put did not finish); `ours` false when it is another model's. ValueError
        when its metadata is damaged. `text`: the pack's text when the caller has it already
        (read from the engine when needed otherwise)."""
        try:
            record = self.engine.pack_meta(pack_id)
        except RuntimeError as e:
            if "damaged" not in str(e):
                raise
            raise ValueError(f"pack {pack_id} has damaged metadata ({e})") from None
        if record is not None and record[2]:
            model, n, blob = record
            if model != self._model_key:
                return _PackInfo(version=int(blob[0]), ours=False, model_type=self._model_type_of(model))
            if blob[0] > FORMAT_VERSION:
                raise ValueError(f"pack {pack_id} was stored by a later version of keelvault.transformers (format "
                                 f"version {blob[0]}; this one reads {', '.join(map(str, READABLE_VERSIONS))})")
            try:
                info = _PackInfo.of_blob(int(n), bytes(blob))
            except ValueError as e:
                raise ValueError(f"pack {pack_id} has damaged metadata ({e})") from None
            return info if text is _UNREAD else replace(info, text=text)
        meta = self._meta_of(self.engine.pack_text(pack_id) if text is _UNREAD else text)
        if meta is None or meta.get("version") not in JSON_VERSIONS:
            return None
        if not self._is_ours(meta):
            named = meta.get("model")
            return _PackInfo(version=int(meta["version"]), ours=False,
                             model_type=named.get("model_type") if isinstance(named, dict) else None)
        try:
            version = int(meta["version"])
            layout = dict(meta["layout"])
            # Version 1 packs always hold K and V in one payload.
            layout["split"] = version >= 2 and layout.get("split") is True
            if layout["k"] not in ("hsd", "hds") or layout["v"] not in ("hsd", "hds") \
                    or int(layout["row_multiple"]) < 1:
                raise ValueError("unknown layout")
            tokens = None
            if version < 3:
                tokens = np.asarray(meta["tokens"], dtype=np.int64)
                stored = int(tokens.size)
            else:
                # The ids live in the engine's prefix index; without them the put did not finish.
                stored = int(record[1]) if record is not None and record[0] == self._model_key else -1
            n = int(meta["n_tokens"])
            if n != stored or n < 1:
                raise ValueError(f"{n} tokens in the metadata, {stored} stored")
            if not isinstance(meta["dtype"], str):
                raise ValueError(f"dtype {meta['dtype']!r}")
            key_space = meta.get("key_space")
            return _PackInfo(
                version=version, ours=True, model_type=meta["model"].get("model_type"), n_tokens=n,
                n_layers=int(meta["n_layers"]), kv_heads=int(meta["kv_heads"]), k_head_dim=int(meta["k_head_dim"]),
                v_head_dim=int(meta["v_head_dim"]), dtype=meta["dtype"], precision=str(meta.get("precision")),
                layout=layout, key_dim=int(meta.get("key_dim") or 0), passages=int(meta.get("passages") or 0),
                key_space=_digest16(key_space) if isinstance(key_space, str) else b"", text=meta.get("text"),
                tokens=tokens)
        except (KeyError, TypeError, ValueError, AttributeError) as e:
            raise ValueError(f"pack {pack_id} has damaged metadata ({e})") from None

    def _model_type_of(self, model: Any) -> str | None:
        """The model type another model's record names, for messages only."""
        try:
            record = self.engine.model_record(model)
            return json.loads(record).get("model_type") if record else None
        except (ValueError, AttributeError):
            return None

    def _model_record(self) -> bytes:
        """What the engine keeps once for this model: its identity, configuration included."""
        identity = {"format": FORMAT, **self.identity}
        return json.dumps(identity, sort_keys=True, separators=(",", ":"), default=str).encode()

    def _sync_index(self) -> None:
        """Learns the packs of this owner written since the last sync (by this store, another
        store on the same engine, or before a restart) and forgets deleted ones. Packs whose
        token ids the engine keeps are listed by it with their counts (its prefix index matches
        them); only the others are looked at one by one, once: those of versions 1 and 2, whose
        ids are in their metadata only, are kept here to be matched in Python."""
        ids = {int(i) for i in self.engine.list_packs_metadata(self.owner)["pack_ids"]}
        listed, counts = self.engine.prefix_packs(self._model_key, self.owner)
        self._indexed = dict(zip(listed.tolist(), counts.tolist()))
        for gone in set(self._prefixes) - ids:
            del self._prefixes[gone]
        self._not_ours &= ids
        for pid in sorted(ids - set(self._prefixes) - set(self._indexed) - self._not_ours):
            try:
                info = self._pack_info(pid)
            except ValueError:
                info = None
            if info is not None and info.ours and info.tokens is not None and info.tokens.size:
                self._prefixes[pid] = info.tokens
            else:
                self._not_ours.add(pid)

    # -- what composition needs to know of a pack

    def _composition_info(self, pack_id: int, info: _PackInfo | None = None) -> tuple[int, int, bytes | None]:
        """(n_tokens, position, context) of a pack of this model: its length, the position its
        first token sat at when its cache was computed and the digest of the tokens it was
        computed after (None: none). Packs of formats before put_document record neither: they
        were computed at offset 0 of their own ids."""
        if info is None:
            info = self._served_info(pack_id)
        return info.n_tokens, info.position, None if info.context == NO_CONTEXT else info.context

    def _pack_ids(self, pack_id: int, info: _PackInfo) -> npt.NDArray[np.int64]:
        """The token ids a pack of this model was stored with."""
        if info.tokens is not None:
            ids = info.tokens
        else:
            record = self.engine.pack_tokens(pack_id)
            if record is None or record[0] != self._model_key:
                raise ValueError(f"pack {pack_id} holds no token ids of this model (its put did not finish)")
            ids = record[1].astype(np.int64)
        if ids.size != info.n_tokens:
            raise ValueError(f"pack {pack_id} is damaged: {ids.size} token ids for {info.n_tokens} tokens")
        return ids

    def _served_info(self, pack_id: Any) -> _PackInfo:
        """What a pack this store serves records. TypeError: not a pack id; KeyError: no such
        pack; ValueError: the pack is not a KV cache of this model, or its metadata is damaged."""
        if isinstance(pack_id, bool) or not isinstance(pack_id, (int, np.integer)) or pack_id < 0:
            raise TypeError(f"pack_id must be a non-negative integer; got {pack_id!r}")
        pack_id = int(pack_id)
        if not self.engine.pack_exists(pack_id):
            raise KeyError(f"no pack {pack_id} in this engine")
        info = self._pack_info(pack_id)
        if info is None:
            raise ValueError(f"pack {pack_id} is not a KV cache stored by keelvault.transformers (or its put did not "
                             "finish)")
        if not info.ours:
            raise ValueError(f"pack {pack_id} holds the cache of another model ({info.model_type}, other configuration "
                             "or weights); it is never served to this one")
        return info

    # -- public operations

    def put(self, input_ids: Any, cache: Any, *, text: str | None = None, salience: float = 50.0) -> int:
        """Stores the cache of the prompt `input_ids` (its first n tokens, n = len(input_ids))
        as one pack, in one durable engine call; returns the pack id.

        cache: a DynamicCache (or (K, V) pairs) of this model with batch 1 and exactly n
        tokens, each K and V of shape (1, kv_heads, n, head_dim) and finite.
        text: the caller's text, kept with the pack and returned by `find`; with an encoder it
        is also what is encoded (without it, the tokenizer's decoding of the ids is).
        """
        return self._put(_token_ids(input_ids, self.vocab), cache, text=text, salience=salience)

    def put_document(self, doc_ids: Any, *, after: Any = None, text: str | None = None,
                     salience: float = 50.0) -> int:
        """Prefills a document with the model and stores its cache as one pack, for `compose`
        to reuse wherever the document lands in a prompt; returns the pack id.

        after: token ids the document is prefilled after (e.g. the chat template's opening up
        to where documents go), or None (or empty) for none. The model runs on after + doc and only the document's
        K/V are stored, with the position its first token sat at (len(after)) and a digest of
        `after`'s ids. A document computed after the head its prompts share does not start with
        an attention sink of its own, which is half of what composing separately computed
        documents loses; a pack stored without `after` (or by `put`) sits at position 0.
        text: as for `put`.
        """
        import torch

        ids = _token_ids(doc_ids, self.vocab, "doc_ids")
        if after is None or (not isinstance(after, (str, bytes)) and
                             np.asarray(after.detach().cpu() if hasattr(after, "detach") else after).size == 0):
            head = np.zeros(0, np.int64)  # nothing before the document: as `put` of its own prefill
        else:
            head = _token_ids(after, self.vocab, "after")
        if text is not None and not isinstance(text, str):
            raise TypeError(f"text must be a str or None; got {type(text).__name__}")
        if isinstance(salience, bool) or not isinstance(salience, (int, float)) or not np.isfinite(salience):
            raise ValueError(f"salience must be a finite number; got {salience!r}")
        if self.encoder is not None and text is None and self.tokenizer is None:
            raise ValueError("a store with an encoder needs the text (or a tokenizer to decode the ids)")
        total = int(head.size + ids.size)
        limit = self._max_positions()
        if limit is not None and total > limit:
            raise ValueError(f"after + doc_ids hold {total} tokens; the model takes at most {limit} positions")
        emb = self.model.get_input_embeddings().weight
        with torch.no_grad():
            out = self.model(torch.as_tensor(np.concatenate([head, ids]), device=emb.device)[None], use_cache=True,
                             logits_to_keep=1)
        pairs = [(k[:, :, head.size:], v[:, :, head.size:]) for k, v in _cache_layers(cache_of(out))]
        return self._put(ids, pairs, text=text, salience=salience, position=int(head.size),
                         context=context_digest(head) if head.size else None)

    def _max_positions(self) -> int | None:
        cfg = self.model.config.get_text_config(decoder=True) if hasattr(self.model.config, "get_text_config") \
            else self.model.config
        limit = getattr(cfg, "max_position_embeddings", None)
        return int(limit) if isinstance(limit, int) and limit > 0 else None

    def _put(self, ids: npt.NDArray[np.int64], cache: Any, *, text: str | None, salience: float, position: int = 0,
             context: bytes | None = None) -> int:
        import torch

        n = int(ids.size)
        if text is not None and not isinstance(text, str):
            raise TypeError(f"text must be a str or None; got {type(text).__name__}")
        if isinstance(salience, bool) or not isinstance(salience, (int, float)) or not np.isfinite(salience):
            raise ValueError(f"salience must be a finite number; got {salience!r}")

        pairs = _cache_layers(cache)
        if len(pairs) != self.n_layers:
            raise ValueError(f"the cache has {len(pairs)} layers; the model has {self.n_layers}")
        dtypes = set()
        v_dim = None
        for i, (k, v) in enumerate(pairs):
            if not (torch.is_tensor(k) and torch.is_tensor(v)):
                raise TypeError(f"cache layer {i}: keys and values must be torch tensors")
            if k.dim() != 4 or v.dim() != 4:
                raise ValueError(f"cache layer {i}: keys/values must be (batch, kv_heads, seq, head_dim); "
                                 f"got {tuple(k.shape)} and {tuple(v.shape)}")
            if k.shape[0] != 1 or v.shape[0] != 1:
                raise ValueError(f"batch size 1 only: cache layer {i} has batch {k.shape[0]}")
            want = (1, self.kv_heads, n, self.head_dim)
            if tuple(k.shape) != want:
                raise ValueError(f"cache layer {i}: keys have shape {tuple(k.shape)}; this model and {n} token ids "
                                 f"need {want}")
            if tuple(v.shape[:3]) != want[:3] or (v_dim is not None and v.shape[3] != v_dim):
                raise ValueError(f"cache layer {i}: values have shape {tuple(v.shape)}; this model and {n} token ids "
                                 f"need (1, {self.kv_heads}, {n}, head_dim)")
            v_dim = int(v.shape[3])
            if not (k.is_floating_point() and v.is_floating_point()):
                raise TypeError(f"cache layer {i}: keys/values must be floating point; got {k.dtype}")
            dtypes.add(k.dtype)
            dtypes.add(v.dtype)
        if len(dtypes) != 1:
            raise ValueError(f"the cache mixes dtypes {sorted(map(str, dtypes))}")
        # NaN, infinities and half precision's range are checked by the engine before the write
        # takes an id (require_finite): no pass over the tensors here.
        dtype = str(dtypes.pop()).removeprefix("torch.")

        if self.encoder is not None and text is None and self.tokenizer is None:
            raise ValueError("a store with an encoder needs the text (or a tokenizer to decode the ids)")
        pooled, passages = self._document_keys(ids, text)

        layout = _layout_for(self.precision)
        assert v_dim is not None  # a model has at least one layer
        info = _PackInfo(version=FORMAT_VERSION, ours=True, n_tokens=n, n_layers=self.n_layers, kv_heads=self.kv_heads,
                         k_head_dim=self.head_dim, v_head_dim=v_dim, dtype=dtype, precision=self.precision,
                         layout=layout, key_dim=int(pooled.shape[0]), passages=int(passages.shape[0]),
                         key_space=self._key_space_digest, position=position,
                         context=NO_CONTEXT if context is None else context)
        try:
            blob = info.blob()
        except ValueError:
            raise ValueError(f"the cache's dtype {dtype} cannot be stored (supported: {', '.join(_DTYPES)})") from None
        payloads = []
        if layout["split"]:
            # The tensors' own memory: the engine reads it during the call, without a copy.
            for i, (k, v) in enumerate(pairs):
                payloads += [(i, _flat_view(k[0])), (i, _flat_view(v[0]))]
        else:
            k_len, v_len = _payload_len(info)
            stage = self._staging(self.n_layers * (k_len + v_len))
            for i, (k, v) in enumerate(pairs):
                flat = stage[i * (k_len + v_len):(i + 1) * (k_len + v_len)]
                _flatten_into(flat[:k_len], k[0], layout["k"], layout["row_multiple"])
                _flatten_into(flat[k_len:], v[0], layout["v"], layout["row_multiple"])
                payloads.append((i, flat))
        if not self._model_recorded:
            # Once per model and engine: the configuration and digests the packs refer to.
            if self.engine.model_record(self._model_key) is None:
                self.engine.set_model_record(self._model_key, self._model_record())
            self._model_recorded = True

        # The engine may be shared: set the precision for this write, not once for all.
        self._apply_precision()
        try:
            pid = int(self.engine.mem_write_pack(self.owner, pooled, payloads, float(salience), text=text))
        except _native.BadValueError as e:
            # A payload value the precision cannot store: named as the cache's. (Payload layer
            # indices are the model's layer indices.)
            if e.layer is None:
                raise
            if e.reason == "not finite":
                raise ValueError(f"cache layer {e.layer} holds NaN or infinity") from None
            raise ValueError(f"cache layer {e.layer} holds {e.value:g}, beyond half precision's range (65504); "
                             "store it with precision 'f32' or 'q4'") from None
        try:
            a = self.document_weight
            self.engine.add_view_keys(pid, [a * pooled + (1 - a) * p for p in passages])
            self.engine.add_pack_tokens(pid, self._model_key, ids, meta=blob)
        except BaseException:
            # A pack is stored with all its keys or not at all.
            self.engine.delete_pack(pid)
            raise
        self._indexed[pid] = n
        return pid

    def match(self, input_ids: Any) -> tuple[int | None, int]:
        """The stored pack of this model sharing the longest prefix with `input_ids`, and that
        prefix's length: (pack_id, n_tokens), or (None, 0) when no pack shares a first token.
        Ties go to the newest pack. Feed the model at least the last token yourself: when
        n_tokens == len(input_ids), load with upto=n_tokens - 1 to get logits for it.
        """
        ids = _token_ids(input_ids, self.vocab)
        found, n_found = self.engine.match_prefix(self._model_key, ids, self.owner)
        best, best_n = (None, 0) if found is None else (int(found), int(n_found))
        if not self._prefixes:
            return best, best_n
        # Packs of earlier versions: their ids are in their metadata only.
        self._sync_index()
        for pid in sorted(self._prefixes, reverse=True):
            stored = self._prefixes[pid]
            m = min(stored.size, ids.size)
            if m <= best_n:
                continue
            diff = np.flatnonzero(stored[:m] != ids[:m])
            n = int(diff[0]) if diff.size else m
            if n > best_n or (n == best_n and best is not None and pid > best):
                best, best_n = pid, n
        return best, best_n

    def find(self, prompt: str, k: int = 3) -> list[Found]:
        """The packs of this model and key space most relevant to `prompt` (text), best first:
        [Found(pack_id, score, text)], k of them when the store holds k. The score is the cosine
        similarity of the prompt's vector with the pack's best key: its document vector or a
        blend of that with one passage's (see DOCUMENT_WEIGHT). Finding reads no payload and changes nothing: the same prompt
        finds the same packs however often it is asked; a pack counts as used (its importance
        rises) when it is loaded."""
        if not isinstance(prompt, str):
            raise TypeError(f"prompt must be a str; got {type(prompt).__name__}")
        if isinstance(k, bool) or not isinstance(k, int) or k < 1:
            raise ValueError(f"k must be a positive integer; got {k!r}")
        if not prompt.strip():
            raise ValueError("the prompt is empty")
        query = self._query_key(prompt)
        # Scores come back as dot products over the square root of the dimension.
        scale = float(np.sqrt(query.shape[0]))
        # Packs of other models or key spaces may share the owner; ask for more and filter.
        want = k
        while True:
            hits = self.engine.find_packs(query, want, self.owner)
            out = []
            for hit in hits:
                try:
                    info = self._pack_info(int(hit["pack_id"]), text=hit["text"])
                except ValueError:
                    continue  # damaged: never served
                if info is not None and info.ours and info.key_space == self._key_space_digest:
                    out.append(Found(int(hit["pack_id"]), float(hit["score"]) * scale, info.text))
            if len(out) >= k or len(hits) < want or want >= 1 << 16:
                return out[:k]
            want *= 4

    def load(self, pack_id: int, *, upto: int | None = None) -> Any:
        """The stored cache as a DynamicCache ready for `model(..., cache/past_key_values=...)`
        and `generate`, cut to its first `upto` tokens (1..n; all n by default), in the dtype
        the cache had when stored, on the device of the model's embeddings. Each call returns
        a new cache (generation extends the cache it is given).

        KeyError: no such pack. ValueError: the pack is not a KV cache of this model (another
        model, other weights, not written by this module) or is damaged, or `upto` is out of
        range."""
        import torch

        info = self._served_info(pack_id)
        pack_id = int(pack_id)
        try:
            n = info.n_tokens
            heads, kd, vd = info.kv_heads, info.k_head_dim, info.v_head_dim
            layout = info.layout
            split = layout["split"]
            dtype = getattr(torch, info.dtype)
            if not (isinstance(dtype, torch.dtype) and dtype.is_floating_point):
                raise ValueError(f"dtype {info.dtype!r}")
            if (info.n_layers, heads, kd) != (self.n_layers, self.kv_heads, self.head_dim):
                raise ValueError("inconsistent shapes")
            k_len, v_len = _payload_len(info)
        except (KeyError, TypeError, ValueError, AttributeError) as e:
            raise ValueError(f"pack {pack_id} has damaged metadata ({e})") from None
        if upto is None:
            upto = n
        if isinstance(upto, bool) or not isinstance(upto, (int, np.integer)):
            raise TypeError(f"upto must be an integer; got {upto!r}")
        if not 1 <= upto <= n:
            raise ValueError(f"upto must be in 1..{n} (the pack holds {n} tokens); got {upto}")

        return self._read_cache(pack_id, split=split, layout=layout, heads=heads, n=n, k_dim=kd, v_dim=vd,
                                k_len=k_len, v_len=v_len, upto=upto, dtype=dtype)

    def _read_cache(self, pack_id: int, *, split: bool, layout: dict[str, Any], heads: int, n: int, k_dim: int,
                    v_dim: int, k_len: int, v_len: int, upto: int, dtype: Any) -> Any:
        """The payloads of a pack whose metadata `load` has checked, as a DynamicCache of its first
        `upto` tokens. Split "hsd" payloads (f16, f32) are read cut: the engine reads each head's
        first `upto` rows and nothing else (of compressed payloads it decodes the whole and cuts),
        straight into the arrays the tensors are made from. One payload of K then V (q4, and
        every format version 1 pack) is loaded whole and cut here."""
        import torch
        from transformers import DynamicCache

        upto = int(upto)
        per_layer = 2 if split else 1
        want = [i for i in range(self.n_layers) for _ in range(per_layer)]
        device = self.model.get_input_embeddings().weight.device
        m = int(layout["row_multiple"])
        pairs = []
        if split and layout["k"] == layout["v"] == "hsd" and m == 1:
            k_rows = [(h * n * k_dim, upto * k_dim) for h in range(heads)]
            v_rows = [(h * n * v_dim, upto * v_dim) for h in range(heads)]
            ranges = k_rows if k_dim == v_dim else [k_rows, v_rows] * self.n_layers
            try:
                layers = self.engine.load_pack_rows(pack_id, ranges,
                                                    dtype="float16" if dtype == torch.float16 else "float32")["layers"]
            except ValueError as e:
                raise ValueError(f"pack {pack_id} is damaged: {e}") from None
            self._check_payload_layers(pack_id, layers, want)
            for i in range(self.n_layers):
                k, v = layers[2 * i], layers[2 * i + 1]
                if (k["payload_len"], v["payload_len"]) != (k_len, v_len):
                    raise ValueError(f"pack {pack_id} is damaged: layer {i} holds {k['payload_len'] + v['payload_len']} "
                                     f"floats, not {k_len + v_len}")
                # The arrays' own memory; a copy only when the cache's dtype or device differs.
                pairs.append(tuple(torch.from_numpy(p["data"]).view(1, heads, upto, dim).to(device=device, dtype=dtype)
                                   for p, dim in ((k, k_dim), (v, v_dim))))
        else:
            layers = self.engine.load_pack_by_id(pack_id)["layers"]
            self._check_payload_layers(pack_id, layers, want)
            for i in range(self.n_layers):
                if split:
                    flat_k, flat_v = layers[2 * i]["data"], layers[2 * i + 1]["data"]
                else:
                    data = layers[i]["data"]
                    flat_k, flat_v = data[:k_len], data[k_len:]
                if flat_k.size != k_len or flat_v.size != v_len:
                    raise ValueError(f"pack {pack_id} is damaged: layer {i} holds {flat_k.size + flat_v.size} "
                                     f"floats, not {k_len + v_len}")
                k = _unflatten(flat_k, layout["k"], m, heads, n, k_dim, upto)
                v = _unflatten(flat_v, layout["v"], m, heads, n, v_dim, upto)
                pairs.append((torch.from_numpy(k)[None].to(device=device, dtype=dtype),
                              torch.from_numpy(v)[None].to(device=device, dtype=dtype)))
        cache = DynamicCache(config=self.model.config)
        for i, (k, v) in enumerate(pairs):
            _fill_layer(cache, i, k, v)
        return cache

    def _check_payload_layers(self, pack_id: int, layers: list[dict[str, Any]], want: list[int]) -> None:
        if [layer["layer_idx"] for layer in layers] != want:
            per_layer = len(want) // self.n_layers
            raise ValueError(f"pack {pack_id} is damaged: it holds layers {[la['layer_idx'] for la in layers]}, "
                             f"not {per_layer} per layer 0..{self.n_layers - 1}")

    def reuse(self, input_ids: Any) -> tuple[Any, int]:
        """A fresh cache of the longest stored prefix of `input_ids`, and how many tokens it
        covers: `(cache, n)`, ready for `model.generate(input_ids, **{cache_kwarg(model): cache})`,
        which then computes only the tokens after the first n. The prefix is cut so that at
        least the prompt's last token is left for the model (it must see one token to give the
        next), and every call loads a new cache (generation extends the cache it is given, so
        one cache never serves two generations). With no stored prefix: an empty cache and 0.
        Reusing counts as use of the pack (its importance rises)."""
        from transformers import DynamicCache

        ids = _token_ids(input_ids, self.vocab)
        pack, n = self.match(ids)
        n = min(n, int(ids.size) - 1)
        if pack is None or n < 1:
            return DynamicCache(config=self.model.config), 0
        return self.load(pack, upto=n), n

    def compose(self, parts: Sequence[Any], recompute: float = DEFAULT_RECOMPUTE, rule: str = DEFAULT_RULE) \
            -> Composition:
        """One prompt made of several parts, in order, with its cache: stored packs reused
        wherever they land, the rest computed.

            c = store.compose([head_ids, found[0], found[1], question_ids])
            out = model.generate(c.input_ids, past_key_values=c.cache, max_new_tokens=64)

        parts: token ids (a list of ints, a 1-D array, a 1-D or (1, n) tensor), computed in the
            composed context; a str, tokenized with the store's tokenizer (add_special_tokens
            False; TypeError without one); or a pack, reused: its id or an item of `find`'s
            result (any sequence whose first item is an int and second a float). A pack brings
            its own stored token ids: the prompt is never re-tokenized.
        recompute: the share (0..1) of the reused packs' tokens whose K/V are computed again in
            the composed context (0: the packs' caches moved to their positions and nothing
            more; 1: the same cache as a full prefill). The computed parts and the tokens after
            the last pack are always computed; a pack that sits at the position it was computed
            at, after the very tokens it was computed after (a pack of `put` at the start, one
            of `put_document` right after its head), already holds a full prefill's K/V and is
            neither counted nor recomputed.
        rule: which reused tokens are recomputed; a name in keelvault.compose.RULES
            ("question", the default, "attention", "first", "deviation"; see that module).

        Returns a Composition: input_ids (1, N), cache (positions 0..N-2, a new DynamicCache
        at every access), n_reused, n_recomputed, spans. Everything is checked before anything
        is loaded or computed: KeyError for a pack that does not exist; ValueError for an empty
        part list, a pack of another model, more tokens than the model's positions, recompute
        outside 0..1 or NaN, an unknown rule, or a model whose positions cannot be moved
        (learned absolute positions, rope types "dynamic" and "longrope"); TypeError for parts
        that are neither ids, text nor packs. Loading a pack counts as its use."""
        from keelvault.compose import compose

        return compose(self, parts, recompute, rule)

    def packs(self) -> dict[int, int]:
        """{pack_id: n_tokens} of this model's packs for this owner."""
        self._sync_index()
        out = {pid: int(t.size) for pid, t in self._prefixes.items()}
        out.update(self._indexed)
        return dict(sorted(out.items()))
