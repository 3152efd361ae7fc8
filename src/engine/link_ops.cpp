// The engine's link operations: typed links between packs, and the caused-by ancestry of cells.
#include "engine/engine.hpp"

namespace kvl {

void Engine::add_pack_edge(PackId a, PackId b, EdgeType type) {
    const PackDirectory& packs = store_->packs();
    auto ka = packs.key_cell(a);
    if (!ka) throw Error::pack_not_found(a);
    auto kb = packs.key_cell(b);
    if (!kb) throw Error::pack_not_found(b);
    links_->add_pack_edge(*ka, *kb, type);
}

std::vector<PackId> Engine::pack_links_by_type(PackId pack, std::uint8_t type) const {
    auto key = store_->packs().key_cell(pack);
    if (!key) return {};
    return links_->pack_links(pack, *key, type, store_->packs());
}

std::vector<CellId> Engine::trace_ancestors(CellId cell) const { return links_->ancestors(cell); }

}  // namespace kvl
