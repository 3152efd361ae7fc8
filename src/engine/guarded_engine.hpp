// An engine behind its guard: the one reader/writer lock that every caller (Python threads, the
// maintenance worker) takes around an engine operation. Shared mode for reads, exclusive for
// everything that changes the engine.
#pragma once

#include <memory>
#include <shared_mutex>

#include "engine/engine.hpp"
#include "lifecycle/maintenance.hpp"

namespace kvl {

struct GuardedEngine {
    explicit GuardedEngine(std::unique_ptr<Engine> e) : engine(std::move(e)) {}
    std::shared_mutex guard;        // guards *engine (the record is not synchronised itself)
    std::unique_ptr<Engine> engine;
};

// The maintenance worker's tasks over a guarded engine: each takes the guard exclusively for the
// whole task. A sweep keeps going past a failed step (a failed eviction counts 0 packs).
std::shared_ptr<MaintenanceTasks> guarded_maintenance_tasks(std::shared_ptr<GuardedEngine> engine);

}  // namespace kvl
