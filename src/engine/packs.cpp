// Packs as a whole: deletion, owners, listing, status, flush and compaction.
#include <algorithm>
#include <set>

#include "engine/engine.hpp"

namespace kvl {

void Engine::delete_pack(PackId pack) {
    const auto* cells = packs_.cells(pack);
    if (!cells) throw Error::cell_not_found(pack);
    const std::vector<CellId> ids = *cells;
    // The durable record first: if it fails, nothing in memory has changed.
    deletion_log_->append(pack);
    for (CellId id : ids) {
        unindex_cell(id);
        governance_.erase(id);
    }
    packs_.erase(pack);
    text_store_->remove(pack);
}

std::size_t Engine::delete_owner(OwnerId owner) {
    std::size_t deleted = 0;
    for (const PackRow& row : list_packs(owner)) {
        delete_pack(row.pack_id);
        ++deleted;
    }
    return deleted;
}

std::vector<OwnerId> Engine::list_owners() const {
    std::set<OwnerId> owners;
    for (const auto& [pack, cells] : packs_.packs()) {
        if (cells.empty()) continue;
        if (auto o = packs_.owner_of(pack)) owners.insert(*o);
    }
    return {owners.begin(), owners.end()};
}

bool Engine::owner_exists(OwnerId owner) const {
    for (const auto& [pack, cells] : packs_.packs())
        if (!cells.empty() && packs_.owner_of(pack) == owner) return true;
    return false;
}

std::vector<PackRow> Engine::list_packs(std::optional<OwnerId> owner) const {
    std::vector<PackRow> rows;
    for (const auto& [pack, cells] : packs_.packs()) {  // ascending pack id
        auto o = packs_.owner_of(pack);
        if (!o || cells.empty()) continue;
        if (owner && *o != *owner) continue;
        PackRow row{pack, *o, Tier::Draft, 0.0f};
        if (auto v = governance_.get(cells.front())) {
            row.tier = v->tier;
            row.importance = v->importance;
        }
        rows.push_back(row);
    }
    // Equal importance keeps ascending pack id, so listings and bulk deletions are reproducible.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const PackRow& a, const PackRow& b) { return score_before(a.importance, b.importance); });
    return rows;
}

EngineStatus Engine::status() const {
    EngineStatus s;
    s.cell_count = pool_->cell_count();
    s.pack_count = packs_.size();
    s.segment_count = pool_->segment_count();
    s.slb_occupancy = slb_->occupancy();
    s.slb_capacity = slb_->capacity();
    s.vamana_active = vamana_active_;
    s.pipeline_stages = pipeline_->stage_count();
    s.governance_entries = governance_.size();
    s.trace_edges = link_graph_.edge_count();
    s.arena_bytes = pool_->arena_bytes();
    s.arena_bytes_per_cell = s.cell_count ? s.arena_bytes / s.cell_count : 0;
    return s;
}

void Engine::flush() {
    flush_buffer();
    try {
        link_log_->sync();
    } catch (const Error& e) {
        // The log reports its failures as WAL errors; a flush reports storage I/O.
        if (e.kind() == ErrorKind::Io) throw;
        throw Error::io(IoKind::Os, e.text(0));
    }
}

CompactionStats Engine::compact() {
    // Everything the engine still serves must survive: pack cells and cell-level cells.
    std::unordered_set<CellId> live(loose_cells_.begin(), loose_cells_.end());
    for (const auto& [_, cells] : packs_.packs()) live.insert(cells.begin(), cells.end());
    return pool_->compact(live);
}

}  // namespace kvl
