// An engine behind its locks, which every caller (Python threads, the maintenance worker) takes
// around an engine operation: the guard, a reader/writer lock (shared for reads, exclusive for
// everything that changes the engine), and before it the writer mutex, which every change holds
// from start to end, and the linker mutex, which keeps the graph's structure still between the
// choice of a group's edges and their write. A group of single-pack writes (group_commit.hpp)
// holds the writer mutex across its three phases but the guard only for the first and the last,
// so reads go on while the group's records are written and synced; its new graph nodes are then
// linked by the linker thread (GraphLinker) holding only the linker mutex, their edges chosen
// beside readers (link_graph_beside_readers), while the group's calls return and the next
// group's phases run. After every change (an exclusive access, the linker's links) the graph
// file's due rewrite is made with the guard shared and the linker mutex still held, so reads go
// on while that file is written and synced too (save_graph_beside_readers), and a group or batch
// that brings the store to the graph's threshold has the graph built with the guard shared as
// well (activate_graph_beside_readers).
//
// Lock order: the writer mutex, the linker mutex, then the guard. A read takes the guard alone
// (shared).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <thread>
#include <vector>

#include "engine/engine.hpp"
#include "engine/group_commit.hpp"
#include "lifecycle/maintenance.hpp"

namespace kvl {

struct GuardedEngine;

// The thread that links the graph nodes commit groups leave queued, and rewrites the graph file
// where that is due: a group's calls return once their packs are published (reads find nodes
// still waiting for their edges), and the links are made here, beside readers and the next
// groups, mostly while the next group syncs. Started at the first nudge; its destructor links
// what is still queued and joins it.
class GraphLinker {
public:
    explicit GraphLinker(GuardedEngine& g) : g_(g) {}
    ~GraphLinker();
    GraphLinker(const GraphLinker&) = delete;
    GraphLinker& operator=(const GraphLinker&) = delete;

    // There may be nodes to link or a rewrite due. Call it holding neither the writer mutex nor
    // the linker mutex: when the thread cannot be started, the caller does the work itself.
    void nudge() noexcept;
    // A group's records are about to be written and synced: the CPU is the linker's while the
    // disk works. After a nudge the thread waits for this (at most kStoreWait), so that the
    // group's callers, back with their next writes, have the CPU first.
    void store_starting() noexcept;
    static constexpr std::chrono::microseconds kStoreWait{1000};

private:
    void run() noexcept;
    // Links what is queued and rewrites the graph file if due, holding the linker mutex.
    void work() noexcept;

    GuardedEngine& g_;
    std::mutex mu_;  // guards due_, storing_, stop_ and thread_'s start
    std::condition_variable wake_;
    bool due_ = false;
    bool storing_ = false;  // a store phase started since the last nudge
    bool stop_ = false;
    std::thread thread_;
};

struct GuardedEngine {
    explicit GuardedEngine(std::unique_ptr<Engine> e) : engine(std::move(e)) { engine->defer_graph_saves(); }
    // Held by everything that changes *engine, from its start to its end, before the guard:
    // keeps other changes out while a group's store phase runs without the guard.
    std::mutex writer;
    // Held while a group's nodes are linked and while the graph file is rewritten, and by every
    // exclusive access: a group's publish only appends nodes, which neither disturbs the edges
    // chosen meanwhile nor may be saved before its own links.
    std::mutex linker;
    std::shared_mutex guard;        // guards *engine (the record is not synchronised itself)
    std::unique_ptr<Engine> engine;
    GroupCommit commits;            // the queue of single-pack writes (mem_write_pack_grouped)
    // Last, so that it stops (its queue linked) before anything else here goes.
    GraphLinker graph_links{*this};
};

// The graph file's rewrite where one is due (Engine::save_graph_if_due), under the shared guard:
// for a caller that holds the linker mutex and not the guard, at the end of a change. Fails
// nothing: a failed rewrite is tried again later.
void save_graph_beside_readers(GuardedEngine& g) noexcept;

// Links the graph nodes a group's publish left queued (Engine::defer_graph_links): their edges
// chosen under the shared guard, beside readers, then written under the exclusive guard. For a
// caller that holds the linker mutex and not the guard. Fails nothing: if the two steps fail, the
// nodes are linked at once under the exclusive guard, or else stay queued for the next try.
void link_graph_beside_readers(GuardedEngine& g) noexcept;

// Activates the graph index when a write's publish left its activation due
// (Engine::defer_graph_activation): the graph built and its file written under the shared guard,
// beside readers, then installed under the exclusive guard. For a caller that holds the writer
// mutex (no other change may come between the two steps) and the linker mutex, and not the guard.
// Returns what made it fail, null when it did not: the graph then stays inactive, to be tried
// again after the next write, as a write's own activation is.
std::exception_ptr activate_graph_beside_readers(GuardedEngine& g) noexcept;

// Links the nodes still queued at once (Engine::link_graph_now), under the exclusive guard. Fails
// nothing: nodes that cannot be linked stay queued.
void link_queued_graph_nodes(Engine& e) noexcept;

// One of the engine's deferrals switched on while it lives, under the exclusive guard.
template <void (Engine::*Switch)(bool)>
class Deferral {
public:
    explicit Deferral(Engine& e) : e_(e) { (e_.*Switch)(true); }
    ~Deferral() { (e_.*Switch)(false); }
    Deferral(const Deferral&) = delete;
    Deferral& operator=(const Deferral&) = delete;

private:
    Engine& e_;
};

// New graph nodes are only appended and queued for link_graph_beside_readers
// (Engine::defer_graph_links).
using DeferredGraphLinks = Deferral<&Engine::defer_graph_links>;
// A write that makes the graph's activation due leaves it to activate_graph_beside_readers
// (Engine::defer_graph_activation).
using DeferredGraphActivation = Deferral<&Engine::defer_graph_activation>;

// mem_write_batch_packs for a guarded engine, in the phases of a group (Engine::prepare_batch):
// the mutexes held throughout, the guard exclusive for the prepare and the publish only, so that
// reads go on while the batch's records are written and synced, while its graph nodes' edges
// are chosen, and while a graph whose activation it makes due is built. Returns once every pack
// is durable, served and linked; throws what the engine's batch write throws, leaving what it
// leaves.
std::vector<PackId> write_batch_beside_readers(GuardedEngine& g, std::vector<PackWrite> writes);

// The engine's value storage settings, read under the shared guard: for checks (check_payload_values)
// run beside readers and writers, before a write is queued.
ValueStorage value_storage_now(GuardedEngine& g);

// Exclusive access to a guarded engine for one operation, in the lock order: the writer mutex,
// the linker mutex (once the linker's current work is done), then the guard; graph nodes still
// waiting for their edges are linked first, so that an operation never finds any. At its end the
// guard goes first, then a due rewrite of the graph file runs beside readers
// (save_graph_beside_readers), then the two mutexes go.
class ExclusiveAccess {
public:
    explicit ExclusiveAccess(GuardedEngine& g) : g_(g), writer_(g.writer), linker_(g.linker), guard_(g.guard) {
        link_queued_graph_nodes(*g.engine);
    }
    ~ExclusiveAccess() {
        guard_.unlock();
        save_graph_beside_readers(g_);
    }
    ExclusiveAccess(const ExclusiveAccess&) = delete;
    ExclusiveAccess& operator=(const ExclusiveAccess&) = delete;

private:
    GuardedEngine& g_;
    std::unique_lock<std::mutex> writer_;
    std::unique_lock<std::mutex> linker_;
    std::unique_lock<std::shared_mutex> guard_;
};

// The maintenance worker's tasks over a guarded engine: each takes exclusive access for the
// whole task. A sweep keeps going past a failed step (a failed eviction counts 0 packs).
std::shared_ptr<MaintenanceTasks> guarded_maintenance_tasks(std::shared_ptr<GuardedEngine> engine);

// A holder of the maintenance worker (the Python Engine object) keeps at most one in `slot`.
// Refused (InvalidArgument, "maintenance already running") while the worker there runs; a start
// checks this before it looks at its arguments.
void check_maintenance_startable(const std::shared_ptr<MaintenanceWorker>& slot);
// Starts a worker with `config` over `engine` into `slot` (refused as above); a finished worker
// in the slot is then joined and released. Internal when the system cannot create the thread,
// and the slot is left as it was.
void start_maintenance(std::shared_ptr<MaintenanceWorker>& slot, std::shared_ptr<GuardedEngine> engine,
                       const MaintenanceConfig& config);

// A confirmed pack read: mem_read_pack under the guard (shared), with the tracker's issued
// offset at that moment as the target; then, with the guard dropped (the flush that makes the
// writes durable needs it exclusively), a wait of up to `timeout_ms` for the durable offset to
// reach the target, counted in the confirmed-read metrics. On timeout the results are dropped
// and it throws ConfirmedReadTimeout carrying `timeout_ms`. Blocks: call it without any lock
// that a writer needs (the binding releases the interpreter lock first).
std::vector<PackReadResult> read_pack_confirmed(GuardedEngine& g, std::span<const float> query, std::size_t k,
                                                std::optional<OwnerId> owner, std::uint64_t timeout_ms);

}  // namespace kvl
