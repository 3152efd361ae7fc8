// Identifiers and small enumerations shared by every layer: cells, packs, owners, layers,
// tiers and trace-edge types. Plain values, compared by value, printed in decimal.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kvl {

using CellId = std::uint64_t;
using PackId = std::uint64_t;
using OwnerId = std::uint64_t;
using LayerIndex = std::uint16_t;

// Layer value of cells that carry a retrieval key but no payload (key and view-key cells).
// Deliberately not 0xFFFF.
inline constexpr LayerIndex KEY_ONLY_LAYER = 0xFFFE;

// Pack id carried by cells written through the cell-level API.
inline constexpr PackId NO_PACK = 0;

// view_marker of a view-key cell; ordinary cells carry 0.
inline constexpr std::uint64_t VIEW_MARKER = ~std::uint64_t{0};

enum class Tier : std::uint8_t { Draft = 0, Validated = 1, Core = 2 };

// Bytes 0, 1 and 2 are tiers; anything else read back from storage is invalid.
inline std::optional<Tier> tier_from_byte(std::uint8_t b) {
    if (b > 2) return std::nullopt;
    return static_cast<Tier>(b);
}

// How a cell's value floats are stored: 4-bit groups (the default and the only form of keys),
// IEEE half precision, or the floats as they are.
enum class ValuePrecision : std::uint8_t { Q4 = 0, F16 = 1, F32 = 2 };

// "q4", "f16", "f32": the names callers use.
inline const char* value_precision_name(ValuePrecision p) {
    return p == ValuePrecision::F16 ? "f16" : p == ValuePrecision::F32 ? "f32" : "q4";
}
inline std::optional<ValuePrecision> parse_value_precision(std::string_view name) {
    if (name == "q4") return ValuePrecision::Q4;
    if (name == "f16") return ValuePrecision::F16;
    if (name == "f32") return ValuePrecision::F32;
    return std::nullopt;
}

enum class EdgeType : std::uint8_t { CausedBy = 0, Follows = 1, Contradicts = 2, Supports = 3 };

inline std::optional<EdgeType> edge_type_from_byte(std::uint8_t b) {
    if (b > 3) return std::nullopt;
    return static_cast<EdgeType>(b);
}

}  // namespace kvl
