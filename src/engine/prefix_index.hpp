// The prefix index: the exact token ids each pack's cache was computed from, kept in a side log
// of its own (`prefix_index.bin`), and an in-memory index of chained token-block hashes over
// them, so that the pack sharing the longest prefix with a prompt is found in a number of hash
// lookups proportional to the prompt's blocks instead of a scan of every pack.
//
// Blocks are kBlockTokens ids long. The hash of a pack's block d covers the hash of block d-1
// and the ids of block d; the chain starts from a seed of the model identity (one family for
// reads across owners) or of the model and the owner (one family per owner), so every block
// hash names a whole prefix within its scope. A pack is also filed under its first token, so
// that prefixes shorter than a block are found among the packs whose first ids agree. Hashes
// only propose candidates: the stored ids decide every answer, so a collision can cost time but
// never serve a wrong pack.
//
// Not internally synchronised: the engine calls the const operations under its guard in shared
// mode and every other one under the exclusive guard. Every file operation opens and closes the
// file itself (RecordLog).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/env.hpp"
#include "core/ids.hpp"
#include "engine/block_postings.hpp"
#include "storage/record_log.hpp"

namespace kvl {

// prefix_index.bin: no header; records back to back, little-endian. Three kinds, told apart by
// their first byte. Tag 1, a pack's token ids (at most one tag 1 or 2 record per pack):
//
//   +0     u8  tag 1
//   +1     u8  model kind: 0 bytes, 1 text (UTF-8)
//   +2     u16 model identity length m (1..256)
//   +4     u32 token count n (>= 1)
//   +8     u64 pack id
//   +16    model identity, m bytes
//   +16+m  n x u32 token ids
//   +16+m+4n  u32 CRC-32C of every byte of the record before it
//
// Tag 2, a pack's token ids with the caller's metadata blob (written instead of tag 1 when the
// blob is not empty, so directories without blobs stay readable by earlier versions):
//
//   +0     u8  tag 2
//   +1     u8  metadata length b (1..255)
//   +2     u16 model identity length m (1..256)
//   +4     u32 token count n (>= 1)
//   +8     u64 pack id
//   +16    u8  model kind
//   +17    model identity, m bytes
//   +17+m  metadata, b bytes
//   +17+m+b  n x u32 token ids
//   +17+m+b+4n  u32 CRC-32C of every byte before it
//
// Tag 3, the caller's record of a model identity (the last whole one for an identity wins):
//
//   +0     u8  tag 3
//   +1     u8  model kind
//   +2     u16 model identity length m (1..256)
//   +4     u32 data length d (0..kMaxModelRecordBytes)
//   +8     model identity, m bytes
//   +8+m   data, d bytes
//   +8+m+d u32 CRC-32C of every byte before it
//
// A record with a bad tag or impossible lengths ends the replay (and is cut off by the next
// append, as a torn tail is); a whole record whose checksum does not match is skipped and counted.
namespace prefix_index_format {
inline constexpr const char* kFileName = "prefix_index.bin";
inline constexpr std::size_t kHeadSize = 16;       // tag 1
inline constexpr std::size_t kMetaHeadSize = 17;   // tag 2
inline constexpr std::size_t kModelHeadSize = 8;   // tag 3
inline constexpr std::size_t kTrailerSize = 4;
inline constexpr std::uint8_t kTag = 1;
inline constexpr std::uint8_t kMetaTag = 2;
inline constexpr std::uint8_t kModelTag = 3;
inline constexpr std::size_t kMaxModelBytes = 256;
inline constexpr std::size_t kMaxMetaBytes = 255;
inline constexpr std::size_t kMaxModelRecordBytes = std::size_t{1} << 20;
// Far above any context window; a larger count is damage, not a record.
inline constexpr std::uint64_t kMaxTokens = std::uint64_t{1} << 28;
inline constexpr std::size_t kBlockTokens = 16;
inline constexpr std::uint64_t record_size(std::size_t model_bytes, std::uint64_t n_tokens) {
    return kHeadSize + model_bytes + 4 * n_tokens + kTrailerSize;
}
// A pack's record: tag 1 without metadata, tag 2 with.
inline constexpr std::uint64_t record_size(std::size_t model_bytes, std::uint64_t n_tokens, std::size_t meta_bytes) {
    return meta_bytes == 0 ? record_size(model_bytes, n_tokens)
                           : kMetaHeadSize + model_bytes + meta_bytes + 4 * n_tokens + kTrailerSize;
}
inline constexpr std::uint64_t model_record_size(std::size_t model_bytes, std::size_t data_bytes) {
    return kModelHeadSize + model_bytes + data_bytes + kTrailerSize;
}
}  // namespace prefix_index_format

enum class ModelKind : std::uint8_t { Bytes = 0, Text = 1 };

// The caller's model identity as given: its bytes (UTF-8 for text) and which Python type it was.
// Matching compares the bytes only.
struct ModelIdentity {
    std::string bytes;
    ModelKind kind = ModelKind::Bytes;
};

struct PackTokens {
    ModelIdentity model;
    std::vector<std::uint32_t> ids;
    std::string meta;  // the caller's blob, 0..kMaxMetaBytes bytes, kept exactly
};

// What a caller reads about one pack without its ids.
struct PackMeta {
    ModelIdentity model;
    std::uint64_t n_tokens = 0;
    std::string meta;
};

struct PrefixMatch {
    PackId pack = 0;            // 0: nothing shares a prefix
    std::uint64_t n_tokens = 0;  // length of the shared prefix
    bool operator==(const PrefixMatch&) const = default;
};

// Hash of one block given the previous block's hash (or the chain's seed). Tests inject a weak one
// to force collisions.
using BlockHashFn = std::uint64_t (*)(std::uint64_t prev, std::span<const std::uint32_t> ids);
std::uint64_t default_block_hash(std::uint64_t prev, std::span<const std::uint32_t> ids);

class PrefixIndex {
public:
    // Touches no file: the index is empty until reload().
    PrefixIndex(Env& env, const std::filesystem::path& dir, BlockHashFn hash = &default_block_hash);

    // Creates an empty file when there is none, so that every snapshot of the directory holds
    // one and a restore over an older directory replaces its records. Io on failure.
    void create() const { log_.create(); }

    // Re-reads the file and rebuilds the index from the records of packs that `owner_of` names
    // (the served ones; the owner scopes the pack). A missing file is an empty index. A read
    // failure is Io and leaves the index as it was.
    void reload(const std::function<std::optional<OwnerId>(PackId)>& owner_of);

    // Stores the pack's ids and metadata blob durably (one append, one sync), then indexes them.
    // InvalidArgument when the pack already has ids, the model identity is empty or longer than
    // kMaxModelBytes, the ids are empty or more than kMaxTokens, or the blob is longer than
    // kMaxMetaBytes; nothing is written then. On a write failure (Io) nothing changed.
    void add(PackId pack, OwnerId owner, ModelIdentity model, std::vector<std::uint32_t> ids,
             std::string meta = {});

    // Stores `data` as the record of the model identity (one append, one sync), replacing an
    // earlier one. InvalidArgument for an identity outside 1..kMaxModelBytes or data over
    // kMaxModelRecordBytes; on a write failure (Io) nothing changed.
    void set_model_record(ModelIdentity model, std::string data);
    // The model identity's record, or null.
    const std::string* model_record(std::string_view model) const;

    // The packs of this model (and owner) that have ids, ascending, with their token counts.
    std::vector<std::pair<PackId, std::uint64_t>> packs_of(std::string_view model, OwnerId owner) const;

    // True when the pack has no record but a record naming it failed its checksum at the last
    // reload: its ids and metadata were damaged, not missing.
    bool damaged(PackId pack) const { return damaged_packs_.count(pack) != 0; }

    // Drops the pack from memory at once; its record stays in the file until compact().
    void remove(PackId pack);

    // The pack's stored ids, model identity and metadata blob, or null.
    const PackTokens* tokens(PackId pack) const;

    // The pack of this model (and owner, when given) sharing the longest prefix with the prompt
    // and that prefix's length; ties go to the newest (highest) pack id. Nothing when no pack's
    // first id agrees with the prompt's.
    PrefixMatch match(std::string_view model, std::span<const std::uint32_t> prompt,
                      std::optional<OwnerId> owner) const;

    // Rewrites the file with the newest record of each model identity (by identity bytes), then
    // the records of the packs served (ascending pack id), dropping those of removed packs, replaced
    // model records and damaged ones. Returns the bytes the file shrank by; does nothing when
    // there is nothing to drop. On failure nothing changed (the Io error propagates).
    std::uint64_t compact();

    std::size_t size() const { return state_.packs.size(); }
    // Bytes of the file up to the end of its last whole record, and what the served records take.
    std::uint64_t file_bytes() const { return log_.valid_end(); }
    std::uint64_t live_bytes() const { return state_.live_bytes; }
    // Whole records skipped at the last reload because their checksum did not match.
    std::size_t damaged_records() const { return damaged_; }
    const std::filesystem::path& path() const { return log_.path(); }

private:
    struct Entry {
        OwnerId owner = 0;
        std::uint32_t model = 0;  // index into State::models
        PackTokens tokens;
    };
    // Everything in memory, built aside at reload and swapped in whole.
    struct ModelRecord {
        ModelKind kind = ModelKind::Bytes;
        std::string data;
    };
    struct State {
        std::vector<std::string> models;  // interned identities, never dropped
        std::unordered_map<std::string, std::uint32_t> model_ids;
        std::unordered_map<PackId, Entry> packs;
        std::unordered_map<std::string, ModelRecord> model_records;
        BlockPostings postings;
        std::uint64_t live_bytes = 0;
    };

    static std::uint32_t intern(State& s, const std::string& model);
    // Files the pack under every key of its ids in both families, or takes it out of them.
    void file_keys(State& s, PackId pack, const Entry& e, bool add) const;
    std::uint64_t seed(std::uint32_t model, std::optional<OwnerId> owner) const;
    std::uint64_t short_key(std::uint64_t seed, std::uint32_t first) const;
    static std::vector<std::byte> encode(PackId pack, const PackTokens& t);
    static std::vector<std::byte> encode_model(const std::string& model, const ModelRecord& r);
    // The best pack filed under the key for the prompt (longest shared prefix, then newest),
    // where the key is the prompt's hash of its first `from` ids.
    PrefixMatch best_of(std::uint64_t key, std::uint32_t model, std::span<const std::uint32_t> prompt,
                        std::optional<OwnerId> owner, std::size_t from) const;

    BlockHashFn hash_;
    RecordLog log_;
    State state_;
    std::size_t damaged_ = 0;
    std::unordered_set<PackId> damaged_packs_;
};

}  // namespace kvl
