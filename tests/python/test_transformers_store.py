"""keelvault.transformers and keelvault.per_token_key.

Runs under the CPython 3.11 environment (torch, transformers); skipped elsewhere. Most tests use
a tiny randomly initialised Llama; the encoder tests load all-MiniLM-L6-v2 and the last one the
real SmolLM2-135M-Instruct, both by name from the Hugging Face hub (examples/smollm2.py).
"""

import gc
import hashlib
import json
import os
import subprocess
import sys
import zlib

import numpy as np
import pytest

import keelvault as kv

torch = pytest.importorskip("torch")
transformers = pytest.importorskip("transformers")

import keelvault.transformers as kvt  # noqa: E402
from keelvault.transformers import KVCacheStore, cache_kwarg, cache_of  # noqa: E402
from support import readme_block  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
VOCAB = 128


# ---- fixtures: tiny models, a character tokenizer, a word encoder ----------------------------

def tiny_config(**overrides):
    args = dict(vocab_size=VOCAB, hidden_size=32, intermediate_size=64, num_hidden_layers=3,
                num_attention_heads=4, num_key_value_heads=2, head_dim=32, max_position_embeddings=256)
    args.update(overrides)
    return transformers.LlamaConfig(**args)


_models = {}


def tiny_model(seed=0, **overrides):
    key = (seed, tuple(sorted(overrides.items())))
    if key not in _models:
        torch.manual_seed(seed)
        _models[key] = transformers.LlamaForCausalLM(tiny_config(**overrides)).eval()
    return _models[key]


class CharTokenizer:
    """One token per character (code point modulo the vocabulary)."""

    def encode(self, text, add_special_tokens=True):
        return [ord(c) % VOCAB for c in text]

    def decode(self, ids):
        return "".join(chr(i) for i in ids)


class WordEncoder:
    """One unit row per word, the same row for the same word: a stand-in for a sentence encoder
    that makes relevance predictable (a shared word scores 1)."""

    key_space = "test-words"

    def __call__(self, text):
        rows = []
        for word in text.lower().split():
            rng = np.random.default_rng(zlib.crc32(word.encode()))
            v = rng.standard_normal(16)
            rows.append(v / np.linalg.norm(v))
        return np.asarray(rows, dtype=np.float32).reshape(-1, 16)


def prefill(model, ids):
    with torch.no_grad():
        return cache_of(model(torch.as_tensor(ids)[None], use_cache=True))


def ids_of(n, seed=0):
    return np.random.default_rng(seed).integers(0, VOCAB, n)


def kv_of(cache):
    return [(layer.keys.clone(), layer.values.clone()) for layer in cache.layers]


def make_cache(model, pairs):
    cache = transformers.DynamicCache(config=model.config)
    for i, (k, v) in enumerate(pairs):
        cache.update(k, v, i)
    return cache


@pytest.fixture
def store_dir(tmp_path):
    return str(tmp_path / "kv")


# ---- per_token_key ---------------------------------------------------------------------------

def test_per_token_key_layout_and_engine_read(engine):
    rows = np.random.default_rng(1).standard_normal((5, 12)).astype(np.float32)
    key = kv.per_token_key(rows)
    assert key.dtype == np.float32 and key.shape == (64 + 60,)
    assert key[0] == np.float32(-1e9) and key[33] == 12
    assert not key[1:33].any() and not key[34:64].any()
    assert np.array_equal(key[64:], rows.ravel())
    # Written under one per-token key, found by a read with a key built from some of its rows
    # (torch tensors and float64 are accepted too).
    other = engine.mem_write_pack(1, kv.per_token_key(-rows), [(0, np.ones(4, np.float32))], 50.0)
    pid = engine.mem_write_pack(1, key, [(0, np.zeros(4, np.float32))], 50.0)
    hits = engine.mem_read_pack(kv.per_token_key(torch.from_numpy(rows[1:3].astype(np.float64))), 1, 1)
    assert [h["pack_id"] for h in hits] == [pid] and other != pid


@pytest.mark.parametrize("bad", [np.zeros((0, 4)), np.zeros((3, 0)), np.zeros(8), np.zeros((2, 2, 2)),
                                 np.array([[1.0, np.nan]]), np.array([[1e39, 0.0]]), np.array([["a", "b"]])])
def test_per_token_key_rejects(bad):
    with pytest.raises(ValueError):
        kv.per_token_key(bad)


def test_importing_keelvault_needs_neither_torch_nor_transformers():
    code = ("import sys, keelvault, keelvault.transformers; "
            "assert not {'torch', 'transformers'} & set(sys.modules), sorted(sys.modules)")
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"))
    subprocess.run([sys.executable, "-c", code], env=env, check=True)


# ---- round trips -----------------------------------------------------------------------------

def outlier_cache(model, n, seed=0):
    """A cache with one key channel 100x larger than the rest, as real models have."""
    g = torch.Generator().manual_seed(seed)
    pairs = []
    for _ in range(model.config.num_hidden_layers):
        k = torch.randn(1, 2, n, 32, generator=g)
        k[:, :, :, 3] *= 100.0
        pairs.append((k, torch.randn(1, 2, n, 32, generator=g)))
    return pairs


@pytest.mark.parametrize("precision", ["f32", "f16", "q4"])
def test_round_trip_per_precision(store_dir, precision):
    model = tiny_model()
    n = 37  # not a multiple of the 32-float groups
    pairs = outlier_cache(model, n)
    store = KVCacheStore(store_dir, model, precision=precision)
    pid = store.put(ids_of(n), make_cache(model, pairs), text="the prompt")
    back = kv_of(store.load(pid))
    assert len(back) == len(pairs)
    for (k, v), (k2, v2) in zip(pairs, back):
        assert k2.dtype == torch.float32 and k2.shape == k.shape and v2.shape == v.shape
        if precision == "f32":
            assert torch.equal(k, k2) and torch.equal(v, v2)
        elif precision == "f16":
            assert torch.equal(k.half().float(), k2) and torch.equal(v.half().float(), v2)
        else:
            # 4-bit groups: an element is off by at most half a step, a step being its group's
            # largest magnitude / 7. K is grouped by channel over 32 tokens, V by token over
            # its head vector, so the outlier channel does not coarsen the other channels.
            for t, t2, axis in ((k, k2, "channel"), (v, v2, "token")):
                err = (t - t2).abs()
                if axis == "channel":
                    blocks = torch.nn.functional.pad(t.abs(), (0, 0, 0, 64 - n)).reshape(1, 2, 2, 32, 32)
                    bound = blocks.amax(dim=3, keepdim=True).expand(-1, -1, -1, 32, -1).reshape(1, 2, 64, 32)[:, :, :n]
                else:
                    bound = t.abs().amax(dim=3, keepdim=True)
                assert (err <= bound / 14 * (1 + 1e-5) + 1e-30).all()


@pytest.mark.parametrize("precision", ["f32", "f16", "q4"])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16, torch.bfloat16])
def test_partial_loads_are_the_full_load_cut(store_dir, precision, dtype):
    # f16 and f32 caches are read cut by the engine (as halves for a float16 cache), q4 ones
    # decoded whole and cut here; each the same values as the whole cache cut.
    model = tiny_model()
    n = 37
    store = KVCacheStore(store_dir, model, precision=precision)
    pid = store.put(ids_of(n), [(k.to(dtype), v.to(dtype)) for k, v in outlier_cache(model, n)])
    full = kv_of(store.load(pid))
    for upto in (1, 20, n):
        part = store.load(pid, upto=upto)
        assert part.get_seq_length() == upto
        for (k, v), layer in zip(full, part.layers):
            assert layer.keys.dtype == layer.values.dtype == dtype and layer.keys.is_contiguous()
            assert torch.equal(layer.keys, k[:, :, :upto]) and torch.equal(layer.values, v[:, :, :upto])


def test_payloads_longer_than_the_metadata_says_are_damaged(store_dir):
    model = tiny_model()
    store = KVCacheStore(store_dir, model, precision="f16")
    ids = ids_of(8)
    _, _, meta = store.engine.pack_meta(store.put(ids, prefill(model, ids)))
    store.engine.set_value_precision("f16")
    long = store.engine.mem_write_pack(0, kv.per_token_key(np.ones((2, 4))),
                                       [(i, np.zeros(2 * 8 * 32 + 1, np.float32)) for i in range(3) for _ in "kv"],
                                       50.0)
    store.engine.add_pack_tokens(long, store._model_key, ids, meta=meta)
    with pytest.raises(ValueError, match="damaged: layer 0 holds 1026 floats, not 1024"):
        store.load(long)


def test_sizes_per_precision(tmp_path):
    """q4 payloads are 6.4x smaller than float32 (20 bytes per 32 floats); f16 2x. f32 and f16
    layers are two cells each (K, V); a q4 layer is one cell. No layer cell carries a copy of the
    key (the store turns the 4-bit copies off)."""
    model = tiny_model()
    sizes = {}
    for precision in ("f32", "f16", "q4"):
        store = KVCacheStore(str(tmp_path / precision), model, precision=precision)
        pid = store.put(ids_of(64), make_cache(model, outlier_cache(model, 64)))
        sizes[precision] = store.engine.status()["arena_bytes"]
        assert pid == 1
    payload = 3 * 2 * 2 * 64 * 32 * 4  # layers x (K, V) x heads x tokens x dim x 4 bytes
    assert sizes["f32"] - sizes["f16"] == payload // 2
    header = 92  # the fixed part of a cell record
    assert sizes["f32"] - sizes["q4"] == payload - payload * 20 // 128 + 3 * header


def flatten(t, order, multiple):
    a = t.detach().float().numpy()
    if order == "hds":
        a = a.transpose(0, 2, 1)
    heads, rows, cols = a.shape
    width = -(-cols // multiple) * multiple
    out = np.zeros((heads, rows, width), dtype=np.float32)
    out[:, :, :cols] = a
    return out.reshape(-1)


def put_version_1(store, ids, cache, text=None):
    """A pack as format version 1 of the store wrote it (K then V of a layer in one payload), kept
    here as it was so that reading such packs stays tested."""
    precision = store.precision
    layout = ({"k": "hds", "v": "hsd", "row_multiple": 32} if precision == "q4"
              else {"k": "hsd", "v": "hsd", "row_multiple": 1})
    pairs = [(layer.keys, layer.values) for layer in cache.layers]
    legacy = kvt._weights_sha256(store.model)  # the one-stream digest of the time
    identity = {k: store.identity[k] for k in ("model_type", "config", "config_sha256")}
    identity["weights_sha256"] = legacy
    meta = {"format": "keelvault.kvcache", "version": 1, "model": identity, "tokens": ids.tolist(),
            "n_tokens": int(ids.size), "n_layers": store.n_layers, "kv_heads": store.kv_heads,
            "k_head_dim": store.head_dim, "v_head_dim": int(pairs[0][1].shape[3]), "dtype": "float32",
            "precision": precision, "layout": layout, "key_space": "input-embeddings:" + legacy[:16],
            "key_dim": int(store.model.config.hidden_size), "text": text}
    payloads = [(i, np.concatenate([flatten(k[0], layout["k"], layout["row_multiple"]),
                                    flatten(v[0], layout["v"], layout["row_multiple"])]))
                for i, (k, v) in enumerate(pairs)]
    store.engine.set_value_precision(precision)
    return store.engine.mem_write_pack_tokens(store.owner, store._embed_ids(ids), payloads, 50.0,
                                              text=json.dumps(meta))


@pytest.mark.parametrize("precision", ["f32", "f16", "q4"])
def test_version_1_packs_are_still_served(store_dir, precision):
    model = tiny_model()
    ids = ids_of(37)
    cache = prefill(model, ids)
    store = KVCacheStore(store_dir, model, CharTokenizer(), precision=precision)
    old = put_version_1(store, ids, cache, text="an old pack")
    new = store.put(ids[:20], prefill(model, ids[:20]))
    # Today's packs keep their ids and metadata in the engine's prefix index, no text of their own.
    assert store.engine.pack_text(new) is None
    assert store.engine.pack_meta(new)[:2] == (store._model_key, 20)
    reopened = KVCacheStore(store_dir, model, CharTokenizer(), precision=precision)
    assert reopened.packs() == {old: 37, new: 20}
    assert reopened.match(ids) == (old, 37)
    # Its key is of an earlier form: matched and loaded, never ranked against today's keys.
    assert [pid for pid, _, _ in reopened.find(CharTokenizer().decode(ids[25:]), k=2)] == [new]
    foreign = KVCacheStore(store.engine, tiny_model(1), CharTokenizer())
    assert foreign.match(ids) == (None, 0) and foreign.find(CharTokenizer().decode(ids[25:])) == []
    with pytest.raises(ValueError, match="another model"):
        foreign.load(old)
    # Loaded as the current format stores the same cache: the same values to the bit.
    again = store.put(ids, cache)
    for upto in (37, 5):
        for (k, v), (k2, v2) in zip(kv_of(reopened.load(old, upto=upto)), kv_of(store.load(again, upto=upto))):
            assert torch.equal(k, k2) and torch.equal(v, v2)


def put_version_3(store, ids, cache, text=None, record=True):
    """A pack as format version 3 wrote it: JSON metadata (the caller's text inside) as the pack's
    text, the ids in the prefix index without metadata (`record` false: a put killed before them)."""
    pairs = [(layer.keys, layer.values) for layer in cache.layers]
    layout = kvt._layout_for(store.precision)
    pooled, passages = store._document_keys(ids, text)
    meta = {"format": "keelvault.kvcache", "version": 3,
            "model": {k: store.identity[k] for k in ("model_type", "config_sha256", "weights_digest_kind",
                                                     "weights_digest")},
            "n_tokens": int(ids.size), "n_layers": store.n_layers, "kv_heads": store.kv_heads,
            "k_head_dim": store.head_dim, "v_head_dim": int(pairs[0][1].shape[3]), "dtype": "float32",
            "precision": store.precision, "layout": layout, "key_space": store.key_space,
            "key_dim": int(pooled.shape[0]), "passages": int(passages.shape[0]), "text": text}
    m = layout["row_multiple"]
    payloads = []
    for i, (k, v) in enumerate(pairs):
        fk, fv = flatten(k[0], layout["k"], m), flatten(v[0], layout["v"], m)
        payloads += [(i, fk), (i, fv)] if layout["split"] else [(i, np.concatenate([fk, fv]))]
    store._apply_precision()
    pid = store.engine.mem_write_pack(store.owner, pooled, payloads, 50.0, text=json.dumps(meta))
    a = store.document_weight
    store.engine.add_view_keys(pid, [a * pooled + (1 - a) * p for p in passages])
    if record:
        store.engine.add_pack_tokens(pid, store._model_key, ids)
    return pid


@pytest.mark.parametrize("precision", ["f32", "q4"])
def test_version_3_packs_are_served_beside_version_4(store_dir, precision):
    model = tiny_model()
    ids = ids_of(37)
    cache = prefill(model, ids)
    store = KVCacheStore(store_dir, model, encoder=WordEncoder(), precision=precision)
    old = put_version_3(store, ids, cache, text="tomato soup recipe")
    new = store.put(ids, cache, text="tomato soup again")
    reopened = KVCacheStore(store_dir, model, encoder=WordEncoder(), precision=precision)
    assert reopened.packs() == {old: 37, new: 37}
    assert reopened.match(ids[:30]) == (new, 30)
    hits = reopened.find("tomato soup", k=5)
    assert {(pid, text) for pid, _, text in hits} == {(old, "tomato soup recipe"), (new, "tomato soup again")}
    for upto in (37, 5):
        for (k, v), (k2, v2) in zip(kv_of(reopened.load(old, upto=upto)), kv_of(reopened.load(new, upto=upto))):
            assert torch.equal(k, k2) and torch.equal(v, v2)


def test_weight_digest_covers_every_piece_and_not_the_thread_count(monkeypatch):
    model = tiny_model()
    monkeypatch.setattr(kvt, "WEIGHTS_PIECE", 100)  # many pieces per parameter
    digest = kvt.model_identity(model)["weights_digest"]
    monkeypatch.setattr(kvt.os, "cpu_count", lambda: 1)
    assert kvt.model_identity(model)["weights_digest"] == digest
    changed = transformers.LlamaForCausalLM(tiny_config()).eval()  # not one of the shared models
    changed.load_state_dict(model.state_dict())
    assert kvt.model_identity(changed)["weights_digest"] == digest
    with torch.no_grad():
        next(changed.parameters()).view(-1)[-1] += 1.0  # the last piece of the first parameter
    assert kvt.model_identity(changed)["weights_digest"] != digest


# ---- continuation ----------------------------------------------------------------------------

def test_continuation_from_loaded_cache_equals_recompute(store_dir):
    model = tiny_model()
    ids = torch.as_tensor(ids_of(24, seed=3))[None]
    store = KVCacheStore(store_dir, model, precision="f32")
    with torch.no_grad():
        full = model(ids).logits
        pid = store.put(ids[:, :16], prefill(model, ids[0, :16]))
        kw = cache_kwarg(model)
        for upto in (16, 9, 1):  # the whole prefix and partial loads
            out = model(ids[:, upto:], **{kw: store.load(pid, upto=upto)}, use_cache=True).logits
            assert torch.allclose(out, full[:, upto:], atol=1e-5, rtol=0), upto
        fresh = model.generate(ids[:, :20], max_new_tokens=8, do_sample=False, pad_token_id=0)
        reused = model.generate(ids[:, :20], max_new_tokens=8, do_sample=False, pad_token_id=0,
                                **{kw: store.load(pid, upto=12)})
    assert torch.equal(fresh, reused)


# ---- prefix match across restarts, identity ----------------------------------------------------

def test_prefix_match_after_reopen(store_dir):
    model = tiny_model()
    a = ids_of(12, seed=1)
    b = np.concatenate([a[:5], (a[5:9] + 1) % VOCAB])  # shares 5 tokens with a
    store = KVCacheStore(store_dir, model)
    pa = store.put(a, prefill(model, a))
    pb = store.put(b, prefill(model, b))
    del store
    gc.collect()

    store = KVCacheStore(store_dir, model)
    assert store.packs() == {pa: 12, pb: 9}
    # The ids are kept exactly by the engine, whose prefix index answers the match.
    assert np.array_equal(store.engine.pack_tokens(pa)[1], a)
    assert store.match(np.concatenate([a, [1, 2]])) == (pa, 12)
    assert store.match(a[:7]) == (pa, 7)
    assert store.match(b[:7]) == (pb, 7)
    assert store.match(a[:5]) == (pb, 5)  # a tie goes to the newest pack
    assert store.match([(a[0] + 1) % VOCAB]) == (None, 0)
    # A pack another store writes to the same engine, and a deleted pack, are seen by the next match.
    other = KVCacheStore(store.engine, model)
    pc = other.put(a[:3], prefill(model, a[:3]), salience=10.0)
    store.engine.delete_pack(pa)
    assert store.match(a) == (pb, 5)
    assert store.match(a[:3]) == (pc, 3)


@pytest.mark.parametrize("other", [dict(seed=1), dict(seed=0, rms_norm_eps=1e-5)],
                         ids=["other-weights", "same-weights-other-config"])
def test_packs_of_another_model_are_never_served(store_dir, other):
    model = tiny_model()
    ids = ids_of(10)
    store = KVCacheStore(store_dir, model, encoder=WordEncoder())
    pid = store.put(ids, prefill(model, ids), text="invoice for march")

    seed = other.pop("seed")
    foreign = KVCacheStore(store.engine, tiny_model(seed, **other), encoder=WordEncoder())
    assert foreign.match(ids) == (None, 0)
    assert foreign.find("invoice") == []
    with pytest.raises(ValueError, match="another model"):
        foreign.load(pid)
    assert store.match(ids) == (pid, 10) and store.find("invoice")[0][0] == pid


# ---- find ------------------------------------------------------------------------------------

def test_find_by_meaning_with_an_encoder(store_dir):
    model = tiny_model()
    store = KVCacheStore(store_dir, model, encoder=WordEncoder(), owner=7)
    texts = ["invoice for march billing", "flights to lisbon travel", "tomato soup recipe"]
    packs = [store.put(ids_of(6, seed=i), prefill(model, ids_of(6, seed=i)), text=t) for i, t in enumerate(texts)]
    hits = store.find("book travel to lisbon", k=2)
    assert hits[0][0] == packs[1] and hits[0][2] == texts[1] and len(hits) == 2
    assert hits[0][1] > hits[1][1]
    # Another owner's packs, and packs keyed in another key space, are not returned.
    KVCacheStore(store.engine, model, encoder=WordEncoder(), owner=8).put(
        ids_of(6), prefill(model, ids_of(6)), text="travel lisbon flights")
    plain = KVCacheStore(store.engine, model, CharTokenizer(), owner=7)
    assert [h[0] for h in store.find("travel lisbon flights", k=5)][0] == packs[1]
    assert len(store.find("travel lisbon flights", k=5)) == 3
    assert plain.find("travel") == []


def test_find_without_an_encoder_uses_the_models_embeddings(store_dir):
    model = tiny_model()
    tok = CharTokenizer()
    store = KVCacheStore(store_dir, model, tok)
    texts = ["abcdefgh", "qrstuvwx", "01234567"]
    packs = []
    for t in texts:
        ids = np.asarray(tok.encode(t))
        packs.append(store.put(ids, prefill(model, ids), text=t))
    for t, pid in zip(texts, packs):
        assert store.find(t, k=1)[0][0] == pid


def test_finding_changes_nothing_and_loading_counts_as_use(store_dir):
    model = tiny_model()
    store = KVCacheStore(store_dir, model, encoder=WordEncoder())
    texts = ["invoice march billing payment", "flights lisbon travel terminal", "tomato soup garlic recipe"]
    packs = [store.put(ids_of(6, seed=i), prefill(model, ids_of(6, seed=i)), text=t) for i, t in enumerate(texts)]
    before = [store.engine.pack_importance(p) for p in packs]
    first = store.find("travel to lisbon", k=3)
    for _ in range(20):
        assert store.find("travel to lisbon", k=3) == first
    assert [store.engine.pack_importance(p) for p in packs] == before
    store.load(first[0][0])
    assert store.engine.pack_importance(first[0][0]) > before[packs.index(first[0][0])]


class OneHotWords:
    """One row per word, a distinct axis for every distinct word: scores without noise."""

    key_space = "test-one-hot"

    def __init__(self, dim=64):
        self.dim, self.axes = dim, {}

    def __call__(self, text):
        words = text.lower().split()
        rows = np.zeros((len(words), self.dim), np.float32)
        for i, w in enumerate(words):
            rows[i, self.axes.setdefault(w, len(self.axes))] = 1.0
        return rows


def test_long_documents_are_keyed_by_passages_and_find_returns_distinct_packs(store_dir):
    model = tiny_model()
    store = KVCacheStore(store_dir, model, encoder=OneHotWords())
    filler = " ".join(["pad"] * 2000)
    # The question's words sit in one passage of a long document: a passage key finds it.
    long_doc = f"{filler} {'harbour lighthouse keeper ' * 20}{filler}"
    docs = [long_doc, "tomato soup garlic", "invoice march billing"]
    packs = [store.put(ids_of(6, seed=i), prefill(model, ids_of(6, seed=i)), text=t) for i, t in enumerate(docs)]
    assert store.engine.view_count(packs[0]) == len(kvt.passage_starts(4060, kvt.PASSAGE_TOKENS, kvt.PASSAGE_STRIDE))
    assert store.engine.view_count(packs[1]) == 1  # shorter than one passage: the whole text
    hits = store.find("lighthouse keeper harbour", k=3)
    assert hits[0][0] == packs[0]
    # Many of the long document's keys match the query; still three distinct packs.
    assert sorted(h[0] for h in hits) == sorted(packs)


class ArrayEncoder:
    key_space = "test-array"

    def __init__(self, out):
        self.out = out

    def __call__(self, text):
        return self.out


@pytest.mark.parametrize("out, message", [
    (np.zeros((0, 8), np.float32), "shape"),
    (np.zeros((2, 0), np.float32), "shape"),
    (np.zeros((2, 2, 2), np.float32), "shape"),
    (np.full((3, 8), np.nan, np.float32), "NaN"),
    (np.array([1.0, np.inf, 0.0], np.float32), "NaN or infinity"),
    (np.zeros((3, 8), np.float32), "length zero"),
    ("not an array", "not an array"),
], ids=["no-rows", "no-columns", "3d", "nan", "inf", "zero", "str"])
def test_a_bad_encoder_output_is_refused_and_stores_nothing(store_dir, out, message):
    model = tiny_model()
    store = KVCacheStore(store_dir, model, encoder=ArrayEncoder(out))
    with pytest.raises(ValueError, match=message):
        store.put(ids_of(6), prefill(model, ids_of(6)), text="some text")
    with pytest.raises(ValueError, match=message):
        store.find("some question")
    assert store.engine.pack_count() == 0


def test_an_encoder_that_changes_its_dimension_is_refused(store_dir):
    model = tiny_model()
    enc = ArrayEncoder(np.ones((2, 8), np.float32))
    store = KVCacheStore(store_dir, model, encoder=enc)
    store.put(ids_of(6), prefill(model, ids_of(6)), text="first")
    enc.out = np.ones((2, 9), np.float32)
    with pytest.raises(ValueError, match="dimension 9"):
        store.put(ids_of(6, seed=1), prefill(model, ids_of(6, seed=1)), text="second")
    assert store.engine.pack_count() == 1


# ---- bad input -------------------------------------------------------------------------------

def _put_cases():
    model = tiny_model()
    ids = ids_of(8)
    good = kv_of(prefill(model, ids))

    def pairs(fn):
        return make_cache(model, [fn(i, k, v) for i, (k, v) in enumerate(good)])

    return {
        "too-few-layers": (ids, make_cache(model, good[:2])),
        "other-kv-heads": (ids, pairs(lambda i, k, v: (k.repeat(1, 2, 1, 1), v.repeat(1, 2, 1, 1)))),
        "other-head-dim": (ids, pairs(lambda i, k, v: (k[..., :4], v[..., :4]))),
        "cache-shorter-than-ids": (np.concatenate([ids, [1]]), make_cache(model, good)),
        "cache-longer-than-ids": (ids[:7], make_cache(model, good)),
        "batch-2-cache": (ids, pairs(lambda i, k, v: (k.repeat(2, 1, 1, 1), v.repeat(2, 1, 1, 1)))),
        "batch-2-ids": (np.stack([ids, ids]), make_cache(model, good)),
        "nan-in-a-layer": (ids, pairs(lambda i, k, v: (k, v.clone().fill_(float("nan")) if i == 2 else v))),
        "beyond-half-range": (ids, pairs(lambda i, k, v: (k * 1e7, v))),  # the store below is f16
        "mixed-dtypes": (ids, pairs(lambda i, k, v: (k.half() if i == 1 else k, v.half() if i == 1 else v))),
        "id-past-vocabulary": (np.where(np.arange(8) == 3, VOCAB, ids), make_cache(model, good)),
        "negative-id": (np.where(np.arange(8) == 3, -1, ids), make_cache(model, good)),
        "empty-ids": (np.zeros(0, np.int64), make_cache(model, good)),
        "float-ids": (ids.astype(np.float32), make_cache(model, good)),
        "text-ids": ("some text", make_cache(model, good)),
        "not-a-cache": (ids, "cache"),
        "empty-cache": (ids, transformers.DynamicCache(config=model.config)),
    }


@pytest.mark.parametrize("case", list(_put_cases()))
def test_bad_put_is_refused_and_stores_nothing(store_dir, case):
    model = tiny_model()
    store = KVCacheStore(store_dir, model, encoder=WordEncoder())
    ids, cache = _put_cases()[case]
    with pytest.raises((ValueError, TypeError)):
        store.put(ids, cache, text="a prompt")
    assert store.engine.pack_count() == 0 and store.packs() == {}
    # The store still works afterwards.
    good = ids_of(8)
    assert store.put(good, prefill(model, good), text="a prompt") >= 1


def test_values_beyond_what_a_precision_holds_are_refused_and_huge_finite_ones_kept(store_dir):
    model = tiny_model()
    ids = ids_of(8)
    good = kv_of(prefill(model, ids))

    def with_value(x):
        pairs = [(k, v.clone()) for k, v in good]
        pairs[1][1][0, 0, 3, 5] = x
        return make_cache(model, pairs)

    half = KVCacheStore(store_dir + "-f16", model, precision="f16")
    with pytest.raises(ValueError, match=r"cache layer 1 holds 1e\+06, beyond half precision's range \(65504\)"):
        half.put(ids, with_value(1e6))
    with pytest.raises(ValueError, match="cache layer 1 holds NaN or infinity"):
        half.put(ids, with_value(float("-inf")))
    assert half.engine.pack_count() == 0
    pid = half.put(ids, with_value(65504.0))
    assert kv_of(half.load(pid))[1][1][0, 0, 3, 5] == 65504.0
    # Huge finite values are kept where the precision holds them.
    full = KVCacheStore(store_dir + "-f32", model, precision="f32")
    huge = [(k.abs() * 3e37, v) for k, v in good]
    back = kv_of(full.load(full.put(ids, make_cache(model, huge))))
    assert all(torch.equal(k, k2) for (k, _), (k2, _) in zip(huge, back))


def test_bad_arguments_elsewhere(store_dir):
    model = tiny_model()
    for kw in (dict(precision="f8"), dict(precision="F16"), dict(document_weight=0), dict(document_weight=1.5),
               dict(document_weight=True), dict(owner=-1)):
        with pytest.raises(ValueError):
            KVCacheStore(store_dir, model, **kw)
    store = KVCacheStore(store_dir, model)
    ids = ids_of(8)
    pid = store.put(ids, prefill(model, ids), salience=60.0)
    with pytest.raises(ValueError):
        store.put(ids, prefill(model, ids), salience=float("nan"))
    for upto in (0, -1, 9):
        with pytest.raises(ValueError, match=r"upto must be in 1\.\.8"):
            store.load(pid, upto=upto)
    with pytest.raises(KeyError):
        store.load(pid + 100)
    with pytest.raises(ValueError, match="tokenizer"):
        store.find("no tokenizer here")
    with_tok = KVCacheStore(store.engine, model, CharTokenizer())
    for prompt in ("", "   "):
        with pytest.raises(ValueError, match="empty"):
            with_tok.find(prompt)
    with pytest.raises(ValueError):
        KVCacheStore(store.engine, model, encoder=WordEncoder()).find("   ")
    with pytest.raises(ValueError):
        store.match([])
    assert store.engine.pack_count() == 1


def test_damaged_or_foreign_packs_are_refused(store_dir):
    model = tiny_model()
    store = KVCacheStore(store_dir, model, precision="f32")
    ids = ids_of(8)
    pid = store.put(ids, prefill(model, ids))
    e = store.engine
    model_key, _, blob = e.pack_meta(pid)
    key = kv.per_token_key(np.ones((2, 4)))

    def pack(layers, blob=None, text=None):
        p = e.mem_write_pack(0, key, [(i, np.zeros(size, np.float32)) for i, size in layers], 50.0, text=text)
        if blob is not None:
            e.add_pack_tokens(p, model_key, ids, meta=blob)
        return p

    plain = pack([(0, 8)], text="just a note")
    no_text = pack([(0, 8)])
    # Whole metadata, but payloads that do not fit it.
    short = pack([(0, 10), (0, 10), (1, 10), (1, 10), (2, 10), (2, 10)], blob)
    missing_layer = pack([(0, 512), (0, 512), (1, 512), (1, 512)], blob)
    unknown_layout = pack([(i // 2, 512) for i in range(6)], blob[:3] + b"\x09" + blob[4:])
    later_version = pack([(i // 2, 512) for i in range(6)], b"\x05" + blob[1:])
    blob_too_long = pack([(i // 2, 512) for i in range(6)], blob + b"\x00")
    other_model = pack([(i // 2, 512) for i in range(6)])
    e.add_pack_tokens(other_model, model_key.replace(store.identity["weights_digest"], "0" * 64), ids, meta=blob)
    for bad in (plain, no_text):
        with pytest.raises(ValueError, match="not a KV cache"):
            store.load(bad)
    for bad in (short, missing_layer, unknown_layout, blob_too_long):
        with pytest.raises(ValueError, match="damaged"):
            store.load(bad)
    with pytest.raises(ValueError, match="later version"):
        store.load(later_version)
    with pytest.raises(ValueError, match="another model"):
        store.load(other_model)
    # Metadata of format 3 that does not fit its pack.
    store.engine.delete_pack(unknown_layout)
    json_meta = put_version_3(store, ids, prefill(model, ids))
    text = json.loads(e.pack_text(json_meta))
    bad_json = e.mem_write_pack(0, key, [(i, np.zeros(512, np.float32)) for i in range(6)], 50.0,
                                text=json.dumps({**text, "kv_heads": "two"}))
    e.add_pack_tokens(bad_json, model_key, ids)
    with pytest.raises(ValueError, match="damaged"):
        store.load(bad_json)
    # The good pack is untouched; match only ever names whole packs of this model.
    assert torch.equal(store.load(pid).layers[0].keys, prefill(model, ids).layers[0].keys)
    assert store.match(ids)[0] in (pid, short, missing_layer, later_version, blob_too_long, json_meta, bad_json)


def test_minilm_encoder_rows_and_find_by_paraphrase(store_dir):
    from keelvault.transformers import MiniLMEncoder

    offline = os.environ.get("HF_HUB_OFFLINE")
    enc = MiniLMEncoder()
    assert os.environ.get("HF_HUB_OFFLINE") == offline  # loading an encoder leaves the environment alone
    v = enc.embed("The invoice for March is overdue.")
    assert v.shape == (384,) and abs(float(np.linalg.norm(v)) - 1) < 1e-5
    long_text = "word " * 1000
    assert enc.passages(long_text).shape == (len(kvt.passage_starts(1000, 256, 128)), 384)
    with pytest.raises(ValueError, match="no tokens"):
        enc.embed("")
    rows = enc("The invoice for March is overdue.")
    n_tokens = len(enc.tokenizer("The invoice for March is overdue.", add_special_tokens=False)["input_ids"])
    assert rows.dtype == np.float32 and rows.shape == (n_tokens, 384)
    assert np.allclose(np.linalg.norm(rows, axis=1), 1.0, atol=1e-5)
    # Past the encoder's window: encoded window by window, one row per word piece all the same.
    assert enc("word " * 300).shape == (300, 384)
    assert enc("").shape == (0, 384)

    model = tiny_model()
    store = KVCacheStore(store_dir, model, encoder=enc)
    texts = ["The invoice for March is overdue and the customer wants a payment plan.",
             "Our flight to Lisbon leaves at seven from terminal two.",
             "Roast the tomatoes with garlic and blend them into a soup."]
    packs = [store.put(ids_of(6, seed=i), prefill(model, ids_of(6, seed=i)), text=t) for i, t in enumerate(texts)]
    assert store.find("What time does the plane to Portugal depart?", k=1)[0][0] == packs[1]
    assert store.find("How do I cook tomato soup?", k=1)[0][0] == packs[2]
    # A model name is loaded as an encoder of that name.
    by_name = KVCacheStore(store.engine, model, encoder="sentence-transformers/all-MiniLM-L6-v2")
    assert by_name.key_space == store.key_space


def test_an_encoder_that_cannot_be_loaded_names_the_model():
    from keelvault.encoders import SentenceEncoder

    with pytest.raises(OSError, match="no-such-org/no-such-encoder"):
        SentenceEncoder("no-such-org/no-such-encoder")


# ---- the real model --------------------------------------------------------------------------

@pytest.fixture(scope="module")
def smollm2():
    sys.path.insert(0, os.path.join(ROOT, "examples"))
    try:
        import smollm2 as loader
    finally:
        sys.path.pop(0)
    # No skip when the hub cannot be reached: users load the model this way.
    return loader.load_smollm2()


@pytest.mark.parametrize("precision", ["f32", "f16"])
def test_real_model_continuation_from_stored_prefix(tmp_path, smollm2, precision):
    model, tok = smollm2
    chat = [{"role": "user", "content": "Name three colours of the rainbow."}]
    ids = tok.apply_chat_template(chat, add_generation_prompt=True, return_tensors="pt", return_dict=True)["input_ids"]
    n = ids.shape[1]
    store = KVCacheStore(str(tmp_path / "kv"), model, tok, precision=precision)
    with torch.no_grad():
        pid = store.put(ids[:, : n - 1], prefill(model, ids[0, : n - 1]), text="rainbow")
        del store
        gc.collect()
        store = KVCacheStore(str(tmp_path / "kv"), model, tok, precision=precision)
        assert store.match(ids) == (pid, n - 1)
        fresh = model.generate(ids, max_new_tokens=12, do_sample=False)
        reused = model.generate(ids, max_new_tokens=12, do_sample=False,
                                **{cache_kwarg(model): store.load(pid, upto=n - 1)})
    assert torch.equal(fresh, reused), (tok.decode(fresh[0, n:]), tok.decode(reused[0, n:]))


def test_reuse_leaves_a_token_and_gives_a_fresh_cache_each_call(store_dir):
    model = tiny_model()
    store = KVCacheStore(store_dir, model, precision="f32")
    ids = ids_of(12)
    store.put(ids, prefill(model, ids))
    # The prompt is exactly the stored document: the model must still see its last token.
    a, n = store.reuse(ids)
    assert n == 11 and a.get_seq_length() == 11
    b, _ = store.reuse(ids)
    assert a is not b and a.layers[0].keys.data_ptr() != b.layers[0].keys.data_ptr()
    longer = np.concatenate([ids, ids_of(5, seed=3)])
    c, n = store.reuse(longer)
    assert n == 12 and torch.equal(c.layers[0].keys, prefill(model, ids).layers[0].keys)
    # No stored document begins the prompt: an empty cache, nothing reused.
    empty, n = store.reuse(ids_of(4, seed=9) + 1)
    assert n == 0 and empty.get_seq_length() == 0


def test_the_readme_first_example_runs_as_written(tmp_path):
    code = readme_block("## With a transformers model")
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([os.path.join(ROOT, "python"), os.environ.get("PYTHONPATH", "")])}
    run = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True,
                         timeout=600)
    assert run.returncode == 0, run.stderr[-3000:]
    reused = run.stdout.split(" of ")[0].strip().splitlines()[-1]
    assert int(reused) > 0, run.stdout


def test_a_pack_whose_put_did_not_finish_is_neither_found_nor_served(store_dir):
    model = tiny_model()
    store = KVCacheStore(store_dir, model, encoder=WordEncoder(), precision="f32")
    ids = ids_of(6)
    good = store.put(ids, prefill(model, ids), text="tomato soup recipe")
    # Puts killed after their pack but before its token ids: the same key and layers, no ids (the
    # text of format 4, the metadata of format 3).
    e = store.engine
    key = store._document_keys(ids, "tomato soup recipe")[0]
    layers = e.load_pack_by_id(good)["layers"]
    half = e.mem_write_pack(0, key, [(la["layer_idx"], la["data"]) for la in layers], 50.0, text="tomato soup recipe")
    half_3 = put_version_3(store, ids, prefill(model, ids), text="tomato soup recipe", record=False)
    assert [h[0] for h in store.find("tomato soup", k=5)] == [good]
    with pytest.raises(ValueError, match="did not finish"):
        store.load(half)
    with pytest.raises(ValueError, match="damaged"):
        store.load(half_3)
    assert store.match(ids) == (good, 6)
    assert KVCacheStore(store_dir + "-unused", model).packs() == {} and store.packs() == {good: 6}


# ---- format 4 metadata -------------------------------------------------------------------------

def test_format_4_metadata_round_trip_and_reopen(store_dir):
    model = tiny_model()
    store = KVCacheStore(store_dir, model, encoder=WordEncoder(), precision="q4")
    ids = ids_of(40)
    pid = store.put(ids, prefill(model, ids), text="invoice for march")
    path = os.path.join(store_dir, "prefix_index.bin")
    before = os.path.getsize(path)
    other = store.put(ids[:9], prefill(model, ids[:9]), text="tomato soup")
    # The model's identity is kept once: the second put adds its pack's record alone.
    key = store._model_key.encode()
    assert os.path.getsize(path) - before == 17 + len(key) + kvt._PACK_STRUCT.size + 4 * 9 + 4
    record = json.loads(store.engine.model_record(store._model_key))
    assert record["config"] == store.identity["config"] and record["weights_digest"] == store.identity["weights_digest"]
    loaded = kv_of(store.load(pid))
    key_space = store.key_space
    del store
    gc.collect()

    reopened = KVCacheStore(store_dir, model, encoder=WordEncoder(), precision="f16")
    assert reopened.engine.pack_text(pid) == "invoice for march"
    info = reopened._pack_info(pid)
    assert (info.version, info.ours, info.n_tokens, info.n_layers, info.kv_heads, info.k_head_dim, info.v_head_dim,
            info.dtype, info.precision, info.key_dim, info.passages, info.position, info.context) == \
        (4, True, 40, 3, 2, 32, 32, "float32", "q4", 16, 1, 0, bytes(16))
    assert info.layout == kvt._layout_for("q4") and info.key_space == hashlib.sha256(key_space.encode()).digest()[:16]
    assert reopened.packs() == {pid: 40, other: 9}
    assert reopened.match(ids) == (pid, 40)
    assert [(h[0], h[2]) for h in reopened.find("march invoice", k=1)] == [(pid, "invoice for march")]
    assert all(torch.equal(a, b) for pair, pair2 in zip(kv_of(reopened.load(pid)), loaded) for a, b in zip(pair, pair2))
    # No text: none is kept, and find says so.
    plain = KVCacheStore(reopened.engine, model, CharTokenizer())
    silent = plain.put(ids[:5], prefill(model, ids[:5]))
    assert plain.engine.pack_text(silent) is None
    assert [(h[0], h[2]) for h in plain.find(CharTokenizer().decode(ids[:5]), k=3)] == [(silent, None)]


def test_damaged_metadata_is_refused_and_its_pack_never_matched_or_found(store_dir):
    model = tiny_model()
    store = KVCacheStore(store_dir, model, encoder=WordEncoder(), precision="f32")
    ids = ids_of(20)
    hurt = store.put(ids, prefill(model, ids), text="tomato soup recipe")
    kept = store.put(ids[:10], prefill(model, ids[:10]), text="tomato salad")
    blob = store.engine.pack_meta(hurt)[2]
    del store
    gc.collect()
    path = os.path.join(store_dir, "prefix_index.bin")
    with open(path, "rb") as f:
        data = bytearray(f.read())
    data[data.index(blob) + 4] ^= 0x01  # n_layers
    with open(path, "wb") as f:
        f.write(bytes(data))
    store = KVCacheStore(store_dir, model, encoder=WordEncoder(), precision="f32")
    with pytest.raises(ValueError, match=f"pack {hurt} has damaged metadata.*checksum"):
        store.load(hurt)
    assert store.match(ids) == (kept, 10)
    assert [h[0] for h in store.find("tomato soup recipe", k=5)] == [kept]
    assert store.packs() == {kept: 10}


def test_metadata_travels_with_images_compaction_and_snapshots(store_dir, tmp_path):
    model = tiny_model()
    store = KVCacheStore(store_dir, model, encoder=WordEncoder(), precision="f16")
    ids = ids_of(24)
    pid = store.put(ids, prefill(model, ids), text="flights to lisbon")
    dropped = store.put(ids[:8], prefill(model, ids[:8]), text="dropped")
    want = kv_of(store.load(pid))

    def same(s, p):
        assert s.match(ids) == (p, 24) and s.find("lisbon", k=1)[0][0] == p
        assert all(torch.equal(a, b) for pair, pair2 in zip(kv_of(s.load(p)), want) for a, b in zip(pair, pair2))

    other = kv.Engine(str(tmp_path / "other"))
    moved = other.import_pack(store.engine.export_pack(pid))
    same(KVCacheStore(other, model, encoder=WordEncoder()), moved)
    store.engine.delete_pack(dropped)
    store.engine.compact()
    store.engine.snapshot(str(tmp_path / "snap.tar"))
    del store
    gc.collect()
    same(KVCacheStore(store_dir, model, encoder=WordEncoder()), pid)
    restored = kv.Engine.restore_from(str(tmp_path / "snap.tar"), str(tmp_path / "restored"))
    same(KVCacheStore(restored, model, encoder=WordEncoder()), pid)
