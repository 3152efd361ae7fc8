// Snapshot archives: a portable, self-verifying copy of one engine directory as a single tar
// stream holding `manifest.json` first and then every file of the directory under the member
// prefix `engine_state`. The manifest carries a SHA-256 content digest over the directory's
// files; a restore verifies magic, format version, codecs and digest before anything appears in
// the target directory.
//
// Content digest: SHA-256 over one record per regular file, files sorted by relative path
// compared component by component:
//
//   relative path bytes ("/"-joined, no leading "/") | 0x00 | u64 LE file length | file bytes
//
// Threads: none of these functions keeps state; writing an engine's directory is done under the
// caller's exclusive engine guard (Engine::snapshot), restoring works on a new directory.
//
// Failures are kvl::Error values: SnapshotIntegrity, NotASnapshot, UnsupportedSnapshotVersion,
// SnapshotCodecMismatch, or Io for file-system and archive errors, with the texts listed below.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>
#include <string_view>

#include "core/env.hpp"

namespace kvl {

struct SnapshotCodecs {
    std::string quantization;  // storage codec of the cells, always "q4"
    std::string key;           // retrieval-key codec, always "top5avg"
    bool operator==(const SnapshotCodecs&) const = default;
};

// Informational; a restore does not check them.
struct SnapshotStats {
    std::uint64_t pack_count = 0;
    std::uint64_t owner_count = 0;
    bool operator==(const SnapshotStats&) const = default;
};

struct SnapshotManifest {
    std::string magic;                // "kvl!"
    std::uint8_t format_version = 0;  // 1
    std::string created_at;           // "@" + whole seconds since the Unix epoch
    SnapshotCodecs codecs;
    SnapshotStats stats;
    std::string sha256;  // 64 lowercase hex characters
    bool operator==(const SnapshotManifest&) const = default;
};

namespace snapshot_format {
inline constexpr const char* kManifestName = "manifest.json";
inline constexpr const char* kTreePrefix = "engine_state";
inline constexpr const char* kMagic = "kvl!";
inline constexpr std::uint8_t kFormatVersion = 1;
inline constexpr const char* kQuantizationCodec = "q4";
inline constexpr const char* kKeyCodec = "top5avg";
inline constexpr std::uint64_t kMaxManifestBytes = 1048576;      // 1 MiB
inline constexpr std::uint64_t kMaxMemberBytes = 17179869184;   // 16 GiB
// Archive and file data move in blocks of this size, so memory stays flat whatever the size.
inline constexpr std::size_t kChunkBytes = 65536;
}  // namespace snapshot_format

// The manifest text: two-space pretty JSON, keys in the order magic, format_version,
// created_at, codecs {quantization, key}, stats {pack_count, owner_count}, sha256; no trailing
// newline. Throws SnapshotIntegrity "manifest serialize: ..." if JSON cannot carry a value.
std::string serialize_manifest(const SnapshotManifest& m);

// Parses manifest text. All keys are required, a key given twice or anything but whitespace
// after the value is an error, unknown keys are ignored. Failures are NotASnapshot
// "manifest parse: {what} at line {l} column {c}". Does not check magic, version or codecs.
SnapshotManifest parse_manifest(std::string_view text);

// The content digest of a directory as lowercase hex (the definition above). Throws Io.
std::string directory_digest_hex(Env& env, const std::filesystem::path& dir);

enum class ArchiveCreate {
    Truncate,   // replace whatever file is at out_path
    Exclusive,  // out_path must not exist yet (O_EXCL): Io with EEXIST otherwise
};

// Writes the archive of engine_dir to out_path and returns its manifest.
//  - out_path inside engine_dir (after resolving both; a relative out_path against the working
//    directory) is SnapshotIntegrity "out_path ({out_path}) is inside engine_dir ({engine_dir});
//    pick a path outside the engine directory", and nothing is written.
//  - Members under engine_state/ follow the sorted digest order, a directory just before its
//    contents; symbolic links are followed; long names use pax extended headers.
//  - The archive is published whole: written to a temporary name in out_path's directory (see
//    lifecycle/leftovers.hpp; leftovers of killed writes for the same name are removed first),
//    synced, renamed to out_path (Exclusive: only if the name is still free, else Io with
//    EEXIST), and the directory synced. On any failure neither the temporary nor a new archive
//    stays, and the error is Io. An out_path that is a link to a file replaces that file; a
//    device, a pipe or a dangling link is written to directly, as it is.
//  - Regular files directly in engine_dir whose names are in `leave_out` are not archived (nor
//    digested): settings that belong to the directory, not to its contents.
SnapshotManifest write_snapshot_archive(Env& env, const std::filesystem::path& engine_dir,
                                        const std::filesystem::path& out_path, std::uint64_t pack_count,
                                        std::uint64_t owner_count,
                                        ArchiveCreate create = ArchiveCreate::Truncate,
                                        const std::vector<std::string>& leave_out = {});

// Verifies in_path and unpacks its engine_state tree into target_dir; returns the manifest.
// Members are streamed in fixed-size blocks to a staging directory next to target_dir (same file
// system) while the digest is computed; only after magic, version, codecs and digest have passed
// are the files moved into target_dir (created with missing parents when absent; same-named
// files replaced, others left alone). On failure target_dir is as it was (not created when it
// did not exist, parents created for staging removed again) and nothing staged remains.
// Refusals, in this order of discovery:
//  - a member named absolutely or with a ".." component, or a regular file member whose name
//    under engine_state is empty or given twice: SnapshotIntegrity "unsafe archive entry: ...";
//  - a member over its limit: SnapshotIntegrity "entry exceeds maximum allowed size of
//    {limit} bytes";
//  - then, after the whole archive was read: "manifest.json missing", "manifest parse: ...",
//    "unexpected magic: {magic}" (NotASnapshot); the version (UnsupportedSnapshotVersion); the
//    codecs (SnapshotCodecMismatch); "sha256 mismatch: manifest=..., computed=..."
//    (SnapshotIntegrity). Archive and file-system errors (a truncated tar) are Io.
// Links, directories and other non-regular members are ignored. Staging directories that killed
// restores into the same target left behind are removed first (lifecycle/leftovers.hpp).
// On failure, `*archive_fault` (when given) tells whether the archive is at fault (it cannot be
// read, is cut off, or fails a check) rather than the target's side (a full disk, permissions).
SnapshotManifest restore_snapshot_archive(Env& env, const std::filesystem::path& in_path,
                                          const std::filesystem::path& target_dir, bool* archive_fault = nullptr);

// Reads only the first `manifest.json` member and checks its magic and version (not the codecs
// or the digest). Errors as for restore; reaching the end without one is "manifest.json missing".
SnapshotManifest read_snapshot_manifest(Env& env, const std::filesystem::path& in_path);

// As read_snapshot_manifest, and then the rest of the archive's member headers are walked, their
// data skipped, to the end-of-archive marker: an archive cut off inside a member, or between two
// members, is an Io error. Costs a read per member header, not the data; it does not verify the
// digest (only a restore does).
SnapshotManifest read_whole_snapshot_manifest(Env& env, const std::filesystem::path& in_path);

// Checks magic, then version, then codecs, with the restore's errors.
void check_manifest_identity(const SnapshotManifest& m);
void check_manifest_codecs(const SnapshotManifest& m);

}  // namespace kvl
