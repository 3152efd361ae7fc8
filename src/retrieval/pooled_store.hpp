// PooledStore: the one place a cell's pooled key vector is kept. The per-token stage (its
// shortlist scan), the mean-pool stage and the graph index all read the same rows instead of
// each holding a copy: rows of width() floats back to back, one dense slot per stored vector,
// so a scan over every vector is one contiguous pass (dot_f32_rows over data()).
//
// Slots are reference-counted: each holder that keeps a slot (a stage entry, a graph node)
// takes a reference, and the slot is freed for reuse when the last one is released. A graph node
// of a deleted cell keeps its reference, so its vector stays valid for routing. A freed slot's
// row is zeroed, so a scan over every row still reads only finite numbers there.
//
// The width is fixed by the first non-empty vector added (or at construction); vectors of
// another width get no slot, and their holders keep them themselves.
//
// Not synchronised: adds and releases run under the engine's exclusive guard; reads (row, data)
// may run concurrently with each other. data() moves when the store grows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kvl {

class PooledStore {
public:
    using Slot = std::uint32_t;
    static constexpr Slot NO_SLOT = ~Slot{0};

    PooledStore() = default;
    // A store whose width is fixed from the start (0 included).
    explicit PooledStore(std::size_t width) : width_(width), stride_(width) {}

    // Stores the vector in a free slot (or a new one) with one reference, owned by the caller.
    // NO_SLOT when its length is not the width (an empty vector never fixes the width).
    Slot add(std::span<const float> vector);
    // Another reference to a live slot.
    void acquire(Slot slot) { ++refs_[slot]; }
    // Drops a reference; the last one frees the slot. NO_SLOT is ignored.
    void release(Slot slot);

    // The slot's width() floats.
    const float* row(Slot slot) const { return rows_.data() + static_cast<std::size_t>(slot) * stride_; }
    std::span<const float> vector(Slot slot) const { return {row(slot), stride_}; }
    // Every row, slot order, slot_count() rows (free slots are zeros).
    const float* data() const { return rows_.data(); }
    std::size_t slot_count() const { return refs_.size(); }
    std::size_t live_count() const { return refs_.size() - free_.size(); }
    std::optional<std::size_t> width() const { return width_; }
    std::uint32_t references(Slot slot) const { return refs_[slot]; }
    // Heap bytes (capacity, not size) of the rows, reference counts and free list.
    std::size_t heap_bytes() const;

private:
    std::optional<std::size_t> width_;
    std::size_t stride_ = 0;  // *width_ once fixed
    std::vector<float> rows_;
    std::vector<std::uint32_t> refs_;  // 0 for a free slot
    std::vector<Slot> free_;           // freed slots, reused last-freed first
};

}  // namespace kvl
