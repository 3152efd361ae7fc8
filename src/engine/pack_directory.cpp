/*
 * Each path that adds cells writes the pack's list and the reverse mapping together, and lookups
 * report a miss as null or nullopt. append_cell's binary search and key_cell's front() rely on
 * sorted lists, so a load through add_cell_unsorted must end with finish_bulk_load before either
 * is used.
 */
#include "engine/pack_directory.hpp"

#include <algorithm>

namespace kvl {

void PackDirectory::add_cells(PackId pack, OwnerId owner, const std::vector<CellId>& cells) {
    auto& list = packs_[pack];
    list.insert(list.end(), cells.begin(), cells.end());
    // std::unique drops only neighbouring equals, hence the sort: {5, 9} plus {7, 5} becomes {5,
    // 5, 7, 9}, then {5, 7, 9}.
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    for (CellId c : cells) cell_to_pack_[c] = pack;
    owner_[pack] = owner;
}

void PackDirectory::append_cell(PackId pack, CellId cell) {
    auto& list = packs_[pack];
    // With {3, 8} held, 9 is pushed at the end, 5 is inserted between them, and 8 leaves the list
    // unchanged.
    if (list.empty() || list.back() < cell) {
        list.push_back(cell);
    } else if (!std::binary_search(list.begin(), list.end(), cell)) {
        list.insert(std::lower_bound(list.begin(), list.end(), cell), cell);
    }
    cell_to_pack_[cell] = pack;
}

std::vector<CellId> PackDirectory::erase(PackId pack) {
    std::vector<CellId> cells;
    auto it = packs_.find(pack);
    if (it != packs_.end()) {
        cells = std::move(it->second);
        packs_.erase(it);
    }
    for (CellId c : cells) {
        auto m = cell_to_pack_.find(c);
        // A cell recorded later under another pack maps there, and that mapping must survive this
        // erase.
        if (m != cell_to_pack_.end() && m->second == pack) cell_to_pack_.erase(m);
    }
    owner_.erase(pack);
    return cells;
}

const std::vector<CellId>* PackDirectory::cells(PackId pack) const {
    auto it = packs_.find(pack);
    // Map nodes do not move, so the pointer holds until this pack is erased.
    return it == packs_.end() ? nullptr : &it->second;
}

std::optional<PackId> PackDirectory::pack_of(CellId cell) const {
    auto it = cell_to_pack_.find(cell);
    if (it == cell_to_pack_.end()) return std::nullopt;
    return it->second;
}

std::optional<OwnerId> PackDirectory::owner_of(PackId pack) const {
    auto it = owner_.find(pack);
    if (it == owner_.end()) return std::nullopt;
    return it->second;
}

std::optional<CellId> PackDirectory::key_cell(PackId pack) const {
    const auto* list = cells(pack);
    if (!list || list->empty()) return std::nullopt;
    return list->front();
}

void PackDirectory::add_cell_unsorted(PackId pack, OwnerId owner, CellId cell) {
    // Duplicates may pile up here until finish_bulk_load removes them.
    packs_[pack].push_back(cell);
    cell_to_pack_[cell] = pack;
    owner_[pack] = owner;
}

void PackDirectory::finish_bulk_load() {
    for (auto& [_, list] : packs_) {
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
    }
}

}  // namespace kvl
