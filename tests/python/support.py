"""Builders shared by the engine tests: encoded per-token keys, payloads and pack writes."""

import numpy as np

HEADER = 64


def encode(tokens):
    """The per-token encoding of a (n_tokens, dim) matrix: 64-slot header, then the rows."""
    tokens = np.asarray(tokens, dtype=np.float32)
    if tokens.ndim == 1:
        tokens = tokens.reshape(-1, 1)
    n, dim = tokens.shape
    key = np.zeros(HEADER + n * dim, dtype=np.float32)
    key[0] = -1e9
    key[33] = dim
    key[HEADER:] = tokens.ravel()
    return key


def random_key(rng, n_tokens=4, dim=16):
    return encode(rng.standard_normal((n_tokens, dim)).astype(np.float32))


def payloads(rng, n_layers=2, size=32):
    return [(i, rng.standard_normal(size).astype(np.float32)) for i in range(n_layers)]


def write_packs(engine, rng, count, owner=1, dim=16, **kw):
    """Writes `count` packs with random keys; returns (ids, keys)."""
    ids, keys = [], []
    for _ in range(count):
        key = random_key(rng, dim=dim)
        ids.append(engine.mem_write_pack(owner, key, payloads(rng), 10.0, **kw))
        keys.append(key)
    return ids, keys


def strided(n=8):
    """A float32 array that is neither C- nor Fortran-contiguous."""
    return np.arange(2 * n, dtype=np.float32)[::2]


def misaligned(a):
    """A copy of a 1-D float32 array whose data starts at an odd byte address."""
    buf = np.empty(a.nbytes + 1, dtype=np.uint8)
    out = buf[1:].view(np.float32)
    out[:] = a
    assert not out.flags.aligned
    return out
