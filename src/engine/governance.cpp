/*
 * Computes how much each tracked cell still matters and turns that into read weights and eviction
 * orders. A write's salience becomes an importance and a tier; later reads raise the importance
 * and whole days passing decay it, and both re-run the tier rules from the current tier. The table
 * finds entries without locking, so callers must keep the map itself from changing, while a stripe
 * lock covers each entry's values. Eviction works on copied rows and only returns pack ids.
 */
#include "engine/governance.hpp"

#include <algorithm>
#include <cmath>

namespace kvl {

float importance_at_write(float salience) {
    // NaN is caught first because clamp would pass it through. Salience 62 gives 67, a Validated
    // write; 98 gives 103, cut to 100.
    float s = std::isnan(salience) ? 0.0f : std::clamp(salience, 0.0f, 100.0f);
    return std::min(s + WRITE_BONUS, 100.0f);
}

Tier tier_at_write(float importance) {
    if (importance >= CORE_THRESHOLD) return Tier::Core;
    if (importance >= VALIDATED_THRESHOLD) return Tier::Validated;
    return Tier::Draft;
}

// The result depends on history: at importance 62 a Core entry stays Core, a Validated one stays
// Validated and a Draft one stays Draft. A Core entry at 30 drops straight to Draft. NaN fails
// every comparison and ends as Draft.
Tier reevaluate_tier(Tier current, float importance) {
    switch (current) {
        case Tier::Draft:
            return tier_at_write(importance);
        case Tier::Validated:
            if (importance >= CORE_THRESHOLD) return Tier::Core;
            if (importance >= DRAFT_FALL_THRESHOLD) return Tier::Validated;
            return Tier::Draft;
        case Tier::Core:
            if (importance >= CORE_KEEP_THRESHOLD) return Tier::Core;
            if (importance >= DRAFT_FALL_THRESHOLD) return Tier::Validated;
            return Tier::Draft;
    }
    return Tier::Draft;
}

float tier_multiplier(Tier tier) {
    switch (tier) {
        case Tier::Validated: return 1.1f;
        case Tier::Core: return 1.25f;
        default: return 1.0f;
    }
}

float recency_factor(float age_days) {
    // NaN age compares false and is kept; exp(NaN) is NaN, which is what such an entry earns.
    float age = age_days > 0.0f ? age_days : 0.0f;
    return std::exp(-age / RECENCY_DAYS);
}

float powi_f32(float base, std::uint32_t n) {
    float r = 1.0f;
    for (;;) {
        // For n = 5 the set bits 1 and 4 multiply in base and base^4; n = 0 returns 1.
        if (n & 1u) r *= base;
        n /= 2;
        if (n == 0) break;
        base *= base;
    }
    return r;
}

GovernanceValues GovernanceEntry::access() {
    v_.importance = std::min(v_.importance + ACCESS_BOOST, 100.0f);
    v_.tier = reevaluate_tier(v_.tier, v_.importance);
    return v_;
}

namespace {
// Whole days of an age, truncated toward zero; negative (and NaN) ages count as 0.
std::uint64_t whole_days(float age) {
    if (!(age > 0.0f)) return 0;
    // Converting a float beyond the 64-bit range is undefined, so huge and infinite ages saturate
    // here.
    if (age >= 1.8e19f) return UINT64_MAX;
    return static_cast<std::uint64_t>(age);
}
}  // namespace

void GovernanceEntry::advance_days(float days) {
    std::uint64_t w_old = whole_days(v_.age_days);
    v_.age_days += days;
    std::uint64_t w_new = whole_days(v_.age_days);
    // Counting boundaries crossed, not days added, makes small steps add up: 0.6 + 0.5 = 1.1
    // decays once, and a further 0.5 to 1.6 not at all.
    if (w_new > w_old) {
        auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(w_new - w_old, DECAY_STEP_CAP));
        v_.importance = std::max(v_.importance * powi_f32(DAILY_DECAY, n), 0.0f);
        v_.tier = reevaluate_tier(v_.tier, v_.importance);
    }
}

std::optional<GovernanceValues> GovernanceTable::get(CellId id) const {
    auto it = map_.find(id);
    if (it == map_.end()) return std::nullopt;
    std::lock_guard lock(stripe(id));
    return it->second.get();
}

AccessOutcome GovernanceTable::access(CellId id) const {
    auto it = map_.find(id);
    if (it == map_.end()) return {};
    std::unique_lock lock(stripe(id));
    // A const read of the table changes the values in place (under the stripe), never the map.
    GovernanceValues v = const_cast<GovernanceEntry&>(it->second).access();
    // v is a copy, so the weighting is computed without holding up other cells on the same stripe.
    lock.unlock();
    return {recency_factor(v.age_days), tier_multiplier(v.tier), v.tier};
}

std::optional<AccessOutcome> GovernanceTable::peek(CellId id) const {
    auto it = map_.find(id);
    if (it == map_.end()) return std::nullopt;
    std::unique_lock lock(stripe(id));
    GovernanceValues v = it->second.get();
    lock.unlock();
    return AccessOutcome{recency_factor(v.age_days), tier_multiplier(v.tier), v.tier};
}

AccessOutcome access_preview(GovernanceValues now) {
    GovernanceEntry copy(now);
    const GovernanceValues v = copy.access();
    return {recency_factor(v.age_days), tier_multiplier(v.tier), v.tier};
}

void GovernanceTable::advance_days(float days) {
    for (auto& [id, e] : map_) {
        // Locks are taken per entry, so the stripes alone don't make the whole table advance as
        // one step.
        std::lock_guard lock(stripe(id));
        e.advance_days(days);
    }
}

std::vector<PackRow> pack_rows(const PackDirectory& packs, const GovernanceTable& table, std::optional<OwnerId> owner) {
    std::vector<PackRow> rows;
    for (const auto& [pack, cells] : packs.packs()) {  // ascending pack id
        auto o = packs.owner_of(pack);
        if (!o || cells.empty()) continue;
        if (owner && *o != *owner) continue;
        PackRow row{pack, *o, Tier::Draft, 0.0f};
        // A pack whose first cell has no entry keeps Draft and 0, so any positive threshold makes
        // it a Draft eviction victim.
        if (auto v = table.get(cells.front())) {
            row.tier = v->tier;
            row.importance = v->importance;
        }
        rows.push_back(row);
    }
    std::stable_sort(rows.begin(), rows.end(), [](const PackRow& a, const PackRow& b) {
        // Higher first, NaN last: the order reads use for scores.
        if (std::isnan(a.importance)) return false;
        if (std::isnan(b.importance)) return true;
        return a.importance > b.importance;
    });
    return rows;
}

// A NaN importance is never below the threshold, so such packs stay, whereas the budget order puts
// them first within their tier.
std::vector<PackId> draft_eviction_victims(const std::vector<PackRow>& rows, float threshold) {
    std::vector<PackId> out;
    for (const PackRow& row : rows)
        if (row.tier == Tier::Draft && row.importance < threshold) out.push_back(row.pack_id);
    return out;
}

std::vector<PackId> budget_eviction_order(std::vector<BudgetCandidate> packs) {
    // NaN would break the strict ordering std::sort requires; -1 places it below the 0 to 100
    // range.
    auto importance = [](float v) { return std::isnan(v) ? -1.0f : v; };
    std::sort(packs.begin(), packs.end(), [&](const BudgetCandidate& a, const BudgetCandidate& b) {
        if (a.row.tier != b.row.tier) return a.row.tier < b.row.tier;
        const float ia = importance(a.row.importance), ib = importance(b.row.importance);
        if (ia != ib) return ia < ib;
        if (a.written_ns != b.written_ns) return a.written_ns < b.written_ns;
        if (a.cost != b.cost) return a.cost < b.cost;
        // The unique id settles full ties, so the result doesn't depend on input order although
        // std::sort isn't stable.
        return a.row.pack_id < b.row.pack_id;
    });
    std::vector<PackId> out;
    out.reserve(packs.size());
    for (const BudgetCandidate& c : packs) out.push_back(c.row.pack_id);
    return out;
}

}  // namespace kvl
