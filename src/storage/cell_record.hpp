// The cell record: how one Cell is laid out inside a segment file, and its encoder and decoder.
//
// Version 2 record (little-endian; offsets from the record's first byte):
//
//   0  u32 payload_len   bytes after this field; the record is payload_len + 4 bytes
//   4  u64 cell id       12 u64 owner           20 u16 layer
//  22  u32 key elements  26 u32 value elements  30 u32 aux count
//  34  u64 pack id       42 u64 view marker     50 u64 created_ns    58 u64 updated_ns
//  66  f32 importance    70 u32 reserved        74 u8  tier          75 u8  codec (below)
//  76  u32 key scale count    80 u32 key data length (as stored)
//  84  u32 value scale count  88 u32 value data length (as stored)
//  92  f32 key scales[key scale count], key data, f32 value scales[value scale count],
//      value data, u32 aux[aux count]
//
// The codec byte: low four bits the compression of the stored blocks (0 none, 1 zstd), high four
// bits the value precision (0 4-bit groups, 1 half precision, 2 float32). Keys are always 4-bit
// groups. A half or float32 value block has no scales; its data is the little-endian values (or
// their zstd frame). Bytes 0 and 1 are the records every earlier writer produced.
//
// A version-1 record has no codec byte (everything from offset 75 on sits one byte earlier) and
// its codes are never compressed. Encoding always produces version 2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/cell.hpp"
#include "core/error.hpp"
#include "storage/quantization.hpp"

namespace kvl::cell_record {

inline constexpr std::size_t LEN_FIELD = 4;
inline constexpr std::size_t OFF_CELL_ID = 4;
inline constexpr std::size_t OFF_OWNER = 12;
inline constexpr std::size_t OFF_LAYER = 20;
inline constexpr std::size_t OFF_KEY_ELEMS = 22;
inline constexpr std::size_t OFF_VALUE_ELEMS = 26;
inline constexpr std::size_t OFF_AUX_COUNT = 30;
inline constexpr std::size_t OFF_PACK_ID = 34;
inline constexpr std::size_t OFF_VIEW_MARKER = 42;
inline constexpr std::size_t OFF_CREATED = 50;
inline constexpr std::size_t OFF_UPDATED = 58;
inline constexpr std::size_t OFF_IMPORTANCE = 66;
inline constexpr std::size_t OFF_RESERVED = 70;
inline constexpr std::size_t OFF_TIER = 74;
inline constexpr std::size_t OFF_CODEC = 75;        // version 2 only
inline constexpr std::size_t OFF_KEY_SCALES_V2 = 76;  // the four block counts start here
inline constexpr std::size_t FIXED_V2 = 92;         // bytes before the variable part
inline constexpr std::size_t FIXED_V1 = 91;
inline constexpr std::uint64_t FIXED_PAYLOAD_V2 = FIXED_V2 - LEN_FIELD;  // 88

// payload_len of a version-2 record with these block sizes, in 64-bit arithmetic.
std::uint64_t payload_len(std::uint64_t key_scales, std::uint64_t key_data, std::uint64_t value_scales,
                          std::uint64_t value_data, std::uint64_t aux_count);

// The codec byte of a compression and value precision, and back; an unknown byte is Io (invalid
// data) "unknown compression codec id {byte}".
std::uint8_t codec_byte(Codec codec, ValuePrecision precision);
struct CodecByte {
    Codec codec = Codec::None;
    ValuePrecision precision = ValuePrecision::Q4;
};
CodecByte parse_codec_byte(std::uint8_t byte);

// Throws Io (invalid input) "record size {payload_len} exceeds u32::MAX" when it does not fit.
void check_payload_len(std::uint64_t payload_len);

// The last key encoded, so that consecutive cells with an equal key (a pack's batch) quantize
// and compress it once.
struct KeyMemo {
    bool valid = false;
    Codec codec = Codec::None;
    // Where the remembered key lives: cells of one batch that share a key object (Cell::key_ref)
    // are recognised without comparing the floats. Only meaningful during one batch, while every
    // key of it is alive.
    const float* source = nullptr;
    std::vector<float> floats;
    std::vector<float> scales;
    std::vector<std::uint8_t> data;
};
// Bytes of a record that encode left out of `out` for the writer to take from where they lie
// (the float32 values of a Draft cell, stored exactly as they are in memory): they belong at
// offset `at` of `out`, before the byte found there.
struct Lent {
    std::size_t at = 0;
    std::span<const std::byte> bytes;
};
// Appends the version-2 record of `cell` to out and returns its size in bytes. Quantizes the key
// (and the value, or narrows it to half precision, as the cell's value precision says) and
// compresses them with the codec of the cell's tier. On error out (and lent) are left as they
// were. With `lent`, the float32 values of a Draft cell are not copied: their place is recorded
// there instead, the record being out's bytes with the lent ones put back in; the returned size
// counts them. A half-precision value block refuses a finite value that would narrow to an
// infinity: Error::bad_value "value {x} at index {i} of layer {layer} is beyond half precision's
// range (65504); ...". A cell with require_finite refuses a NaN or an infinity in its value the
// same way: "value {x} at index {i} of layer {layer} is not finite".
std::size_t encode(const Cell& cell, std::vector<std::byte>& out, KeyMemo* memo = nullptr,
                   std::vector<Lent>* lent = nullptr);

// Why `values`, a layer payload, cannot be stored at `precision` as given, for a check before
// anything is written (one pass over the values); nothing when they can. Refused: a NaN or an
// infinity in 4-bit groups (a group's scale is its largest magnitude, so an infinity would read
// back as a group of NaN and a NaN as 0; every finite value fits), a finite value that half
// precision would turn into an infinity, and with require_finite a NaN or an infinity at any
// precision. The text is encode's: "value {x} at index {i} of layer {layer} is ...".
std::optional<std::string> value_refusal(std::span<const float> values, LayerIndex layer, ValuePrecision precision,
                                         bool require_finite);
// The same refusal as the error to throw (Error::bad_value_at: the layer, index, value and reason).
std::optional<Error> value_refusal_error(std::span<const float> values, LayerIndex layer, ValuePrecision precision,
                                         bool require_finite);
// The index of the first NaN or infinity in `values`, or values.size(); branch-free blocks.
std::size_t first_non_finite(std::span<const float> values);

// The most bytes encode can produce for `cell` (exact for a Draft cell, whose blocks are stored
// as they are; for a compressed tier the bound of a zstd frame of each block), without encoding.
std::uint64_t record_size_bound(const Cell& cell);
// The same from the sizes alone: a cell of that tier with key_elems key floats and value_elems
// values at that precision.
std::uint64_t record_size_bound(std::uint64_t key_elems, std::uint64_t value_elems, ValuePrecision precision, Tier tier,
                                std::uint64_t aux_count = 0);

// Decodes a whole record (payload_len field included, exactly payload_len + 4 bytes or more)
// of the given segment format version. Any field or count that would run past the record is Io
// invalid data; so are a bad tier byte, an unknown codec byte and a code buffer whose size does
// not match its scales. Key and value come back dequantized.
Cell decode(std::span<const std::byte> record, std::uint32_t version);

// The fixed part of a record, for readers that need the fields without the payload.
struct Head {
    Cell cell;  // every fixed field; key, value and aux left empty
    std::uint64_t total = 0;  // bytes of the whole record, payload_len field included
    std::uint32_t key_elems = 0, value_elems = 0, aux_count = 0;
    Codec codec = Codec::None;
    ValuePrecision value_precision = ValuePrecision::Q4;
    std::uint32_t key_scales = 0, key_len = 0, value_scales = 0, value_len = 0;
    std::size_t fixed = FIXED_V2;  // bytes before the variable part (FIXED_V1 for version 1)
    // Offset just past the key's stored codes.
    std::uint64_t key_end() const { return fixed + 4 * std::uint64_t{key_scales} + key_len; }
};
// Decodes the fixed part from the first bytes of a record (at least FIXED_V2, or FIXED_V1 for
// version 1); the same checks as decode for the fields it reads.
Head decode_head(std::span<const std::byte> prefix, std::uint32_t version);
// Decodes the key from a record prefix that reaches h.key_end(), dequantized.
std::vector<float> decode_key(std::span<const std::byte> prefix, const Head& h);

// Where the value's stored data lies in a record whose head is h: its offset from the record's
// first byte and its length as stored (the scales of 4-bit groups come before it). Io invalid
// data when the blocks and aux words the head announces do not fit in the record.
struct ValueSpan {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};
ValueSpan value_span(const Head& h);
// The value of a whole record (h its head), dequantized or widened as decode() gives it, without
// decoding the key; the same checks as decode for the value block.
std::vector<float> decode_value(std::span<const std::byte> record, const Head& h);

// A cell's key and value as stored, neither dequantized nor widened: 4-bit groups stay scales
// and codes, half and float32 values stay their little-endian bytes; only the compression is
// undone. An exported pack carries its cells in this form, so that the copy stores exactly the
// values the original did, whatever the precision.
struct StoredBlocks {
    std::uint32_t key_elems = 0;
    std::vector<float> key_scales;
    std::vector<std::uint8_t> key_codes;
    std::uint32_t value_elems = 0;
    std::vector<float> value_scales;       // 4-bit values only
    std::vector<std::uint8_t> value_data;  // the codes, or the half / float32 bytes
};

// A record taken apart: every fixed field and the aux words in `cell` (key and value left
// empty; value_precision says how `blocks` holds the value), the blocks beside it.
struct StoredCell {
    Cell cell;
    StoredBlocks blocks;
};

// What is wrong with blocks that do not fit their element counts (group counts, code and data
// sizes, scales on a half or float32 value), or nothing when they fit.
std::optional<std::string> block_problem(const StoredBlocks& blocks, ValuePrecision precision);

// decode() without the dequantization: the same checks, the blocks as stored.
StoredCell decode_stored(std::span<const std::byte> record, std::uint32_t version);

// Appends the version-2 record of a cell given as stored blocks (cell.key, cell.value and
// cell.key_ref are ignored) and returns its size; the blocks are compressed with the codec of
// cell.tier, as encode() would. Blocks that do not fit are Io (invalid input), out unchanged.
std::size_t encode_stored(const Cell& cell, const StoredBlocks& blocks, std::vector<std::byte>& out);

// The key of stored blocks, dequantized (what decode() would give).
std::vector<float> stored_key(const StoredBlocks& blocks);

}  // namespace kvl::cell_record
