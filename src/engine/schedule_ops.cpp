// The engine's schedule operations: they change the engine's schedule under its guard and
// persist it through the schedule store before returning.
#include <algorithm>
#include <unordered_set>

#include "engine/engine.hpp"

namespace kvl {

std::uint64_t Engine::schedule_evict_draft(UnixInstant fires_at, OwnerId owner, float threshold) {
    claim_writer();
    const std::uint64_t id = schedule_.next_id++;
    schedule_.entries.push_back({id, fires_at, EvictDraft{owner, threshold}});
    persist_schedule(*env_, dir_, schedule_);
    note_whole_files();
    return id;
}

bool Engine::cancel_scheduled(std::uint64_t id) {
    claim_writer();
    auto& entries = schedule_.entries;
    const auto before = entries.size();
    entries.erase(std::remove_if(entries.begin(), entries.end(), [&](const ScheduleEntry& e) { return e.id == id; }),
                  entries.end());
    if (entries.size() == before) return false;
    persist_schedule(*env_, dir_, schedule_);
    note_whole_files();
    return true;
}

std::vector<ScheduleEntry> Engine::list_scheduled() const {
    std::vector<ScheduleEntry> out = schedule_.entries;
    // Stable: equal times keep their insertion order.
    std::stable_sort(out.begin(), out.end(),
                     [](const ScheduleEntry& a, const ScheduleEntry& b) { return a.fires_at < b.fires_at; });
    return out;
}

std::size_t Engine::fire_due_scheduled(UnixInstant now) {
    claim_writer();
    std::vector<ScheduleEntry> due;
    for (const ScheduleEntry& e : schedule_.entries) {
        if (e.fires_at <= now) due.push_back(e);
    }
    if (due.empty()) return 0;
    // A failure propagates before anything is removed: the entries that ran fire again later.
    for (const ScheduleEntry& e : due) {
        std::visit([&](const EvictDraft& a) { evict_draft_packs(a.threshold, a.owner); }, e.action);
    }
    std::unordered_set<std::uint64_t> fired;
    for (const ScheduleEntry& e : due) fired.insert(e.id);
    auto& entries = schedule_.entries;
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const ScheduleEntry& e) { return fired.contains(e.id); }),
                  entries.end());
    persist_schedule(*env_, dir_, schedule_);
    note_whole_files();
    return due.size();
}

}  // namespace kvl
