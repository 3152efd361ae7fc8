"""Keelvault beyond one machine: owners sharded over a Ray cluster, one engine per shard on its
node's local disk, checkpoints in an S3-compatible bucket. Importing this package imports Ray and
boto3; `import keelvault` alone imports neither."""

from keelvault.cluster.checkpoints import CheckpointBucket, CheckpointRef
from keelvault.cluster.errors import (
    CheckpointDigestError,
    CheckpointError,
    ClusterError,
    ForeignCheckpointError,
    PackNotFoundError,
    ShardUnavailableError,
    UnknownBucketError,
    UnknownOwnerError,
    UnknownShardError,
)
from keelvault.cluster.placement import ShardMap, rendezvous, split_pack_id
from keelvault.cluster.store import ShardedStore

__all__ = [
    "CheckpointBucket",
    "CheckpointDigestError",
    "CheckpointError",
    "CheckpointRef",
    "ClusterError",
    "ForeignCheckpointError",
    "PackNotFoundError",
    "ShardMap",
    "ShardUnavailableError",
    "ShardedStore",
    "UnknownBucketError",
    "UnknownOwnerError",
    "UnknownShardError",
    "rendezvous",
    "split_pack_id",
]
