"""Errors of the sharded store. Every class pickles with its message, so a shard actor can raise
one and the caller catches it by its own type (Ray re-raises a remote exception as a subclass of
both its task-error type and the original class)."""

from keelvault import NotFoundError


class ClusterError(Exception):
    """Base of every error the sharded store raises on purpose."""

    def __reduce__(self):
        return (type(self), self.args)


class UnknownShardError(ClusterError, KeyError):
    """A shard id (or a pack id naming one) that the store does not have."""

    def __str__(self):
        return str(self.args[0]) if self.args else ""


class UnknownOwnerError(ClusterError, KeyError):
    """An owner that holds no packs, where the call needs one that does."""

    def __str__(self):
        return str(self.args[0]) if self.args else ""


class PackNotFoundError(ClusterError, NotFoundError):
    """A pack id that no shard holds: deleted, moved to another shard, or lost with a node. The
    engine's keelvault.NotFoundError (so also a KeyError), with `what` 'pack' and `id` the
    store-wide pack id."""

    def __init__(self, message: str = "", pack_id: int | None = None):
        super().__init__(message)
        self.what = "pack"
        self.id = pack_id

    def __reduce__(self):
        return (type(self), (str(self), self.id))

    def __str__(self):
        return str(self.args[0]) if self.args else ""


class ShardUnavailableError(ClusterError, TimeoutError):
    """A shard did not answer within the call's timeout (its node is gone and no restore finished
    in time, or its restore failed)."""


class CheckpointError(ClusterError):
    """A checkpoint could not be written, listed or read."""


class UnknownBucketError(CheckpointError):
    """The bucket does not exist or cannot be reached with the configured credentials."""


class CheckpointDigestError(CheckpointError):
    """A bucket object whose bytes do not hash to the digest its key and metadata name."""


class ForeignCheckpointError(CheckpointError):
    """A checkpoint that belongs to another store or another shard."""


class StaleMapError(ClusterError):
    """The caller routed with a shard-map version the shard no longer serves; the client
    refreshes its map and retries. Not seen by users."""


class OwnerMovingError(ClusterError):
    """The owner is being copied to a new shard; writes wait until the map switches. The client
    retries within its timeout. Not seen by users unless the move outlasts the timeout."""
