# Runs under the CPython 3.11 environment that has torch; skipped elsewhere.
import numpy as np
import pytest

torch = pytest.importorskip("torch")

from keelvault import _native as kv  # noqa: E402


def test_flat_to_paged_torch_matches_numpy():
    t = torch.arange(24, dtype=torch.float32)
    k, v = kv.flat_to_paged_torch(t, 2, 2, 2)
    k2, v2 = kv.flat_to_paged(t.numpy(), 2, 2, 2)
    assert np.array_equal(k, k2) and np.array_equal(v, v2)
    # Any contiguous shape is read in memory order; a grad-tracking tensor is detached.
    t2 = torch.arange(24, dtype=torch.float32, requires_grad=False).reshape(3, 8).requires_grad_()
    k3, _ = kv.flat_to_paged_torch(t2, 2, 2, 2)
    assert np.array_equal(k3, k)


def test_flat_to_paged_torch_checks():
    with pytest.raises(ValueError) as e:
        kv.flat_to_paged_torch(torch.zeros(8, dtype=torch.float64), 2, 2, 2)
    assert str(e.value) == (
        "flat_to_paged_torch requires float32; got dtype=torch.float64. "
        "Call tensor.to(torch.float32) before passing it in."
    )
    with pytest.raises(ValueError) as e:
        kv.flat_to_paged_torch(torch.zeros(4, 2, dtype=torch.float32).t(), 2, 2, 2)
    assert str(e.value) == (
        "flat_to_paged_torch requires a contiguous tensor; call tensor.contiguous() before passing it in."
    )
    with pytest.raises(ValueError) as e:
        kv.flat_to_paged_torch(torch.zeros(8, dtype=torch.float32, device="meta"), 2, 2, 2)
    assert str(e.value).startswith("flat_to_paged_torch requires a cpu tensor; got device='meta'.")
