import numpy as np
import pytest

from keelvault import _native as kv


@pytest.mark.parametrize(
    "text,max_pos,strategy,expected",
    [
        ("Hello world. Next", 17, "sentence", 12),
        ("Hello world. Next", 17, "whitespace", 12),
        ("Hello world. Next", 5, "sentence", 5),
        (" abc", 4, "whitespace", 4),
        ("A\n\nB", 4, "paragraph", 1),
        ("A. B", 4, "paragraph", 2),
        ("Hello", 100, "whitespace", 5),
        ("Hello world", 0, "sentence", 0),
        ("", 10, "paragraph", 0),
        ("Ok\u3002Next", 9, "sentence", 5),
    ],
)
def test_find_chunk_boundary(text, max_pos, strategy, expected):
    assert kv.find_chunk_boundary(text, max_pos, strategy) == expected
    assert kv.find_chunk_boundary(text=text, max_pos=max_pos, strategy=strategy) == expected


def test_find_chunk_boundary_errors():
    with pytest.raises(ValueError) as e:
        kv.find_chunk_boundary("a b", 3, 'Sen"tence')
    assert str(e.value) == (
        'unknown boundary strategy "Sen\\"tence"; expected one of "whitespace", "sentence", "paragraph"'
    )
    with pytest.raises(ValueError):
        kv.find_chunk_boundary("Ok\u3002Next", 3, "sentence")  # inside the 3-byte full stop
    with pytest.raises(OverflowError):
        kv.find_chunk_boundary("abc", -1, "sentence")
    with pytest.raises(TypeError):
        kv.find_chunk_boundary(b"abc", 1, "sentence")


def test_flat_to_paged_pads_the_last_block_and_round_trips():
    flat = np.arange(2 * 3 * 4, dtype=np.float32)  # 3 tokens, kv_dim 4
    k, v = kv.flat_to_paged(flat, 2, 2, 2)
    assert k.dtype == np.float32 and k.shape == (16,) and v.shape == (16,)
    assert np.array_equal(k[:12], flat[:12]) and not k[12:].any()
    assert np.array_equal(v[:12], flat[12:]) and not v[12:].any()
    back = kv.paged_to_flat(k, v, 3, 2, 2)
    assert np.array_equal(back, flat)
    # Any layout is accepted and read in logical order.
    strided = np.arange(48, dtype=np.float32)[::2]
    k2, _ = kv.flat_to_paged(strided, 2, 2, 2)
    assert np.array_equal(k2[:12], strided[:12])


def test_flat_to_paged_empty_and_errors():
    k, v = kv.flat_to_paged(np.zeros(0, dtype=np.float32), 2, 2, 2)
    assert k.size == 0 and v.size == 0
    with pytest.raises(ValueError, match=r"^invalid argument: num_kv_heads, head_dim, block_size must all be > 0$"):
        kv.flat_to_paged(np.zeros(8, dtype=np.float32), 0, 2, 2)
    with pytest.raises(ValueError, match=r"is not a multiple of 2 \* num_kv_heads \* head_dim = 8"):
        kv.flat_to_paged(np.zeros(9, dtype=np.float32), 2, 2, 2)
    with pytest.raises(ValueError, match="num_kv_heads and head_dim must be > 0"):
        kv.paged_to_flat(np.zeros(4, dtype=np.float32), np.zeros(4, dtype=np.float32), 1, 0, 2)
    with pytest.raises(ValueError, match=r"seq_len=3 exceeds block buffer capacity \(k=4, v=4, kv_dim=4\)"):
        kv.paged_to_flat(np.zeros(4, dtype=np.float32), np.zeros(4, dtype=np.float32), 3, 2, 2)
    with pytest.raises(ValueError, match="overflows 64 bits"):
        kv.flat_to_paged(np.zeros(8, dtype=np.float32), 2**63, 4, 2)
    with pytest.raises(TypeError):
        kv.flat_to_paged(np.zeros(8, dtype=np.float64), 2, 2, 2)
    with pytest.raises(TypeError):
        kv.flat_to_paged(np.zeros((2, 4), dtype=np.float32), 2, 2, 2)


def test_results_own_their_memory():
    flat = np.arange(8, dtype=np.float32)
    k, v = kv.flat_to_paged(flat, 1, 2, 2)
    flat[:] = -1
    assert k[0] == 0 and v[0] == 4
