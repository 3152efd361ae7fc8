"""Placement of owners on shards and the layout of store-wide pack ids. Pure Python, no Ray.

Rendezvous (highest-random-weight) hashing: every (owner, shard) pair gets a 64-bit weight and an
owner lives on the shard with the highest weight. Adding a shard moves only the owners whose new
highest weight is the new shard; removing none moves nobody else.

A store-wide pack id packs three fields into 64 bits: the shard (12 bits), the shard's epoch
(12 bits; it grows each time the shard is restored from a checkpoint) and the engine's own pack
id (40 bits). The epoch keeps an id of a pack that was lost with a node from naming the
different pack that the restored shard later writes under the same engine id.
"""

from __future__ import annotations

import hashlib
from dataclasses import dataclass, field

SHARD_BITS = 12
EPOCH_BITS = 12
LOCAL_BITS = 40
MAX_SHARDS = 1 << SHARD_BITS
MAX_EPOCHS = 1 << EPOCH_BITS
MAX_LOCAL = (1 << LOCAL_BITS) - 1
U64_MAX = (1 << 64) - 1


def check_u64(value, name: str) -> int:
    """The engine's rule for unsigned 64-bit arguments, applied before anything is routed."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"argument '{name}': expected int, got {type(value).__name__}")
    if value < 0 or value > U64_MAX:
        raise OverflowError(f"argument '{name}': {value} is out of range for an unsigned 64-bit integer")
    return value


def weight(owner: int, shard: int) -> int:
    digest = hashlib.blake2b(owner.to_bytes(8, "little") + shard.to_bytes(4, "little"), digest_size=8).digest()
    return int.from_bytes(digest, "little")


def rendezvous(owner: int, shards) -> int:
    """The shard that holds `owner` among `shards` (ties, vanishingly rare, go to the lower id)."""
    best = None
    best_w = -1
    for s in sorted(shards):
        w = weight(owner, s)
        if w > best_w:
            best, best_w = s, w
    if best is None:
        raise LookupError("no shard to place an owner on")
    return best


def make_pack_id(shard: int, epoch: int, local: int) -> int:
    if not (0 <= shard < MAX_SHARDS and 0 <= epoch < MAX_EPOCHS and 0 <= local <= MAX_LOCAL):
        raise OverflowError(f"pack id fields out of range: shard={shard} epoch={epoch} local={local}")
    return (shard << (EPOCH_BITS + LOCAL_BITS)) | (epoch << LOCAL_BITS) | local


def split_pack_id(pack_id: int) -> tuple[int, int, int]:
    """(shard, epoch, engine pack id) of a store-wide pack id."""
    check_u64(pack_id, "pack_id")
    return (
        pack_id >> (EPOCH_BITS + LOCAL_BITS),
        (pack_id >> LOCAL_BITS) & (MAX_EPOCHS - 1),
        pack_id & MAX_LOCAL,
    )


@dataclass(frozen=True)
class ShardMap:
    """One version of the shard map. `active` shards hold owners; a `joining` shard is being
    filled by a move: owners that would land on it are still served by their old shard but take
    no writes until the map switches."""

    version: int
    active: tuple[int, ...]
    joining: tuple[int, ...] = field(default=())

    def place(self, owner: int) -> int:
        return rendezvous(owner, self.active)

    def moving(self, owner: int) -> bool:
        """True while a move is under way that takes `owner` to a joining shard."""
        return bool(self.joining) and rendezvous(owner, self.active + self.joining) in self.joining
