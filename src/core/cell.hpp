// The cell: the unit the segment store persists. A pack is a key cell plus one payload cell per
// layer plus later view-key cells, all sharing one pack id (see docs/formats.md).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/ids.hpp"

namespace kvl {

struct Cell {
    CellId id = 0;
    OwnerId owner = 0;
    LayerIndex layer = 0;
    std::vector<float> key;
    std::vector<float> value;
    std::vector<std::uint32_t> aux;  // persisted verbatim; every write path leaves it empty
    PackId pack_id = NO_PACK;
    std::uint64_t view_marker = 0;
    std::uint64_t created_ns = 0;
    std::uint64_t updated_ns = 0;
    float importance = 0.0f;
    std::uint32_t reserved = 0;
    Tier tier = Tier::Draft;
    ValuePrecision value_precision = ValuePrecision::Q4;  // persisted in the record's codec byte
    // Not persisted as such: when set, the key written for this cell is *key_ref and `key` stays
    // empty, so that the layer cells of a pack share their pack's key instead of each carrying a
    // copy. The pointee must outlive the write.
    const std::vector<float>* key_ref = nullptr;
    // Not persisted as such: when set, the value written for this cell is these floats (memory
    // the writer's caller lends for the duration of the write, such as a NumPy array's) and
    // `value` stays empty, so that a payload is encoded straight from where it lies.
    std::optional<std::span<const float>> value_ref;
    // Not persisted: the write refuses the cell when its value holds a NaN or an infinity.
    bool require_finite = false;

    // The key and the value a write persists.
    std::span<const float> stored_key() const { return key_ref ? std::span<const float>(*key_ref) : key; }
    std::span<const float> stored_value() const { return value_ref ? *value_ref : std::span<const float>(value); }
    bool is_key_only() const { return layer == KEY_ONLY_LAYER; }
    bool is_view_key() const { return view_marker == VIEW_MARKER; }
};

// Wall-clock nanoseconds since the Unix epoch; 0 if the clock reads before the epoch.
std::uint64_t now_unix_ns();

}  // namespace kvl
