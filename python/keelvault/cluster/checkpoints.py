"""Shard checkpoints in an S3-compatible bucket, through boto3.

An object is one engine snapshot archive (the engine's own tar with its SHA-256 content digest
in the manifest). Its key says which store and shard it belongs to, when it was taken and the
SHA-256 of the archive bytes:

    {prefix}/{store_id}/shard-{shard:04d}/{UTC time}-{seq:08d}-{sha256}.tar

for example `keelvault/3f2c.../shard-0001/20260114T093012.123456Z-00000007-9a0b....tar`. Keys of
one shard sort by time. The object's metadata repeats the store id, shard and digest. The digest
is checked twice: after upload (the object is read back and hashed; a mismatch deletes it) and
before any restore (the download is hashed before the engine sees it). Credentials, region and
endpoint come from boto3's usual settings; `client_kwargs` may add any `boto3.client` argument
(an `endpoint_url` for an S3-compatible server, for example).
"""

from __future__ import annotations

import datetime as _dt
import hashlib
import os
import re
from dataclasses import dataclass

from keelvault.cluster.errors import (
    CheckpointDigestError,
    CheckpointError,
    ForeignCheckpointError,
    UnknownBucketError,
)

_CHUNK = 1 << 20
_NAME = re.compile(r"^(\d{8}T\d{6}\.\d{6}Z)-(\d{8})-([0-9a-f]{64})\.tar$")


@dataclass(frozen=True)
class CheckpointRef:
    key: str
    shard: int
    taken_at: str  # UTC, "%Y%m%dT%H%M%S.%fZ"
    seq: int
    sha256: str
    size: int

    @property
    def taken_at_unix(self) -> float:
        t = _dt.datetime.strptime(self.taken_at, "%Y%m%dT%H%M%S.%fZ").replace(tzinfo=_dt.timezone.utc)
        return t.timestamp()


def file_sha256(path: str) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(_CHUNK):
            h.update(chunk)
    return h.hexdigest()


class CheckpointBucket:
    """The checkpoints of one store in one bucket. Cheap to build; one per shard actor."""

    def __init__(self, bucket: str, store_id: str, prefix: str = "keelvault", client_kwargs: dict | None = None):
        import boto3
        import botocore.exceptions

        self._botoerr = botocore.exceptions
        self.bucket = bucket
        self.store_id = store_id
        self.prefix = prefix.strip("/")
        self._client = boto3.client("s3", **(client_kwargs or {}))

    def check_bucket(self) -> None:
        """Raises UnknownBucketError unless the bucket exists and answers."""
        try:
            self._client.head_bucket(Bucket=self.bucket)
        except (self._botoerr.ClientError, self._botoerr.BotoCoreError) as e:
            raise UnknownBucketError(f"bucket {self.bucket!r} is not usable: {e}") from None

    def shard_prefix(self, shard: int) -> str:
        return f"{self.prefix}/{self.store_id}/shard-{shard:04d}/"

    def upload(self, shard: int, archive: str, seq: int) -> CheckpointRef:
        """Uploads one archive, reads it back and checks its digest; returns its reference."""
        digest = file_sha256(archive)
        taken = _dt.datetime.now(_dt.timezone.utc).strftime("%Y%m%dT%H%M%S.%fZ")
        key = f"{self.shard_prefix(shard)}{taken}-{seq:08d}-{digest}.tar"
        meta = {"keelvault-store": self.store_id, "keelvault-shard": str(shard), "sha256": digest}
        try:
            self._client.upload_file(archive, self.bucket, key, ExtraArgs={"Metadata": meta})
            got, size = self._hash_object(key)
        except (self._botoerr.ClientError, self._botoerr.BotoCoreError) as e:
            raise CheckpointError(f"upload of shard {shard} checkpoint to {self.bucket}/{key} failed: {e}") from None
        if got != digest:
            self._client.delete_object(Bucket=self.bucket, Key=key)
            raise CheckpointDigestError(
                f"checkpoint {self.bucket}/{key} read back with sha256 {got}, expected {digest}; object deleted"
            )
        return CheckpointRef(key, shard, taken, seq, digest, size)

    def _hash_object(self, key: str, out=None) -> tuple[str, int]:
        body = self._client.get_object(Bucket=self.bucket, Key=key)["Body"]
        h = hashlib.sha256()
        size = 0
        for chunk in body.iter_chunks(_CHUNK):
            h.update(chunk)
            size += len(chunk)
            if out is not None:
                out.write(chunk)
        return h.hexdigest(), size

    def list(self, shard: int) -> list[CheckpointRef]:
        """The shard's checkpoints, oldest first. Objects whose names do not follow the layout
        are not checkpoints and are left out."""
        refs = []
        prefix = self.shard_prefix(shard)
        try:
            pages = self._client.get_paginator("list_objects_v2").paginate(Bucket=self.bucket, Prefix=prefix)
            for page in pages:
                for obj in page.get("Contents", []):
                    m = _NAME.match(obj["Key"][len(prefix):])
                    if m:
                        refs.append(CheckpointRef(obj["Key"], shard, m[1], int(m[2]), m[3], obj["Size"]))
        except (self._botoerr.ClientError, self._botoerr.BotoCoreError) as e:
            raise CheckpointError(f"listing {self.bucket}/{prefix} failed: {e}") from None
        refs.sort(key=lambda r: (r.taken_at, r.seq))
        return refs

    def delete(self, ref: CheckpointRef) -> None:
        """Deletes one checkpoint object (an absent one is no error)."""
        try:
            self._client.delete_object(Bucket=self.bucket, Key=ref.key)
        except (self._botoerr.ClientError, self._botoerr.BotoCoreError) as e:
            raise CheckpointError(f"deleting checkpoint {self.bucket}/{ref.key} failed: {e}") from None

    def latest(self, shard: int) -> CheckpointRef | None:
        refs = self.list(shard)
        return refs[-1] if refs else None

    def ref_for_key(self, key: str) -> CheckpointRef:
        """The reference of an object given by key; the key must follow the layout."""
        if not key.startswith(f"{self.prefix}/"):
            raise ForeignCheckpointError(f"checkpoint key {key!r} is outside this store's prefix {self.prefix!r}")
        parts = key[len(self.prefix) + 1:].split("/")
        m = _NAME.match(parts[-1]) if len(parts) == 3 else None
        if m is None or not re.fullmatch(r"shard-\d{4}", parts[1]):
            raise CheckpointError(f"{key!r} is not a checkpoint key")
        if parts[0] != self.store_id:
            raise ForeignCheckpointError(f"checkpoint {key!r} belongs to store {parts[0]}, not {self.store_id}")
        return CheckpointRef(key, int(parts[1][6:]), m[1], int(m[2]), m[3], -1)

    def download(self, ref: CheckpointRef, shard: int, dest: str) -> None:
        """Downloads a checkpoint to `dest`, verified: it must belong to this store and shard and
        its bytes must hash to the digest of its key. On any failure `dest` does not exist."""
        if not ref.key.startswith(self.shard_prefix(shard)) or ref.shard != shard:
            raise ForeignCheckpointError(f"checkpoint {ref.key!r} is not one of shard {shard} of store {self.store_id}")
        try:
            head = self._client.head_object(Bucket=self.bucket, Key=ref.key)
            meta = head.get("Metadata", {})
            if meta.get("keelvault-store") != self.store_id or meta.get("keelvault-shard") != str(shard):
                raise ForeignCheckpointError(
                    f"checkpoint {ref.key!r} was written by store {meta.get('keelvault-store')!r} "
                    f"shard {meta.get('keelvault-shard')!r}, not store {self.store_id!r} shard {shard}"
                )
            with open(dest, "wb") as out:
                got, _ = self._hash_object(ref.key, out)
        except (self._botoerr.ClientError, self._botoerr.BotoCoreError) as e:
            _unlink(dest)
            raise CheckpointError(f"download of {self.bucket}/{ref.key} failed: {e}") from None
        except BaseException:
            _unlink(dest)
            raise
        if got != ref.sha256 or meta.get("sha256") != ref.sha256:
            _unlink(dest)
            raise CheckpointDigestError(
                f"checkpoint {self.bucket}/{ref.key} has sha256 {got}, its name says {ref.sha256}: not restored"
            )


def _unlink(path: str) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
