// The Engine class: construction, release, representation, and the method table assembled from
// the per-group tables.
#include <cstring>
#include <vector>

#include "python/engine_object.hpp"
#include "python/module_parts.hpp"

namespace kvl::py {

namespace {

const char* const ENGINE_DOC =
    "Engine(path, segment_size=None, vamana_threshold=None)\n--\n\n"
    "A handle on one engine directory (created when absent).\n\n"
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
        std::string dir = to_str(path, "path");
        EngineOptions options;
        if (auto s = to_opt_u64(segment_size, "segment_size")) options.segment_size = *s;
        if (auto v = to_opt_u64(vamana_threshold, "vamana_threshold")) options.vamana_threshold = *v;
        return wrap_engine(without_gil([&] { return Engine::open(dir, options); }));
    });
}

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
    o->borrow.~atomic();
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* engine_repr(PyObject* self) {
    return call_boundary([&] {
        SharedBorrow b(self);
        auto [dir, cells] = with_engine(self, Mode::Shared, Gil::Hold, [](Engine& e) {
            return std::make_pair(e.dir().string(), e.cell_count());
        });
        return py_str("Engine(path='" + dir + "', cells=" + std::to_string(cells) + ")");
    });
}

std::vector<PyMethodDef>& all_methods() {
    static std::vector<PyMethodDef> methods = [] {
        std::vector<PyMethodDef> out;
        for (PyMethodDef* table : {engine_pack_methods, engine_cell_methods, engine_config_methods,
                                   engine_status_methods, engine_lifecycle_methods, engine_prefix_methods})
            for (PyMethodDef* m = table; m->ml_name; ++m) out.push_back(*m);
        out.push_back({nullptr, nullptr, 0, nullptr});
        return out;
    }();
    return methods;
}

PyObject* g_type = nullptr;

}  // namespace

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
    PyRef obj = checked(tp->tp_alloc(tp, 0));
    EngineObject* o = as_engine(obj.get());
    new (&o->guarded) std::shared_ptr<GuardedEngine>(std::move(guarded));
    new (&o->texts) std::shared_ptr<TextStore>(std::move(texts));
    new (&o->maintenance) std::shared_ptr<MaintenanceWorker>();
    new (&o->borrow) std::atomic<int>(0);
    return obj;
}

int add_engine_class(PyObject* module) {
    PyObject* t = engine_type();
    if (!t) return -1;
    int rc = PyModule_AddObjectRef(module, "Engine", t);
    Py_DECREF(t);
    return rc;
}

}  // namespace kvl::py
