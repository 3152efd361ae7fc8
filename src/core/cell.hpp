// The cell: the unit the segment store persists. A pack is a key cell plus one payload cell per
// layer plus later view-key cells, all sharing one pack id (see docs/formats.md).
#pragma once

#include <cstdint>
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

    bool is_key_only() const { return layer == KEY_ONLY_LAYER; }
    bool is_view_key() const { return view_marker == VIEW_MARKER; }
};

// Wall-clock nanoseconds since the Unix epoch; 0 if the clock reads before the epoch.
std::uint64_t now_unix_ns();

}  // namespace kvl
