"""Text encoders that key stored documents and prompts by meaning.

    from keelvault.encoders import SentenceEncoder
    enc = SentenceEncoder()                     # sentence-transformers/all-MiniLM-L6-v2 from the hub
    enc = SentenceEncoder("sentence-transformers/all-mpnet-base-v2")   # any other, by name or folder
    v = enc.embed("when does the finally clause run?")   # (dim,) float32, unit length
    p = enc.passages(long_text)                 # (n_passages, dim), one unit vector per passage

A `SentenceEncoder` loads an encoder model the way users load models (`from_pretrained(name)`:
a hub name, which the local hub cache answers once downloaded, or a folder) and pools its last
hidden state the way the model's own sentence configuration says (mean of the tokens unless the
model's "1_Pooling/config.json" asks for its first token), then normalises. Nothing here changes
the process's environment.

What a store needs of an encoder (`KVCacheStore(encoder=...)`): either an object with `embed`
and `passages` as here, or any callable from a text to an (n_tokens, dim) array of token rows
(the store pools those itself), or to one (dim,) vector.
"""

from __future__ import annotations

import json
import os
from typing import Any

import numpy as np
import numpy.typing as npt

__all__ = ["DEFAULT_ENCODER", "SentenceEncoder"]

DEFAULT_ENCODER = "sentence-transformers/all-MiniLM-L6-v2"


def _unit_rows(a: Any) -> npt.NDArray[np.float32]:
    a = np.asarray(a, dtype=np.float32)
    norms = np.linalg.norm(a, axis=-1, keepdims=True)
    if not np.all(np.isfinite(norms)) or np.any(norms == 0):
        raise ValueError("the encoder gave a vector of length zero, NaN or infinity")
    return np.ascontiguousarray(a / norms, dtype=np.float32)


def passage_starts(n_tokens: int, size: int, stride: int) -> list[int]:
    """Where the overlapping passages of a text of `n_tokens` tokens begin: every `stride`
    tokens, the last one moved back so that it ends with the text (one passage when the text
    is no longer than `size`)."""
    if n_tokens <= size:
        return [0]
    starts = list(range(0, n_tokens - size + 1, stride))
    if starts[-1] + size < n_tokens:
        starts.append(n_tokens - size)
    return starts


class SentenceEncoder:
    """Unit sentence vectors of texts from a Hugging Face encoder model.

    name_or_path: a model on the hub (default `sentence-transformers/all-MiniLM-L6-v2`) or a
        local folder holding one, loaded with `AutoModel.from_pretrained` in float32.
    passage_tokens, passage_stride: the passages `passages` cuts a text into (the default, 256
        tokens every 128, put the right document first most often on the project's benchmark).
    revision: a hub revision to pin (a branch, tag or commit), as `from_pretrained` takes it.

    `embed(text)` is the text's vector: the pooled token rows of the whole text (texts longer
    than the model's window are read window by window and all their tokens pooled together).
    `passages(text)` gives one vector per passage. `key_space` names the model, its pooling and
    the passages, so that a store never compares vectors of two different encoders.

    OSError: the model cannot be found or downloaded (the message says which and why).
    """

    def __init__(self, name_or_path: str | os.PathLike[str] = DEFAULT_ENCODER, *, passage_tokens: int = 256,
                 passage_stride: int = 128, revision: str | None = None):
        import torch
        from transformers import AutoModel, AutoTokenizer

        name = os.fspath(name_or_path)
        if not isinstance(name, str) or not name.strip():
            raise ValueError(f"name_or_path must name a model or a folder; got {name_or_path!r}")
        for arg, value in (("passage_tokens", passage_tokens), ("passage_stride", passage_stride)):
            if isinstance(value, bool) or not isinstance(value, int) or value < 1:
                raise ValueError(f"{arg} must be a positive integer; got {value!r}")
        if passage_stride > passage_tokens:
            raise ValueError(f"passage_stride ({passage_stride}) must not exceed passage_tokens ({passage_tokens}): "
                             "passages would leave tokens out")
        kw: dict[str, Any] = {} if revision is None else {"revision": revision}
        try:
            self.tokenizer = AutoTokenizer.from_pretrained(name, **kw)
            self.model = AutoModel.from_pretrained(name, dtype=torch.float32, **kw).eval()
        except (OSError, ValueError) as e:
            raise OSError(f"cannot load the encoder model {name!r}: {e}") from e
        self._torch = torch
        self.name = name
        self.dim = int(self.model.config.hidden_size)
        self.pooling, window = self._sentence_config(name, kw)
        limit = int(getattr(self.model.config, "max_position_embeddings", 512) or 512)
        self.window = max(8, min(window or limit, limit))
        if passage_tokens > limit - 2:
            raise ValueError(f"passage_tokens ({passage_tokens}) exceeds what the model reads at once "
                             f"({limit - 2} tokens)")
        self.passage_tokens = passage_tokens
        self.passage_stride = passage_stride
        self.key_space = f"{name}/{self.pooling}/passages-{passage_tokens}-{passage_stride}"

    @staticmethod
    def _sentence_config(name: str, kw: dict[str, Any]) -> tuple[str, int | None]:
        """(pooling, window) from the model's sentence configuration files where it has them:
        "mean" and the model's own window otherwise."""
        from transformers.utils import cached_file

        def read(file: str) -> dict[str, Any]:
            try:
                path = cached_file(name, file, _raise_exceptions_for_missing_entries=False,
                                   _raise_exceptions_for_connection_errors=False, **kw)
            except OSError:
                return {}
            if not path:
                return {}
            try:
                with open(path, encoding="utf-8") as f:
                    value = json.load(f)
            except (OSError, ValueError):
                return {}
            return value if isinstance(value, dict) else {}

        pooling = "cls" if read("1_Pooling/config.json").get("pooling_mode_cls_token") is True else "mean"
        window = read("sentence_bert_config.json").get("max_seq_length")
        window = window if isinstance(window, int) and not isinstance(window, bool) and window >= 8 else None
        return pooling, window

    def _ids(self, text: str) -> list[int]:
        if not isinstance(text, str):
            raise TypeError(f"the encoder takes a str; got {type(text).__name__}")
        # No truncation and no length warning: long texts are read window by window.
        return list(self.tokenizer(text, add_special_tokens=False, verbose=False)["input_ids"])

    def _hidden(self, ids: list[int]) -> Any:
        """The last hidden state of one window (with the model's markers around it)."""
        torch = self._torch
        cls, sep = self.tokenizer.cls_token_id, self.tokenizer.sep_token_id
        chunk = [t for t in (cls,) if t is not None] + ids + [t for t in (sep,) if t is not None]
        with torch.inference_mode():
            return self.model(input_ids=torch.tensor([chunk])).last_hidden_state[0]

    def _pool(self, hidden: Any) -> Any:
        return hidden[0] if self.pooling == "cls" else hidden.mean(0)

    def embed(self, text: str) -> npt.NDArray[np.float32]:
        """The unit vector of the whole text. ValueError: the text has no tokens."""
        ids = self._ids(text)
        if not ids:
            raise ValueError("the text has no tokens to encode")
        step = self.window - 2
        if len(ids) <= step:
            return _unit_rows(self._pool(self._hidden(ids)).numpy()[None])[0]
        # Longer than one window: the tokens of every window pooled together (first tokens
        # for "cls" pooling), so that every part of the text counts as much as its length.
        torch = self._torch
        parts = [self._hidden(ids[at:at + step]) for at in range(0, len(ids), step)]
        if self.pooling == "cls":
            pooled = torch.stack([h[0] for h in parts]).mean(0)
        else:
            pooled = torch.cat([h[1:-1] for h in parts]).mean(0)
        return _unit_rows(pooled.numpy()[None])[0]

    def passages(self, text: str) -> npt.NDArray[np.float32]:
        """(n_passages, dim) unit vectors of the text's overlapping passages (see
        passage_starts). ValueError: the text has no tokens."""
        ids = self._ids(text)
        if not ids:
            raise ValueError("the text has no tokens to encode")
        size, stride = self.passage_tokens, self.passage_stride
        rows = [self._pool(self._hidden(ids[at:at + size])).numpy() for at in passage_starts(len(ids), size, stride)]
        return _unit_rows(np.stack(rows))

    def token_rows(self, text: str) -> Any:
        """The text's token rows as the model gives them, (n_tokens, dim), without its markers
        (texts longer than the window read window by window)."""
        ids = self._ids(text)
        step = self.window - 2
        parts = [self._hidden(ids[at:at + step])[1:-1] for at in range(0, len(ids), step)]
        return self._torch.cat(parts) if parts else self._torch.zeros((0, self.dim))

    def __call__(self, text: str) -> npt.NDArray[np.float32]:
        """The text's token rows, (n_tokens, dim) float32, one unit row per token without the
        model's markers: the per-token form, for callers that score tokens themselves."""
        rows = self.token_rows(text)
        if rows.shape[0] == 0:
            return np.zeros((0, self.dim), dtype=np.float32)
        return _unit_rows(rows.numpy())
