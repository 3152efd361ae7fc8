// ReadResult: one hit of a cell-level read, immutable, built only by the engine methods.
#include <cstdio>
#include <memory>
#include <new>

#include "python/classes.hpp"

namespace kvl::py {

namespace {

// `data` is null between tp_alloc, which zero-fills the object, and the last step of
// make_read_result; after that the object owns it until rr_dealloc.
struct ReadResultObject {
    PyObject_HEAD
    ReadResultData* data;  // owned
};

// Needs a non-null `data`, which holds for every object that make_read_result has returned.
ReadResultData& data_of(PyObject* self) { return *reinterpret_cast<ReadResultObject*>(self)->data; }

// An instance of a heap type holds a reference to its type. The type pointer is read before the
// memory is freed, and that reference is dropped last, since tp_free is reached through the type.
// Deleting a null `data` is harmless.
void rr_dealloc(PyObject* self) {
    delete reinterpret_cast<ReadResultObject*>(self)->data;
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

// Builds a new list on each call, so changing it in Python leaves the stored vector as it was.
// Floats widen to double exactly: a stored 0.1f shows up as 0.10000000149011612.
PyObject* floats_to_list(const std::vector<float>& v) {
    return call_boundary([&] {
        PyRef list = new_list(static_cast<Py_ssize_t>(v.size()));
        for (std::size_t i = 0; i < v.size(); ++i) list_set(list.get(), static_cast<Py_ssize_t>(i), py_f64(v[i]));
        return list;
    });
}

PyObject* m_key(PyObject* self, PyObject*) { return floats_to_list(data_of(self).key); }
PyObject* m_value(PyObject* self, PyObject*) { return floats_to_list(data_of(self).value); }

PyObject* rr_repr(PyObject* self) {
    const auto& d = data_of(self);
    // Large enough for the worst case: 43 characters of fixed text, 20 digits for each id, 45 for
    // the lowest finite float with four decimals and 10 for the tier make 138, plus the
    // terminator.
    char buf[160];
    std::snprintf(buf, sizeof buf, "ReadResult(cell_id=%llu, owner=%llu, score=%.4f, tier=%u)",
                  static_cast<unsigned long long>(d.cell_id), static_cast<unsigned long long>(d.owner),
                  static_cast<double>(d.score), static_cast<unsigned>(d.tier));
    return PyUnicode_FromString(buf);
}

PyObject* get_cell_id(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(data_of(self).cell_id); }
PyObject* get_owner(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(data_of(self).owner); }
PyObject* get_layer(PyObject* self, void*) { return PyLong_FromUnsignedLong(data_of(self).layer); }
PyObject* get_score(PyObject* self, void*) { return PyFloat_FromDouble(data_of(self).score); }
PyObject* get_tier(PyObject* self, void*) { return PyLong_FromUnsignedLong(data_of(self).tier); }
PyObject* get_importance(PyObject* self, void*) { return PyFloat_FromDouble(data_of(self).importance); }

PyMethodDef rr_methods[] = {
    {"key", m_key, METH_NOARGS, "key($self, /)\n--\n\nGet the key vector as a list of floats."},
    {"value", m_value, METH_NOARGS, "value($self, /)\n--\n\nGet the value vector as a list of floats."},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make these attributes read-only: assigning to one raises AttributeError.
PyGetSetDef rr_getset[] = {
    {"cell_id", get_cell_id, nullptr, "The cell's id.", nullptr},
    {"owner", get_owner, nullptr, "The cell's owner.", nullptr},
    {"layer", get_layer, nullptr, "The cell's layer index.", nullptr},
    {"score", get_score, nullptr, "The weighted retrieval score.", nullptr},
    {"tier", get_tier, nullptr, "Governance tier used for scoring: 0 Draft, 1 Validated, 2 Core.", nullptr},
    {"importance", get_importance, nullptr, "Importance stored with the cell.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot rr_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(rr_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(rr_repr)},
    {Py_tp_methods, rr_methods},
    {Py_tp_getset, rr_getset},
    {Py_tp_doc, const_cast<char*>("A single retrieval result returned from `mem_read`.")},
    {0, nullptr},
};

// Calling the type from Python raises TypeError, so no instance without data can be made that way.
// Without the base-type flag it cannot be subclassed either.
PyType_Spec rr_spec = {
    "keelvault._native.ReadResult",
    sizeof(ReadResultObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    rr_slots,
};

// Holds one reference to the type, which is not given up once the type exists.
PyObject* g_type = nullptr;

}  // namespace

// Creates the type on the first successful call and returns a new reference each time, which the
// caller must drop. After a failure g_type stays null, so a later call tries again.
PyObject* read_result_type() {
    if (!g_type && !(g_type = PyType_FromSpec(&rr_spec))) return nullptr;
    Py_INCREF(g_type);
    return g_type;
}

PyRef make_read_result(ReadResultData&& data) {
    PyRef type = checked(read_result_type());
    auto* tp = reinterpret_cast<PyTypeObject*>(type.get());
    // The data is moved to the heap before the object is allocated, so the holder frees it if
    // allocation fails. Only release() hands ownership to the object; from then on rr_dealloc does
    // the deleting.
    auto holder = std::make_unique<ReadResultData>(std::move(data));
    PyRef obj = checked(tp->tp_alloc(tp, 0));
    reinterpret_cast<ReadResultObject*>(obj.get())->data = holder.release();
    return obj;
}

}  // namespace kvl::py
