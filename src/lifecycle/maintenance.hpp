// The maintenance worker: one optional background thread per Python Engine object that keeps a
// long-running engine tidy. On one timer it runs a governance sweep (decay by a simulated tick,
// eviction of low-importance Draft packs of every owner, firing of due scheduled actions), on a
// second timer it compacts storage. The first sweep comes one full interval after the start.
//
// Threads: the worker thread ("kvl-maintenance") holds its own reference to the tasks, which take
// the engine guard exclusively for each task (see guarded_engine.hpp), so tasks serialise with
// every other engine call; it never touches the Python interpreter lock. It sleeps on a condition variable,
// so stop() wakes it at once; a task in progress is completed, not interrupted. The stats have
// their own mutex, taken only after the guard has been dropped. Errors inside a task are dropped
// (the worker keeps running): an eviction error counts as 0 packs, a failed compaction leaves
// the stats alone.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>


namespace kvl {

struct MaintenanceConfig {
    std::chrono::nanoseconds sweep_interval = std::chrono::hours(1);
    std::chrono::nanoseconds compaction_interval = std::chrono::hours(6);
    float eviction_threshold = 15.0f;
    float hours_per_tick = 1.0f;  // simulated decay per sweep
};

struct MaintenanceStats {
    std::uint64_t sweep_count = 0;
    std::uint64_t compaction_count = 0;  // successful ones
    std::uint64_t total_packs_evicted = 0;
    std::uint64_t total_bytes_reclaimed = 0;
    std::optional<std::uint64_t> last_sweep_epoch_secs;       // wall clock, whole seconds
    std::optional<std::uint64_t> last_compaction_epoch_secs;  // last successful compaction
};

// Seconds as an interval rounded to whole nanoseconds; nothing for a negative or non-finite
// value or one beyond the nanosecond range (about 292 years).
std::optional<std::chrono::nanoseconds> maintenance_interval_from_secs(double secs);

// The text that a failure to create the thread carries (followed by the system's reason).
inline constexpr const char* kMaintenanceSpawnFailure = "failed to spawn maintenance thread.";

// What the worker runs, each task whole and under the exclusion its owner needs; the worker only
// keeps the timers and the stats. A task that throws is dropped.
class MaintenanceTasks {
public:
    virtual ~MaintenanceTasks() = default;
    // Decay by `days`, evict Draft packs below `threshold` of every owner, fire the scheduled
    // actions that are due; returns the packs evicted.
    virtual std::uint64_t sweep(float days, float threshold) = 0;
    // Compacts storage; returns the bytes reclaimed.
    virtual std::uint64_t compact() = 0;
};

class MaintenanceWorker {
public:
    // Starts the thread with fresh stats. Throws kvl::Error (Internal) whose text begins with
    // kMaintenanceSpawnFailure when the system cannot create it.
    MaintenanceWorker(std::shared_ptr<MaintenanceTasks> tasks, MaintenanceConfig config);
    // Stops and joins the thread.
    ~MaintenanceWorker();
    MaintenanceWorker(const MaintenanceWorker&) = delete;
    MaintenanceWorker& operator=(const MaintenanceWorker&) = delete;

    // Asks the worker to exit and waits until it has; idempotent. The stats stay readable.
    void stop();
    // True while the thread exists (not joined) and has not finished.
    bool is_running() const;
    // A copy taken under the stats mutex.
    MaintenanceStats stats() const;
    const MaintenanceConfig& config() const { return config_; }

private:
    void run(std::shared_ptr<MaintenanceTasks> tasks);
    void sweep(MaintenanceTasks& tasks);
    void compact(MaintenanceTasks& tasks);

    const MaintenanceConfig config_;
    mutable std::mutex stats_mu_;  // guards stats_
    MaintenanceStats stats_;
    std::mutex wake_mu_;  // pairs with wake_; stop_ is set under it so no wake-up is lost
    std::condition_variable wake_;
    std::atomic<bool> stop_{false};      // written with release by stop(), read with acquire
    std::atomic<bool> finished_{false};  // set by the thread as it leaves its loop
    std::mutex join_mu_;                 // serialises stop() callers around join()
    std::thread thread_;
};

}  // namespace kvl
