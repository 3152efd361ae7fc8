/*
 * Turns Python arguments into C++ values and C++ results into Python objects, and maps failures
 * from one language to the other. A converter checks type first, then range or shape, and on
 * failure either sets a Python exception and throws PyErrorSet or throws kvl::Error. Both travel
 * up to translate_exception, which leaves a pending Python exception behind. The conversions call
 * the C API, so they need the interpreter lock held. NumPy input goes through as_f32_array first;
 * its memory layout then decides between lending the array's memory and copying it.
 */
#include "python/convert.hpp"

#include <cmath>
#include <cxxabi.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "core/error.hpp"
#include "python/errors.hpp"
#include "python/numpy_api.hpp"

namespace kvl::py {

namespace {
const char* type_name(PyObject* obj) { return Py_TYPE(obj)->tp_name; }

[[noreturn]] void raise_typed(PyObject* exc, const char* name, const std::string& reason) {
    raise(exc, std::string("argument '") + name + "': " + reason);
}

// Returns the same object, recast and without a new reference, so the caller's reference must
// outlive the result. A negative ndim skips the check on dimensions, as f32_memory_order does with
// -1.
PyArrayObject* as_f32_array(PyObject* obj, const char* name, int ndim) {
    if (!PyArray_Check(obj)) {
        raise_typed(PyExc_TypeError, name,
                    std::string("'") + type_name(obj) + "' object cannot be converted to 'PyArray<T, D>'");
    }
    auto* arr = reinterpret_cast<PyArrayObject*>(obj);
    PyArray_Descr* d = PyArray_DESCR(arr);
    // Nothing is converted: a float64 array is refused, not narrowed. Byte-swapped float32 is
    // refused too, because the later memcpy and spans read the elements as native floats.
    if (d->type_num != NPY_FLOAT32 || PyArray_ISBYTESWAPPED(arr)) {
        PyRef s = checked(PyObject_Str(reinterpret_cast<PyObject*>(d)));
        raise_typed(PyExc_TypeError, name,
                    std::string("type mismatch:\n from=") + PyUnicode_AsUTF8(s.get()) + ", to=float32");
    }
    if (ndim >= 0 && PyArray_NDIM(arr) != ndim) {
        raise_typed(PyExc_TypeError, name,
                    "dimensionality mismatch:\n from=" + std::to_string(PyArray_NDIM(arr)) +
                        ", to=" + std::to_string(ndim));
    }
    return arr;
}

// True when the elements fill one gapless block that can be read through a const float*. A
// Fortran-ordered matrix passes as well, so a caller that needs row-major order must test for C
// order itself, as f32_matrix_view does.
bool contiguous_aligned(PyArrayObject* arr) {
    return (PyArray_IS_C_CONTIGUOUS(arr) || PyArray_IS_F_CONTIGUOUS(arr)) && PyArray_ISALIGNED(arr);
}

// The floats of a contiguous, aligned array of float32, in memory order.
std::vector<float> floats_of(PyArrayObject* arr) {
    std::vector<float> out(static_cast<std::size_t>(PyArray_SIZE(arr)));
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!out.empty()) std::memcpy(out.data(), PyArray_DATA(arr), out.size() * sizeof(float));
    return out;
}

// Copies any float32 array in logical C order (handles strides, misalignment, byte order is
// already native).
std::vector<float> copy_logical(PyArrayObject* arr) {
    // PyArray_FromAny takes over the descriptor reference, so it is not released here. The two
    // zeros set no limit on dimensions. A Fortran-ordered 2x3 array lying in memory as 1 4 2 5 3 6
    // comes out as 1 2 3 4 5 6.
    PyRef c = checked(PyArray_FromAny(reinterpret_cast<PyObject*>(arr), PyArray_DescrFromType(NPY_FLOAT32), 0, 0,
                                      NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr));
    return floats_of(reinterpret_cast<PyArrayObject*>(c.get()));
}
}  // namespace

namespace {
void set_error_text(PyObject* type, std::string_view message) {
    // The last line of defence: engine texts are valid UTF-8 already, but a message must never
    // turn into a UnicodeDecodeError in place of the exception it reports.
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "backslashreplace");
    if (!text) return;  // the decoder's own error (out of memory) stands
    // PyErr_SetObject takes a reference of its own, so the local one is dropped right after.
    PyErr_SetObject(type, text);
    Py_DECREF(text);
}
}  // namespace

void raise(PyObject* type, const std::string& message) {
    set_error_text(type, message);
    throw PyErrorSet{};
}

void restore_thread(PyThreadState* state) noexcept {
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        // Rethrowing would unwind through our frames and C++ destructors (the noexcept ones
        // abort); returning would let glibc abort too. The process is on its way out: wait for it.
        for (;;) ::pause();
    }
}

void raise_for_argument(const char* name) {
    PyObject *type, *value, *tb;
    // Fetching clears the error indicator and hands over the three references, which the PyRefs
    // then release on either way out. Normalizing makes the value a real exception instance, so
    // that str() of it gives the message.
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    PyRef t(type), v(value), b(tb);
    // A UnicodeEncodeError (a surrogate in a str) cannot be made from a message alone; it is a
    // value that cannot be taken as given, and raised as one (a ValueError).
    const bool unencodable = t && PyErr_GivenExceptionMatches(t.get(), PyExc_UnicodeError);
    std::string reason = "conversion failed";
    if (v) {
        if (PyObject* s = PyObject_Str(v.get())) {
            if (const char* u = PyUnicode_AsUTF8(s)) reason = u;
            Py_DECREF(s);
        }
        // str() or the UTF-8 conversion may have failed and set an error of its own. It is dropped
        // here, and the reason keeps its fallback text.
        PyErr_Clear();
    }
    if (unencodable) throw Error::bad_argument(name, reason);
    raise(t ? t.get() : PyExc_TypeError, std::string("argument '") + name + "': " + reason);
}

// A Python bool has __index__ too, so True counts as an integer here.
bool is_int(PyObject* obj) { return PyIndex_Check(obj) && !PyFloat_Check(obj); }

std::uint64_t to_u64(PyObject* obj, const char* name) {
    PyObject* idx = PyNumber_Index(obj);
    if (!idx) raise_for_argument(name);
    PyRef r(idx);
    unsigned long long v = PyLong_AsUnsignedLongLong(idx);
    // The error value equals 2^64-1, which is also a legal argument: 18446744073709551615 is
    // returned as it is, and only a pending exception marks a failure.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) raise_for_argument(name);
    return v;
}

std::uint32_t to_u32(PyObject* obj, const char* name) {
    std::uint64_t v = to_u64(obj, name);
    // 4294967295 passes and 4294967296 raises; without the check the cast would wrap it to 0.
    if (v > UINT32_MAX) raise_typed(PyExc_OverflowError, name, "out of range integral type conversion attempted");
    return static_cast<std::uint32_t>(v);
}

std::uint16_t to_u16(PyObject* obj, const char* name) {
    std::uint64_t v = to_u64(obj, name);
    // 65535 is the largest value taken; 65536 would otherwise wrap to 0.
    if (v > UINT16_MAX) raise_typed(PyExc_OverflowError, name, "out of range integral type conversion attempted");
    return static_cast<std::uint16_t>(v);
}

std::int64_t to_i64(PyObject* obj, const char* name) {
    PyObject* idx = PyNumber_Index(obj);
    if (!idx) raise_for_argument(name);
    PyRef r(idx);
    long long v = PyLong_AsLongLong(idx);
    if (v == -1 && PyErr_Occurred()) raise_for_argument(name);
    return v;
}

std::optional<std::uint64_t> to_opt_u64(PyObject* obj, const char* name) {
    // A null pointer stands for an optional argument the caller left out, and is treated like
    // None.
    if (!obj || obj == Py_None) return std::nullopt;
    return to_u64(obj, name);
}

double to_f64(PyObject* obj, const char* name) {
    double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) raise_for_argument(name);
    return v;
}

float to_finite_f32(PyObject* obj, const char* name) {
    const double v = to_f64(obj, name);
    const float f = static_cast<float>(v);
    // Tested after narrowing, so that one check catches both cases: 1e39 is a finite double but
    // becomes infinity as a float. The double v then tells which of the two messages applies.
    if (!std::isfinite(f)) {
        PyRef repr = checked(PyFloat_FromDouble(v));
        PyRef s = checked(PyObject_Repr(repr.get()));
        throw Error::bad_argument(name, std::string(PyUnicode_AsUTF8(s.get())) +
                                            (std::isfinite(v) ? " is beyond the range of a 32-bit float"
                                                              : " is not finite"));
    }
    return f;
}

std::optional<float> to_opt_f32(PyObject* obj, const char* name) {
    if (!obj || obj == Py_None) return std::nullopt;
    return to_f32(obj, name);
}

bool to_bool(PyObject* obj, const char* name) {
    if (PyBool_Check(obj)) return obj == Py_True;
    std::string_view tn = type_name(obj);
    // Compared by type name, since NumPy releases differ in what they call the scalar bool. An int
    // such as 1 matches neither test and ends in the TypeError below.
    if (tn == "numpy.bool" || tn == "numpy.bool_") {
        int t = PyObject_IsTrue(obj);
        if (t < 0) raise_for_argument(name);
        return t != 0;
    }
    raise_typed(PyExc_TypeError, name, std::string("'") + type_name(obj) + "' object cannot be converted to 'PyBool'");
}

std::string_view str_view(PyObject* obj, const char* name) {
    if (!PyUnicode_Check(obj)) {
        raise_typed(PyExc_TypeError, name, std::string("'") + type_name(obj) + "' object cannot be converted to 'PyString'");
    }
    Py_ssize_t n = 0;
    // The bytes belong to the str object, which caches its UTF-8 form; that is why the view lasts
    // no longer than the object. A str with a lone surrogate has no UTF-8 form and fails here.
    const char* p = PyUnicode_AsUTF8AndSize(obj, &n);
    if (!p) raise_for_argument(name);
    return {p, static_cast<std::size_t>(n)};
}

std::string to_str(PyObject* obj, const char* name) { return std::string(str_view(obj, name)); }

std::string to_path(PyObject* obj, const char* name) {
    // Not wrapped in checked(), because a failure here is replaced by a message that names the
    // argument.
    PyRef fspath(PyOS_FSPath(obj));
    if (!fspath) {
        PyErr_Clear();
        raise_typed(PyExc_TypeError, name,
                    std::string("expected str, bytes or os.PathLike object, not '") + type_name(obj) + "'");
    }
    // Declared outside the block below because `bytes` may point into it until the copy is made.
    PyRef encoded;
    PyObject* bytes = fspath.get();
    if (PyUnicode_Check(bytes)) {
        encoded = PyRef(PyUnicode_EncodeFSDefault(bytes));
        if (!encoded) {
            // A surrogate that escapes no byte (outside U+DC80..U+DCFF) names no file. Said as a
            // ValueError of its own: the codec error's type cannot be raised from a message.
            std::string reason = "cannot be encoded in the file system's encoding";
            PyObject *type, *value, *tb;
            PyErr_Fetch(&type, &value, &tb);
            PyRef t(type), v(value), b(tb);
            if (v) {
                if (PyObject* str = PyObject_Str(v.get())) {
                    if (const char* u = PyUnicode_AsUTF8(str)) reason += std::string(" (") + u + ")";
                    Py_DECREF(str);
                }
                PyErr_Clear();
            }
            raise_typed(PyExc_ValueError, name, reason);
        }
        bytes = encoded.get();
    }
    char* p = nullptr;
    Py_ssize_t n = 0;
    // Given a length pointer, this call accepts embedded NULs, so they are looked for separately
    // below.
    if (PyBytes_AsStringAndSize(bytes, &p, &n) != 0) raise_for_argument(name);
    std::string out(p, static_cast<std::size_t>(n));
    // Checked before anything is created: the system would stop at the NUL and use a prefix.
    if (out.find('\0') != std::string::npos) raise_typed(PyExc_ValueError, name, "embedded null byte");
    return out;
}

std::optional<std::string> to_opt_str(PyObject* obj, const char* name) {
    if (!obj || obj == Py_None) return std::nullopt;
    return to_str(obj, name);
}

std::vector<std::byte> to_byte_vec(PyObject* obj, const char* name) {
    if (!PyObject_CheckBuffer(obj))
        raise_typed(PyExc_TypeError, name, std::string("a bytes-like object is required, not '") + type_name(obj) + "'");
    Py_buffer view;
    // PyBUF_SIMPLE asks for one contiguous run of bytes. The length is in bytes, not elements:
    // three float32 values give 12.
    if (PyObject_GetBuffer(obj, &view, PyBUF_SIMPLE) != 0) raise_for_argument(name);
    const auto* p = static_cast<const std::byte*>(view.buf);
    std::vector<std::byte> out(p, p + view.len);
    PyBuffer_Release(&view);
    return out;
}

bool is_non_str_sequence(PyObject* obj) { return !PyUnicode_Check(obj) && PySequence_Check(obj); }

Py_ssize_t sequence_length(PyObject* obj, const char* name) {
    // A str is a sequence of one-character strings, so it is refused by name before the general
    // test would accept it.
    if (PyUnicode_Check(obj)) raise_typed(PyExc_TypeError, name, "Can't extract `str` to `Vec`");
    if (!PySequence_Check(obj)) {
        raise_typed(PyExc_TypeError, name, std::string("'") + type_name(obj) + "' object cannot be converted to 'Sequence'");
    }
    Py_ssize_t n = PySequence_Size(obj);
    if (n < 0) raise_for_argument(name);
    return n;
}

void expect_tuple(PyObject* obj, Py_ssize_t n, const char* name) {
    if (!PyTuple_Check(obj)) {
        raise_typed(PyExc_TypeError, name, std::string("'") + type_name(obj) + "' object cannot be converted to 'PyTuple'");
    }
    Py_ssize_t got = PyTuple_GET_SIZE(obj);
    // This message carries no argument name; `name` appears only in the TypeError above.
    if (got != n) {
        raise(PyExc_ValueError, "expected tuple of length " + std::to_string(n) + ", but got tuple of length " +
                                    std::to_string(got));
    }
}

std::vector<float> to_f32_vec(PyObject* obj, const char* name) {
    PyArrayObject* arr = as_f32_array(obj, name, 1);
    return contiguous_aligned(arr) ? floats_of(arr) : copy_logical(arr);
}

MemoryOrder f32_memory_order(PyObject* obj, const char* name) {
    PyArrayObject* arr = as_f32_array(obj, name, -1);
    MemoryOrder m;
    if (contiguous_aligned(arr)) {
        // No reference is taken: the caller must keep the array alive for as long as it uses the
        // span.
        m.lent = std::span<const float>(static_cast<const float*>(PyArray_DATA(arr)),
                                        static_cast<std::size_t>(PyArray_SIZE(arr)));
        return m;
    }
    // A new array laid out as the elements lie in this one's memory, contiguous and aligned.
    PyRef c = checked(PyArray_NewCopy(arr, NPY_KEEPORDER));
    m.copy = floats_of(reinterpret_cast<PyArrayObject*>(c.get()));
    return m;
}

MatrixView f32_matrix_view(PyObject* obj, const char* name) {
    PyArrayObject* arr = as_f32_array(obj, name, 2);
    MatrixView m;
    m.rows = static_cast<std::uint64_t>(PyArray_DIM(arr, 0));
    m.cols = static_cast<std::uint64_t>(PyArray_DIM(arr, 1));
    // Stricter than contiguous_aligned: a Fortran-ordered matrix is one block too, but its columns
    // would be read as rows, so it goes through copy_logical.
    if (PyArray_IS_C_CONTIGUOUS(arr) && PyArray_ISALIGNED(arr)) {
        m.data = {static_cast<const float*>(PyArray_DATA(arr)), static_cast<std::size_t>(PyArray_SIZE(arr))};
        m.keep = PyRef::borrow(obj);
    } else {
        m.copy = copy_logical(arr);
        // The span points into this struct's own vector. Moving the struct keeps it valid, because
        // a moved vector hands over its buffer; the PyRef member rules out copying.
        m.data = m.copy;
    }
    return m;
}

Matrix to_f32_matrix(PyObject* obj, const char* name) {
    MatrixView v = f32_matrix_view(obj, name);
    Matrix m;
    m.rows = v.rows;
    m.cols = v.cols;
    // A view of the array's own memory is copied here; a view of a copy hands the copy over.
    m.data = v.copy.empty() ? std::vector<float>(v.data.begin(), v.data.end()) : std::move(v.copy);
    return m;
}

// Invalid UTF-8 becomes U+FFFD instead of raising.
PyRef py_str(std::string_view s) {
    return checked(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

PyRef py_path(std::string_view s) {
    return checked(PyUnicode_DecodeFSDefaultAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

namespace {
// T must have the element size of npy_type, since the copy is by bytes; the four wrappers below
// fix the pairs. NumPy leaves the new memory uninitialised, and the memcpy fills it whole.
template <typename T>
PyRef new_array(int npy_type, const T* data, std::size_t n) {
    npy_intp dims[1] = {static_cast<npy_intp>(n)};
    PyRef arr = checked(PyArray_SimpleNew(1, dims, npy_type));
    if (n) std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr.get())), data, n * sizeof(T));
    return arr;
}
}  // namespace

PyRef new_f32_array(const float* data, std::size_t n) { return new_array(NPY_FLOAT32, data, n); }
PyRef new_u64_array(const std::uint64_t* data, std::size_t n) { return new_array(NPY_UINT64, data, n); }
PyRef new_u32_array(const std::uint32_t* data, std::size_t n) { return new_array(NPY_UINT32, data, n); }
PyRef new_u8_array(const std::uint8_t* data, std::size_t n) { return new_array(NPY_UINT8, data, n); }

// The slots start out null. Fill them with list_set before the list reaches Python code; a list
// dropped halfway through an exception is freed correctly, as null slots are skipped.
PyRef new_list(Py_ssize_t n) { return checked(PyList_New(n)); }

// Works only inside a catch handler: the bare throw rethrows the exception being handled, and with
// none it would terminate the process. The handlers go from specific to general, since bad_alloc
// is itself a std::exception and would otherwise be reported as an internal error.
void translate_exception(PyObject* engine_error_type) {
    try {
        throw;
    } catch (const PyErrorSet&) {
        // PyErrorSet promises a pending exception. Returning null to Python without one is an
        // error in itself, so a substitute is set.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error indicator lost");
    } catch (const kvl::Error& e) {
        set_engine_error(e, engine_error_type);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        // The kernel throws nothing else; this keeps a broken promise from unwinding into C.
        set_internal_error(e.what());
    } catch (...) {
        set_internal_error("unknown internal failure");
    }
}

}  // namespace kvl::py
