// An engine behind its guard: the one reader/writer lock that every caller (Python threads, the
// maintenance worker) takes around an engine operation. Shared mode for reads, exclusive for
// everything that changes the engine.
#pragma once

#include <memory>
#include <shared_mutex>

#include "engine/engine.hpp"

namespace kvl {

struct GuardedEngine {
    explicit GuardedEngine(std::unique_ptr<Engine> e) : engine(std::move(e)) {}
    std::shared_mutex guard;        // guards *engine (the record is not synchronised itself)
    std::unique_ptr<Engine> engine;
};

}  // namespace kvl
