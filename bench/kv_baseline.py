"""Pieces the KV-cache benchmarks share (bench/real_model_bench.py, bench/store_scale_bench.py):
the store a user would otherwise write, the floor a durable put is set against, the pre-encoded
sentence encoder, the prompt corpus and the docs page's sections."""

from __future__ import annotations

import os
import sqlite3
import statistics
import time
from pathlib import Path

import numpy as np

LEVEL_BYTES = 512 << 20  # memory touched and freed before each timed write (level_free_pages)


def dir_bytes(path: Path) -> int:
    return sum(f.stat().st_size for f in Path(path).rglob("*") if f.is_file())


def ms(values) -> str:
    return f"{statistics.median(values) * 1e3:.1f}"


def level_free_pages(nbytes: int = LEVEL_BYTES) -> None:
    """Touches and frees nbytes of memory just before a timed write.

    On this VM, writing into memory pages freed a moment ago is several times faster than into
    others (47 MB: about 35 ms against 100 to 260 ms), so a write's time depends on what the work
    before it happened to free. Every timed write (put, bare write, the baseline's put) is preceded
    by this, so that all of them start from the same state: recently freed pages to spare, as in a
    process that runs a model between its writes."""
    np.ones(max(1, nbytes // 4), dtype=np.float32)  # freed at once


def bare_append_fsync(path: Path, nbytes: int, level: int = LEVEL_BYTES) -> float:
    """Seconds to append nbytes to `path` and fsync it: the floor for a durable put.

    The file is kept through the run and grows like a store's segment files, rather than being a
    new file deleted after each measurement (which would hand its pages back for the next one)."""
    data = os.urandom(min(nbytes, 1 << 20)) * (nbytes // (1 << 20) + 1)
    level_free_pages(level)
    t = time.perf_counter()
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    try:
        view = memoryview(data)[:nbytes]
        while view:
            view = view[os.write(fd, view):]
        os.fsync(fd)
    finally:
        os.close(fd)
    return time.perf_counter() - t


def evict(path: Path) -> None:
    """Drops the page cache's pages of path, or of every file under it (posix_fadvise DONTNEED
    after fdatasync; no root needed, other files untouched), so that the next read comes from the
    disk."""
    path = Path(path)
    for f in [path] if path.is_file() else path.rglob("*"):
        if f.is_file():
            fd = os.open(f, os.O_RDONLY)
            try:
                os.fdatasync(fd)
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            finally:
                os.close(fd)


class PreEncoded:
    """A SentenceEncoder with one text's answers worked out ahead of time, so that a timed put
    measures storing, not encoding the document (the same for both stores; it is timed on its
    own). Anything not prepared (a prompt given to find) is encoded when asked, as usual."""

    def __init__(self, encoder):
        self.encoder = encoder
        self.key_space = encoder.key_space
        self.ready: dict[str, tuple[np.ndarray, np.ndarray]] = {}

    def prepare(self, text: str) -> float:
        """Encodes text (its vector and its passages); returns the seconds it took."""
        enc = self.encoder
        t = time.perf_counter()
        vector = enc.embed(text)
        # A text of one passage that fits the model's window: its only passage is the text itself,
        # computed the same way, so it is not run through the model twice.
        n = len(enc._ids(text))
        passages = vector[None] if n <= min(enc.passage_tokens, enc.window - 2) else enc.passages(text)
        self.ready = {text: (vector, passages)}
        return time.perf_counter() - t

    def prepare_many(self, texts: list[str], workers: int = 3) -> list[float]:
        """Encodes all texts ahead of time in `workers` processes of one torch thread each (the
        same computation as prepare, in parallel); returns the seconds each took."""
        import multiprocessing

        with multiprocessing.get_context("spawn").Pool(workers, initializer=_encoder_worker_init,
                                                       initargs=(self.encoder.name,)) as pool:
            done = pool.map(_encoder_worker_encode, texts, chunksize=8)
        self.ready = {text: (vector, passages) for text, (vector, passages, _) in zip(texts, done)}
        return [seconds for _, _, seconds in done]

    def embed(self, text: str) -> np.ndarray:
        got = self.ready.get(text)
        return got[0] if got is not None else self.encoder.embed(text)

    def passages(self, text: str) -> np.ndarray:
        got = self.ready.get(text)
        return got[1] if got is not None else self.encoder.passages(text)

    def __call__(self, text: str) -> np.ndarray:
        return self.encoder(text)


_worker: PreEncoded | None = None


def _encoder_worker_init(name: str) -> None:
    import torch

    from keelvault.encoders import SentenceEncoder

    global _worker
    torch.set_num_threads(1)
    _worker = PreEncoded(SentenceEncoder(name))


def _encoder_worker_encode(text: str) -> tuple[np.ndarray, np.ndarray, float]:
    assert _worker is not None
    seconds = _worker.prepare(text)
    vector, passages = _worker.ready[text]
    return vector, passages, seconds


def cache_pairs(cache) -> list[tuple]:
    """(K, V) per layer of a DynamicCache or of a list of pairs."""
    layers = getattr(cache, "layers", None)
    return [(la.keys, la.values) for la in layers] if layers is not None else [(k, v) for k, v in cache]


class BaselineStore:
    """What a user would otherwise write: a safetensors file (f16) per cache + fsync of it and its
    folder, token ids, the text, the dtype and the document vector in SQLite (synchronous=FULL, one
    transaction per put), FAISS (inner product) over the document vectors, rebuilt from SQLite on
    open.

    match: the longest stored prefix by SQLite's index, without reading every row: the token ids
    are also kept as big-endian int32 bytes in an indexed column, whose order is the ids' order, and
    the longest common prefix with the prompt is with one of its two neighbours in that order (every
    row between another row and the prompt shares at least their common prefix)."""

    def __init__(self, root: Path, model, encoder, dim: int = 384):
        import faiss

        faiss.omp_set_num_threads(1)  # one thread, as the store answers a query on one
        self.root, self.model, self.encoder = Path(root), model, encoder
        self.root.mkdir(parents=True, exist_ok=True)
        self.db = sqlite3.connect(self.root / "meta.sqlite")
        self.db.execute("PRAGMA synchronous=FULL")
        self.db.execute("CREATE TABLE IF NOT EXISTS packs (id INTEGER PRIMARY KEY, n_tokens INTEGER, "
                        "token_key BLOB, text TEXT, file TEXT, dtype TEXT, vector BLOB)")
        self.db.execute("CREATE INDEX IF NOT EXISTS packs_by_tokens ON packs (token_key)")
        self.db.commit()
        self.index = faiss.IndexIDMap(faiss.IndexFlatIP(dim))
        rows = self.db.execute("SELECT id, vector FROM packs").fetchall()
        if rows:
            ids = np.array([r[0] for r in rows], dtype=np.int64)
            vectors = np.frombuffer(b"".join(r[1] for r in rows), dtype=np.float32).reshape(len(rows), dim)
            self.index.add_with_ids(vectors, ids)

    @staticmethod
    def _fsync(path: Path) -> None:
        fd = os.open(path, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)

    @staticmethod
    def _token_key(ids) -> bytes:
        return np.asarray(ids, dtype=">i4").tobytes()

    def _vector(self, text: str) -> np.ndarray:
        v = np.asarray(self.encoder.embed(text), dtype=np.float32)
        return (v / (np.linalg.norm(v) + 1e-12))[None]

    def put(self, ids, cache, text: str) -> int:
        import torch
        from safetensors.torch import save_file

        pairs = cache_pairs(cache)
        (pack_id,) = self.db.execute("SELECT COALESCE(MAX(id), 0) + 1 FROM packs").fetchone()
        tensors = {}
        for i, (k, v) in enumerate(pairs):
            tensors[f"k{i}"] = k[0].to(dtype=torch.float16).contiguous()
            tensors[f"v{i}"] = v[0].to(dtype=torch.float16).contiguous()
        vector = self._vector(text)
        file = self.root / f"{pack_id}.safetensors"
        save_file(tensors, str(file))
        self._fsync(file)
        self._fsync(self.root)
        self.db.execute("INSERT INTO packs VALUES (?, ?, ?, ?, ?, ?, ?)",
                        (pack_id, len(ids), self._token_key(ids), text, file.name,
                         str(pairs[0][0].dtype).removeprefix("torch."), vector.tobytes()))
        self.db.commit()
        self.index.add_with_ids(vector, np.array([pack_id], dtype=np.int64))
        return pack_id

    def match(self, ids) -> tuple[int | None, int]:
        key = self._token_key(ids)
        q = np.asarray(ids, dtype=np.int64)
        best, best_n = None, 0
        for sql in ("SELECT id, token_key FROM packs WHERE token_key <= ? ORDER BY token_key DESC LIMIT 1",
                    "SELECT id, token_key FROM packs WHERE token_key >= ? ORDER BY token_key ASC LIMIT 1"):
            row = self.db.execute(sql, (key,)).fetchone()
            if row is None:
                continue
            stored = np.frombuffer(row[1], dtype=">i4")
            m = min(stored.size, q.size)
            diff = np.flatnonzero(stored[:m] != q[:m])
            n = int(diff[0]) if diff.size else m
            if n > best_n:
                best, best_n = int(row[0]), n
        return best, best_n

    def find(self, text: str, k: int = 3):
        scores, ids = self.index.search(self._vector(text), k)
        out = []
        for score, pack_id in zip(scores[0], ids[0]):
            if pack_id < 0:
                continue
            (t,) = self.db.execute("SELECT text FROM packs WHERE id = ?", (int(pack_id),)).fetchone()
            out.append((int(pack_id), float(score), t))
        return out

    def load(self, pack_id: int, upto: int | None = None):
        """The cache as a DynamicCache in the dtype it was put in; with upto, only the first upto
        tokens are read (safetensors slices read only the bytes they cover). safetensors maps the
        file and reads it only when the tensors are touched, so every tensor is copied out here:
        the cache is in memory when load returns, as the store's is (otherwise the reading would
        only move to the model's first step)."""
        import torch
        from safetensors import safe_open
        from safetensors.torch import load_file
        from transformers import DynamicCache

        file, dtype, n = self.db.execute("SELECT file, dtype, n_tokens FROM packs WHERE id = ?", (pack_id,)).fetchone()
        dtype = getattr(torch, dtype)
        path = str(self.root / file)
        cache = DynamicCache(config=self.model.config)
        if upto is None or upto >= n:
            tensors = load_file(path)
            for i in range(len(tensors) // 2):
                cache.update(tensors[f"k{i}"][None].to(dtype, copy=True), tensors[f"v{i}"][None].to(dtype, copy=True), i)
            return cache
        with safe_open(path, framework="pt") as f:
            for i in range(len(f.keys()) // 2):
                k = f.get_slice(f"k{i}")[:, :upto]
                v = f.get_slice(f"v{i}")[:, :upto]
                cache.update(k[None].to(dtype, copy=True), v[None].to(dtype, copy=True), i)
        return cache


# ---- prompts ----


def token_stream(tokenizer) -> list[int]:
    """The standard library's reference topics, one after another, as token ids."""
    from pydoc_data.topics import topics

    text = "\n\n".join(topics[name].strip() for name in sorted(topics))
    return tokenizer(text, add_special_tokens=False, verbose=False)["input_ids"]


def window_starts(stream_len: int, n: int, need: int) -> list[int]:
    """n starts of windows of `need` tokens, evenly spaced over the corpus (distinct starts)."""
    span = stream_len - need
    if span < n:
        raise SystemExit(f"corpus of {stream_len} tokens is too short for {n} windows of {need}")
    return [i * span // n for i in range(n)]


def windows(stream: list[int], n: int, need: int) -> list[list[int]]:
    """n windows of `need` tokens, evenly spaced over the corpus (distinct starts, so distinct prefixes)."""
    return [stream[at:at + need] for at in window_starts(len(stream), n, need)]


# ---- the docs page ----


def write_section(path: Path, name: str, lines: list[str], title: str = "# Real-model benchmarks") -> None:
    """Replaces the part of the page between `<!-- name: begin -->` and `<!-- name: end -->` with
    lines (appended when the page has no such part yet), leaving the rest as it is."""
    begin, end = f"<!-- {name}: begin -->", f"<!-- {name}: end -->"
    body = "\n".join([begin, *lines, end])
    text = Path(path).read_text() if Path(path).exists() else f"{title}\n"
    if begin in text and end in text and text.index(begin) < text.index(end):
        head, rest = text.split(begin, 1)
        text = head + body + rest.split(end, 1)[1]
    else:
        text = text.rstrip("\n") + "\n\n" + body + "\n"
    Path(path).parent.mkdir(parents=True, exist_ok=True)
    Path(path).write_text(text)
