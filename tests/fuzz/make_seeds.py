"""Writes the seed inputs of the fuzz targets into tests/fuzz/corpus/<target>/ from a small engine
directory made through the Python module (run after scripts/build, from the repository root):

    PYTHONPATH=python .venv/bin/python tests/fuzz/make_seeds.py

Seeds are named seed-*; inputs kept from findings are named after the bug they caught and are
never overwritten here.
"""

import io
import os
import struct
import sys
import tarfile
import tempfile

import numpy as np

import keelvault._native as native
from keelvault import per_token_key

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "seed-" + name), "wb") as f:
        f.write(data)


def first_record(segment):
    return segment[8:8 + 4 + struct.unpack_from("<I", segment, 8)[0]]


def main():
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "e")
        eng = native.Engine(path)
        rng = np.random.default_rng(7)
        ids = []
        for i, salience in enumerate([10.0, 60.0, 95.0, 10.0]):  # Draft, Validated, Core: plain and zstd
            eng.set_value_precision(["q4", "f16", "f32", "q4"][i])
            key = per_token_key(rng.standard_normal((2, 8)).astype(np.float32))
            ids.append(eng.mem_write_pack(i + 1, key, [(0, rng.standard_normal(8).astype(np.float32))], salience,
                                          text=f"text {i} \u00e9"))
        for i, pack in enumerate(ids):
            if i != 2:  # the pack exported below keeps the image without token ids
                eng.add_pack_tokens(pack, "m" if i % 2 else b"model", list(range(i * 7, i * 7 + 20 + 16 * i)))
        eng.add_pack_edge(ids[0], ids[1], 3)
        eng.add_pack_edge(ids[2], ids[1], 2)
        eng.delete_pack(ids[3])
        eng.store_synapsis(1, 2, np.ones(6, dtype=np.float32), np.ones(6, dtype=np.float32), 0.5, 2, 3)
        eng.schedule_evict_draft(1.7e9, 3, 15.0)
        eng.snapshot(os.path.join(tmp, "snap.tar"))
        if hasattr(eng, "export_pack"):
            put("pack_image_fuzz", "pack", bytes(eng.export_pack(ids[2])))
            put("pack_image_fuzz", "pack-tokens", bytes(eng.export_pack(ids[1])))
        del eng
        native.Engine(path, vamana_threshold=2)  # the graph index is built and saved at open
        files = {n: open(os.path.join(path, n), "rb").read() for n in os.listdir(path)
                 if os.path.isfile(os.path.join(path, n))}

        segment = files["segment_000000.kvl"]
        put("segment_fuzz", "engine", segment)
        put("segment_fuzz", "header-only", segment[:8])
        rec = first_record(segment)
        put("cell_record_fuzz", "v2-key", b"\x01" + rec)
        rest = segment[8 + len(rec):]
        put("cell_record_fuzz", "v2-layer", b"\x01" + rest[:4 + struct.unpack_from("<I", rest, 0)[0]])
        put("text_store_fuzz", "engine", files["text_store.bin"])
        put("deletion_log_fuzz", "engine", files["deletion_log.bin"])
        put("prefix_index_fuzz", "engine", files["prefix_index.bin"])
        put("trace_log_fuzz", "engine", files["trace.wal"])
        put("adapter_bank_fuzz", "engine", files["synaptic.kvl"])
        if "vamana.idx" in files:
            put("vamana_fuzz", "engine", files["vamana.idx"])
        put("schedule_fuzz", "engine", files["scheduled_actions.json"])
        put("schedule_fuzz", "empty", b'{\n  "next_id": 1,\n  "entries": []\n}')
        snap = open(os.path.join(tmp, "snap.tar"), "rb").read()
        put("tar_fuzz", "snapshot", snap)
        with tarfile.open(fileobj=io.BytesIO(snap)) as tar:
            put("manifest_fuzz", "snapshot", tar.extractfile("manifest.json").read())
    missing = [t for t in ("vamana_fuzz",) if not os.path.isdir(os.path.join(HERE, "corpus", t))]
    if missing:
        sys.exit(f"no seed for {missing}")


if __name__ == "__main__":
    main()
