// Result builders shared by the lifecycle methods of Engine and by CheckpointRepository.
#pragma once

#include "engine/api.hpp"
#include "python/convert.hpp"

namespace kvl::py {

// {magic, format_version, created_at, pack_count, owner_count, sha256, quantization_codec,
// key_codec}, in that order.
PyRef manifest_dict(const SnapshotManifest& m);
// {label, seq, path, manifest}; the path with invalid UTF-8 replaced.
PyRef checkpoint_dict(const CheckpointInfo& info);

}  // namespace kvl::py
