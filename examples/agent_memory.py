"""The main job: an agent keeps the KV caches of its prompts and reuses them.

An inference server computes a prompt's KV cache once, stores it as a pack under a per-token
retrieval key, and for a later prompt finds the stored caches most relevant to it instead of
recomputing them. The example also shows governance, trace links, durability and a snapshot.

Run with:  scripts/demo   (or PYTHONPATH=python .venv/bin/python examples/agent_memory.py)
"""

import os
import shutil
import sys
import tempfile

import numpy as np

import keelvault as kv

N_LAYERS = 4
N_TOKENS = 16
HEAD_DIM = 64
rng = np.random.default_rng(0)


def fake_prefill(topic_vector):
    """Stand-in for a model's prefill: token keys near a topic, and per-layer KV payloads."""
    tokens = (topic_vector + 0.3 * rng.standard_normal((N_TOKENS, HEAD_DIM))).astype(np.float32)
    layers = [(layer, rng.standard_normal(2 * N_TOKENS * HEAD_DIM).astype(np.float32)) for layer in range(N_LAYERS)]
    return tokens, layers


def main():
    root = tempfile.mkdtemp(prefix="keelvault-demo-")
    path = os.path.join(root, "engine")
    engine = kv.Engine(path)
    print(f"opened {engine!r}")

    topics = {name: rng.standard_normal(HEAD_DIM).astype(np.float32) for name in ("billing", "travel", "recipes")}
    pack_of = {}
    for name, vec in topics.items():
        tokens, layers = fake_prefill(vec)
        pack_of[name] = engine.mem_write_pack_tokens(
            owner=7, token_matrix=tokens, layer_payloads=layers, salience=60.0, text=f"conversation about {name}"
        )
    print("stored packs:", pack_of, "durable offset:", engine.durable_offset())

    # A new prompt about travel: find the cached prefill instead of recomputing it.
    query_tokens, _ = fake_prefill(topics["travel"])
    header = np.zeros(kv.ENCODING_HEADER_SIZE, dtype=np.float32)
    header[0] = kv.ENCODING_SENTINEL
    header[kv.ENCODING_DIM_IDX] = HEAD_DIM
    query = np.concatenate([header, query_tokens.ravel()])
    hits = engine.mem_read_pack(query, 2, owner=7)
    for h in hits:
        layers = {layer["layer_idx"]: layer["data"].shape for layer in h["layers"]}
        print(f"hit pack {h['pack_id']} score {h['score']:.3f} tier {h['tier']} text {engine.pack_text(h['pack_id'])!r}")
        print(f"    layers: {layers}")
    assert hits and hits[0]["pack_id"] == pack_of["travel"]

    # Relations and governance.
    engine.add_pack_link(pack_of["travel"], pack_of["billing"])
    print("links of travel:", engine.pack_links(pack_of["travel"]))
    engine.advance_days(30)
    print("importance after 30 days:", {n: round(engine.pack_importance(p), 2) for n, p in pack_of.items()})

    # A durable snapshot, restored into a fresh directory.
    archive = os.path.join(root, "engine.tar")
    manifest = engine.snapshot(archive)
    restored = kv.Engine.restore_from(archive, os.path.join(root, "restored"))
    print("snapshot digest", manifest["sha256"][:16], "... restored packs:", restored.pack_count())
    print("status:", engine.status())
    del engine, restored
    shutil.rmtree(root)
    return 0


if __name__ == "__main__":
    sys.exit(main())
