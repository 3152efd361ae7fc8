// keelvault._native: multi-phase initialisation, the module's constants, and the order in which
// its attributes are added.
#define KVL_NUMPY_IMPORT
#include "python/numpy_api.hpp"

#include "engine/api.hpp"
#include "python/buffer_owner.hpp"
#include "python/classes.hpp"
#include "python/errors.hpp"
#include "python/module_parts.hpp"

namespace kvl::py {
namespace {

int add(PyObject* m, const char* name, PyObject* value) {
    // PyModule_AddObjectRef leaves the caller's reference alone.
    if (!value) return -1;
    int rc = PyModule_AddObjectRef(m, name, value);
    Py_DECREF(value);
    return rc;
}

// The project's version, from its one definition in the top-level CMakeLists.txt.
#ifndef KVL_VERSION
#error "KVL_VERSION is set by src/python/CMakeLists.txt"
#endif

int module_exec(PyObject* m) {
    if (PyArray_ImportNumPyAPI() < 0) return -1;
    PyObject* bo = buffer_owner_type();  // created early so array results can use it
    if (!bo) return -1;
    Py_DECREF(bo);

    if (add(m, "__version__", PyUnicode_FromString(KVL_VERSION)) < 0) return -1;
    if (add_engine_class(m) < 0) return -1;
    if (add(m, "ReadResult", read_result_type()) < 0) return -1;
    if (add_checkpoint_class(m) < 0) return -1;
    if (add(m, "ENCODING_HEADER_SIZE", PyLong_FromSize_t(ENCODING_HEADER_SIZE)) < 0) return -1;
    if (add(m, "ENCODING_SENTINEL", PyFloat_FromDouble(ENCODING_SENTINEL)) < 0) return -1;
    if (add(m, "ENCODING_N_TOKENS_IDX", PyLong_FromSize_t(ENCODING_N_TOKENS_IDX)) < 0) return -1;
    if (add(m, "ENCODING_DIM_IDX", PyLong_FromSize_t(ENCODING_DIM_IDX)) < 0) return -1;
    if (add(m, "SALIENCE_SCALE", PyFloat_FromDouble(SALIENCE_SCALE)) < 0) return -1;
    if (add(m, "SALIENCE_CAP", PyFloat_FromDouble(SALIENCE_CAP)) < 0) return -1;
    if (add_error_classes(m) < 0) return -1;
    if (add_module_functions(m) < 0) return -1;
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#ifdef Py_mod_multiple_interpreters
    // Type objects are shared process-wide.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_native",
    "`Keelvault` \xe2\x80\x94 LLM-native database kernel for persistent KV cache memory.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace kvl::py

PyMODINIT_FUNC PyInit__native(void) { return PyModuleDef_Init(&kvl::py::module_def); }
