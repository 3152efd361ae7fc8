"""keelvault.compose: stored caches composed into one prompt (KVCacheStore.compose).

Runs under the CPython 3.11 environment (torch, transformers) on the tiny random Llama and the
character tokenizer of test_transformers_store.
"""

import math

import numpy as np
import pytest

torch = pytest.importorskip("torch")
transformers = pytest.importorskip("transformers")

import keelvault.compose as kc  # noqa: E402
from keelvault.transformers import Found, KVCacheStore, cache_of  # noqa: E402
from test_transformers_store import VOCAB, CharTokenizer, ids_of, prefill, put_version_1, tiny_model  # noqa: E402

# Tiny models: more threads only contend (ten times slower on a shared machine).
torch.set_num_threads(1)


@pytest.fixture
def store(tmp_path):
    return KVCacheStore(str(tmp_path / "kv"), tiny_model(), CharTokenizer(), precision="f32")


def keys_at(model, ids, offset):
    """Every layer's (K, V) of `ids` computed alone with their first token at `offset`."""
    pos = torch.arange(offset, offset + len(ids))[None]
    with torch.no_grad():
        cache = cache_of(model(torch.as_tensor(ids)[None], position_ids=pos, use_cache=True))
    return [(layer.keys, layer.values) for layer in cache.layers]


def last_logits(model, c):
    with torch.no_grad():
        return model(c.input_ids[:, -1:], past_key_values=c.cache).logits[0, -1]


def full_logits(model, ids):
    with torch.no_grad():
        return model(torch.as_tensor(ids)[None]).logits[0, -1]


# A prompt as agents make it: instructions, three documents, a question.
HEAD, DOCS, QUESTION = ids_of(7, 10), [ids_of(n, 11 + i) for i, n in enumerate((20, 33, 12))], ids_of(9, 20)


def stored_docs(store):
    return [store.put(d, prefill(store.model, d)) for d in DOCS]


def llama(rope=None):
    """The tiny Llama with rope parameters `rope` (None: the default rope)."""
    from test_transformers_store import tiny_config

    torch.manual_seed(0)
    extra = {} if rope is None else {"rope_parameters": {"rope_theta": 10000.0, **rope}}
    return transformers.LlamaForCausalLM(tiny_config(**extra)).eval()


# ---- rotation --------------------------------------------------------------------------------

@pytest.mark.parametrize("rope", [
    None,
    {"rope_type": "linear", "factor": 2.0},
    # yarn scales cos/sin by an attention factor (here ~1.14): applying it again would show.
    {"rope_type": "yarn", "factor": 4.0, "original_max_position_embeddings": 64},
    {"rope_type": "llama3", "factor": 8.0, "low_freq_factor": 1.0, "high_freq_factor": 4.0,
     "original_max_position_embeddings": 64},
])
def test_rotated_keys_equal_keys_computed_at_the_offset(rope):
    model = llama(rope)
    if rope is not None and rope["rope_type"] == "yarn":
        assert abs(model.model.rotary_emb.attention_scaling - 1) > 0.1
    inv = kc.rotary_frequencies(model)
    doc = ids_of(40, 3)
    at0 = keys_at(model, doc, 0)
    for d in (1, 57, 215):
        at_d = keys_at(model, doc, d)
        for (k0, v0), (kd, vd) in zip(at0, at_d):
            torch.testing.assert_close(kc.rotate_keys(k0, d, inv), kd, rtol=1e-4, atol=1e-5)
            torch.testing.assert_close(v0, vd, rtol=1e-4, atol=1e-5)
            # and back: a pack prefilled after a head may land earlier than it was computed
            torch.testing.assert_close(kc.rotate_keys(kd, -d, inv), k0, rtol=1e-4, atol=1e-5)


# ---- the composed cache against references ----------------------------------------------------

@pytest.mark.parametrize("rule", sorted(kc.RULES))
def test_everything_recomputed_is_a_full_prefill(store, rule):
    model = store.model
    packs = stored_docs(store)
    after = store.put_document(DOCS[1], after=ids_of(5, 30))  # sat at position 5, lands at 27 here
    parts = [HEAD, packs[0], after, QUESTION, packs[2], QUESTION]
    c = store.compose(parts, recompute=1.0, rule=rule)
    ids = np.concatenate([HEAD, DOCS[0], DOCS[1], QUESTION, DOCS[2], QUESTION])
    assert c.input_ids.tolist() == [ids.tolist()]
    assert (c.n_reused, c.n_recomputed) == (0, ids.size - 1)
    assert [s.pack_id for s in c.spans] == [None, packs[0], after, None, packs[2], None]
    assert [s.end - s.start for s in c.spans] == [p.size for p in (HEAD, *DOCS, QUESTION, DOCS[2], QUESTION)][:2] + \
        [DOCS[1].size, QUESTION.size, DOCS[2].size, QUESTION.size]
    full = prefill(model, ids[:-1])
    for mine, ref in zip(c.cache.layers, full.layers):
        torch.testing.assert_close(mine.keys, ref.keys, rtol=1e-4, atol=1e-5)
        torch.testing.assert_close(mine.values, ref.values, rtol=1e-4, atol=1e-5)
    torch.testing.assert_close(last_logits(model, c), full_logits(model, ids), rtol=1e-4, atol=1e-5)


def naive_by_hand(model, parts_ids, packed):
    """The naive composition made with the model's own forward: each pack's tokens computed
    alone at the offset where they land, the computed parts run over what precedes them."""
    cache = transformers.DynamicCache(config=model.config)
    at = 0
    for ids, is_pack in zip(parts_ids, packed):
        if is_pack:
            for i, (k, v) in enumerate(keys_at(model, ids, at)):
                cache.update(k, v, i)
        else:
            with torch.no_grad():
                model(torch.as_tensor(ids)[None], past_key_values=cache, use_cache=True)
        at += len(ids)
    return cache


def test_nothing_recomputed_is_the_naive_composition(store):
    model = store.model
    packs = stored_docs(store)
    c = store.compose([HEAD, packs[0], packs[1], QUESTION, packs[2]], recompute=0)
    # The prompt ends with a pack: its last token is left to generation.
    ids = [HEAD, DOCS[0], DOCS[1], QUESTION, DOCS[2][:-1]]
    ref = naive_by_hand(model, ids, [False, True, True, False, True])
    assert c.n_recomputed == HEAD.size + QUESTION.size and c.n_reused == sum(d.size for d in DOCS) - 1
    for mine, want in zip(c.cache.layers, ref.layers):
        torch.testing.assert_close(mine.keys, want.keys, rtol=1e-4, atol=1e-5)
        torch.testing.assert_close(mine.values, want.values, rtol=1e-4, atol=1e-5)
    # and it is not the full prefill: the documents never saw each other
    full = full_logits(model, np.concatenate([HEAD, *DOCS[:2], QUESTION, DOCS[2]]))
    assert (last_logits(model, c) - full).abs().max() > 1e-3


def test_a_document_after_its_own_head_composes_exactly(store, tmp_path):
    """A pack prefilled after the head it is composed after needs no recompute at all."""
    model = store.model
    pid = store.put_document(DOCS[0], after=HEAD, text="doc")
    assert store._composition_info(pid) == (DOCS[0].size, HEAD.size, kc_digest(HEAD))
    plain = store.put(DOCS[1], prefill(model, DOCS[1]))
    assert store._composition_info(plain) == (DOCS[1].size, 0, None)
    c = store.compose([HEAD, pid, QUESTION], recompute=0.0)
    ids = np.concatenate([HEAD, DOCS[0], QUESTION])
    torch.testing.assert_close(last_logits(model, c), full_logits(model, ids), rtol=1e-4, atol=1e-5)
    # Nothing of it is recomputed at any share; after another head of the same length it is.
    assert store.compose([HEAD, pid, QUESTION], recompute=1.0).n_reused == DOCS[0].size
    other = store.compose([ids_of(HEAD.size, 99), pid, QUESTION], recompute=1.0)
    assert other.n_reused == 0
    # Where it was computed, and after what, are kept exactly across a reopen.
    again = KVCacheStore(str(tmp_path / "kv"), model)
    assert again._composition_info(pid) == (DOCS[0].size, HEAD.size, kc_digest(HEAD))
    torch.testing.assert_close(last_logits(model, again.compose([HEAD, pid, QUESTION], recompute=0.0)),
                               full_logits(model, ids), rtol=1e-4, atol=1e-5)


def kc_digest(ids):
    from keelvault.transformers import context_digest

    return context_digest(np.asarray(ids, dtype=np.int64))


def test_one_pack_at_position_zero_is_plain_reuse(store):
    pid = stored_docs(store)[1]
    c = store.compose([pid])
    want = store.load(pid, upto=DOCS[1].size - 1)
    assert (c.n_reused, c.n_recomputed) == (DOCS[1].size - 1, 0) and c.spans == (kc.Span(0, DOCS[1].size, pid),)
    for mine, ref in zip(c.cache.layers, want.layers):
        assert torch.equal(mine.keys, ref.keys) and torch.equal(mine.values, ref.values)


def test_parts_of_every_kind(store, tmp_path):
    """Ids as lists, arrays and tensors, text, pack ids, `find` items (Found or plain tuples),
    and packs of format version 1, all give the same prompt."""
    model = store.model
    old = put_version_1(store, DOCS[0], prefill(model, DOCS[0]))
    new = store.put(DOCS[1], prefill(model, DOCS[1]))
    found = store.find(CharTokenizer().decode(DOCS[1].tolist()), k=1)
    assert isinstance(found[0], Found) and found[0].pack_id == new
    text = "why?"
    question = np.array(CharTokenizer().encode(text))
    ids = np.concatenate([HEAD, DOCS[0], DOCS[1], QUESTION, question])
    kinds = [
        [HEAD.tolist(), old, found[0], torch.as_tensor(QUESTION)[None], text],
        [torch.as_tensor(HEAD), np.int64(old), (new, 0.5, None), QUESTION, question],
    ]
    ref = None
    for parts in kinds:
        c = store.compose(parts, recompute=0.5)
        assert c.input_ids.tolist() == [ids.tolist()]
        logits = last_logits(model, c)
        if ref is not None:
            torch.testing.assert_close(logits, ref)
        ref = logits


def test_generate_from_compositions(store):
    model = store.model
    packs = stored_docs(store)
    parts = [HEAD, packs[0], packs[1], QUESTION]
    runs = []
    for _ in range(2):
        c = store.compose(parts)
        # Each access is a fresh cache: two generations from one composition agree as well.
        for _ in range(2):
            out = model.generate(c.input_ids, past_key_values=c.cache, max_new_tokens=8, do_sample=False)
            runs.append(out[0, c.n_tokens:].tolist())
    assert len(runs[0]) == 8 and all(r == runs[0] for r in runs)


@pytest.mark.parametrize("rule,budget", [("first", 0.25), ("attention", 0.25), ("deviation", 0.25),
                                         ("attention", 0.05), ("question", 0.25)])
def test_rules_choose_the_budget_of_reused_tokens(store, rule, budget):
    packs = stored_docs(store)
    seen = {}

    class Spy:
        name = "spy"

        def select(self, ctx, n):
            chosen = kc.RULES[rule].select(ctx, n)
            seen["chosen"], seen["ctx"], seen["n"] = np.asarray(chosen), ctx, n
            return chosen

    kc.register_rule(Spy())
    try:
        c = store.compose([HEAD, packs[0], packs[1], packs[2], QUESTION], recompute=budget, rule="spy")
    finally:
        del kc.RULES["spy"]
    reused = sum(d.size for d in DOCS)
    assert seen["n"] == math.floor(budget * reused + 0.5) == len(set(seen["chosen"].tolist()))
    assert set(seen["chosen"].tolist()) <= set(seen["ctx"].reused.tolist())
    assert c.n_recomputed == seen["n"] + HEAD.size + QUESTION.size - 1
    starts = [s for s, _ in seen["ctx"].documents]
    if rule == "first":
        assert set(starts) <= set(seen["chosen"].tolist())
    if rule == "attention":
        # the first tokens of every document come first
        firsts = [s + j for j in range(kc.SINK_TOKENS) for s in starts][:seen["n"]]
        assert set(firsts) <= set(seen["chosen"].tolist())
    if rule == "question":
        # documents stored by put were computed at position 0: their sinks are recomputed
        assert seen["ctx"].computed_at == (0, 0, 0) and set(starts) <= set(seen["chosen"].tolist())


def test_question_rule_spends_the_budget_where_the_tail_attends(store):
    """Documents prefilled after a head have no sink of their own: the whole budget follows the
    tail's attention, summed over the rule's layers in one pass (the same as one pass per layer)."""
    packs = [store.put_document(d, after=HEAD) for d in DOCS]
    rule = kc.RULES["question"]
    seen = {}

    class Spy:
        name = "spy"

        def select(self, ctx, n):
            # read before the pass, which writes the recomputed K/V into the composed cache
            layers = rule.layers_of(ctx)
            seen["layers"], seen["summed"] = layers, ctx.tail_attention(layers)
            seen["each"] = [ctx.tail_attention(la) for la in layers]
            seen["ctx"], seen["chosen"] = ctx, np.asarray(rule.select(ctx, n))
            return seen["chosen"]

    kc.register_rule(Spy())
    try:
        store.compose([HEAD, packs[1], packs[0], packs[2], QUESTION], recompute=0.2, rule="spy")
    finally:
        del kc.RULES["spy"]
    ctx = seen["ctx"]
    # the pack right after the head sits where it was computed: exact, not a candidate
    assert ctx.documents[0][0] == HEAD.size + DOCS[1].size and ctx.computed_at == (HEAD.size,) * 2
    summed = seen["summed"]
    assert len(seen["layers"]) > 1
    np.testing.assert_allclose(summed, sum(seen["each"]), rtol=1e-5, atol=1e-6)
    top = ctx.reused[np.argsort(-summed[ctx.reused], kind="stable")[:seen["chosen"].size]]
    assert sorted(seen["chosen"].tolist()) == sorted(top.tolist())
    for bad in ([], [len(ctx._keys)], -1):
        with pytest.raises(ValueError, match="layers must be in"):
            ctx.tail_attention(bad)


# ---- refusals ---------------------------------------------------------------------------------

def test_bad_input_is_refused_before_anything_is_loaded(store, tmp_path, monkeypatch):
    packs = stored_docs(store)
    other = KVCacheStore(store.engine, tiny_model(1), CharTokenizer(), precision="f32")
    foreign = other.put(DOCS[0], prefill(other.model, DOCS[0]))
    bare = KVCacheStore(store.engine, store.model, precision="f32")
    loads = []
    monkeypatch.setattr(store, "load", lambda *a, **k: loads.append(a))
    monkeypatch.setattr(bare, "load", lambda *a, **k: loads.append(a))
    before = store.packs()
    cases = [
        (store, [], {}, ValueError),
        (store, "abc", {}, TypeError),
        (store, [HEAD, packs[0], 9999], {}, KeyError),
        (store, [packs[0], foreign], {}, ValueError),
        (store, [packs[0], ids_of(250)], {}, ValueError),  # beyond 256 positions
        (store, [packs[0], [VOCAB]], {}, ValueError),
        (store, [packs[0], True], {}, TypeError),
        (store, [packs[0], 1.5], {}, TypeError),
        (store, [packs[0], [[1, 2], [3, 4]]], {}, ValueError),
        (store, [packs[0], ""], {}, ValueError),
        (bare, [packs[0], "text"], {}, TypeError),
        (store, [packs[0]], {"recompute": -0.1}, ValueError),
        (store, [packs[0]], {"recompute": 1.5}, ValueError),
        (store, [packs[0]], {"recompute": float("nan")}, ValueError),
        (store, [packs[0]], {"recompute": True}, TypeError),
        (store, [packs[0]], {"recompute": "0.1"}, TypeError),
        (store, [packs[0]], {"rule": "nope"}, ValueError),
    ]
    for s, parts, kw, err in cases:
        with pytest.raises(err):
            s.compose(parts, **kw)
    assert loads == [] and store.packs() == before
    assert store.model.config._attn_implementation == "sdpa"


def test_a_failing_rule_leaves_the_model_as_it_was(store):
    packs = stored_docs(store)
    parts = [HEAD, packs[0], packs[1], QUESTION]

    class Raises:
        name = "raises"

        def select(self, ctx, budget):
            ctx.tail_attention(1)  # a pass through the model, stopped half-way
            raise RuntimeError("rule failed")

    class Strays:
        name = "strays"

        def select(self, ctx, budget):
            return [0]  # a position of the head, not of a document

    for rule, err in ((Raises(), RuntimeError), (Strays(), ValueError)):
        kc.register_rule(rule)
        try:
            with pytest.raises(err):
                store.compose(parts, rule=rule.name)
        finally:
            del kc.RULES[rule.name]
    assert store.model.config._attn_implementation == "sdpa"
    c = store.compose(parts, recompute=1.0)
    ids = np.concatenate([HEAD, DOCS[0], DOCS[1], QUESTION])
    torch.testing.assert_close(last_logits(store.model, c), full_logits(store.model, ids), rtol=1e-4, atol=1e-5)


def test_put_document_refusals_store_nothing(store):
    before = store.packs()
    for kw, err in [({"doc_ids": ids_of(200), "after": ids_of(100)}, ValueError),
                    ({"doc_ids": [], "after": HEAD}, ValueError),
                    ({"doc_ids": DOCS[0], "after": "head"}, TypeError),
                    ({"doc_ids": DOCS[0], "text": 3}, TypeError),
                    ({"doc_ids": DOCS[0], "salience": float("inf")}, ValueError)]:
        with pytest.raises(err):
            store.put_document(**kw)
    assert store.packs() == before


def gpt2():
    cfg = transformers.GPT2Config(vocab_size=VOCAB, n_embd=32, n_layer=2, n_head=4, n_positions=128)
    return transformers.GPT2LMHeadModel(cfg).eval()


@pytest.mark.parametrize("make,message", [
    (gpt2, "no rotary"),
    (lambda: llama({"rope_type": "dynamic", "factor": 2.0}), "dynamic"),
    (lambda: llama({"rope_type": "longrope", "factor": 4.0, "short_factor": [1.0] * 16, "long_factor": [2.0] * 16,
                    "original_max_position_embeddings": 64}), "longrope"),
])
def test_models_whose_positions_cannot_move_are_refused(tmp_path, make, message):
    model = make()
    store = KVCacheStore(str(tmp_path / "kv"), model, CharTokenizer(), precision="f32")
    ids = ids_of(12)
    pid = store.put(ids, prefill(model, ids))
    with pytest.raises(ValueError, match=message):
        store.compose([pid, ids_of(3)])
