"""Building retrieval keys without writing the encoding header by hand."""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt

from keelvault._native import ENCODING_DIM_IDX, ENCODING_HEADER_SIZE, ENCODING_SENTINEL

__all__ = ["per_token_key"]


def per_token_key(tokens: npt.ArrayLike | Any) -> npt.NDArray[np.float32]:
    """The per-token key of an (n_tokens, dim) array: for writes and for per-token reads.

    Returns a new 1-D float32 array: a 64-float header (the sentinel at index 0, dim at index
    33, zeros elsewhere) followed by the rows, row-major. Accepts anything NumPy can read as a
    2-D array of real numbers, including CPU torch tensors (detached here). Raises ValueError
    for an array that is not 2-D, has no rows or no columns, or holds non-finite values (a NaN
    row would score nothing and an infinite one would swamp every comparison).
    """
    if hasattr(tokens, "detach"):
        tokens = tokens.detach().cpu()
    arr = np.asarray(tokens)
    if arr.ndim != 2:
        raise ValueError(f"per_token_key needs an (n_tokens, dim) array; got shape {arr.shape}")
    n, dim = arr.shape
    if n == 0 or dim == 0:
        raise ValueError(f"per_token_key needs at least one token of at least one float; got shape {arr.shape}")
    if not (np.issubdtype(arr.dtype, np.floating) or np.issubdtype(arr.dtype, np.integer)):
        raise ValueError(f"per_token_key needs real numbers; got dtype {arr.dtype}")
    key = np.zeros(ENCODING_HEADER_SIZE + n * dim, dtype=np.float32)
    key[0] = ENCODING_SENTINEL
    key[ENCODING_DIM_IDX] = dim
    with np.errstate(over="ignore", invalid="ignore"):  # overflow is reported just below
        key[ENCODING_HEADER_SIZE:] = arr.reshape(-1)
    if not np.isfinite(key[ENCODING_HEADER_SIZE:]).all():
        raise ValueError("per_token_key needs finite values; the array holds NaN or infinity")
    return key
