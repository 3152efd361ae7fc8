// Governance: how much a stored memory still matters. It owns the governance table (one entry
// per served key cell and cell-level cell), the arithmetic of importance, decay and tiers, and
// the choice of what eviction removes; it reads the pack directory to list packs and touches
// nothing else (the engine front carries out an eviction's deletions).
// Importance is set from the writer's salience, rises on every read, decays with simulated
// days; the tier follows importance with hysteresis. State lives in memory only; stored cells
// keep their write-time importance and tier.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/ids.hpp"
#include "engine/pack_directory.hpp"

namespace kvl {

inline constexpr float WRITE_BONUS = 5.0f;
inline constexpr float ACCESS_BOOST = 3.0f;
inline constexpr float DAILY_DECAY = 0.995f;
inline constexpr std::uint32_t DECAY_STEP_CAP = 10000;
inline constexpr float RECENCY_DAYS = 30.0f;
inline constexpr float VALIDATED_THRESHOLD = 65.0f;
inline constexpr float CORE_THRESHOLD = 85.0f;
inline constexpr float CORE_KEEP_THRESHOLD = 60.0f;
inline constexpr float DRAFT_FALL_THRESHOLD = 35.0f;
inline constexpr float DEFAULT_EVICTION_THRESHOLD = 15.0f;

// min(clamp(salience, 0, 100) + 5, 100); NaN counts as 0.
float importance_at_write(float salience);
// Tier of a fresh write, without history.
Tier tier_at_write(float importance);
// Hysteresis: the next tier given the current one and the new importance.
Tier reevaluate_tier(Tier current, float importance);
float tier_multiplier(Tier tier);
// exp(-max(age_days, 0) / 30) in 32-bit floating point.
float recency_factor(float age_days);
// base^n by repeated squaring in 32-bit floating point (the exact sequence of products matters
// for reproducible decay).
float powi_f32(float base, std::uint32_t n);

struct GovernanceValues {
    float importance = 0.0f;
    float age_days = 0.0f;
    Tier tier = Tier::Draft;
};

// One tracked cell's values and the arithmetic of reads and decay on them. Not synchronised:
// the table locks around it.
class GovernanceEntry {
public:
    explicit GovernanceEntry(GovernanceValues v) : v_(v) {}
    GovernanceValues get() const { return v_; }
    // Read access: +3 importance (capped), tier re-evaluated. Returns the values after it.
    GovernanceValues access();
    // Advance simulated time; decays once per whole day crossed (at most DECAY_STEP_CAP steps).
    void advance_days(float days);

private:
    GovernanceValues v_;
};

struct AccessOutcome {
    float recency = 1.0f;
    float multiplier = 1.0f;
    Tier tier = Tier::Draft;
};

// What a read access to an entry holding `now` returns (its boost and the tier change that
// follows included), without any entry changing.
AccessOutcome access_preview(GovernanceValues now);

// CellId -> entry. The map itself changes only under the engine's exclusive guard; an entry's
// values change under its lock stripe, so that reads under the shared guard can apply access
// boosts. Stripes rather than a mutex per entry: the table holds one entry per key cell, and a
// mutex (with the heap block it needs to stay put) cost more than the entry itself.
class GovernanceTable {
public:
    void set(CellId id, GovernanceValues v) { map_.insert_or_assign(id, GovernanceEntry(v)); }
    void erase(CellId id) { map_.erase(id); }
    bool contains(CellId id) const { return map_.count(id) != 0; }
    std::optional<GovernanceValues> get(CellId id) const;
    // Boosts the entry (when present) and returns the read weighting; no entry: 1, 1, Draft.
    AccessOutcome access(CellId id) const;
    // Weighting of the entry's current state, without changing it.
    std::optional<AccessOutcome> peek(CellId id) const;
    void advance_days(float days);
    std::size_t size() const { return map_.size(); }
    void clear() { map_.clear(); }
    template <typename F>
    void for_each_id(F&& f) const {
        for (const auto& [id, _] : map_) f(id);
    }

private:
    static constexpr std::size_t LOCK_STRIPES = 64;
    std::mutex& stripe(CellId id) const { return stripes_[id % LOCK_STRIPES]; }

    std::unordered_map<CellId, GovernanceEntry> map_;
    mutable std::array<std::mutex, LOCK_STRIPES> stripes_;  // stripe i guards the values of ids = i mod 64
};

struct PackRow {
    PackId pack_id = 0;
    OwnerId owner = 0;
    Tier tier = Tier::Draft;
    float importance = 0.0f;
};

// The served packs (of one owner, or all) with their key cell's governance values, highest
// importance first (NaN last); equal importance keeps ascending pack id, so listings and bulk deletions are
// reproducible.
std::vector<PackRow> pack_rows(const PackDirectory& packs, const GovernanceTable& table, std::optional<OwnerId> owner);

// What a Draft eviction removes from such a listing: Draft packs whose importance is below the
// threshold, in listing order.
std::vector<PackId> draft_eviction_victims(const std::vector<PackRow>& rows, float threshold);

// A pack as a byte budget weighs it.
struct BudgetCandidate {
    PackRow row;
    std::uint64_t written_ns = 0;  // when it was written
    std::uint64_t cost = 0;        // token count x layer cells: the prefill work it saves
};

// The order in which a byte budget evicts, least value first: tier (Draft, then Validated, then
// Core, so no Core pack goes while a Draft or Validated one is left), then importance ascending
// (NaN first), then older first, then smaller recomputation cost first, then pack id.
std::vector<PackId> budget_eviction_order(std::vector<BudgetCandidate> packs);

}  // namespace kvl
