// Reading many cells at once, for the engine's refresh and pack reads: one open per segment,
// positioned reads of just the bytes needed (the fixed part, the key, or a contiguous run of
// whole records), decoded from memory.
//
// Every function works on the pool's snapshots taken when it starts, without locks. A cell the
// index does not hold is CellNotFound; damaged records are the Io errors of the record decoder.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/cell.hpp"
#include "storage/cell_record.hpp"
#include "storage/segment_store.hpp"

namespace kvl {

// The fixed fields of a stored cell (everything but key, value and aux).
struct CellMeta {
    CellId id = 0;
    OwnerId owner = 0;
    LayerIndex layer = 0;
    PackId pack_id = NO_PACK;
    std::uint64_t view_marker = 0;
    std::uint64_t created_ns = 0;
    float importance = 0.0f;
    std::uint32_t reserved = 0;
    Tier tier = Tier::Draft;
    std::uint32_t segment_id = 0;    // where the record the index points at lies
    std::uint64_t record_bytes = 0;  // its size, length field included
};

// Fixed fields of each cell, in the order of `ids`. With skip_unreadable, cells that are missing
// or cannot be read are left out instead of failing the call.
std::vector<CellMeta> read_cell_meta(const SegmentStore& pool, std::span<const CellId> ids, bool skip_unreadable = false);

// Calls fn(i, key) with the dequantized key of ids[i], in order; the value is never read.
void for_each_key(const SegmentStore& pool, std::span<const CellId> ids,
                  const std::function<void(std::size_t, std::vector<float>&&)>& fn);

// One cell's stored key.
std::vector<float> read_key(const SegmentStore& pool, CellId id);

// Whole cells in the order of `ids`; a cell the pool does not hold is nothing. Records that lie
// close together in a segment (a pack's batch) are fetched with one read.
std::vector<std::optional<Cell>> read_cells(const SegmentStore& pool, std::span<const CellId> ids);
// read_cells with each record taken apart but not dequantized (storage/cell_record.hpp).
std::vector<std::optional<cell_record::StoredCell>> read_stored_cells(const SegmentStore& pool,
                                                                      std::span<const CellId> ids);

}  // namespace kvl
