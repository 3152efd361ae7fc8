// The in-memory index of live packs: pack -> its cells (ascending, key cell first), cell -> pack,
// pack -> owner, kept consistent with each other. Cell-level cells (pack id 0) never appear.
// Packs are kept in ascending id order so listings and bulk deletions are reproducible.
#pragma once

#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/ids.hpp"

namespace kvl {

class PackDirectory {
public:
    // Adds cells to a pack (creating it), keeping the list sorted and free of duplicates.
    void add_cells(PackId pack, OwnerId owner, const std::vector<CellId>& cells);
    // Appends one cell (a view key, newer than every cell of the pack).
    void append_cell(PackId pack, CellId cell);
    // Removes the pack, its cell mappings and its owner entry; returns its cells.
    std::vector<CellId> erase(PackId pack);

    const std::vector<CellId>* cells(PackId pack) const;
    std::optional<PackId> pack_of(CellId cell) const;
    std::optional<OwnerId> owner_of(PackId pack) const;
    // The pack's key cell (its first cell), when the pack is live and has cells.
    std::optional<CellId> key_cell(PackId pack) const;
    bool contains(PackId pack) const { return packs_.count(pack) != 0; }
    std::size_t size() const { return packs_.size(); }
    const std::map<PackId, std::vector<CellId>>& packs() const { return packs_; }

    // Refresh support: record cells without ordering, then sort and deduplicate once.
    void add_cell_unsorted(PackId pack, OwnerId owner, CellId cell);
    void finish_bulk_load();

private:
    std::map<PackId, std::vector<CellId>> packs_;
    std::unordered_map<CellId, PackId> cell_to_pack_;
    std::unordered_map<PackId, OwnerId> owner_;
};

}  // namespace kvl
