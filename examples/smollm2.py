"""SmolLM2-135M-Instruct and the default sentence encoder, loaded by name from the Hugging Face hub.

    from smollm2 import load_smollm2, load_minilm
    model, tokenizer = load_smollm2()       # eval mode, float32, one torch thread
    encoder = load_minilm()                 # sentence-transformers/all-MiniLM-L6-v2

Both are downloaded on first use into the hub's local cache (as any `from_pretrained` does) and
read from there afterwards.
"""

from __future__ import annotations

MODEL_NAME = "HuggingFaceTB/SmolLM2-135M-Instruct"


def load_smollm2(*, threads: int | None = 1, name: str = MODEL_NAME):
    """(model, tokenizer) of SmolLM2-135M-Instruct in float32, eval mode.

    float32 on purpose: `from_pretrained`'s default for this model is bfloat16, which prefills
    about six times slower on this CPU. threads: torch's intra-op thread count (None leaves it
    alone); one is the default because on a shared two-core machine two threads were measured
    ten times slower.
    """
    import torch
    from transformers import AutoModelForCausalLM, AutoTokenizer

    if threads is not None:
        torch.set_num_threads(threads)
    model = AutoModelForCausalLM.from_pretrained(name, dtype=torch.float32)
    tokenizer = AutoTokenizer.from_pretrained(name)
    model.eval()
    return model, tokenizer


def load_minilm(**kw):
    """The default sentence encoder of keelvault (all-MiniLM-L6-v2), by name from the hub."""
    from keelvault.encoders import SentenceEncoder

    return SentenceEncoder(**kw)


if __name__ == "__main__":
    import time

    t0 = time.perf_counter()
    model, tokenizer = load_smollm2()
    print(f"loaded {MODEL_NAME} ({model.config.model_type}, {sum(p.numel() for p in model.parameters())} "
          f"parameters, {model.dtype}) in {time.perf_counter() - t0:.1f} s")
