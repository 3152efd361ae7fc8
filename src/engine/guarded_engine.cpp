#include "engine/guarded_engine.hpp"

#include <chrono>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "lifecycle/schedule.hpp"

namespace kvl {

Error GuardedEngine::closed_error() const { return Error::engine_closed(dir.string()); }

void GuardedEngine::close() {
    std::lock_guard serial(closing);
    if (closed.load()) return;
    graph_links.stop();
    ExclusiveAccess access(*this);
    if (!engine) return;
    engine->close();  // its failure leaves the engine open
    engine.reset();
    closed.store(true);
}

void save_graph_beside_readers(GuardedEngine& g) noexcept {
    try {
        // It only reads the graph; the caller's linker mutex keeps other savers out.
        std::shared_lock guard(g.guard);
        if (!g.engine) return;
        g.engine->save_graph_if_due();
    } catch (...) {
        // Nothing depends on it (Engine::save_graph_if_due).
    }
}

std::exception_ptr activate_graph_beside_readers(GuardedEngine& g) noexcept {
    try {
        std::optional<VamanaIndex> built;
        {
            // Builds a graph of its own and writes its file; the caller's writer mutex keeps every
            // change out until it is installed.
            std::shared_lock guard(g.guard);
            built = g.live().build_graph_beside_readers();
        }
        std::unique_lock guard(g.guard);
        g.live();
        if (built)
            g.engine->install_graph(std::move(*built));
        else
            g.engine->activate_graph_if_due();
        return nullptr;
    } catch (...) {
        // Still inactive: tried again after the next write.
        return std::current_exception();
    }
}

void link_queued_graph_nodes(Engine& e) noexcept {
    try {
        if (e.graph_links_pending()) e.link_graph_now();
    } catch (...) {
    }
}

GraphLinker::~GraphLinker() { stop(); }

void GraphLinker::stop() noexcept {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    wake_.notify_one();
    // thread_ is no longer assigned once stop_ is set.
    std::lock_guard join(join_mu_);
    if (thread_.joinable()) thread_.join();
}

void GraphLinker::nudge() noexcept {
    {
        std::lock_guard lock(mu_);
        due_ = true;
        storing_ = false;
        // Once stopped, thread_ is stop()'s to join: not looked at here.
        if (!stop_) {
            if (!thread_.joinable()) {
                try {
                    thread_ = std::thread([this] { run(); });
                } catch (...) {
                }
            }
            if (thread_.joinable()) {
                wake_.notify_one();
                return;
            }
        }
        due_ = false;
    }
    work();  // no thread: linked here
}

void GraphLinker::store_starting() noexcept {
    std::lock_guard lock(mu_);
    if (!due_ || storing_) return;
    storing_ = true;
    wake_.notify_one();
}

void GraphLinker::run() noexcept {
    std::unique_lock lock(mu_);
    for (;;) {
        wake_.wait(lock, [&] { return due_ || stop_; });
        if (!due_) return;
        wake_.wait_for(lock, kStoreWait, [&] { return storing_ || stop_; });
        due_ = false;
        lock.unlock();
        work();
        lock.lock();
    }
}

void GraphLinker::work() noexcept {
    try {
        std::unique_lock linking(g_.linker);
        link_graph_beside_readers(g_);
        save_graph_beside_readers(g_);
    } catch (...) {
        // Only the lock can fail here; the next nudge tries again.
    }
}

void link_graph_beside_readers(GuardedEngine& g) noexcept {
    try {
        std::size_t queued = 0;
        {
            std::shared_lock guard(g.guard);
            if (!g.engine) return;
            queued = g.engine->graph_links_pending();
        }
        if (queued == 0) return;
        // The searches only read the graph. Until the edges are written, the caller's linker
        // mutex keeps out every change but later groups' appended nodes, which leave the queue's
        // front as it is. One node per hold of the guard: the next group's phases, which take it
        // exclusively, wait for one node's search, not the whole group's.
        std::vector<VamanaIndex::LinkPlan> plans;
        plans.reserve(queued);
        for (std::size_t i = 0; i < queued; ++i) {
            std::shared_lock guard(g.guard);
            for (auto& p : g.engine->plan_graph_links(i, 1)) plans.push_back(std::move(p));
        }
        std::unique_lock guard(g.guard);
        g.engine->apply_graph_links(plans);
        return;
    } catch (...) {
    }
    try {
        std::unique_lock guard(g.guard);
        if (g.engine) g.engine->link_graph_now();
    } catch (...) {
        // Still queued: the next group links them (the packs are durable and served meanwhile).
    }
}

ValueStorage value_storage_now(GuardedEngine& g) {
    std::shared_lock guard(g.guard);
    return g.live().value_storage();
}

std::vector<PackId> write_batch_beside_readers(GuardedEngine& g, std::vector<PackWrite> writes) {
    if (writes.empty()) return {};
    // The pass over the payloads beside everything else; prepare checks again only if the
    // settings change meanwhile.
    check_batch_values(writes, value_storage_now(g));
    std::unique_lock writer(g.writer);
    std::unique_lock linker(g.linker);
    StagedPacks s;
    {
        std::unique_lock guard(g.guard);
        s = g.live().prepare_batch(std::move(writes));
    }
    g.engine->store_batch(s);
    std::exception_ptr failed;
    bool activate = false;
    {
        std::unique_lock guard(g.guard);
        DeferredGraphLinks defer_links(*g.engine);
        DeferredGraphActivation defer_activation(*g.engine);
        try {
            g.engine->publish_batch(s);
        } catch (...) {
            failed = std::current_exception();  // the packs are durable and registered: link them first
        }
        activate = g.engine->graph_activation_due();
    }
    // As a batch's own activation does, a graph that cannot be saved fails the batch (its packs
    // durable and served all the same).
    if (activate) {
        std::exception_ptr activation = activate_graph_beside_readers(g);
        if (!failed) failed = activation;
    }
    link_graph_beside_readers(g);
    save_graph_beside_readers(g);
    if (failed) std::rethrow_exception(failed);
    return s.pack_ids();
}

namespace {

class GuardedTasks final : public MaintenanceTasks {
public:
    explicit GuardedTasks(std::shared_ptr<GuardedEngine> g) : g_(std::move(g)) {}

    std::uint64_t sweep(float days, float threshold) override {
        ExclusiveAccess access(*g_);
        Engine& e = g_->live();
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
            // Over a byte budget (lowered, or side files grown): evict down.
            evicted += e.enforce_budgets();
        } catch (...) {
        }
        try {
            // Entries that fail or are not yet due stay scheduled.
            e.fire_due_scheduled(unix_instant_now());
        } catch (...) {
        }
        return evicted;
    }

    std::uint64_t compact() override {
        ExclusiveAccess access(*g_);
        return g_->live().compact().bytes_reclaimed;
    }

private:
    std::shared_ptr<GuardedEngine> g_;
};

}  // namespace

std::shared_ptr<MaintenanceTasks> guarded_maintenance_tasks(std::shared_ptr<GuardedEngine> engine) {
    return std::make_shared<GuardedTasks>(std::move(engine));
}

void check_maintenance_startable(const std::shared_ptr<MaintenanceWorker>& slot) {
    if (slot && slot->is_running()) throw Error::refused("maintenance already running");
}

void start_maintenance(std::shared_ptr<MaintenanceWorker>& slot, std::shared_ptr<GuardedEngine> engine,
                       const MaintenanceConfig& config) {
    check_maintenance_startable(slot);
    auto worker = std::make_shared<MaintenanceWorker>(guarded_maintenance_tasks(std::move(engine)), config);
    std::shared_ptr<MaintenanceWorker> old = std::exchange(slot, std::move(worker));
    if (old) old->stop();  // already finished: joined here and released
}

namespace {
// Milliseconds as a wait; a timeout past what nanoseconds hold waits "forever".
std::chrono::nanoseconds ms_to_ns(std::uint64_t ms) {
    constexpr std::uint64_t max_ms = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1000000;
    if (ms > max_ms) return std::chrono::nanoseconds::max();
    return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}
}  // namespace

std::vector<PackReadResult> read_pack_confirmed(GuardedEngine& g, std::span<const float> query, std::size_t k,
                                                std::optional<OwnerId> owner, std::uint64_t timeout_ms) {
    std::uint64_t target = 0;
    std::shared_ptr<DurabilityTracker> tracker;
    std::vector<PackReadResult> results;
    {
        std::shared_lock lock(g.guard);
        Engine& e = g.live();
        target = e.issued_offset();
        tracker = e.durability();
        results = e.mem_read_pack(query, k, owner);
    }
    if (!record_confirmed_read_wait(*tracker, target, ms_to_ns(timeout_ms)))
        throw Error::confirmed_read_timeout(timeout_ms);
    return results;
}

}  // namespace kvl
