"""Several stored caches composed into one prompt, each reused wherever it lands.

    c = store.compose([instructions_ids, pack_a, found_b, question_ids])
    out = model.generate(c.input_ids, past_key_values=c.cache, max_new_tokens=64)

A part is token ids (computed) or a stored pack (reused): a pack id, or an item of
`store.find(...)`. A stored cache holds keys made at the positions its tokens had when it was
computed (0.. for `put`, len(after).. for `put_document`); in the composed prompt the pack starts
elsewhere, so its keys are rotated by the difference with the model's own rotary frequencies
(exact: a rotation by d of a key made at p is the key made at p + d), and its values, which carry
no position, are reused as stored. What a pack cannot know is what came before it in the new
prompt: its tokens never attended to the other documents. `recompute` is the share of the reused
tokens whose K/V are computed again in the composed context, chosen by a selection rule; the
computed parts and the tokens after the last pack are always computed.

The recompute is one forward pass over the selected positions only, at their positions in the
composed prompt, each attending to every earlier position of the composed cache (reused or just
recomputed) and to no later one. It runs layer by layer as a forward does: layer l's recomputed
K/V are written into the composed cache before layer l's attention, so layer l + 1's tokens see
corrected K/V. For the length of the pass the model's attention modules use this module's
attention function (registered with transformers as "keelvault_compose"), which attends each
chunk of selected tokens to the keys up to its last position only and folds grouped-query heads
into the query rows instead of copying K/V per head; a call made while it is installed that is
not this module's pass is handed to transformers' SDPA attention.

Models: decoder-only models with rotary position embeddings of the rotate-half kind (Llama,
Mistral, Qwen2/3, SmolLM, ... with rope types default, linear, llama3, yarn), whose frequencies do
not depend on the sequence length. Learned absolute positions (GPT-2) and the "dynamic" and
"longrope" rope types are refused, and so is partial rotary.

Selection rules (`rule=`), see RULES and `register_rule` (a rule is any object with a `name`
and `select(ctx, budget)`; the classes below take their layer and counts as arguments, e.g.
`register_rule(TailAttention("attention-l3", layer=3))`):
- "question" (default): the first token of each document computed as the start of a sequence
  (its attention sink; documents of `put_document(..., after=head)` have none), then the
  positions the prompt's tail (the tokens after the last pack; the last token when the prompt
  ends with a pack) attends to most, summed over the layers at QUESTION_DEPTHS of the model,
  over the naively composed cache, chosen over all documents at once.
- "attention": each document's first SINK_TOKENS tokens, then the positions the tail attends
  to most at layer ATTENTION_LAYER alone.
- "first": the first tokens of every document, the budget shared in proportion to their lengths.
- "deviation": the positions whose K/V at layer DEVIATION_LAYER move most when every token is
  recomputed up to that layer in the composed context.

Importing this module does not import torch; composing does.
"""

from __future__ import annotations

import math
import threading
from collections.abc import Iterator, Sequence
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, NamedTuple, Protocol

import numpy as np
import numpy.typing as npt

if TYPE_CHECKING:
    from keelvault.transformers import KVCacheStore

__all__ = [
    "ATTENTION_LAYER",
    "DEFAULT_RECOMPUTE",
    "DEFAULT_RULE",
    "DEVIATION_LAYER",
    "QUESTION_DEPTHS",
    "RULES",
    "SINK_TOKENS",
    "ComposeContext",
    "Composition",
    "FirstTokens",
    "KVDeviation",
    "SelectionRule",
    "Span",
    "TailAttention",
    "compose",
    "register_rule",
    "rotary_frequencies",
    "rotate_keys",
]

DEFAULT_RULE = "question"
DEFAULT_RECOMPUTE = 0.15
# Each document's first tokens, which the "attention" rule always recomputes: a document
# computed on its own starts with an attention sink that the composed prompt does not have.
SINK_TOKENS = 4
ATTENTION_LAYER = 1
# Where in the model's depth the "question" rule reads the tail's attention (layers 4, 8, 12 and
# 16 of SmolLM2-135M's 30): layer 1 alone chose markedly worse tokens there, and all 30 layers no
# better ones (bench/compose_fidelity.py). The cost is one pass of the tail's few tokens through
# the first half of the layers.
QUESTION_DEPTHS = (2 / 15, 4 / 15, 6 / 15, 8 / 15)
DEVIATION_LAYER = 1
# Selected tokens attended at once: each chunk attends to the keys up to its own last position,
# so that a chunk's first rows compute little attention over keys they cannot see. Per row, SDPA
# costs the same at 32 rows as at 128 (SmolLM2's shapes on one thread).
QUERY_CHUNK = 32
ATTENTION_NAME = "keelvault_compose"
_PASS_KWARG = "keelvault_compose_pass"
# Rope types whose frequencies change with the sequence length: a key made under one length
# cannot be re-rotated by a position difference.
_LENGTH_DEPENDENT_ROPE = frozenset({"dynamic", "longrope"})


class Span(NamedTuple):
    """Where a part sits in the composed prompt: positions start..end-1, and the pack reused
    there (None for a computed part)."""

    start: int
    end: int
    pack_id: int | None


@dataclass(frozen=True, eq=False)
class Composition:
    """A composed prompt ready for `model.generate(c.input_ids, past_key_values=c.cache, ...)`.

    input_ids: (1, N) LongTensor, the whole prompt (the packs' own stored token ids and the
        computed parts, concatenated in order).
    cache: a DynamicCache holding positions 0..N-2, so generation feeds the last token itself.
        Every access returns a new DynamicCache (over the same K/V tensors, which generation
        extends by concatenation and never writes into), so one cache never serves two
        generations.
    n_reused: cached positions whose K/V come from packs (rotated, not recomputed).
    n_recomputed: cached positions whose K/V were computed here (n_reused + n_recomputed =
        N - 1; the last token is left to generation).
    spans: one Span per part, in order.
    """

    input_ids: Any
    n_reused: int
    n_recomputed: int
    spans: tuple[Span, ...]
    _kv: tuple[tuple[Any, Any], ...] = field(repr=False, compare=False)
    _config: Any = field(repr=False, compare=False)

    @property
    def n_tokens(self) -> int:
        return int(self.input_ids.shape[1])

    @property
    def cache(self) -> Any:
        from transformers import DynamicCache

        cache = DynamicCache(config=self._config)
        if self.n_tokens > 1:
            for i, (k, v) in enumerate(self._kv):
                cache.update(k[:, :, :0], v[:, :, :0], i)
                layer = cache.layers[i]
                layer.keys, layer.values = k, v
        return cache


# ---------------------------------------------------------------------------------------------
# rotary positions


def rotary_frequencies(model: Any) -> Any:
    """The model's rotary inverse frequencies (float64 CPU tensor of head_dim / 2), as its
    rotary embedding module holds them (configured scaling folded in). ValueError when the
    model's positions cannot be re-encoded by a rotation."""
    import torch

    found = {}
    for module in model.modules():
        inv = getattr(module, "inv_freq", None)
        if torch.is_tensor(inv):
            found[id(module)] = module
    name = getattr(model.config, "model_type", type(model).__name__)
    if not found:
        raise ValueError(f"the model ({name}) has no rotary position embedding (learned absolute positions?): a "
                         "stored cache can only be reused there as a prefix")
    modules = list(found.values())
    inv = modules[0].inv_freq
    if any(m.inv_freq.shape != inv.shape or not torch.equal(m.inv_freq, inv) for m in modules[1:]):
        raise ValueError(f"the model ({name}) has rotary embeddings of several frequencies; composition needs one")
    cfg = model.config.get_text_config(decoder=True) if hasattr(model.config, "get_text_config") else model.config
    rope = getattr(modules[0], "rope_type", None)
    if rope is None:
        params = getattr(cfg, "rope_parameters", None) or getattr(cfg, "rope_scaling", None) or {}
        rope = params.get("rope_type", params.get("type", "default")) if isinstance(params, dict) else "default"
    if rope in _LENGTH_DEPENDENT_ROPE:
        raise ValueError(f"the model's rope type {rope!r} changes its frequencies with the sequence length: a stored "
                         "cache cannot be moved to another position")
    heads = int(cfg.num_attention_heads)
    head_dim = int(getattr(cfg, "head_dim", None) or cfg.hidden_size // heads)
    if 2 * inv.numel() != head_dim:
        raise ValueError(f"the model rotates {2 * inv.numel()} of its {head_dim} key channels (partial rotary); "
                         "composition supports rotary over the whole head")
    return inv.detach().to(device="cpu", dtype=torch.float64)


def rotate_keys(keys: Any, delta: int, inv_freq: Any, out: Any = None) -> Any:
    """`keys` (..., seq, head_dim), made by rotary embedding at some positions, as they are at
    those positions + `delta`: one more rotation by delta x inv_freq of each channel pair
    (i, i + head_dim / 2), the angles in float64. The rotary's attention scaling was applied
    when the keys were made and is not applied again. Written into `out` when given (a tensor
    of keys' shape); without it, delta 0 returns `keys` itself."""
    import torch

    if delta == 0:
        return keys if out is None else out.copy_(keys)
    angles = float(delta) * inv_freq.to(dtype=torch.float64)
    angles = torch.cat([angles, angles])
    cos = angles.cos().to(device=keys.device, dtype=keys.dtype)
    sin = angles.sin().to(device=keys.device, dtype=keys.dtype)
    half = keys.shape[-1] // 2
    rotated = torch.cat([-keys[..., half:], keys[..., :half]], dim=-1)
    if out is None:
        return keys * cos + rotated * sin
    torch.mul(keys, cos, out=out)
    return out.addcmul_(rotated, sin)


# ---------------------------------------------------------------------------------------------
# the partial forward pass


class _Stop(Exception):
    """Ends an early pass once the layer it looks at is done."""


class _ScatterCache:
    """What the model's attention sees as its cache during a pass: per layer, the whole composed
    K/V (1, kv_heads, length, dim), into which each layer's new K/V of the selected positions are
    written before that layer attends."""

    is_compileable = False

    def __init__(self, keys: list[Any], values: list[Any], index: Any, stop_layer: int | None = None):
        self.keys, self.values, self.index = keys, values, index
        self.stop_layer = stop_layer
        self.recorded: tuple[Any, Any] | None = None

    def update(self, key_states: Any, value_states: Any, layer_idx: int, *args: Any, **kwargs: Any) -> tuple[Any, Any]:
        k, v = self.keys[layer_idx], self.values[layer_idx]
        k.index_copy_(2, self.index, key_states.to(k.dtype))
        v.index_copy_(2, self.index, value_states.to(v.dtype))
        if layer_idx == self.stop_layer:
            self.recorded = (key_states, value_states)
            raise _Stop
        return k, v

    def get_seq_length(self, layer_idx: int = 0) -> int:
        return int(self.keys[0].shape[2])


class _Pass:
    """The selected positions of one pass (sorted) and, per chunk of them, the keys it attends:
    (first row, end row, key count, additive float mask (rows, keys) or None when every key is
    visible). Optionally the layers at which the attention of rows record_from.. is summed per
    key (over heads, rows and those layers), the pass stopped after the deepest of them."""

    def __init__(self, positions: npt.NDArray[np.int64], device: Any, dtype: Any, record_layers: Sequence[int] = (),
                 record_from: int = 0):
        import torch

        self.positions = positions
        self.record_layers = frozenset(int(la) for la in record_layers)
        self.record_from = record_from
        self.scores: Any = None
        pos = torch.as_tensor(positions, device=device)
        self.pos = pos
        self.chunks = []
        for a in range(0, len(positions), QUERY_CHUNK):
            b = min(a + QUERY_CHUNK, len(positions))
            kv = int(positions[b - 1]) + 1
            if int(positions[a]) == kv - 1:
                mask = None  # one position, or rows that all see every key up to kv
            else:
                # A float mask, made once for every layer (SDPA turns a boolean one into this at
                # each call).
                hidden = torch.arange(kv, device=device)[None, :] > pos[a:b, None]
                mask = torch.zeros(hidden.shape, dtype=dtype, device=device).masked_fill_(hidden, float("-inf"))
            self.chunks.append((a, b, kv, mask))
        self.masks: dict[tuple[int, int], Any] = {}  # grouped-query folded masks

    def folded_mask(self, i: int, groups: int) -> Any:
        a, b, kv, mask = self.chunks[i]
        if mask is None:
            return None
        key = (i, groups)
        if key not in self.masks:
            self.masks[key] = mask.repeat(groups, 1)[None, None]
        return self.masks[key]


_install_lock = threading.Lock()


def _attention(module: Any, query: Any, key: Any, value: Any, attention_mask: Any, scaling: float | None = None,
               dropout: float = 0.0, **kwargs: Any) -> tuple[Any, Any]:
    """Attention of the selected rows of a pass over the composed cache (see _Pass)."""
    import torch
    from transformers.integrations.sdpa_attention import sdpa_attention_forward

    plan: _Pass | None = kwargs.pop(_PASS_KWARG, None)
    if plan is None:
        return sdpa_attention_forward(module, query, key, value, attention_mask, dropout=dropout, scaling=scaling,
                                      **kwargs)
    _, heads, q_len, dim = query.shape
    kv_heads = key.shape[1]
    groups = heads // kv_heads
    if scaling is None:
        scaling = dim ** -0.5
    layer = getattr(module, "layer_idx", None)
    if layer in plan.record_layers:
        rows = query[:, :, plan.record_from:]
        n = rows.shape[2]
        kv = int(plan.positions[-1]) + 1
        folded = rows.reshape(1, kv_heads, groups * n, dim)
        scores = torch.matmul(folded, key[:, :, :kv].transpose(-1, -2)) * scaling
        visible = torch.arange(kv, device=query.device)[None, :] <= plan.pos[plan.record_from:, None]
        scores = scores.masked_fill(~visible.repeat(groups, 1)[None, None], float("-inf"))
        summed = scores.softmax(dim=-1, dtype=torch.float32).sum(dim=(0, 1, 2))
        plan.scores = summed if plan.scores is None else plan.scores + summed
        if layer == max(plan.record_layers):
            raise _Stop
    out = query.new_empty(1, q_len, heads, value.shape[-1])
    for i, (a, b, kv, _) in enumerate(plan.chunks):
        m = b - a
        # Head h uses K/V head h // groups: the group's query rows are stacked in one head so
        # that attention runs on the K/V heads as stored, without a per-head copy.
        folded = query[:, :, a:b].reshape(1, kv_heads, groups * m, dim)
        o = torch.nn.functional.scaled_dot_product_attention(
            folded, key[:, :, :kv], value[:, :, :kv], attn_mask=plan.folded_mask(i, groups), scale=scaling)
        out[:, a:b] = o.reshape(1, heads, m, -1).transpose(1, 2)
    return out, None


def _register() -> None:
    from transformers import AttentionInterface

    if ATTENTION_NAME not in AttentionInterface._global_mapping:
        AttentionInterface.register(ATTENTION_NAME, _attention)


@contextmanager
def _installed(model: Any) -> Iterator[None]:
    """The model's attention modules use _attention while inside."""
    _register()
    configs = {}
    for module in model.modules():
        cfg = getattr(module, "config", None)
        if cfg is not None and hasattr(cfg, "_attn_implementation_internal"):
            configs[id(cfg)] = cfg
    with _install_lock:
        saved = [(cfg, cfg._attn_implementation_internal) for cfg in configs.values()]
        for cfg, _ in saved:
            cfg._attn_implementation_internal = ATTENTION_NAME
    try:
        yield
    finally:
        with _install_lock:
            for cfg, impl in saved:
                cfg._attn_implementation_internal = impl


def _run(model: Any, token_ids: npt.NDArray[np.int64], plan: _Pass, cache: _ScatterCache) -> None:
    """The model's layers over the tokens at plan.positions, writing into `cache`."""
    import torch

    from keelvault.transformers import cache_kwarg

    device = plan.pos.device
    # A 4-D mask is taken as given by the mask builders (no N x N causal mask is made); the rows'
    # real masks are the plan's.
    placeholder = torch.ones(1, 1, 1, 1, dtype=torch.bool, device=device)
    base = model.base_model
    with torch.no_grad(), _installed(model):
        try:
            base(input_ids=torch.as_tensor(token_ids[plan.positions], device=device)[None],
                 position_ids=plan.pos[None], attention_mask=placeholder, use_cache=True,
                 **{cache_kwarg(base): cache, _PASS_KWARG: plan})
        except _Stop:
            pass


# ---------------------------------------------------------------------------------------------
# selection rules


class ComposeContext:
    """What a selection rule sees of a composition being built.

    n_tokens: N, the composed prompt's length; the cache holds positions 0..N-2.
    documents: (start, end) of each reused pack's positions in the cache (end <= N - 1), but
        those of packs that sit where and after what they were computed (nothing to repair).
    computed_at: per document, the position its first token had when its cache was computed
        (0: it was computed as the start of a sequence, so its first token is an attention sink).
    reused: every position of the documents (sorted), the positions a rule chooses from.
    computed: positions of the computed parts (including N - 1 when it is one).
    tail: the positions after the last pack (N - 1 alone when the prompt ends with a pack).
    keys(layer), values(layer): the naively composed cache (1, kv_heads, N - 1, dim).
    """

    def __init__(self, model: Any, token_ids: npt.NDArray[np.int64], documents: list[tuple[int, int]],
                 computed: npt.NDArray[np.int64], keys: list[Any], values: list[Any], last_pack: int,
                 computed_at: Sequence[int] | None = None):
        self.model = model
        self.token_ids = token_ids
        self.n_tokens = int(token_ids.size)
        self.documents = tuple(documents)
        self.computed_at = tuple(int(x) for x in computed_at) if computed_at is not None else (0,) * len(documents)
        self.reused = (np.concatenate([np.arange(s, e) for s, e in documents]) if documents
                       else np.zeros(0, np.int64)).astype(np.int64)
        self.computed = computed
        self.tail = np.arange(min(last_pack, self.n_tokens - 1), self.n_tokens, dtype=np.int64)
        self._keys, self._values = keys, values

    def keys(self, layer: int) -> Any:
        return self._keys[layer]

    def values(self, layer: int) -> Any:
        return self._values[layer]

    def _early_buffers(self, layer: int, length: int) -> tuple[list[Any], list[Any]]:
        import torch

        def grown(t: Any) -> Any:
            if length == t.shape[2]:
                return t.clone()
            pad = t.new_zeros(t.shape[0], t.shape[1], length - t.shape[2], t.shape[3])
            return torch.cat([t, pad], dim=2)

        return ([grown(self._keys[i]) for i in range(layer + 1)],
                [grown(self._values[i]) for i in range(layer + 1)])

    def recomputed_kv(self, layer: int) -> tuple[Any, Any]:
        """K/V (1, kv_heads, N - 1, dim) at `layer` with every cached position recomputed in the
        composed context through layers 0..layer (the composed cache is left as it is)."""
        import torch

        positions = np.arange(self.n_tokens - 1, dtype=np.int64)
        keys, values = self._early_buffers(layer, self.n_tokens - 1)
        plan = _Pass(positions, keys[0].device, keys[0].dtype)
        cache = _ScatterCache(keys, values, plan.pos, stop_layer=layer)
        _run(self.model, self.token_ids, plan, cache)
        assert cache.recorded is not None
        k, v = cache.recorded
        return k.to(torch.float32), v.to(torch.float32)

    def tail_attention(self, layers: int | Sequence[int]) -> npt.NDArray[np.float32]:
        """(N,) the attention the tail's tokens give each position at `layers` (one layer or
        several), summed over heads, tokens and layers, over the naively composed cache (the
        computed parts computed over it through the layers before). One pass through the
        deepest of the layers."""
        wanted = (layers,) if isinstance(layers, (int, np.integer)) else tuple(layers)
        if not wanted or any(not 0 <= int(la) < len(self._keys) for la in wanted):
            raise ValueError(f"layers must be in 0..{len(self._keys) - 1}; got {layers!r}")
        positions = np.union1d(self.computed, self.tail).astype(np.int64)
        keys, values = self._early_buffers(max(int(la) for la in wanted), self.n_tokens)
        plan = _Pass(positions, keys[0].device, keys[0].dtype, record_layers=wanted,
                     record_from=int(np.searchsorted(positions, self.tail[0])))
        cache = _ScatterCache(keys, values, plan.pos)
        _run(self.model, self.token_ids, plan, cache)
        if plan.scores is None:
            raise RuntimeError("the model's attention modules do not name their layer (layer_idx); the tail's "
                               "attention cannot be read")
        out = np.zeros(self.n_tokens, np.float32)
        out[:plan.scores.shape[0]] = plan.scores.cpu().numpy()
        return out


class SelectionRule(Protocol):
    """Chooses which reused positions to recompute: `select` returns at most `budget` of
    ctx.reused (any order)."""

    name: str

    def select(self, ctx: ComposeContext, budget: int) -> Any: ...


def _shares(lengths: list[int], budget: int) -> list[int]:
    """`budget` split over lengths in proportion, summing to exactly `budget`."""
    total = sum(lengths)
    out, done, acc = [], 0, 0
    for n in lengths:
        acc += n
        upto = math.floor(budget * acc / total + 0.5)
        out.append(min(n, upto - done))
        done += out[-1]
    return out


def _firsts(ctx: ComposeContext, per_doc: int) -> list[int]:
    """The first per_doc positions of each document, first tokens of all documents first."""
    return [s + j for j in range(per_doc) for s, e in ctx.documents if s + j < e]


def _top(scores: npt.NDArray[np.float32], candidates: npt.NDArray[np.int64], k: int) -> npt.NDArray[np.int64]:
    if k <= 0:
        return np.zeros(0, np.int64)
    order = np.argsort(-scores[candidates], kind="stable")
    return candidates[order[:k]]


class FirstTokens:
    """The first tokens of every document, the budget shared in proportion to their lengths."""

    def __init__(self, name: str = "first"):
        self.name = name

    def select(self, ctx: ComposeContext, budget: int) -> Any:
        shares = _shares([e - s for s, e in ctx.documents], budget)
        return [p for (s, _), k in zip(ctx.documents, shares) for p in range(s, s + k)]


class KVDeviation:
    """The positions whose K/V at `layer` move most (relative squared distance, K and V alike)
    when every token is recomputed through that layer in the composed context."""

    def __init__(self, name: str = "deviation", layer: int = DEVIATION_LAYER):
        self.name, self.layer = name, layer

    def select(self, ctx: ComposeContext, budget: int) -> Any:
        import torch

        k, v = ctx.recomputed_kv(self.layer)
        k0, v0 = ctx.keys(self.layer).to(torch.float32), ctx.values(self.layer).to(torch.float32)
        idx = torch.as_tensor(ctx.reused, device=k.device)

        def moved(new: Any, old: Any) -> Any:
            # Squared deviation per position over heads and channels, relative to the mean
            # squared norm, so that K and V weigh alike.
            d = (new - old)[0].index_select(1, idx).pow(2).sum(dim=(0, 2))
            return d / old[0].index_select(1, idx).pow(2).sum(dim=(0, 2)).mean().clamp_min(1e-30)

        scores = np.zeros(ctx.n_tokens, np.float32)
        scores[ctx.reused] = (moved(k, k0) + moved(v, v0)).cpu().numpy()
        return _top(scores, ctx.reused, budget)


class TailAttention:
    """Each document's first `sink_tokens` tokens (first tokens of all documents first), then the
    positions the tail attends to most at `layer` over the naively composed cache."""

    def __init__(self, name: str = "attention", layer: int = ATTENTION_LAYER, sink_tokens: int = SINK_TOKENS):
        self.name, self.layer, self.sink_tokens = name, layer, sink_tokens

    def select(self, ctx: ComposeContext, budget: int) -> Any:
        firsts = np.asarray(_firsts(ctx, self.sink_tokens)[:budget], dtype=np.int64)
        if budget <= firsts.size:
            return firsts
        scores = ctx.tail_attention(self.layer)
        rest = np.setdiff1d(ctx.reused, firsts, assume_unique=True)
        return np.concatenate([firsts, _top(scores, rest, budget - firsts.size)])


class QuestionAttention:
    """The sink token of every document computed as the start of a sequence (computed_at 0),
    then the positions the prompt's tail attends to most, summed over the layers at `depths` of
    the model (one pass of the tail's tokens through the deepest of them), chosen over all
    documents at once: the budget goes where the question reads, mostly the document that
    answers it."""

    name = "question"
    depths = QUESTION_DEPTHS

    def layers_of(self, ctx: ComposeContext) -> list[int]:
        n = len(ctx._keys)
        return sorted({min(n - 1, round(d * n)) for d in self.depths})

    def select(self, ctx: ComposeContext, budget: int) -> Any:
        sinks = np.asarray([s for (s, _), at in zip(ctx.documents, ctx.computed_at) if at == 0][:budget],
                           dtype=np.int64)
        if budget <= sinks.size:
            return sinks
        scores = ctx.tail_attention(self.layers_of(ctx))
        rest = np.setdiff1d(ctx.reused, sinks, assume_unique=True)
        return np.concatenate([sinks, _top(scores, rest, budget - sinks.size)])


RULES: dict[str, SelectionRule] = {}


def register_rule(rule: SelectionRule) -> None:
    """Makes `rule` available to compose under rule.name (replacing one of the same name)."""
    name = getattr(rule, "name", None)
    if not isinstance(name, str) or not name or not callable(getattr(rule, "select", None)):
        raise TypeError("a selection rule needs a non-empty str name and a select(ctx, budget) method")
    RULES[name] = rule


for _rule in (TailAttention(), FirstTokens(), KVDeviation(), QuestionAttention()):
    register_rule(_rule)


# ---------------------------------------------------------------------------------------------
# composing


@dataclass
class _Part:
    ids: npt.NDArray[np.int64]
    pack_id: int | None = None
    position: int = 0  # where the pack's first token sat when its cache was computed
    context: bytes | None = None  # digest of the tokens it was computed after


def _is_found(part: Any) -> bool:
    """A `find` result or any sequence whose first item is an int and second a float."""
    if isinstance(part, (str, bytes)) or not isinstance(part, Sequence) or len(part) < 2:
        return False
    first, second = part[0], part[1]
    return (isinstance(first, (int, np.integer)) and not isinstance(first, bool)
            and isinstance(second, (float, np.floating)))


def _check_recompute(recompute: Any) -> float:
    if isinstance(recompute, bool) or not isinstance(recompute, (int, float, np.integer, np.floating)):
        raise TypeError(f"recompute must be a number in 0..1; got {recompute!r}")
    value = float(recompute)
    if not 0.0 <= value <= 1.0:  # NaN fails too
        raise ValueError(f"recompute must be in 0..1; got {recompute!r}")
    return value


def _parts(store: KVCacheStore, parts: Any) -> list[_Part]:
    from keelvault.transformers import _token_ids

    if isinstance(parts, (str, bytes)) or not isinstance(parts, Sequence):
        raise TypeError(f"parts must be a sequence of parts in prompt order; got {type(parts).__name__}")
    if len(parts) == 0:
        raise ValueError("parts is empty")
    out = []
    for i, part in enumerate(parts):
        what = f"part {i}"
        if isinstance(part, bool):
            raise TypeError(f"{what} is a bool, neither token ids nor a pack")
        if isinstance(part, (int, np.integer)) or _is_found(part):
            pid = part if isinstance(part, (int, np.integer)) else part[0]
            info = store._served_info(pid)
            _, position, context = store._composition_info(int(pid), info)
            ids = store._pack_ids(int(pid), info)
            out.append(_Part(ids, int(pid), position, context))
        elif isinstance(part, str):
            if store.tokenizer is None:
                raise TypeError(f"{what} is text and the store has no tokenizer; pass token ids")
            out.append(_Part(store._tokenize(part, f"{what} ({part!r})", what)))
        elif isinstance(part, (Sequence, np.ndarray)) or hasattr(part, "detach"):
            out.append(_Part(_token_ids(part, store.vocab, what)))
        else:
            raise TypeError(f"{what} is a {type(part).__name__}: a part is token ids, text, a pack id or a found "
                            "pack")
    return out


def compose(store: KVCacheStore, parts: Any, recompute: float = DEFAULT_RECOMPUTE, rule: str = DEFAULT_RULE) \
        -> Composition:
    """See KVCacheStore.compose."""
    import torch

    from keelvault.transformers import context_digest

    share = _check_recompute(recompute)
    if not isinstance(rule, str) or rule not in RULES:
        raise ValueError(f"rule must be one of {', '.join(map(repr, sorted(RULES)))}; got {rule!r}")
    model = store.model
    inv_freq = rotary_frequencies(model)
    items = _parts(store, parts)
    n = sum(int(p.ids.size) for p in items)
    limit = store._max_positions()
    if limit is not None and n > limit:
        raise ValueError(f"the parts hold {n} tokens; the model takes at most {limit} positions")

    spans, at = [], 0
    for p in items:
        spans.append(Span(at, at + int(p.ids.size), p.pack_id))
        at += int(p.ids.size)
    token_ids = np.concatenate([p.ids for p in items])
    emb = model.get_input_embeddings().weight
    device, dtype = emb.device, emb.dtype
    length = n - 1  # positions the cache holds
    kv_heads, head_dim, layers = store.kv_heads, store.head_dim, store.n_layers

    stage = torch.profiler.record_function
    loaded = {}
    with stage("compose.load"):
        for p in items:
            if p.pack_id is not None and p.pack_id not in loaded:
                loaded[p.pack_id] = [(layer.keys, layer.values) for layer in store.load(p.pack_id).layers]
    v_dim = next(iter(loaded.values()))[0][1].shape[-1] if loaded else head_dim
    # Every position is written below: a pack's rotated K/V, or zeros where a computed part
    # goes (read by nothing before the pass computes it, but kept finite).
    keys = torch.empty(layers, 1, kv_heads, length, head_dim, dtype=dtype, device=device)
    values = torch.empty(layers, 1, kv_heads, length, v_dim, dtype=dtype, device=device)
    documents, computed_at, computed, last_pack = [], [], [], 0
    with torch.no_grad(), stage("compose.rotate"):
        for p, span in zip(items, spans):
            end = min(span.end, length)
            if p.pack_id is None:
                computed.append(np.arange(span.start, span.end, dtype=np.int64))
                keys[:, :, :, span.start:end] = 0
                values[:, :, :, span.start:end] = 0
                continue
            # A pack at the position it was computed at, after the very tokens it was computed
            # after, holds what a full prefill would: reused as a prefix is, never recomputed.
            exact = p.position == span.start and p.context == (context_digest(token_ids[:span.start])
                                                                if span.start else None)
            if end > span.start and not exact:
                documents.append((span.start, end))
                computed_at.append(p.position)
            last_pack = max(last_pack, end)
            delta = span.start - p.position
            for i, (k, v) in enumerate(loaded[p.pack_id]):
                cut = end - span.start
                rotate_keys(k[:, :, :cut].to(dtype=dtype, device=device), delta, inv_freq,
                            out=keys[i, :, :, span.start:end])
                values[i, :, :, span.start:end] = v[:, :, :cut]
    key_list, value_list = list(keys.unbind(0)), list(values.unbind(0))
    ctx = ComposeContext(model, token_ids, documents, np.concatenate(computed) if computed else
                         np.zeros(0, np.int64), key_list, value_list, last_pack, computed_at)

    budget = math.floor(share * ctx.reused.size + 0.5)
    chosen = np.zeros(0, np.int64)
    if budget > 0:
        with stage("compose.select"):
            chosen = RULES[rule].select(ctx, budget)
        chosen = np.unique(np.asarray(chosen, dtype=np.int64).reshape(-1))
        if chosen.size > budget or not np.isin(chosen, ctx.reused).all():
            raise ValueError(f"selection rule {rule!r} chose {chosen.size} positions, not at most {budget} of the "
                             "reused ones")
    selected = np.union1d(chosen, ctx.computed[ctx.computed < length]).astype(np.int64)
    if selected.size:
        with stage("compose.recompute"):
            plan = _Pass(selected, device, dtype)
            _run(model, token_ids, plan, _ScatterCache(key_list, value_list, plan.pos))

    return Composition(
        input_ids=torch.as_tensor(token_ids, dtype=torch.long, device=device)[None],
        n_reused=int(length - selected.size),
        n_recomputed=int(selected.size),
        spans=tuple(spans),
        _kv=tuple(zip(key_list, value_list)),
        _config=model.config,
    )
