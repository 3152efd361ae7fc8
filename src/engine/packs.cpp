// Packs as a whole: deletion, owners, listing, status, flush and compaction.
#include <algorithm>
#include <cerrno>
#include <set>

#include "engine/engine.hpp"

namespace kvl {

void Engine::run_with_reserve(const std::function<void()>& step) {
    struct Retake {
        SpaceReserve& reserve;
        bool released = false;
        ~Retake() {
            if (released) reserve.ensure();
        }
    } retake{*reserve_};
    try {
        step();
        return;
    } catch (const Error& e) {
        if (e.kind() != ErrorKind::Io || e.os_errno() != ENOSPC || !reserve_->release()) throw;
        retake.released = true;
    }
    step();
}

void Engine::delete_pack(PackId pack) {
    claim_writer();
    // The durable record first: if it fails, nothing in memory has changed. On a full device
    // the space reserve makes room for it, so that deleting is how space is won back.
    std::optional<std::vector<CellId>> cells;
    run_with_reserve([&] { cells = store_->delete_pack(pack); });
    if (!cells) throw Error::pack_not_found(pack);
    forget_cells(*cells);
    space_.remove_pack(pack);
    publish_disk_metrics();
}

std::size_t Engine::delete_owner(OwnerId owner) {
    claim_writer();
    std::size_t deleted = 0;
    for (const PackRow& row : list_packs(owner)) {
        delete_pack(row.pack_id);
        ++deleted;
    }
    return deleted;
}

std::vector<OwnerId> Engine::list_owners() const {
    const PackDirectory& packs = store_->packs();
    // The set removes repeats and sorts: packs of owners 7, 3 and 7 give {3, 7}. A pack without
    // cells or without an owner adds nothing.
    std::set<OwnerId> owners;
    for (const auto& [pack, cells] : packs.packs()) {
        if (cells.empty()) continue;
        if (auto o = packs.owner_of(pack)) owners.insert(*o);
    }
    return {owners.begin(), owners.end()};
}

bool Engine::owner_exists(OwnerId owner) const {
    const PackDirectory& packs = store_->packs();
    // The same rule as list_owners, but it stops at the first match. A pack without an owner
    // compares unequal to any owner.
    for (const auto& [pack, cells] : packs.packs())
        if (!cells.empty() && packs.owner_of(pack) == owner) return true;
    return false;
}

std::vector<PackRow> Engine::list_packs(std::optional<OwnerId> owner) const {
    return pack_rows(store_->packs(), governance_, owner);
}

EngineStatus Engine::status() const {
    EngineStatus s;
    const SegmentStore& segments = store_->segments();
    s.cell_count = segments.cell_count();
    s.pack_count = store_->packs().size();
    s.segment_count = segments.segment_count();
    s.slb_occupancy = index_.hot_keys().occupancy();
    s.slb_capacity = index_.hot_keys().capacity();
    s.vamana_active = index_.graph_active();
    s.pipeline_stages = index_.stage_count();
    s.governance_entries = governance_.size();
    s.trace_edges = links_->edge_count();
    s.arena_bytes = segments.arena_bytes();
    // Whole-number division drops the remainder: 1000 bytes over 3 cells give 333. With no cells
    // the result is 0, not a division by zero.
    s.arena_bytes_per_cell = s.cell_count ? s.arena_bytes / s.cell_count : 0;
    s.bytes_used = bytes_used();
    s.max_bytes = budget_.max_bytes;
    s.budget_evicted_packs = budget_evicted_packs_;
    s.budget_evicted_bytes = budget_evicted_bytes_;
    return s;
}

void Engine::flush() {
    // Without the writer lock there is nothing of this handle's to write: no buffered pack, no
    // link, and its graph stays in memory.
    if (!holds_writer_lock()) return;
    flush_buffer();
    index_.save_graph(*env_, dir_);
    note_whole_files();
    try {
        links_->sync();
    } catch (const Error& e) {
        // The log reports its failures as WAL errors; a flush reports storage I/O.
        if (e.kind() == ErrorKind::Io) throw;
        throw Error::io(IoKind::Os, e.text(0));
    }
}

CompactionStats Engine::compact() {
    claim_writer();
    struct Relocate {
        Engine& e;
        ~Relocate() {
            e.space_.relocate([this](CellId id) { return e.store_->segment_of(id); });
            e.publish_disk_metrics();
        }
    } relocate{*this};
    CompactionStats stats;
    // A retry after a full device goes on from the steps already done.
    run_with_reserve([&] { store_->compact(stats); });
    // The reserve back, if it had been given up (or could not be taken for want of room).
    reserve_->ensure();
    return stats;
}

}  // namespace kvl
