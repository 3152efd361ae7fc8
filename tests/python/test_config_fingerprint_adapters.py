import numpy as np
import pytest

from keelvault import _native as kv


# ---- refinement and reweighting ----


def test_refinement_modes_and_aliases(engine):
    assert engine.refinement_mode() == "none"
    for mode, name in [("prf", "prf"), ("centered", "centered"), ("whitened", "whitened"), ("none", "none")]:
        engine.set_refinement_mode(mode)
        assert engine.refinement_mode() == name
    engine.set_refinement_mode("latent_prf", alpha=0.5, beta=0.5, k_prime=2)
    assert engine.refinement_mode() == "prf"
    engine.set_refinement_mode("zca", 1.0)  # weights are ignored by other modes
    assert engine.refinement_mode() == "whitened"


def test_unknown_refinement_mode_keeps_the_installed_one(engine):
    engine.set_refinement_mode("prf")
    with pytest.raises(RuntimeError) as e:
        engine.set_refinement_mode("PRF")
    assert str(e.value) == "unknown refinement mode 'PRF' (expected 'none', 'centered', 'prf', or 'whitened')"
    assert engine.refinement_mode() == "prf"
    with pytest.raises(TypeError):
        engine.set_refinement_mode("prf", alpha="x")
    with pytest.raises(OverflowError):
        engine.set_refinement_mode("prf", k_prime=-1)
    with pytest.raises(TypeError):
        engine.set_refinement_mode(None)


def test_token_reweighting(engine):
    assert engine.token_reweighting() is False
    engine.set_token_reweighting(True)
    assert engine.token_reweighting() is True
    engine.set_token_reweighting(np.bool_(False))
    assert engine.token_reweighting() is False
    with pytest.raises(TypeError):
        engine.set_token_reweighting(1)


# ---- retrieval keys from token ids ----

TABLE = np.arange(12, dtype=np.float32).reshape(4, 3)  # vocab 4, hidden 3


def test_compute_retrieval_key_needs_a_table_and_ids(engine):
    assert engine.compute_retrieval_key([1, 2]) is None
    engine.load_embedding_table(TABLE)
    assert engine.compute_retrieval_key([]) is None
    assert engine.compute_retrieval_key([-1, 99]) is None  # all outside the vocabulary


def test_compute_retrieval_key_strategies(engine):
    engine.load_embedding_table(TABLE)
    last = engine.compute_retrieval_key([0, 2])
    assert last.dtype == np.float32 and last.ndim == 1
    assert last.tolist() == TABLE[2].tolist()
    assert engine.compute_retrieval_key([0, 2], strategy="mean_pool").tolist() == TABLE[[0, 2]].mean(0).tolist()
    # The key owns its memory: a later table does not change it.
    engine.load_embedding_table(np.zeros((4, 3), np.float32))
    assert last.tolist() == TABLE[2].tolist()


def test_projected_strategy(engine):
    engine.load_embedding_table(TABLE)
    with pytest.raises(ValueError) as e:
        engine.compute_retrieval_key([1], "projected")
    assert str(e.value) == "invalid argument: projected strategy requires set_projection_matrix() first"
    projection = np.array([[1, 0, 0], [0, 0, 1]], dtype=np.float32)  # kv_dim 2, hidden 3
    engine.set_projection_matrix(projection)
    assert engine.compute_retrieval_key([1], "projected").tolist() == (projection @ TABLE[1]).tolist()


def test_unknown_strategy_is_a_value_error(engine):
    engine.load_embedding_table(TABLE)
    with pytest.raises(ValueError) as e:
        engine.compute_retrieval_key([1], "first_token")
    assert str(e.value) == (
        "invalid argument: unknown retrieval-key strategy: first_token (expected last_token | mean_pool | projected)"
    )
    with pytest.raises(TypeError):
        engine.compute_retrieval_key("123")
    with pytest.raises(OverflowError):
        engine.compute_retrieval_key([2**63])


def test_tables_are_read_in_logical_order(engine):
    engine.load_embedding_table(np.asfortranarray(TABLE))
    assert engine.compute_retrieval_key([3]).tolist() == TABLE[3].tolist()
    engine.load_embedding_table(np.repeat(TABLE, 2, axis=1)[:, ::2])  # strided view, same logical table
    assert engine.compute_retrieval_key([1]).tolist() == TABLE[1].tolist()
    with pytest.raises(TypeError):
        engine.load_embedding_table(TABLE.ravel())
    with pytest.raises(TypeError):
        engine.load_embedding_table(TABLE.astype(np.float64))


def test_load_count_increments_per_call(engine):
    assert engine.embedding_table_load_count() == 0
    engine.load_embedding_table(TABLE)
    engine.load_embedding_table(TABLE)
    assert engine.embedding_table_load_count() == 2


# ---- fingerprint cache ----


def test_fingerprint_cache_without_capacity_ignores_puts(engine):
    engine.fingerprint_put(1, 10)
    assert engine.fingerprint_get(1) is None and engine.fingerprint_len() == 0


def test_fingerprint_cache_lru(engine):
    engine.set_fingerprint_capacity(2)
    engine.fingerprint_put(1, 10)
    engine.fingerprint_put(2, 20)
    assert engine.fingerprint_get(1) == 10
    engine.fingerprint_put(3, 30)
    assert engine.fingerprint_get(2) is None
    assert (engine.fingerprint_get(1), engine.fingerprint_get(3)) == (10, 30)
    engine.fingerprint_release(1)
    engine.fingerprint_release(12345)
    assert engine.fingerprint_len() == 1
    engine.set_fingerprint_capacity(1)
    engine.fingerprint_put(2**64 - 1, 2**64 - 1)
    assert engine.fingerprint_get(2**64 - 1) == 2**64 - 1 and engine.fingerprint_len() == 1
    engine.set_fingerprint_capacity(0)
    assert engine.fingerprint_len() == 0 and engine.fingerprint_get(2**64 - 1) is None
    with pytest.raises(OverflowError):
        engine.fingerprint_put(-1, 1)
    with pytest.raises(OverflowError):
        engine.fingerprint_get(2**64)


# ---- adapter bank ----


def test_store_and_load_adapters(engine):
    a = np.array([0.1, 0.2, 0.3, 0.4, 0.5, 0.6], dtype=np.float32)
    b = np.array([1, 2, 3, 4, 5, 6], dtype=np.float32)
    engine.store_synapsis(9, 4, a, b, 0.1, 2, 3)
    engine.store_synapsis(10, 4, b, a, 2.0, 3, 2, last_used=77, quality=0.5)
    engine.store_synapsis(11, 5, a, b, 1.0, 1, 6)
    first, second = engine.load_synapsis(4)
    assert list(first) == ["id", "owner", "rank", "d_model", "scale", "last_used", "quality", "lora_a", "lora_b"]
    assert (first["id"], first["owner"], first["rank"], first["d_model"]) == (9, 4, 2, 3)
    assert first["scale"] == 0.0999755859375  # half precision, widened
    assert (first["last_used"], first["quality"]) == (0, 0.0)
    assert first["lora_a"].dtype == np.float32 and first["lora_a"][0] == 0.0999755859375
    assert first["lora_b"].tolist() == b.tolist()
    assert first["lora_a"].base is not None  # backed by a BufferOwner
    assert (second["id"], second["last_used"], second["quality"]) == (10, 77, 0.5)
    assert engine.load_synapsis(6) == []


@pytest.mark.parametrize(
    "a_len,b_len,message",
    [
        (5, 6, "lora_a length 5 != rank(2) * d_model(3) = 6"),
        (6, 7, "lora_b length 7 != rank(2) * d_model(3) = 6"),
        (4, 4, "lora_a length 4 != rank(2) * d_model(3) = 6"),
    ],
)
def test_adapter_lengths_are_checked_before_storing(engine, a_len, b_len, message):
    with pytest.raises(ValueError) as e:
        engine.store_synapsis(1, 1, np.ones(a_len, np.float32), np.ones(b_len, np.float32), 1.0, 2, 3)
    assert str(e.value) == message
    assert engine.load_synapsis(1) == []


def test_adapter_argument_errors(engine):
    ones = np.ones(6, np.float32)
    with pytest.raises(OverflowError):
        engine.store_synapsis(1, 1, ones, ones, 1.0, 2**32, 3)
    with pytest.raises(TypeError):
        engine.store_synapsis(1, 1, ones.astype(np.float64), ones, 1.0, 2, 3)
    assert engine.load_synapsis(1) == []
    # A strided array is copied in its logical order.
    engine.store_synapsis(1, 1, np.arange(12, dtype=np.float32)[::2], ones, 1.0, 2, 3)
    assert engine.load_synapsis(1)[0]["lora_a"].tolist() == [0.0, 2.0, 4.0, 6.0, 8.0, 10.0]


def test_adapters_persist(engine_dir):
    eng = kv.Engine(engine_dir)
    eng.store_synapsis(1, 2, np.ones(2, np.float32), np.zeros(2, np.float32), 0.5, 1, 2)
    del eng
    [entry] = kv.Engine(engine_dir).load_synapsis(2)
    assert entry["scale"] == 0.5 and entry["lora_a"].tolist() == [1.0, 1.0]
