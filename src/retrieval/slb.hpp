// Slb: the hot-key cache. A small fixed-capacity set of recently written or read cells, each held
// as an int8-quantized pooled vector, answered by one brute-force int8 scan. Eviction is least
// recently used by a logical clock, with one remembered victim slot:
// - the victim is chosen when it is evicted or updated (the first active slot with the smallest
//   last-access stamp) and when the first slot is added; a search touching the victim does not
//   move it, so the victim stays the next to go. The choice pops a min-heap of (stamp, slot)
//   entries recorded as slots were added or updated: stamps only grow (two searches racing over
//   one slot may leave it the older of their stamps: a hint either way), so an entry whose slot
//   has been touched since is pushed again with the slot's stamp now, and the first entry still
//   current is the victim, without a pass over every slot at each eviction;
// - slots are never reused: a new cell always appends a slot; evicted and removed slots stay,
//   inactive, until a compaction drops them (once they are an eighth of the capacity).
//
// Thread safety: search is const and may run concurrently with other searches (it only advances
// the atomic clock and stores atomic stamps, relaxed: a stamp is a recency hint). insert and
// remove need exclusive access.
//
// A search whose query length differs from dim answers no hits (and still advances the clock).
//
// The cache counts the cells a search scores (active, codes of dim), in all and per owner, so
// that a caller can tell when it holds every such cell of a corpus and its answer is the whole
// answer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/ids.hpp"
#include "retrieval/stage.hpp"

namespace kvl {

struct SlbSlot {
    // The vector quantized per vector, when its length is not the cache's dim; codes of that
    // length live in the cache's row array instead (one row per slot) and this is empty.
    std::vector<std::int8_t> odd_codes;
    float scale = 1.0f;
    CellId cell_id = 0;
    OwnerId owner = 0;  // from the cell's first insertion
    bool in_rows = false;
};

class Slb {
public:
    Slb(std::size_t capacity, std::size_t dim);

    // Caches or refreshes the cell; may evict one cell.
    void insert(CellId cell_id, OwnerId owner, std::span<const float> vector);
    // At most k hits, highest score first (ties in slot order), only of `owner` when given;
    // touches the returned slots.
    std::vector<Hit> search(std::span<const float> query, std::size_t k,
                            std::optional<OwnerId> owner = std::nullopt) const;
    // Touches the cached ones of these cells as a search returning them would (one clock step),
    // without scanning.
    void touch(std::span<const Hit> hits) const;
    // Uncaches the cell if present; the victim is not recomputed.
    void remove(CellId cell_id);

    std::size_t occupancy() const { return occupancy_; }
    std::size_t capacity() const { return capacity_; }
    std::size_t dim() const { return dim_; }
    std::uint64_t clock() const { return clock_.load(std::memory_order_relaxed); }
    bool contains(CellId cell_id) const { return index_.count(cell_id) != 0; }
    // Cells a search of length dim scores: in all, and of one owner.
    std::size_t searchable() const { return searchable_; }
    std::size_t searchable(OwnerId owner) const {
        auto it = searchable_of_.find(owner);
        return it != searchable_of_.end() ? it->second : 0;
    }
    // The slot the next eviction takes, if any (for tests and diagnostics).
    std::optional<std::size_t> victim() const { return victim_; }
    const SlbSlot& slot(std::size_t i) const { return slots_[i]; }
    std::size_t slot_count() const { return slots_.size(); }

private:
    void recompute_victim();
    void compact_slots();
    // A (stamp, slot) entry for the victim heap; the heap is rebuilt from the slots when stale
    // entries outgrow them.
    void note_stamp(std::uint64_t stamp, std::size_t slot);
    void rebuild_victim_heap();
    struct StampEntry {
        std::uint64_t stamp;
        std::size_t slot;
        // Orders the heap's top as the smallest stamp, then the lowest slot.
        bool operator<(const StampEntry& o) const { return stamp != o.stamp ? stamp > o.stamp : slot > o.slot; }
    };
    std::vector<StampEntry> victim_heap_;

    std::optional<std::size_t> victim_;
    std::deque<SlbSlot> slots_;
    // Per slot, its last-access stamp; kInactive for an evicted or removed slot, so that the
    // victim scan is one pass over 8 bytes a slot. A deque: searches store stamps while other
    // searches run, so the atomics must never move.
    static constexpr std::uint64_t kInactive = UINT64_MAX;
    mutable std::deque<std::atomic<std::uint64_t>> stamps_;
    bool is_active(std::size_t slot) const { return stamps_[slot].load(std::memory_order_relaxed) != kInactive; }
    // dim_ codes per slot, slot i at row i (zeros for a slot with odd codes): the scan is one
    // contiguous pass instead of one heap block per slot.
    std::vector<std::int8_t> rows_;
    // Per row, what the scan needs beside the codes, kept contiguous so that it does not walk
    // the slots: the scale, and whether the slot is active with its codes in rows_.
    std::vector<float> row_scales_;
    std::vector<std::uint8_t> row_live_;
    std::vector<OwnerId> row_owners_;  // for searches of one owner
    std::size_t searchable_ = 0;
    std::unordered_map<OwnerId, std::size_t> searchable_of_;  // owners with at least one
    void set_codes(std::size_t slot, std::vector<std::int8_t>&& codes);
    // Brings the slot's entries of row_scales_, row_live_ and row_owners_ up to date.
    void sync_row(std::size_t slot);
    // One more (or one fewer) searchable cell of the owner.
    void count_searchable(OwnerId owner, bool add);
    std::unordered_map<CellId, std::size_t> index_;  // active cells only
    std::size_t capacity_;
    std::size_t dim_;
    mutable std::atomic<std::uint64_t> clock_{0};
    std::size_t occupancy_ = 0;
};

}  // namespace kvl
