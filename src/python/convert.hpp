// Argument and result conversion for the binding, with the exact exception types and texts of
// the Python interface, plus the RAII helpers every method body uses:
//
//     convert (may throw PyErrorSet) -> ReleaseGil -> take the guard -> one engine call
//     -> drop the guard -> reacquire -> build the result
//
// Converters raise a Python exception and then throw PyErrorSet (or throw the kvl::Error of a
// value they refuse, Error::bad_argument); `call_boundary` catches it and every C++ exception,
// so nothing unwinds through C frames.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace kvl::py {

// Thrown after a Python exception has been set.
struct PyErrorSet {};

// Owning reference to a Python object.
class PyRef {
public:
    PyRef() = default;
    explicit PyRef(PyObject* p) : p_(p) {}  // steals
    static PyRef borrow(PyObject* p) {
        Py_XINCREF(p);
        return PyRef(p);
    }
    PyRef(PyRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    PyRef& operator=(PyRef&& o) noexcept {
        if (this != &o) {
            Py_XDECREF(p_);
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    ~PyRef() { Py_XDECREF(p_); }
    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// Checks a new reference from the C API: null means an exception is set.
inline PyRef checked(PyObject* p) {
    if (!p) throw PyErrorSet{};
    return PyRef(p);
}

// Fails the call when PyArg_Parse* did (it has set the exception).
inline void parsed(int ok) {
    if (!ok) throw PyErrorSet{};
}

// Releases the interpreter lock for its lifetime. Never touch Python objects inside.
// Takes the interpreter lock back for a thread that released it. While the interpreter exits,
// CPython (before 3.14) ends a thread that asks for the lock with pthread_exit, whose unwinding
// would leave the noexcept destructor below and abort the process ("terminate called without
// an active exception"); the thread stays parked instead until the process is gone, holding no
// lock of ours.
void restore_thread(PyThreadState* state) noexcept;

class ReleaseGil {
public:
    ReleaseGil() : state_(PyEval_SaveThread()) {}
    ~ReleaseGil() { restore_thread(state_); }
    ReleaseGil(const ReleaseGil&) = delete;
    ReleaseGil& operator=(const ReleaseGil&) = delete;

private:
    PyThreadState* state_;
};

// Runs f() with the interpreter lock released: blocking I/O that touches no Python object.
template <typename F>
auto without_gil(F&& f) -> decltype(f()) {
    ReleaseGil nogil;
    return f();
}

[[noreturn]] void raise(PyObject* type, const std::string& message);
// Re-raises the pending exception as the same type with "argument '{name}': " in front (a
// UnicodeError, whose constructor takes more than a message, as ValueError).
[[noreturn]] void raise_for_argument(const char* name);

// Integers: any object with __index__; negative or too large -> OverflowError.
std::uint64_t to_u64(PyObject* obj, const char* name);
std::uint32_t to_u32(PyObject* obj, const char* name);
std::uint16_t to_u16(PyObject* obj, const char* name);
std::int64_t to_i64(PyObject* obj, const char* name);
std::optional<std::uint64_t> to_opt_u64(PyObject* obj, const char* name);  // None -> absent
bool is_int(PyObject* obj);  // has __index__ and is not a float

// Floats: float, int, or anything float() accepts.
double to_f64(PyObject* obj, const char* name);
inline float to_f32(PyObject* obj, const char* name) { return static_cast<float>(to_f64(obj, name)); }
// to_f32 for a value that must be a finite 32-bit float (a salience): ValueError
// "argument '{name}': {x} is not finite" for a NaN or an infinity, "... is beyond the range of a
// 32-bit float" for a value that would narrow to one.
float to_finite_f32(PyObject* obj, const char* name);
std::optional<float> to_opt_f32(PyObject* obj, const char* name);

// bool or NumPy bool only.
bool to_bool(PyObject* obj, const char* name);

// str only (no bytes, no os.PathLike), as UTF-8.
std::string to_str(PyObject* obj, const char* name);
std::optional<std::string> to_opt_str(PyObject* obj, const char* name);
// A file system path as os functions take it: str, bytes or os.PathLike, in the file system's
// encoding (a str's lone surrogates as the bytes they escape, as os.fsencode does). A NUL byte
// is ValueError "argument '{name}': embedded null byte", any other type TypeError.
std::string to_path(PyObject* obj, const char* name);
// Any object with the buffer protocol (bytes, bytearray, memoryview, a NumPy array), copied:
// TypeError otherwise.
std::vector<std::byte> to_byte_vec(PyObject* obj, const char* name);
inline PyRef py_bytes(std::span<const std::byte> b) {
    return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size())));
}
std::string_view str_view(PyObject* obj, const char* name);  // valid while obj lives

// Sequences other than str; calls f(item, index) for each item.
template <typename F>
void for_each_item(PyObject* obj, const char* name, F&& f);
Py_ssize_t sequence_length(PyObject* obj, const char* name);
// Capacity to reserve for n items: a sequence's __len__ is caller-controlled, so the reservation
// is bounded and the vector grows past it only with items that actually arrive.
inline std::size_t reserve_hint(Py_ssize_t n) { return static_cast<std::size_t>(n < 4096 ? n : 4096); }
bool is_non_str_sequence(PyObject* obj);
// A tuple of exactly n items, else ValueError "expected tuple of length {n}, but got ...".
void expect_tuple(PyObject* obj, Py_ssize_t n, const char* name);

// NumPy float32 arrays. Any strides and any alignment are taken: an array whose memory cannot
// be read as it lies (not contiguous, or misaligned) is copied.
// 1-D float32 array -> copy.
std::vector<float> to_f32_vec(PyObject* obj, const char* name);
// Float32 array of any number of dimensions, its elements in memory order: lent (a view of the
// array's own memory, valid while the array lives) when it is C- or Fortran-contiguous and
// aligned, otherwise copied in the order its elements lie in memory (NumPy's order 'K', so a
// strided view of a C array reads in C order, one of a Fortran array in Fortran order).
struct MemoryOrder {
    std::optional<std::span<const float>> lent;
    std::vector<float> copy;  // when not lent
};
MemoryOrder f32_memory_order(PyObject* obj, const char* name);
// 2-D float32 array -> flat copy in logical row-major order, with its shape.
struct Matrix {
    std::vector<float> data;
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
};
Matrix to_f32_matrix(PyObject* obj, const char* name);
// to_f32_matrix without the copy where the array is C-contiguous and aligned: `data` is then the
// array's memory, kept valid by `keep`; otherwise it views the `copy` made as to_f32_matrix does.
struct MatrixView {
    std::span<const float> data;
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
    std::vector<float> copy;
    PyRef keep;
};
MatrixView f32_matrix_view(PyObject* obj, const char* name);

// BadValueError "argument '{name}': {problem}" when there is a problem (the engine's key checks).
inline void refuse_argument(const std::optional<std::string>& problem, const char* name) {
    if (problem) throw Error::bad_argument(name, *problem);
}

// Results.
inline PyRef py_u64(std::uint64_t v) { return checked(PyLong_FromUnsignedLongLong(v)); }
inline PyRef py_i64(std::int64_t v) { return checked(PyLong_FromLongLong(v)); }
inline PyRef py_f64(double v) { return checked(PyFloat_FromDouble(v)); }
inline PyRef py_bool(bool v) { return PyRef::borrow(v ? Py_True : Py_False); }
inline PyRef py_none() { return PyRef::borrow(Py_None); }
PyRef py_str(std::string_view s);
// A path's bytes as the str os functions return (os.fsdecode: undecodable bytes as surrogates).
PyRef py_path(std::string_view s);
// New 1-D array of the given dtype filled by one copy.
PyRef new_f32_array(const float* data, std::size_t n);
PyRef new_u64_array(const std::uint64_t* data, std::size_t n);
PyRef new_u32_array(const std::uint32_t* data, std::size_t n);
PyRef new_u8_array(const std::uint8_t* data, std::size_t n);
// 1-D float32 array backed by the vector's memory, owned by a BufferOwner (no copy).
PyRef owned_f32_array(std::vector<float>&& data);
// 1-D array of n elements of npy_type at `data`, which lies in `buffer`; the array keeps one
// reference of the buffer through a BufferOwner (no copy).
PyRef shared_buffer_array(const std::shared_ptr<std::byte[]>& buffer, std::byte* data, std::size_t n, int npy_type);
// Builds a dict; keys keep insertion order.
class DictBuilder {
public:
    DictBuilder() : d_(checked(PyDict_New())) {}
    DictBuilder& set(const char* key, PyRef value) {
        if (PyDict_SetItemString(d_.get(), key, value.get()) != 0) throw PyErrorSet{};
        return *this;
    }
    PyRef done() { return std::move(d_); }

private:
    PyRef d_;
};
PyRef new_list(Py_ssize_t n);
inline void list_set(PyObject* list, Py_ssize_t i, PyRef item) { PyList_SET_ITEM(list, i, item.release()); }

// The one place where C++ failures become Python exceptions. Runs f (which returns PyRef) and
// returns a new reference, or nullptr with an exception set. Every method runs its whole body
// in it: argument parsing and conversion, the engine call and the result, so a bad argument and
// an engine failure take the same road.
//   kvl::Error         -> the class of its kind (python/errors.hpp: NotFoundError,
//                         StorageError, BadValueError, ...) with the display text and the
//                         kind's fields; each class is also the built-in type the method raised
//                         before (RuntimeError, or `engine_error_type` where a method says
//                         otherwise); ConfirmedReadTimeout with the read method's own words
//                         ("confirmed read timeout: ... within {timeout_ms} ms")
//   PyErrorSet         -> the exception a converter already set (argument type and value
//                         errors only the binding can see)
//   std::bad_alloc     -> MemoryError
//   anything else      -> InternalError
void translate_exception(PyObject* engine_error_type);
template <typename F>
PyObject* call_boundary(F&& f, PyObject* engine_error_type = PyExc_RuntimeError) {
    try {
        return f().release();
    } catch (...) {
        translate_exception(engine_error_type);
        return nullptr;
    }
}

template <typename F>
void for_each_item(PyObject* obj, const char* name, F&& f) {
    Py_ssize_t n = sequence_length(obj, name);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyRef item = checked(PySequence_GetItem(obj, i));
        f(item.get(), i);
    }
}

}  // namespace kvl::py
