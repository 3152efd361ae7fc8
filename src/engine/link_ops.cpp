// The engine's link operations: typed links between packs, and the caused-by ancestry of cells.
#include <string>

#include "engine/engine.hpp"

namespace kvl {

namespace {
// The range checks below rely on Supports having the highest value and on no gaps beneath it.
constexpr std::uint64_t kLastEdgeType = static_cast<std::uint8_t>(EdgeType::Supports);
}  // namespace

EdgeType pack_edge_type(std::uint64_t n) {
    // Compared at full width before the cast, because 256 narrowed to a byte would pass as 0,
    // CausedBy.
    if (n > kLastEdgeType)
        throw Error::refused("Invalid edge_type " + std::to_string(n) +
                             ". Valid: 0=CausedBy, 1=Follows, 2=Contradicts, 3=Supports");
    return static_cast<EdgeType>(n);
}

std::uint8_t pack_edge_type_filter(std::uint64_t n) {
    // ANY_EDGE_TYPE (4) is refused here too, as it lies above Supports (3).
    if (n > kLastEdgeType) throw Error::refused("Invalid edge_type " + std::to_string(n));
    return static_cast<std::uint8_t>(n);
}

void Engine::add_pack_edge(PackId a, PackId b, EdgeType type) {
    claim_writer();
    const PackDirectory& packs = store_->packs();
    // Both packs are resolved before anything is written, so an unknown one leaves no link behind.
    auto ka = packs.key_cell(a);
    if (!ka) throw Error::pack_not_found(a);
    auto kb = packs.key_cell(b);
    if (!kb) throw Error::pack_not_found(b);
    links_->add_pack_edge(*ka, *kb, type);
}

std::vector<PackId> Engine::pack_links_by_type(PackId pack, std::uint8_t type) const {
    auto key = store_->packs().key_cell(pack);
    // An unknown pack gives an empty list here, whereas add_pack_edge throws.
    if (!key) return {};
    return links_->pack_links(pack, *key, type, store_->packs());
}

std::vector<CellId> Engine::trace_ancestors(CellId cell) const { return links_->ancestors(cell); }

}  // namespace kvl
