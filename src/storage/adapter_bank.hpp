// The adapter bank: small low-rank adapter weights (two rank x d_model matrices and a scale, in
// half precision) kept per owner in one append-only file, `synaptic.kvl`, in the engine
// directory. Entries are never updated or removed; loading an owner gives all of its entries in
// the order they were stored. Not internally synchronised: the engine stores under its exclusive
// guard and loads under its shared guard. Every operation opens and closes the file itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/half.hpp"
#include "core/ids.hpp"
#include "storage/record_log.hpp"

namespace kvl {

// One adapter. Invariant: lora_a and lora_b each hold rank * d_model values (store checks it).
struct AdapterEntry {
    std::uint64_t id = 0;  // the caller's identifier; not required to be unique
    OwnerId owner = 0;
    std::vector<Half> lora_a;
    std::vector<Half> lora_b;
    Half scale = 0;
    std::uint32_t rank = 0;
    std::uint32_t d_model = 0;
    std::uint64_t last_used = 0;
    float quality = 0.0f;

    // InvalidArgument naming the matrix, its length, rank and d_model when a matrix has the
    // wrong length; the binding validates lengths first (see adapter_length_problem), so Python
    // never sees it.
    void check_invariant() const;
};

// The binding's validation before converting: the message for the first matrix whose length is
// not rank * d_model, in the order lora_a then lora_b; nothing when both fit.
std::optional<std::string> adapter_length_problem(std::uint64_t len_a, std::uint64_t len_b,
                                                  std::uint32_t rank, std::uint32_t d_model);

// synaptic.kvl: no header; records back to back, little-endian, packed with no padding:
//
//   +0  u32 record_len   bytes after this field = 38 + 2 * (len(lora_a) + len(lora_b))
//   +4  u64 id
//   +12 u64 owner
//   +20 u32 rank
//   +24 u32 d_model
//   +28 u16 scale        half-precision bits
//   +30 u64 last_used    (unaligned)
//   +38 f32 quality
//   +42 rank*d_model x u16 lora_a, then as many u16 lora_b
namespace adapter_format {
inline constexpr const char* kFileName = "synaptic.kvl";
inline constexpr std::size_t kLenField = 4;
inline constexpr std::size_t kFixedAfterLen = 38;  // id .. quality
inline constexpr std::size_t kHeaderSize = kLenField + kFixedAfterLen;  // 42
inline constexpr std::size_t kIdOffset = 4;
inline constexpr std::size_t kOwnerOffset = 12;
inline constexpr std::size_t kRankOffset = 20;
inline constexpr std::size_t kDModelOffset = 24;
inline constexpr std::size_t kScaleOffset = 28;
inline constexpr std::size_t kLastUsedOffset = 30;
inline constexpr std::size_t kQualityOffset = 38;
}  // namespace adapter_format

class AdapterBank {
public:
    struct IndexEntry {
        std::uint64_t id;
        OwnerId owner;
        std::uint64_t offset;  // of the record's length field
    };

    // Creates the directory (with parents) and an empty file when missing, then indexes every
    // whole record. A cut-off or malformed trailing record is not indexed.
    static AdapterBank open(Env& env, const std::filesystem::path& dir);

    // Appends the entry with one sync; the index changes only after the sync succeeded. A torn
    // tail left by a crash is cut back to the last whole record first.
    void store(const AdapterEntry& entry);

    // Every entry of `owner`, in the order stored. A record that cannot be read whole, or whose
    // fields disagree with its length, fails the load with an Io error.
    std::vector<AdapterEntry> load_for_owner(OwnerId owner) const;

    const std::vector<IndexEntry>& index() const { return index_; }
    const std::filesystem::path& path() const { return log_.path(); }
    // Bytes of the file up to the end of its last whole record.
    std::uint64_t file_bytes() const { return log_.valid_end(); }

private:
    AdapterBank(Env& env, std::filesystem::path path);

    RecordLog log_;
    std::vector<IndexEntry> index_;
};

}  // namespace kvl
