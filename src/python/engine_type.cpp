// The Engine class: construction, release, representation, and the method table assembled from
// the per-group tables.
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "python/engine_object.hpp"
#include "python/module_parts.hpp"

namespace kvl::py {

namespace {

const char* const ENGINE_DOC =
    "Engine(path, segment_size=None, vamana_threshold=None)\n--\n\n"
    "A handle on one engine directory (created when absent); path is a str, bytes or os.PathLike.\n\n"
    "One handle at a time may change a directory: the first change takes the directory's writer\n"
    "lock, held until close(); another handle's change is then refused with RuntimeError, while\n"
    "it may still read and refresh. close() (or leaving a `with Engine(path) as e:` block) stops\n"
    "the engine's threads, writes the write buffer and releases the lock and the files.\n\n"
    "Concurrency contract: pack reads take the engine guard in shared mode, so any number of\n"
    "them run in parallel; writes and mem_read (which promotes entries into the hot-key cache)\n"
    "take it exclusively. The text store is cached outside the guard, so pack_text takes no\n"
    "guard at all. Heavy calls release the interpreter lock while they work.";

PyObject* engine_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        static const char* kw[] = {"path", "segment_size", "vamana_threshold", nullptr};
        PyObject *path, *segment_size = Py_None, *vamana_threshold = Py_None;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:Engine", const_cast<char**>(kw), &path, &segment_size,
                                           &vamana_threshold));
        std::string dir = to_path(path, "path");
        EngineOptions options;
        if (auto s = to_opt_u64(segment_size, "segment_size")) options.segment_size = *s;
        if (auto v = to_opt_u64(vamana_threshold, "vamana_threshold")) options.vamana_threshold = *v;
        return wrap_engine(without_gil([&] { return Engine::open(dir, options); }));
    });
}

PyObject* m_close(PyObject* self, PyObject*) {
    return call_boundary([&] {
        EngineObject* o = as_engine(self);
        std::shared_ptr<MaintenanceWorker> worker;
        {
            std::lock_guard slot(o->maintenance_mu);
            worker = o->maintenance;
        }
        std::shared_ptr<GuardedEngine> guarded = o->guarded;
        {
            ReleaseGil nogil;
            // The worker first: its tasks take the engine. Then whatever runs in the engine
            // finishes, and the engine goes (a failed write of the buffer leaves it open).
            if (worker) worker->stop();
            guarded->close();
        }
        return py_none();
    });
}

PyObject* m_enter(PyObject* self, PyObject*) {
    return call_boundary([&] {
        check_open(self);
        return PyRef::borrow(self);
    });
}

PyObject* m_exit(PyObject* self, PyObject*) {
    PyObject* r = m_close(self, nullptr);
    if (!r) return nullptr;
    Py_DECREF(r);
    Py_RETURN_FALSE;  // an exception of the block goes on
}

PyMethodDef engine_own_methods[] = {
    {"close", m_close, METH_NOARGS,
     "close($self)\n--\n\n"
     "Stop the engine's threads (maintenance worker, graph linker), write the write buffer's\n"
     "packs, save the graph index, and release the writer lock and the files. Waits for calls in\n"
     "progress; every later call raises EngineClosedError (a RuntimeError) \"engine is closed:\n"
     "'{path}'\". Closing twice is fine. When the write buffer cannot be written the error is\n"
     "raised and the engine stays open, nothing lost."},
    {"__enter__", m_enter, METH_NOARGS, "__enter__($self)\n--\n\nReturns the engine itself."},
    {"__exit__", m_exit, METH_VARARGS, "__exit__($self, *exc_info)\n--\n\nCloses the engine."},
    {nullptr, nullptr, 0, nullptr},
};

void engine_dealloc(PyObject* self) {
    EngineObject* o = as_engine(self);
    // Our own references go first; the worker holds its own and, once stopped and joined,
    // releases the engine last. Joining may wait for a task in progress, which takes the guard
    // but never the interpreter lock, so the lock is released meanwhile.
    std::shared_ptr<GuardedEngine> guarded = std::move(o->guarded);
    std::shared_ptr<TextStore> texts = std::move(o->texts);
    std::shared_ptr<MaintenanceWorker> worker = std::move(o->maintenance);
    {
        ReleaseGil nogil;
        texts.reset();
        guarded.reset();
        worker.reset();
    }
    o->guarded.~shared_ptr();
    o->texts.~shared_ptr();
    o->maintenance.~shared_ptr();
    o->maintenance_mu.~mutex();
    o->borrow.~atomic();
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* engine_repr(PyObject* self) {
    return call_boundary([&] {
        GuardedEngine& g = *as_engine(self)->guarded;
        std::optional<std::uint64_t> cells;
        {
            std::shared_lock lock(g.guard);
            if (g.engine) cells = g.engine->cell_count();
        }
        PyRef dir = py_path(g.dir.string());
        PyRef r = checked(PyUnicode_FromFormat("Engine(path='%U', %s)", dir.get(),
                                               cells ? ("cells=" + std::to_string(*cells)).c_str() : "closed"));
        return r;
    });
}

std::vector<PyMethodDef>& all_methods() {
    static std::vector<PyMethodDef> methods = [] {
        std::vector<PyMethodDef> out;
        for (PyMethodDef* table : {engine_own_methods, engine_pack_methods, engine_cell_methods,
                                   engine_config_methods, engine_status_methods, engine_lifecycle_methods,
                                   engine_prefix_methods})
            for (PyMethodDef* m = table; m->ml_name; ++m) out.push_back(*m);
        out.push_back({nullptr, nullptr, 0, nullptr});
        return out;
    }();
    return methods;
}

// Holds one reference of its own, which is not given up, so the type stays alive between calls.
PyObject* g_type = nullptr;

// Every engine this process opened through the module, for the flush at exit. An engine that a
// daemon thread still references when the interpreter exits is never released, so the packs its
// write buffer took would go with the process; they are written first.
std::mutex g_live_mu;  // guards g_live
std::vector<std::weak_ptr<GuardedEngine>>* g_live = nullptr;  // never destroyed, as Py_AtExit runs late

void flush_live_engines() {
    std::vector<std::shared_ptr<GuardedEngine>> live;
    {
        std::lock_guard lock(g_live_mu);
        for (const auto& w : *g_live)
            if (auto g = w.lock()) live.push_back(std::move(g));
    }
    // The other threads are stopped by now, none inside an engine lock (they stop only where they
    // ask for the interpreter lock, which no engine call does while it holds one of ours).
    for (const auto& g : live) {
        try {
            ExclusiveAccess access(*g);
            if (g->engine) g->engine->flush_buffer();
        } catch (...) {
        }
    }
}

void track_live(const std::shared_ptr<GuardedEngine>& g) {
    std::lock_guard lock(g_live_mu);
    if (!g_live) {
        g_live = new std::vector<std::weak_ptr<GuardedEngine>>;
        Py_AtExit(flush_live_engines);
    }
    std::erase_if(*g_live, [](const std::weak_ptr<GuardedEngine>& w) { return w.expired(); });
    g_live->push_back(g);
}

}  // namespace

void check_open(PyObject* self) {
    const GuardedEngine& g = *as_engine(self)->guarded;
    if (g.closed.load()) throw g.closed_error();
}

// Returns a new reference the caller must release, or null with a Python error set. After a
// failure g_type is still null, so the next call tries again.
PyObject* engine_type() {
    if (!g_type) {
        PyType_Slot slots[] = {
            {Py_tp_new, reinterpret_cast<void*>(engine_new)},
            {Py_tp_dealloc, reinterpret_cast<void*>(engine_dealloc)},
            {Py_tp_repr, reinterpret_cast<void*>(engine_repr)},
            {Py_tp_methods, all_methods().data()},
            {Py_tp_doc, const_cast<char*>(ENGINE_DOC)},
            {0, nullptr},
        };
        PyType_Spec desc = {"keelvault._native.Engine", sizeof(EngineObject), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
        g_type = PyType_FromSpec(&desc);
        if (!g_type) return nullptr;
    }
    Py_INCREF(g_type);
    return g_type;
}

PyRef wrap_engine(std::unique_ptr<Engine> engine) {
    PyRef type = checked(engine_type());
    auto* tp = reinterpret_cast<PyTypeObject*>(type.get());
    auto texts = engine->text_store();
    auto guarded = std::make_shared<GuardedEngine>(std::move(engine));
    track_live(guarded);
    PyRef obj = checked(tp->tp_alloc(tp, 0));
    EngineObject* o = as_engine(obj.get());
    new (&o->guarded) std::shared_ptr<GuardedEngine>(std::move(guarded));
    new (&o->texts) std::shared_ptr<TextStore>(std::move(texts));
    new (&o->maintenance) std::shared_ptr<MaintenanceWorker>();
    new (&o->maintenance_mu) std::mutex();
    new (&o->borrow) std::atomic<int>(0);
    return obj;
}

int add_engine_class(PyObject* module) {
    PyObject* t = engine_type();
    if (!t) return -1;
    // PyModule_AddObjectRef takes its own reference whether or not it succeeds in storing the
    // object, so ours is dropped in both cases and the result code passed on.
    int rc = PyModule_AddObjectRef(module, "Engine", t);
    Py_DECREF(t);
    return rc;
}

}  // namespace kvl::py
