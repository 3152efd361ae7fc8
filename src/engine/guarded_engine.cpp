#include "engine/guarded_engine.hpp"

#include <mutex>

#include "lifecycle/schedule.hpp"

namespace kvl {

namespace {

class GuardedTasks final : public MaintenanceTasks {
public:
    explicit GuardedTasks(std::shared_ptr<GuardedEngine> g) : g_(std::move(g)) {}

    std::uint64_t sweep(float days, float threshold) override {
        std::unique_lock guard(g_->guard);
        Engine& e = *g_->engine;
        std::uint64_t evicted = 0;
        try {
            e.advance_days(days);
        } catch (...) {
        }
        try {
            evicted = e.evict_draft_packs(threshold, std::nullopt);
        } catch (...) {
            evicted = 0;
        }
        try {
            // Entries that fail or are not yet due stay scheduled.
            e.fire_due_scheduled(unix_instant_now());
        } catch (...) {
        }
        return evicted;
    }

    std::uint64_t compact() override {
        std::unique_lock guard(g_->guard);
        return g_->engine->compact().bytes_reclaimed;
    }

private:
    std::shared_ptr<GuardedEngine> g_;
};

}  // namespace

std::shared_ptr<MaintenanceTasks> guarded_maintenance_tasks(std::shared_ptr<GuardedEngine> engine) {
    return std::make_shared<GuardedTasks>(std::move(engine));
}

}  // namespace kvl
