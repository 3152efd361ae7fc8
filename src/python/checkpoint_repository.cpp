// CheckpointRepository: labelled, numbered snapshot archives under one root directory.
#include <memory>
#include <new>

#include "python/engine_object.hpp"
#include "python/lifecycle_results.hpp"
#include "python/module_parts.hpp"

namespace kvl::py {

namespace {

struct RepositoryObject {
    PyObject_HEAD
    CheckpointRepository* repo;  // owned
};

// The reference is good only while `self` is alive. No type check is made, so this is for slots
// and methods of this type, where Python has already checked `self`.
CheckpointRepository& repo_of(PyObject* self) { return *reinterpret_cast<RepositoryObject*>(self)->repo; }

// PyArg_ParseTupleAndKeywords has traditionally taken a char** though it does not write to the
// names. Each array must end in nullptr, which is how the parser finds its length.
template <std::size_t N>
char** kwlist(const char* (&names)[N]) {
    return const_cast<char**>(names);
}

// The C++ repository is built before the Python object. If its constructor throws, no half-made
// object exists; if tp_alloc fails, the unique_ptr frees the repository. Once both exist, handing
// over the pointer cannot fail, so an object returned from here has its repository set.
PyObject* repo_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        static const char* kw[] = {"root", nullptr};
        PyObject* root;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "O:CheckpointRepository", kwlist(kw), &root));
        auto repo = std::make_unique<CheckpointRepository>(to_str(root, "root"));
        PyRef obj = checked(type->tp_alloc(type, 0));
        reinterpret_cast<RepositoryObject*>(obj.get())->repo = repo.release();
        return obj;
    });
}

// The type pointer is saved first because `self` is gone after tp_free, and the reference this
// instance held on its heap type is given back last.
void repo_dealloc(PyObject* self) {
    delete reinterpret_cast<RepositoryObject*>(self)->repo;
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* repo_repr(PyObject* self) {
    return call_boundary([&] { return py_str("CheckpointRepository(root='" + repo_of(self).root().string() + "')"); });
}

// Turns a label into a string and raises ValueError with the checker's text if it is not
// acceptable. Only save uses this check; list, latest and restore_latest convert the label without
// it.
std::string label_arg(PyObject* obj) {
    std::string label = to_str(obj, "label");
    if (auto problem = checkpoint_label_problem(label)) raise(PyExc_ValueError, *problem);
    return label;
}

PyObject* m_save(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        static const char* kw[] = {"engine", "label", nullptr};
        PyObject *engine, *label_obj;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "OO:save", kwlist(kw), &engine, &label_obj));
        PyRef type = checked(engine_type());
        // The type must be proved before `engine` is handed to code that treats it as an engine
        // object. Instances of a subclass would pass as well.
        if (!PyObject_TypeCheck(engine, reinterpret_cast<PyTypeObject*>(type.get()))) {
            raise(PyExc_TypeError, std::string("argument 'engine': '") + Py_TYPE(engine)->tp_name +
                                       "' object is not an instance of 'Engine'");
        }
        const std::string label = label_arg(label_obj);
        SharedBorrow b(engine);
        CheckpointRepository& repo = repo_of(self);
        CheckpointInfo info = with_engine(engine, Mode::Exclusive, Gil::Release,
                                          [&](Engine& e) { return e.save_checkpoint(repo, label); });
        return checkpoint_dict(info);
    });
}

PyObject* m_list(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        static const char* kw[] = {"label", nullptr};
        // The default makes an omitted label and an explicit None take the same path through
        // to_opt_str.
        PyObject* label_obj = Py_None;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "|O:list", kwlist(kw), &label_obj));
        const auto label = to_opt_str(label_obj, "label");
        // The lookup runs without the GIL and yields plain C++ values; the list and its dicts are
        // Python objects, so they are built only after the GIL is held again.
        const auto all = without_gil([&] { return repo_of(self).list(label); });
        PyRef list = new_list(static_cast<Py_ssize_t>(all.size()));
        for (std::size_t i = 0; i < all.size(); ++i) list_set(list.get(), static_cast<Py_ssize_t>(i), checkpoint_dict(all[i]));
        return list;
    });
}

PyObject* m_latest(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        static const char* kw[] = {"label", nullptr};
        PyObject* label_obj;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "O:latest", kwlist(kw), &label_obj));
        const std::string label = to_str(label_obj, "label");
        const auto info = without_gil([&] { return repo_of(self).latest(label); });
        // A label for which the repository finds nothing gives None rather than an exception.
        return info ? checkpoint_dict(*info) : py_none();
    });
}

// Both arguments become C++ strings before the GIL is released, because Python objects must not be
// touched without it. `skipped` is filled during the restore and turned into warnings only once
// the GIL is back.
PyObject* m_restore_latest(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        static const char* kw[] = {"label", "target_dir", nullptr};
        PyObject *label_obj, *target_obj;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "OO:restore_latest", kwlist(kw), &label_obj, &target_obj));
        const std::string label = to_str(label_obj, "label");
        const std::string target = to_str(target_obj, "target_dir");
        CheckpointRepository& repo = repo_of(self);
        std::vector<SkippedCheckpoint> skipped;
        // The engine is wrapped before any warning is issued, so the PyRef owns it and drops it if
        // a warning below ends the call with an exception.
        PyRef engine = wrap_engine(without_gil([&] { return Engine::restore_checkpoint(repo, label, target, &skipped); }));
        // Newer checkpoints that failed verification are reported, not fatal: the restore used
        // the newest good one.
        for (const SkippedCheckpoint& s : skipped) {
            const std::string msg = "restore_latest passed over checkpoint " + s.path.string() + ": " + s.reason;
            // Returns a negative value when the warning filters turn this warning into an error.
            // The Python exception is then already set, and the call raises it instead of
            // returning the engine. Stack level 1 places the warning at the Python line that
            // called restore_latest.
            if (PyErr_WarnEx(PyExc_RuntimeWarning, msg.c_str(), 1) < 0) throw PyErrorSet{};
        }
        return engine;
    });
}

PyObject* get_root(PyObject* self, void*) {
    return call_boundary([&] { return py_str(repo_of(self).root().string()); });
}

PyMethodDef repo_methods[] = {
    {"save", kw_method(m_save), METH_VARARGS | METH_KEYWORDS,
     "save($self, engine, label)\n--\n\n"
     "Snapshot the engine as the next numbered checkpoint of the label; returns its dict."},
    {"list", kw_method(m_list), METH_VARARGS | METH_KEYWORDS,
     "list($self, label=None)\n--\n\nAll checkpoints (or one label's), sorted by label then seq."},
    {"latest", kw_method(m_latest), METH_VARARGS | METH_KEYWORDS,
     "latest($self, label)\n--\n\nThe label's checkpoint with the largest seq, or None."},
    {"restore_latest", kw_method(m_restore_latest), METH_VARARGS | METH_KEYWORDS,
     "restore_latest($self, label, target_dir)\n--\n\n"
     "Restore the label's newest checkpoint that passes verification into target_dir and open an Engine\n"
     "there. Each newer one passed over is reported as a RuntimeWarning naming its path and why."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef repo_getset[] = {
    {"root", get_root, nullptr, "The repository's root directory.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot repo_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(repo_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(repo_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(repo_repr)},
    {Py_tp_methods, repo_methods},
    {Py_tp_getset, repo_getset},
    {Py_tp_doc, const_cast<char*>("CheckpointRepository(root)\n--\n\n"
                                  "Labelled checkpoints: {root}/{label}/{seq}.tar snapshot archives. The root is "
                                  "created by the first save.")},
    {0, nullptr},
};

// Without the base-type flag Python code cannot subclass this type, and the immutable flag stops
// attributes being set on the type itself.
PyType_Spec repo_spec = {
    "keelvault._native.CheckpointRepository",
    sizeof(RepositoryObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    repo_slots,
};

// Holds one reference that is never dropped, so the type outlives any module object that exposes
// it.
PyObject* g_type = nullptr;

}  // namespace

// Creates the type on the first call and reuses it on later ones. PyModule_AddObjectRef takes its
// own reference, leaving the one in g_type untouched. Returns 0 on success, or -1 with a Python
// exception set.
int add_checkpoint_class(PyObject* module) {
    if (!g_type && !(g_type = PyType_FromSpec(&repo_spec))) return -1;
    return PyModule_AddObjectRef(module, "CheckpointRepository", g_type);
}

}  // namespace kvl::py
