// Governance operations of the engine: lookups, simulated time and Draft eviction.
#include "engine/engine.hpp"

namespace kvl {

std::optional<float> Engine::cell_importance(CellId cell) const {
    auto v = governance_.get(cell);
    if (!v) return std::nullopt;
    return v->importance;
}

std::optional<Tier> Engine::cell_tier(CellId cell) const {
    auto v = governance_.get(cell);
    if (!v) return std::nullopt;
    return v->tier;
}

std::optional<float> Engine::pack_importance(PackId pack) const {
    // A pack has the importance of its key cell, so nullopt means either no key cell or no
    // governance record for it.
    auto key = store_->packs().key_cell(pack);
    if (!key) return std::nullopt;
    return cell_importance(*key);
}

void Engine::advance_days(float days) { governance_.advance_days(days); }

std::size_t Engine::evict_draft_packs(float threshold, std::optional<OwnerId> owner) {
    claim_writer();
    std::size_t deleted = 0;
    // The range expression is evaluated once, so packs are listed and victims picked before the
    // first delete.
    for (PackId pack : draft_eviction_victims(list_packs(owner), threshold)) {
        delete_pack(pack);
        ++deleted;
    }
    return deleted;
}

std::size_t Engine::sweep_now(float hours, float threshold) {
    claim_writer();
    // Time moves before eviction, so victims are judged after the step: 36 hours advances 1.5
    // days. Zero or negative hours leave the clock alone but still evict.
    if (hours > 0.0f) advance_days(hours / 24.0f);
    return evict_draft_packs(threshold, std::nullopt);
}

}  // namespace kvl
