/*
 * Runs sweeps and compactions on one background thread, each once its interval has passed since
 * its previous run ended. The loop naps until the nearer timer, a stop request or a fixed cap,
 * then runs what is due. Both task wrappers swallow exceptions and update the shared stats only
 * after the task has returned. Stopping sets a flag, wakes the nap and joins, and the destructor
 * does the same, so the thread does not outlive the members it uses.
 */
#include "lifecycle/maintenance.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "core/cell.hpp"
#include "core/error.hpp"
#include "lifecycle/schedule.hpp"

namespace kvl {

namespace {

using Clock = std::chrono::steady_clock;
// The worker looks at its timers at least this often, whatever the intervals.
constexpr std::chrono::nanoseconds kMaxSleep = std::chrono::seconds(1);

std::uint64_t wall_secs() { return now_unix_ns() / 1'000'000'000u; }

}  // namespace

std::optional<std::chrono::nanoseconds> maintenance_interval_from_secs(double secs) {
    // NaN needs the isfinite test, since it would pass the comparison with zero.
    if (!std::isfinite(secs) || secs < 0.0) return std::nullopt;
    const double ns = std::round(secs * 1e9);
    // 2^63 is exactly representable; anything at or above it does not fit the signed count.
    if (ns >= 9223372036854775808.0) return std::nullopt;
    // Converting a double that does not fit is undefined, so the range check has to come first.
    return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

MaintenanceWorker::MaintenanceWorker(std::shared_ptr<MaintenanceTasks> tasks, MaintenanceConfig config)
    : config_(config) {
    try {
        // The lambda is mutable so that its reference to the tasks can be moved on into run().
        thread_ = std::thread([this, tasks = std::move(tasks)]() mutable { run(std::move(tasks)); });
    } catch (const std::system_error& e) {
        throw Error::internal(std::string(kMaintenanceSpawnFailure) + " " + e.what());
    }
}

MaintenanceWorker::~MaintenanceWorker() { stop(); }

// A task must not call this, because a thread cannot join itself.
void MaintenanceWorker::stop() {
    {
        std::lock_guard lock(wake_mu_);
        stop_.store(true, std::memory_order_release);
    }
    wake_.notify_all();
    // A second caller waits here until the first has joined, then finds nothing joinable.
    std::lock_guard join_lock(join_mu_);
    if (thread_.joinable()) thread_.join();
}

bool MaintenanceWorker::is_running() const {
    return thread_.joinable() && !finished_.load(std::memory_order_acquire);
}

MaintenanceStats MaintenanceWorker::stats() const {
    std::lock_guard lock(stats_mu_);
    return stats_;
}

void MaintenanceWorker::run(std::shared_ptr<MaintenanceTasks> tasks) {
    // Linux allows 15 characters plus the NUL, which this name uses in full.
    pthread_setname_np(pthread_self(), "kvl-maintenance");
    auto last_sweep = Clock::now();
    auto last_compaction = last_sweep;
    for (;;) {
        const auto now = Clock::now();
        // An overdue timer would give a negative wait, so it is clamped to zero.
        const auto until_sweep = std::max(config_.sweep_interval - (now - last_sweep), Clock::duration::zero());
        const auto until_compaction =
            std::max(config_.compaction_interval - (now - last_compaction), Clock::duration::zero());
        // With the default intervals of 1 and 6 hours the cap wins, so an idle worker wakes each
        // second and finds nothing due.
        const auto nap = std::min({std::chrono::duration_cast<Clock::duration>(until_sweep),
                                   std::chrono::duration_cast<Clock::duration>(until_compaction),
                                   std::chrono::duration_cast<Clock::duration>(kMaxSleep)});
        {
            std::unique_lock lock(wake_mu_);
            if (nap > Clock::duration::zero()) {
                // The predicate is tested before sleeping too, so a stop requested earlier ends
                // the wait at once.
                wake_.wait_for(lock, nap, [&] { return stop_.load(std::memory_order_acquire); });
            }
        }
        if (stop_.load(std::memory_order_acquire)) break;
        if (Clock::now() - last_sweep >= config_.sweep_interval) {
            sweep(*tasks);
            // Counted from the end of the sweep: a 10-minute sweep with a 1-hour interval starts
            // about every 70 minutes, and missed runs are not made up.
            last_sweep = Clock::now();
        }
        if (Clock::now() - last_compaction >= config_.compaction_interval) {
            compact(*tasks);
            last_compaction = Clock::now();
        }
    }
    finished_.store(true, std::memory_order_release);
    // The tasks (and the engine they hold) go with the thread; theirs may be the last reference.
}

void MaintenanceWorker::sweep(MaintenanceTasks& tasks) {
    std::uint64_t evicted = 0;
    try {
        // The tick is given in hours and the task wants days: 1 hour is about 0.042.
        evicted = tasks.sweep(config_.hours_per_tick / 24.0f, config_.eviction_threshold);
    } catch (...) {
    }
    std::lock_guard lock(stats_mu_);
    ++stats_.sweep_count;
    stats_.total_packs_evicted += evicted;
    stats_.last_sweep_epoch_secs = wall_secs();
}

void MaintenanceWorker::compact(MaintenanceTasks& tasks) {
    // Stays empty when the task throws, which sets a failure apart from a success that reclaimed 0
    // bytes and still counts.
    std::optional<std::uint64_t> reclaimed;
    try {
        reclaimed = tasks.compact();
    } catch (...) {
    }
    if (!reclaimed) return;
    std::lock_guard lock(stats_mu_);
    ++stats_.compaction_count;
    stats_.total_bytes_reclaimed += *reclaimed;
    stats_.last_compaction_epoch_secs = wall_secs();
}

}  // namespace kvl
