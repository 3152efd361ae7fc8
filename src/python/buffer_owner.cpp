/*
 * Lends native buffers to one-dimensional NumPy arrays and ties each buffer's lifetime to a small
 * Python object set as the array's base. Both array functions take the same path: move or copy the
 * buffer's handle into a heap holder, allocate the owner, give it the holder, build the array over
 * the raw pointer, then attach the owner. Until the owner has the holder, a unique_ptr frees it on
 * an exception; after that, the owner does.
 */
#include "python/buffer_owner.hpp"

#include <memory>

#include "python/numpy_api.hpp"

namespace kvl::py {

namespace {

struct BufferOwnerObject {
    PyObject_HEAD
    std::vector<float>* floats;             // owned, or null
    std::shared_ptr<std::byte[]>* shared;  // owned (one reference of a shared buffer), or null
};

// An owner has one of the two pointers set and the other null, and deleting null does nothing.
// Instances of a heap type hold a reference to it, dropped last because tp_free is still read from
// the type.
void buffer_owner_dealloc(PyObject* self) {
    auto* o = reinterpret_cast<BufferOwnerObject*>(self);
    delete o->floats;
    o->floats = nullptr;
    delete o->shared;
    o->shared = nullptr;
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyType_Slot buffer_owner_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(buffer_owner_dealloc)},
    {Py_tp_doc, const_cast<char*>("Owns a native buffer lent to a NumPy array.")},
    {0, nullptr},
};

PyType_Spec buffer_owner_spec = {
    "keelvault._native.BufferOwner",
    sizeof(BufferOwnerObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    buffer_owner_slots,
};

PyObject* g_type = nullptr;  // created once; lives for the process

}  // namespace

PyObject* buffer_owner_type() {
    if (!g_type) {
        g_type = PyType_FromSpec(&buffer_owner_spec);
        if (!g_type) return nullptr;
    }
    Py_INCREF(g_type);
    return g_type;
}

PyRef owned_f32_array(std::vector<float>&& data) {
    PyRef type = checked(buffer_owner_type());
    auto holder = std::make_unique<std::vector<float>>(std::move(data));
    auto* tp = reinterpret_cast<PyTypeObject*>(type.get());
    PyRef owner = checked(tp->tp_alloc(tp, 0));
    npy_intp dims[1] = {static_cast<npy_intp>(holder->size())};
    // Taken before release() empties the holder. The vector must not be resized from here on, as
    // the array keeps this bare address.
    float* ptr = holder->data();
    reinterpret_cast<BufferOwnerObject*>(owner.get())->floats = holder.release();
    reinterpret_cast<BufferOwnerObject*>(owner.get())->shared = nullptr;
    PyRef arr = checked(PyArray_SimpleNewFromData(1, dims, NPY_FLOAT32, ptr));
    // The array steals the owner reference; from here the owner frees the buffer.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr.get()), owner.release()) != 0)
        throw PyErrorSet{};
    return arr;
}

// `n` counts elements of `npy_type`, not bytes: 3 with NPY_FLOAT32 covers 12 bytes from `data`.
// NumPy checks no bounds, so the caller must keep that range inside `buffer`.
PyRef shared_buffer_array(const std::shared_ptr<std::byte[]>& buffer, std::byte* data, std::size_t n, int npy_type) {
    PyRef type = checked(buffer_owner_type());
    auto holder = std::make_unique<std::shared_ptr<std::byte[]>>(buffer);
    auto* tp = reinterpret_cast<PyTypeObject*>(type.get());
    PyRef owner = checked(tp->tp_alloc(tp, 0));
    auto* o = reinterpret_cast<BufferOwnerObject*>(owner.get());
    o->floats = nullptr;
    o->shared = holder.release();
    npy_intp dims[1] = {static_cast<npy_intp>(n)};
    PyRef arr = checked(PyArray_SimpleNewFromData(1, dims, npy_type, data));
    // The owner reference is consumed even when this call fails, hence release() with nothing to
    // give back afterwards.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr.get()), owner.release()) != 0)
        throw PyErrorSet{};
    return arr;
}

}  // namespace kvl::py
