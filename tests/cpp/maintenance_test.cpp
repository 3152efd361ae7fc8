// The maintenance worker: it sweeps and compacts on its timers, keeps its stats, stops at once
// when asked, names its thread, and keeps the engine alive while it runs. No timing beyond "it
// ran at least once" and "it stopped".
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

#include "engine/engine.hpp"
#include "engine/guarded_engine.hpp"
#include "lifecycle/maintenance.hpp"
#include "lifecycle/schedule.hpp"
#include "support/packs.hpp"
#include "support/scratch.hpp"

namespace kvl {
namespace {

using namespace std::chrono_literals;
using scratch::ScratchDir;

using testpacks::draft_pack;

// Polls until pred holds (or a generous deadline passes, which fails the caller's check).
template <typename Pred>
bool eventually(Pred pred) {
    // The steady clock keeps changes to the system time from stretching or cutting the 30 seconds.
    // The predicate is tested before the deadline, so a condition that already holds returns true
    // without sleeping.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Gives each test its own directory and a fresh engine in it. Members are destroyed in reverse
// order, so the fixture drops its engine reference before the directory goes.
class MaintenanceTest : public ::testing::Test {
protected:
    ScratchDir dir;
    std::shared_ptr<GuardedEngine> guarded = std::make_shared<GuardedEngine>(Engine::open(dir.path() / "e"));
};

TEST_F(MaintenanceTest, SweepsOnItsTimerEvictingAndFiringButNeverCompactsOnALongTimer) {
    PackId low, high;
    {
        // The block gives up exclusive access before the worker starts on the same engine.
        ExclusiveAccess access(*guarded);
        low = guarded->engine->mem_write_pack(draft_pack(1, 1.0f));
        high = guarded->engine->mem_write_pack(draft_pack(2, 60.0f));
        guarded->engine->schedule_evict_draft({1, 0}, 9, 1.0f);  // long due
    }
    MaintenanceConfig config;
    config.sweep_interval = 20ms;
    config.compaction_interval = std::chrono::hours(1);
    MaintenanceWorker worker(guarded_maintenance_tasks(guarded), config);
    EXPECT_TRUE(worker.is_running());
    // Waiting for a second sweep lets the eviction count below also show that a pack evicted once
    // is not counted again.
    ASSERT_TRUE(eventually([&] { return worker.stats().sweep_count >= 2; }));
    worker.stop();
    EXPECT_FALSE(worker.is_running());
    const MaintenanceStats s = worker.stats();
    EXPECT_EQ(s.total_packs_evicted, 1u);
    EXPECT_EQ(s.compaction_count, 0u);
    EXPECT_FALSE(s.last_compaction_epoch_secs);
    ASSERT_TRUE(s.last_sweep_epoch_secs);
    // The bound rules out zero and a count of seconds since boot, so the value has to come from
    // the wall clock.
    EXPECT_GT(*s.last_sweep_epoch_secs, 1'600'000'000u);
    std::shared_lock g(guarded->guard);
    EXPECT_FALSE(guarded->engine->pack_exists(low));
    EXPECT_TRUE(guarded->engine->pack_exists(high));
    EXPECT_TRUE(guarded->engine->list_scheduled().empty());
    // Stopped: the counters stay as the worker left them.
    EXPECT_EQ(worker.stats().sweep_count, s.sweep_count);
}

TEST_F(MaintenanceTest, CompactsOnItsOwnTimer) {
    MaintenanceConfig config;
    config.sweep_interval = std::chrono::hours(1);
    config.compaction_interval = 10ms;
    MaintenanceWorker worker(guarded_maintenance_tasks(guarded), config);
    ASSERT_TRUE(eventually([&] { return worker.stats().compaction_count >= 1; }));
    worker.stop();
    // A zero here also shows that starting the worker does not trigger a sweep; the first one
    // waits out its interval.
    EXPECT_EQ(worker.stats().sweep_count, 0u);
    EXPECT_TRUE(worker.stats().last_compaction_epoch_secs);
}

TEST_F(MaintenanceTest, ASweepAdvancesDecayByOneTick) {
    PackId pack;
    float before;
    {
        ExclusiveAccess access(*guarded);
        pack = guarded->engine->mem_write_pack(draft_pack(1, 80.0f));
        before = *guarded->engine->pack_importance(pack);
    }
    MaintenanceConfig config;
    config.sweep_interval = 10ms;
    config.hours_per_tick = 24.0f;
    // With a threshold of 0 the pack should outlive the sweep, which the last check needs because
    // it dereferences the pack's importance.
    config.eviction_threshold = 0.0f;
    MaintenanceWorker worker(guarded_maintenance_tasks(guarded), config);
    ASSERT_TRUE(eventually([&] { return worker.stats().sweep_count >= 1; }));
    worker.stop();
    std::shared_lock g(guarded->guard);
    // More than one sweep may have run before the stop, so the check asks for a drop and not for
    // an exact value.
    EXPECT_LT(*guarded->engine->pack_importance(pack), before);
}

TEST_F(MaintenanceTest, StopReturnsPromptlyWithLongIntervalsAndIsIdempotent) {
    MaintenanceWorker worker(guarded_maintenance_tasks(guarded), MaintenanceConfig{});
    EXPECT_TRUE(worker.is_running());
    worker.stop();
    EXPECT_FALSE(worker.is_running());
    // A second stop on a worker that has already ended must return normally.
    worker.stop();
    const MaintenanceStats s = worker.stats();
    EXPECT_EQ(s.sweep_count, 0u);
    EXPECT_FALSE(s.last_sweep_epoch_secs);
}

TEST_F(MaintenanceTest, TheThreadIsNamedAndHoldsTheEngineUntilItExits) {
    // A weak pointer watches the engine's lifetime without extending it. Once the fixture's
    // pointer is reset, what the worker holds is all that keeps the engine alive.
    std::weak_ptr<GuardedEngine> weak = guarded;
    auto worker = std::make_unique<MaintenanceWorker>(guarded_maintenance_tasks(guarded), MaintenanceConfig{});
    guarded.reset();
    EXPECT_FALSE(weak.expired());  // the worker's own reference keeps the engine open
    // The thread names itself as it starts.
    EXPECT_TRUE(eventually([] {
        for (const auto& task : fs::directory_iterator("/proc/self/task")) {
            // A thread may exit between the listing and this open; the read then leaves the name
            // empty and nothing matches. Linux keeps at most 15 characters of a thread name, and
            // "kvl-maintenance" is exactly 15.
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            if (name == "kvl-maintenance") return true;
        }
        return false;
    }));
    worker.reset();  // the destructor stops and joins
    EXPECT_TRUE(weak.expired());
}

TEST(MaintenanceInterval, ConvertsSecondsAndRefusesWhatCannotBeASleep) {
    EXPECT_EQ(maintenance_interval_from_secs(0.05), std::chrono::nanoseconds(50'000'000));
    EXPECT_EQ(maintenance_interval_from_secs(0.0), std::chrono::nanoseconds(0));
    EXPECT_EQ(maintenance_interval_from_secs(3600.0), std::chrono::nanoseconds(3'600'000'000'000));
    // The value -1e-9 is one nanosecond below zero and must be refused, not rounded to 0. The
    // value 1e10 seconds is 1e19 nanoseconds, above the signed 64-bit limit of about 9.22e18.
    for (double bad : {-1.0, -1e-9, std::nan(""), std::numeric_limits<double>::infinity(), 1e10, 1e300}) {
        EXPECT_FALSE(maintenance_interval_from_secs(bad)) << bad;
    }
}

}  // namespace
}  // namespace kvl
