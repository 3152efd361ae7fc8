/*
 * Joins the cell segments, the text log, the deletion log and the prefix index of one directory to
 * an in-memory map from packs to their cells. Opening only attaches the stores; reload then works
 * out from disk which packs are served. Deleting a pack logs its id first and forgets it in memory
 * second, while its cell records stay in the segments until compaction. Compaction keeps just the
 * cells that the pack map or the loose set names, so a cell has to be in one of them before it
 * runs.
 */
#include "engine/pack_store.hpp"

#include <algorithm>
#include <unordered_map>

#include "core/error.hpp"

namespace kvl {

std::unique_ptr<PackStore> PackStore::open(Env& env, const std::filesystem::path& dir, std::uint64_t segment_size) {
    std::unique_ptr<PackStore> s(new PackStore());
    s->segments_ = SegmentStore::open(env, dir, segment_size);
    s->texts_ = TextStore::open(env, dir);
    s->deletions_.emplace(DeletionLog::open(env, dir));
    s->deletion_bytes_ = s->deletions_->file_bytes();
    s->durability_ = std::make_shared<DurabilityTracker>();
    s->prefixes_ = std::make_unique<PrefixIndex>(env, dir);
    try {
        s->prefixes_->create();
    } catch (const Error&) {
        // A directory this handle cannot write (a read-only file system): still read; the first
        // writer's append creates the file.
    }
    return s;
}

// Returns the metadata of unserved packs' cells too, so a caller must not take every entry as
// served.
std::vector<CellMeta> PackStore::reload() {
    segments_->refresh();
    // The side logs first: whether a pack is still served decides what the directory holds.
    texts_->reload();
    {
        NoteDeletionBytes note{*this};
        deletions_->reload();
    }

    std::vector<CellMeta> metas = read_cell_meta(*segments_, segments_->cell_ids());
    PackDirectory dir;
    std::unordered_map<PackId, std::uint32_t> batch_cells;  // cells of the pack's write batch on disk
    for (const CellMeta& m : metas) {
        if (m.pack_id == NO_PACK) continue;
        dir.add_cell_unsorted(m.pack_id, m.owner, m.id);
        // View cells belong to the pack but stay out of this count, which is compared below with
        // the batch size the key cell announces.
        if (m.view_marker != VIEW_MARKER) ++batch_cells[m.pack_id];
    }
    dir.finish_bulk_load();

    // Packs that are not served: deleted ones, and packs whose key cell announces more batch
    // cells than reached the disk.
    std::unordered_set<PackId> unserved(deletions_->ids().begin(), deletions_->ids().end());
    {
        std::unordered_map<CellId, const CellMeta*> by_id;
        by_id.reserve(metas.size());
        for (const CellMeta& m : metas) by_id.emplace(m.id, &m);
        for (const auto& [pack, cells] : dir.packs()) {
            const CellMeta* key = by_id.at(cells.front());
            // With 5 announced, 4 batch cells on disk leave the pack unserved and 5 pass. An
            // announced count of 0 skips the test, as does a pack whose front cell is no key cell.
            if (key->layer == KEY_ONLY_LAYER && key->view_marker != VIEW_MARKER && key->reserved != 0 &&
                batch_cells[pack] < key->reserved)
                unserved.insert(pack);
        }
    }
    // Erasing waits until here because the loop above walks dir.packs().
    for (PackId p : unserved) {
        dir.erase(p);
        texts_->remove(p);
    }
    // A text whose pack has no cell at all (its write reached the text log but not the segment
    // before a crash) is not served, and its id is never given to another pack.
    highest_pack_id_ = 0;
    // Unserved packs count as well: a new pack given a deleted id would vanish at the next reload.
    // With cells up to pack 7, a deletion of 9 and a text for 12, the result is 12.
    for (const CellMeta& m : metas) highest_pack_id_ = std::max(highest_pack_id_, m.pack_id);
    for (PackId p : deletions_->ids()) highest_pack_id_ = std::max(highest_pack_id_, p);
    const std::shared_ptr<const TextMap> text_map = texts_->snapshot();
    for (const auto& shard : text_map->shards) {
        if (!shard) continue;
        for (const auto& [p, _] : *shard) {
            highest_pack_id_ = std::max(highest_pack_id_, p);
            if (!dir.contains(p)) texts_->remove(p);
        }
    }
    // Token ids only of the packs served from now on; a failure here leaves the old directory.
    prefixes_->reload([&dir](PackId p) { return dir.owner_of(p); });
    packs_ = std::move(dir);
    for (const CellMeta& m : metas)
        if (m.pack_id == NO_PACK) loose_cells_.insert(m.id);
    return metas;
}

std::optional<std::vector<CellId>> PackStore::delete_pack(PackId pack) {
    const auto* cells = packs_.cells(pack);
    if (!cells) return std::nullopt;
    // Copied because the erase below removes the entry that `cells` points to.
    std::vector<CellId> ids = *cells;
    {
        NoteDeletionBytes note{*this};
        // Logged before memory changes, so if the append throws the pack is still served.
        deletions_->append(pack);
    }
    packs_.erase(pack);
    texts_->remove(pack);
    prefixes_->remove(pack);
    return ids;
}

// First half of a bulk deletion: ids not in the directory are left out of the mark, and the packs
// stay in memory until forget_packs.
PackStore::DeletionMark PackStore::record_deletions(const std::vector<PackId>& packs) {
    DeletionMark mark;
    for (PackId p : packs)
        if (packs_.contains(p)) mark.packs.push_back(p);
    NoteDeletionBytes note{*this};
    mark.offset = deletions_->append_batch(mark.packs);
    return mark;
}

// Second half, in memory only. Nothing here can be undone by retract_deletions, so call it once
// the deletion is final.
std::vector<std::pair<PackId, std::vector<CellId>>> PackStore::forget_packs(const DeletionMark& mark) {
    std::vector<std::pair<PackId, std::vector<CellId>>> out;
    out.reserve(mark.packs.size());
    for (PackId p : mark.packs) {
        out.emplace_back(p, packs_.erase(p));
        texts_->remove(p);
        prefixes_->remove(p);
    }
    return out;
}

// Takes back the log entries alone, which suffices only while forget_packs has not run for this
// mark.
void PackStore::retract_deletions(const DeletionMark& mark) noexcept {
    NoteDeletionBytes note{*this};
    deletions_->retract(mark.offset, mark.packs);
}

void PackStore::write_with_texts(const std::vector<std::pair<PackId, std::string>>& texts,
                                 const std::vector<PackId>& packs, const std::function<void()>& write_cells) {
    bool cells_written = false;
    try {
        texts_->put_batch_alongside(texts, [&] {
            write_cells();
            cells_written = true;
        });
    } catch (...) {
        // If write_cells itself threw, the flag is still false and nothing is logged. If the
        // failure came after it, the cells are stored, and the deletion entries keep the next
        // reload from serving them.
        if (cells_written) {
            try {
                NoteDeletionBytes note{*this};
                deletions_->append_batch(packs);
            } catch (...) {
                // The write's own error is the one to report.
            }
        }
        throw;
    }
}

void PackStore::compact(CompactionStats& stats) {
    std::unordered_set<CellId> live(loose_cells_.begin(), loose_cells_.end());
    for (const auto& [_, cells] : packs_.packs()) live.insert(cells.begin(), cells.end());
    segments_->compact(live, stats);
    prefixes_->compact();
}

CompactionStats PackStore::compact_segments(std::span<const std::uint32_t> ids) {
    // Same rule for live cells as compact, but asked per cell instead of building the whole set.
    return segments_->compact_segments(
        ids, [this](CellId id) { return loose_cells_.count(id) != 0 || packs_.pack_of(id).has_value(); });
}

std::vector<LayerPayload> PackStore::load_layers(const std::vector<CellId>& cells) const {
    std::vector<LayerPayload> layers;
    for (auto& cell : read_cells(*segments_, cells)) {
        // Unreadable cells are skipped, so the result can be shorter than `cells`.
        if (!cell || cell->layer == KEY_ONLY_LAYER) continue;
        layers.push_back({cell->layer, std::move(cell->value)});
    }
    // Stable, so layers 2, 0, 2 become 0, 2, 2 with the two 2s still in cell order.
    std::stable_sort(layers.begin(), layers.end(),
                     [](const LayerPayload& a, const LayerPayload& b) { return a.layer_idx < b.layer_idx; });
    return layers;
}

void PackStore::append_stored(std::span<const cell_record::StoredCell> cells) {
    append_records(encode_stored(cells));
}

std::vector<std::byte> PackStore::encode_stored(std::span<const cell_record::StoredCell> cells) const {
    std::vector<std::byte> records;
    for (const auto& c : cells) cell_record::encode_stored(c.cell, c.blocks, records);
    return records;
}

std::uint32_t PackStore::append_records(std::span<const std::byte> records) {
    const std::vector<CellId> ids = segments_->append_records(records);
    // An empty input gives 0, as does a first cell whose segment is not found.
    return ids.empty() ? 0 : segment_of(ids.front()).value_or(0);
}

std::vector<cell_record::StoredCell> PackStore::stored_cells(std::span<const CellId> cells) const {
    auto read = read_stored_cells(*segments_, cells);
    std::vector<cell_record::StoredCell> out;
    out.reserve(read.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
        // Unlike load_layers, one missing cell fails the whole call, so out[i] always belongs to
        // cells[i].
        if (!read[i]) throw Error::cell_not_found(cells[i]);
        out.push_back(std::move(*read[i]));
    }
    return out;
}

// Reads the metadata afresh from the segments, where deleted packs' cells may remain, hence the
// serves test.
std::vector<std::pair<CellId, OwnerId>> PackStore::served_indexable() const {
    std::vector<std::pair<CellId, OwnerId>> out;
    for (const CellMeta& m : read_cell_meta(*segments_, segments_->cell_ids()))
        if (is_indexable(m) && serves(m)) out.emplace_back(m.id, m.owner);
    return out;
}

}  // namespace kvl
