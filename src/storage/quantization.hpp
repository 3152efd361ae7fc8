// Storage codecs for cell keys and values: 4-bit group quantization and code compression.
//
// A float vector of n elements is cut into groups of 32 (the last one may be shorter). Each group
// keeps one float scale (its largest magnitude / 7, or 1.0 for an all-zero group) and 32 4-bit
// codes, code = round_half_away(x / scale) + 8 clamped to 0..15, packed two per byte (even
// element in the low nibble). Positions past the end of the vector hold code 8 (zero), so every
// group is exactly 16 code bytes. The packed codes of cells above Draft are compressed with zstd
// (codec 1, level 3, one frame per block); Draft cells store them raw (codec 0).
//
// Everything here is pure and thread-safe. Quantization cannot fail; decompression and
// dequantization of damaged data throw kvl::Error (Io).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "core/ids.hpp"

namespace kvl {

inline constexpr std::size_t QUANT_GROUP_SIZE = 32;   // floats per group
inline constexpr std::size_t QUANT_GROUP_BYTES = 16;  // packed code bytes per group

// Number of groups (and scales) for a vector of n floats.
constexpr std::size_t quant_group_count(std::size_t n) { return (n + QUANT_GROUP_SIZE - 1) / QUANT_GROUP_SIZE; }

// The stored form of one float vector: codes.size() == 16 * scales.size() when built by quantize.
struct QuantizedBlock {
    std::vector<std::uint8_t> codes;
    std::vector<float> scales;
    std::size_t len = 0;
};

// Codec ids as stored in the cell record's codec byte.
enum class Codec : std::uint8_t { None = 0, Zstd = 1 };

// zstd for Validated and Core cells, raw codes for Draft ones.
constexpr Codec codec_for_tier(Tier tier) { return tier == Tier::Draft ? Codec::None : Codec::Zstd; }

// Quantizes x into caller-provided storage: scales[quant_group_count(n)] and
// codes[16 * quant_group_count(n)]. The hot path; no allocation.
void quantize_into(std::span<const float> x, float* scales, std::uint8_t* codes);

QuantizedBlock quantize(std::span<const float> x);

// Writes min(len, 32 * scales.size()) floats to out. Throws Io (invalid data) when codes holds
// fewer than 16 bytes for each group that is decoded.
std::size_t dequantize_into(std::span<const std::uint8_t> codes, std::span<const float> scales, std::size_t len,
                            float* out);

// Dequantized floats: len elements, fewer if the block has too few scales.
std::vector<float> dequantize(std::span<const std::uint8_t> codes, std::span<const float> scales, std::size_t len);
std::vector<float> dequantize(const QuantizedBlock& block);

// Codec 1 gives exactly one zstd frame (also for an empty input); codec 0 copies.
std::vector<std::uint8_t> compress(Codec codec, std::span<const std::uint8_t> codes);

// Inverse of compress. Codec 1 decodes every frame of the input with the streaming decoder;
// output larger than max_size is refused (Io invalid data) without allocating beyond it. zstd
// errors are Io with zstd's own text; input ending inside a frame is Io unexpected-eof
// "incomplete frame".
std::vector<std::uint8_t> decompress(Codec codec, std::span<const std::uint8_t> stored,
                                     std::size_t max_size = std::numeric_limits<std::size_t>::max());

// The group quantizer's variants, for tests and benchmarks: each quantizes `groups` whole groups
// (32 floats in, one scale and 16 code bytes out) with identical results.
namespace quant_detail {
using GroupsKernel = void (*)(const float* x, std::size_t groups, float* scales, std::uint8_t* codes);
struct GroupsVariant {
    const char* name;
    GroupsKernel kernel;
};
// The variants this process may run (cpu::supports), baseline first; quantize_into uses the
// last, which is the one for cpu::level().
std::vector<GroupsVariant> available_variants();
void quantize_groups_baseline(const float* x, std::size_t groups, float* scales, std::uint8_t* codes);
void quantize_groups_avx512(const float* x, std::size_t groups, float* scales, std::uint8_t* codes);
}  // namespace quant_detail

// Codec of a stored codec byte; Io (invalid data) "unknown compression codec id {byte}" otherwise.
Codec codec_from_byte(std::uint8_t byte);

}  // namespace kvl
