// The Python Engine object and the helpers every Engine method body uses:
//
//     SharedBorrow b(self);                    // or ExclusiveBorrow for maintenance start/stop
//     ...convert arguments (may throw PyErrorSet)...
//     auto r = with_engine(self, Mode::Shared, Gil::Release, [&](Engine& e) { return e.op(...); });
//     ...build the Python result...
//
// with_engine releases the interpreter lock (when asked) before it takes the guard and takes
// the interpreter lock back only after the guard is dropped, so the two never deadlock. The
// exclusive mode takes the engine's writer mutex before the guard (guarded_engine.hpp); single
// pack writes go through the engine's commit queue instead (mem_write_pack_grouped).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "engine/api.hpp"
#include "python/convert.hpp"

namespace kvl::py {

struct EngineObject {
    PyObject_HEAD
    std::shared_ptr<GuardedEngine> guarded;           // shared with a running maintenance worker
    std::shared_ptr<TextStore> texts;                 // serves pack_text without the guard
    std::shared_ptr<MaintenanceWorker> maintenance;   // empty when no worker was started
    std::mutex maintenance_mu;                        // guards `maintenance` (close runs beside calls)
    std::atomic<int> borrow;                          // > 0: shared borrows; -1: exclusive
};

inline EngineObject* as_engine(PyObject* self) { return reinterpret_cast<EngineObject*>(self); }

// EngineClosedError "engine is closed: '{dir}'" when close() has run; every method but close and
// the representation checks it first (the engine's own check under the guard is the authority).
void check_open(PyObject* self);

// Per-object borrow state: every call borrows the object shared; start/stop of the maintenance
// worker borrow it exclusively because they replace the worker handle.
class SharedBorrow {
public:
    explicit SharedBorrow(PyObject* self) : o_(as_engine(self)) {
        check_open(self);
        int n = o_->borrow.load();
        do {
            if (n < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
        } while (!o_->borrow.compare_exchange_weak(n, n + 1));
    }
    ~SharedBorrow() { o_->borrow.fetch_sub(1); }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;

private:
    EngineObject* o_;
};

class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(PyObject* self) : o_(as_engine(self)) {
        check_open(self);
        int expected = 0;
        if (!o_->borrow.compare_exchange_strong(expected, -1)) raise(PyExc_RuntimeError, "Already borrowed");
    }
    ~ExclusiveBorrow() { o_->borrow.store(0); }
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

private:
    EngineObject* o_;
};

enum class Mode { Shared, Exclusive };
enum class Gil { Hold, Release };

// Runs f(Engine&) under the guard in the given mode; see the file comment for the lock order.
template <typename F>
auto with_engine(PyObject* self, Mode mode, Gil gil, F&& f) -> decltype(f(std::declval<Engine&>())) {
    GuardedEngine& g = *as_engine(self)->guarded;
    auto run = [&]() -> decltype(f(std::declval<Engine&>())) {
        if (mode == Mode::Shared) {
            std::shared_lock lock(g.guard);
            return f(g.live());
        }
        ExclusiveAccess access(g);
        return f(g.live());
    };
    if (gil == Gil::Release) {
        ReleaseGil nogil;
        return run();
    }
    return run();
}

// A METH_VARARGS | METH_KEYWORDS function as the PyCFunction a method table stores.
template <typename F>
PyCFunction kw_method(F* f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// The Engine type (a new reference), created once per process.
PyObject* engine_type();
// Wraps a freshly opened engine in a new Python Engine object.
PyRef wrap_engine(std::unique_ptr<Engine> engine);

// Method tables, one per group of methods, each ending with a null entry; engine_type.cpp
// joins them in this order.
extern PyMethodDef engine_pack_methods[];       // engine_packs.cpp
extern PyMethodDef engine_cell_methods[];       // engine_cells.cpp
extern PyMethodDef engine_config_methods[];     // engine_config.cpp
extern PyMethodDef engine_status_methods[];     // engine_status.cpp
extern PyMethodDef engine_lifecycle_methods[];  // engine_lifecycle.cpp
extern PyMethodDef engine_prefix_methods[];     // engine_prefix.cpp

}  // namespace kvl::py
