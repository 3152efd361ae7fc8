// The pack image: one pack as a self-contained byte string, what Engine::export_pack produces and
// Engine::import_pack takes. It carries everything that makes the pack and nothing that names
// its place in one engine (no pack id, no cell ids): the owner, the text, and every cell as
// stored (key, layers, view keys: their blocks exactly as the records hold them, their fixed
// fields) with the in-memory governance entry of each cell that has one.
//
// Layout (little-endian; docs/formats.md has the same for users):
//
//   0  u8[8] magic "KVLPACK\0"      8  u16 version (1)        10  u16 flags (bit 0: token ids,
//      bit 1: the ids' metadata blob, bit 2: the model identity's record; 1 and 2 only with 0)
//  12  u32 cell count              16  u64 body length       24  u64 owner
//  32  body: u8 has_text, u32 text length, text bytes (UTF-8 as given), then per cell:
//        u8 role (0 key, 1 layer, 2 view key)   u8 stored tier   u8 value precision
//        u8 has_governance   u16 layer   u64 created_ns   u64 updated_ns   f32 stored importance
//        f32 importance  f32 age_days  u8 tier   (the governance entry; zero when absent)
//        u32 key elements  u32 key scale count  u32 key code bytes
//        u32 value elements  u32 value scale count  u32 value data bytes  u32 aux count
//        f32 key scales[], key codes, f32 value scales[], value data, u32 aux[]
//      when flag bit 0 is set, after the last cell: u8 model kind (0 bytes, 1 text)
//        u16 model identity length   u32 token count   model identity bytes   u32 token ids[]
//      when flag bit 1 is set: u8 metadata length (1..255), the metadata bytes
//      when flag bit 2 is set: u32 model record length, the record's bytes
//  32 + body length: u32 CRC-32C of every byte before it
//
// Images without token ids are written with flags 0, byte for byte as before the flag existed,
// so every older image still reads; an older reader refuses an image with ids (unknown flags),
// and one that knows ids but not metadata refuses an image with metadata the same way.
//
// The first cell is the key cell and the only one; layer cells follow, then view keys, each
// group in the original's cell order. Parsing checks everything (size, magic, version, lengths,
// checksum, roles, blocks against their counts) before it returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/ids.hpp"
#include "engine/governance.hpp"
#include "engine/prefix_index.hpp"
#include "storage/cell_record.hpp"

namespace kvl {

inline constexpr char PACK_IMAGE_MAGIC[8] = {'K', 'V', 'L', 'P', 'A', 'C', 'K', '\0'};
inline constexpr std::uint16_t PACK_IMAGE_VERSION = 1;
inline constexpr std::size_t PACK_IMAGE_HEADER = 32;
inline constexpr std::size_t PACK_IMAGE_TRAILER = 4;
inline constexpr std::size_t PACK_IMAGE_CELL_HEAD = 63;  // fixed bytes of one cell
inline constexpr std::uint16_t PACK_IMAGE_HAS_TOKENS = 1;  // flag: token ids follow the cells
inline constexpr std::uint16_t PACK_IMAGE_HAS_META = 2;    // flag: the ids' metadata blob follows them
inline constexpr std::uint16_t PACK_IMAGE_HAS_MODEL_RECORD = 4;  // flag: the model's record follows

enum class ImageRole : std::uint8_t { Key = 0, Layer = 1, View = 2 };

struct ImageCell {
    ImageRole role = ImageRole::Layer;
    // Fixed fields as stored: layer, created_ns, updated_ns, importance, tier, value_precision
    // and aux are carried; the ids, owner, pack id, view marker and batch count are not.
    cell_record::StoredCell stored;
    std::optional<GovernanceValues> governance;
};

struct PackImage {
    OwnerId owner = 0;
    std::optional<std::string> text;
    std::vector<ImageCell> cells;  // key cell first, then layers, then view keys
    std::optional<PackTokens> tokens;  // with its metadata blob, if any
    // The record of tokens->model in the exporting engine, when it has one (only with tokens).
    std::optional<std::string> model_record;
};

std::vector<std::byte> write_pack_image(const PackImage& image);

// Throws InvalidArgument, naming what is wrong, for anything that is not a whole, undamaged
// image of this version.
PackImage read_pack_image(std::span<const std::byte> bytes);

// CRC-32C (Castagnoli), as the image's trailer holds it.
std::uint32_t crc32c(std::span<const std::byte> bytes);

}  // namespace kvl
