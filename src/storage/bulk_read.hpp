// Reading many cells at once, for the engine's refresh and pack reads: one open per segment,
// positioned reads of just the bytes needed (the fixed part, the key, or a contiguous run of
// whole records), decoded from memory.
//
// Every function works on the pool's snapshots taken when it starts, without locks. A cell the
// index does not hold is CellNotFound; damaged records are the Io errors of the record decoder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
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

// A run of elements of a value: [start, start + count).
struct ElementRange {
    std::uint64_t start = 0;
    std::uint64_t count = 0;
    bool operator==(const ElementRange&) const = default;
};

// The element type of value cuts: float32, or half precision bits (little-endian in memory).
enum class CutType : std::uint8_t { F32, F16 };
inline std::size_t cut_width(CutType t) { return t == CutType::F16 ? 2 : 4; }

// What to cut from each layer cell's value (key cells, of KEY_ONLY_LAYER, carry none).
struct CutRequest {
    // One list of ranges cut from every payload, or one list per payload in the order the
    // payloads come back (ascending layer, equal layers in the order of the cell ids). Each list
    // holds ascending ranges, none empty, none overlapping the one before.
    std::vector<std::vector<ElementRange>> ranges;
    // Whether `ranges` holds one list per payload (else exactly one list, for all of them).
    bool per_payload = false;
    CutType type = CutType::F32;
};

// One layer cell's cut: its ranges back to back, `elems` elements of the request's type at
// `data`, which lies in `buffer`, shared by all the cuts of one read (back to back).
struct ValueCut {
    CellId cell = 0;
    LayerIndex layer = 0;
    std::shared_ptr<std::byte[]> buffer;
    std::byte* data = nullptr;
    std::size_t elems = 0;
    std::uint32_t payload_elems = 0;  // of the whole payload
};

// The shape of the request's ranges alone (not yet any payload's size): what is wrong with it,
// or nothing.
std::optional<std::string> cut_request_problem(const CutRequest& req);

// The cuts of the layer cells among `ids`, by ascending layer (equal layers in the order of
// `ids`), as read_cells would give their values and then cut; a cell the pool does not hold is
// left out, as read_cells leaves it out. Uncompressed half and float32 values are read range by
// range, only the bytes cut (into the result, or through a small scratch when widened or
// narrowed); compressed and 4-bit values are decoded whole and then cut. Refused with
// Error::bad_value before any value is read: a request cut_request_problem refuses, a per-payload
// request whose number of lists is not the number of payloads, and a range past its payload's
// values; while narrowing float32 values to half, a finite one beyond half precision's range.
// Damaged records are the record decoder's Io errors.
std::vector<ValueCut> read_value_cuts(const SegmentStore& pool, std::span<const CellId> ids, const CutRequest& req);

}  // namespace kvl
