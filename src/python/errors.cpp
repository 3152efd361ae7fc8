// The module's exception classes and the one translation of a kvl::Error into a Python exception.
//
// Each class derives from every built-in type that its errors were raised as before the class
// existed (RuntimeError for most engine errors, ValueError for the caller's values and the
// methods whose errors were ValueErrors, KeyError-like lookups), so that an `except` clause of
// that time still catches them. The classes are created once per process (the module does not
// support several interpreters).
#include <cerrno>

#include "core/error.hpp"
#include "python/convert.hpp"
#include "python/errors.hpp"

namespace kvl::py {
namespace {

// One row of the table that create_classes() turns into a Python class. Module bases are given as
// slot addresses, not as class pointers, because the classes do not exist yet when the table is
// first built; the slot is read only when the row's turn comes.
struct ClassSpec {
    PyObject** slot;
    const char* name;  // the attribute name; the class's qualified name is keelvault._native.{name}
    const char* doc;
    std::vector<PyObject**> bases;  // this module's classes first, then built-in ones
    // Borrowed pointers; create_classes() takes a new reference for each one it puts into a bases
    // tuple.
    std::vector<PyObject*> builtin_bases;
    std::vector<const char*> fields;  // instance attributes, None on the class
    bool plain_str = false;           // str(e) is the message even for a KeyError
};

// Each slot is null until create_classes() fills it, and then owns one reference that this file
// does not give back. Code that can run earlier has to allow for null, as set_engine_error() and
// internal_error_type() do.
PyObject* g_base = nullptr;
PyObject* g_not_found = nullptr;
PyObject* g_storage = nullptr;
PyObject* g_locked = nullptr;
PyObject* g_capacity = nullptr;
PyObject* g_disk_full = nullptr;
PyObject* g_bad_value = nullptr;
PyObject* g_invalid = nullptr;
PyObject* g_dimension = nullptr;
PyObject* g_closed = nullptr;
PyObject* g_snapshot = nullptr;
PyObject* g_timeout = nullptr;
PyObject* g_internal = nullptr;

// Row order is creation order: a row may name a slot as a base only if an earlier row fills it,
// otherwise create_classes() would read a null pointer. So StorageError and CapacityError come
// before DiskFullError, and InvalidArgumentError before DimensionMismatchError. Base order sets
// the lookup order: DiskFullError resolves through StorageError, CapacityError, KeelvaultError,
// OSError, RuntimeError. At most one built-in base may bring an instance layout of its own, as
// OSError does.
std::vector<ClassSpec> specs() {
    return {
        {&g_base, "KeelvaultError",
         "Base of every error the engine raises on purpose. Each subclass also derives from the built-in\n"
         "exception its errors were raised as before (RuntimeError, ValueError, KeyError, OSError, ...),\n"
         "so that existing `except` clauses keep catching them.",
         {}, {PyExc_Exception}, {}},
        {&g_not_found, "NotFoundError",
         "A pack or cell id that the engine does not hold: \"pack not found: {id}\" or \"cell not found:\n"
         "{id}\". Also a KeyError and a RuntimeError; str(e) is the message (no quotes).\n"
         "Fields: what ('pack' or 'cell'), id (int).",
         {&g_base}, {PyExc_KeyError, PyExc_RuntimeError}, {"what", "id"}, true},
        {&g_storage, "StorageError",
         "A storage failure: a file that cannot be read or written, bytes that do not follow their\n"
         "format, a write-ahead log that cannot be recovered. The message starts \"storage I/O error: \"\n"
         "(\"WAL recovery failed: \" for the log). Also an OSError and a RuntimeError.\n"
         "Fields: errno (the system's error number, or None), path (the file or directory the\n"
         "failed call worked on, or None), io_kind ('os', 'invalid_data', 'invalid_input',\n"
         "'unexpected_eof', 'other', or None for the log).",
         {&g_base}, {PyExc_OSError, PyExc_RuntimeError}, {"path", "io_kind"}},
        {&g_locked, "DirectoryLockedError",
         "Another writer (another process, or another handle of this one) holds the engine directory's\n"
         "writer lock: this handle can read and refresh, not change. Nothing was written.\n"
         "Fields: path (the directory), pid (the holder's process id, or None when the lock names\n"
         "none), errno (EWOULDBLOCK).",
         {&g_storage}, {}, {"pid"}},
        {&g_capacity, "CapacityError",
         "A write or a byte budget that cannot be made room for: larger than the byte budget (or an\n"
         "owner's), a full segment, a full disk. Nothing was written. Also a RuntimeError.",
         {&g_base}, {PyExc_RuntimeError}, {}},
        {&g_disk_full, "DiskFullError",
         "The file system has no space left (ENOSPC, EDQUOT): a StorageError and a CapacityError.",
         {&g_storage, &g_capacity}, {}, {}},
        {&g_bad_value, "BadValueError",
         "A value the caller handed in that cannot be taken as given: a NaN or an infinity in a key, a\n"
         "query, a token matrix or a salience, a layer payload value that the value precision cannot\n"
         "store, an id out of range, a str that cannot be encoded. Nothing was written. A ValueError.\n"
         "Fields: argument (the argument's name, or None for a payload value the engine refused),\n"
         "layer, index, value (float) and reason ('not finite', \"beyond half precision's range\")\n"
         "for a layer payload value, else None.",
         {&g_base}, {PyExc_ValueError}, {"argument", "layer", "index", "value", "reason"}},
        {&g_invalid, "InvalidArgumentError",
         "A call the engine refuses as given: an unknown mode or strategy, an edge type above 3, a\n"
         "second maintenance worker, a token matrix of the wrong shape. Nothing changed. Both a\n"
         "ValueError and a RuntimeError (methods raised these as one or the other).",
         {&g_base}, {PyExc_ValueError, PyExc_RuntimeError}, {}},
        {&g_dimension, "DimensionMismatchError",
         "A vector or matrix of another dimension than the engine's: \"dimension mismatch: expected\n"
         "{expected}, got {got} for {context}\". Fields: expected, got (ints), context (str).",
         {&g_invalid}, {}, {"expected", "got", "context"}},
        {&g_closed, "EngineClosedError",
         "A call on an engine after close(): \"engine is closed: '{path}'\". Also a RuntimeError.\n"
         "Field: path (the engine directory).",
         {&g_base}, {PyExc_RuntimeError}, {"path"}},
        {&g_snapshot, "SnapshotError",
         "A file that restore_from cannot restore: not a snapshot, a format version or codec this\n"
         "engine does not read, or bytes that fail their integrity check. Nothing was restored. Also a\n"
         "RuntimeError.",
         {&g_base}, {PyExc_RuntimeError}, {}},
        {&g_timeout, "ReadTimeoutError",
         "A confirmed read whose durability target was not reached within its timeout. Also a\n"
         "TimeoutError and a RuntimeError. Field: timeout_ms (int).",
         {&g_base}, {PyExc_TimeoutError, PyExc_RuntimeError}, {"timeout_ms"}},
        {&g_internal, "InternalError",
         "The process cannot carry out the call at all: a broken invariant of the kernel, a thread the\n"
         "system cannot create, another metrics recorder in the process. Not the caller's doing.",
         {&g_base}, {}, {}},
    };
}

// OSError pickles its args and __dict__ but not errno when args is the message alone: the
// storage classes add it to the state, which unpickling sets back as the attribute.
PyObject* storage_reduce(PyObject* self, PyObject*) {
    // The interpreter calls this function directly, so a failure leaves as nullptr with the Python
    // exception set, not as a C++ throw.
    PyObject* args = PyObject_GetAttrString(self, "args");
    if (!args) return nullptr;
    PyRef keep_args(args);
    PyObject* own = PyObject_GenericGetDict(self, nullptr);
    if (!own) return nullptr;
    PyRef keep_own(own);
    // A copy, because adding errno to the dict itself would leave an extra entry in the live
    // exception's __dict__.
    PyObject* state = PyDict_Copy(own);
    if (!state) return nullptr;
    PyRef keep_state(state);
    // OSError keeps errno in its C structure, which is why the instance dict lacks it. An
    // exception whose errno was not set yields None here, and None is what the copy gets back.
    PyObject* err = PyObject_GetAttrString(self, "errno");
    if (!err) return nullptr;
    PyRef keep_err(err);
    if (PyDict_SetItemString(state, "errno", err) != 0) return nullptr;
    // Unpickling calls the type with args and then applies state. PyTuple_Pack takes its own
    // references, so the guards above can drop theirs on return.
    return PyTuple_Pack(3, reinterpret_cast<PyObject*>(Py_TYPE(self)), args, state);
}

// Static storage is required: the method descriptor made from this entry keeps a pointer to it for
// as long as the class lives.
PyMethodDef storage_reduce_def = {"__reduce__", storage_reduce, METH_NOARGS, nullptr};

// Fills the empty slots in table order. Returns true or throws PyErrorSet with the Python
// exception set; a failure halfway leaves the finished classes in their slots, and a later call
// continues after them.
bool create_classes() {
    // KeyError's own __str__ shows the repr of a single argument, which would put quotes around
    // the message. Rows with plain_str get BaseException's version in their class dict, where it
    // is found before KeyError's.
    PyRef str_of_base = checked(PyObject_GetAttrString(PyExc_BaseException, "__str__"));
    for (const ClassSpec& s : specs()) {
        // A class that exists is kept, so a repeated module initialisation hands out the same
        // object and `except` clauses that already hold it still match.
        if (*s.slot) continue;
        PyRef bases = checked(PyTuple_New(static_cast<Py_ssize_t>(s.bases.size() + s.builtin_bases.size())));
        Py_ssize_t i = 0;
        // PyTuple_SET_ITEM steals a reference, hence the new one for each base. The slot is
        // dereferenced here, after the earlier rows have been created.
        for (PyObject** b : s.bases) PyTuple_SET_ITEM(bases.get(), i++, Py_NewRef(*b));
        for (PyObject* b : s.builtin_bases) PyTuple_SET_ITEM(bases.get(), i++, Py_NewRef(b));
        PyRef dict = checked(PyDict_New());
        // The None defaults make a field readable on every instance, also when set_fields() had
        // nothing to put there. errno needs no entry because OSError already provides it.
        for (const char* f : s.fields)
            if (PyDict_SetItemString(dict.get(), f, Py_None) != 0) throw PyErrorSet{};
        if (s.plain_str && PyDict_SetItemString(dict.get(), "__str__", str_of_base.get()) != 0) throw PyErrorSet{};
        const std::string qualified = std::string("keelvault._native.") + s.name;
        *s.slot = checked(PyErr_NewExceptionWithDoc(qualified.c_str(), s.doc, bases.get(), dict.get())).release();
        // The descriptor can only be made once the type exists. Set on StorageError, it hides
        // OSError's own __reduce__, and DirectoryLockedError and DiskFullError inherit it.
        if (s.slot == &g_storage) {
            PyRef reduce = checked(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(g_storage), &storage_reduce_def));
            if (PyObject_SetAttrString(g_storage, "__reduce__", reduce.get()) != 0) throw PyErrorSet{};
        }
    }
    return true;
}

// Takes over the value's reference and drops it on return. A failed assignment throws, which
// abandons the exception being built and leaves the assignment's error as the current one.
void set_attr(PyObject* obj, const char* name, PyRef value) {
    if (PyObject_SetAttrString(obj, name, value.get()) != 0) throw PyErrorSet{};
}

// An empty string stands for "not given" in both helpers, so Python sees None and cannot tell the
// two apart.
PyRef text_or_none(const std::string& s) { return s.empty() ? py_none() : py_str(s); }
PyRef path_or_none(const std::string& s) { return s.empty() ? py_none() : py_path(s); }

const char* io_kind_name(IoKind k) {
    switch (k) {
        case IoKind::Os: return "os";
        case IoKind::InvalidData: return "invalid_data";
        case IoKind::InvalidInput: return "invalid_input";
        case IoKind::UnexpectedEof: return "unexpected_eof";
        case IoKind::Other: break;
    }
    // Reached for IoKind::Other and for any value outside the enumerators.
    return "other";
}

// The class of `e`, whatever the method.
PyObject* class_of(const Error& e) {
    // Returns a borrowed pointer, null if the slot has not been filled. There is no default label,
    // so a kind without a case of its own ends at the base class below.
    switch (e.kind()) {
        case ErrorKind::CellNotFound:
        case ErrorKind::PackNotFound: return g_not_found;
        case ErrorKind::Io:
            // The lock test comes before the error number, so a held lock is reported as
            // DirectoryLockedError whatever errno says.
            if (e.error_case() == ErrorCase::DirectoryLocked) return g_locked;
            // ENOSPC gives DiskFullError, which both `except StorageError` and `except
            // CapacityError` catch; EACCES, for example, falls through to plain StorageError.
            if (e.os_errno() == ENOSPC || e.os_errno() == EDQUOT) return g_disk_full;
            return g_storage;
        case ErrorKind::WalRecovery: return g_storage;
        case ErrorKind::SegmentFull:
        case ErrorKind::CapacityExceeded: return g_capacity;
        case ErrorKind::DimensionMismatch: return g_dimension;
        case ErrorKind::NotASnapshot:
        case ErrorKind::UnsupportedSnapshotVersion:
        case ErrorKind::SnapshotCodecMismatch:
        case ErrorKind::SnapshotIntegrity: return g_snapshot;
        case ErrorKind::EmptyTokenMatrix: return g_invalid;
        case ErrorKind::InvalidArgument:
            // Bad values and calls on a closed engine share the InvalidArgument kind, so both have
            // to be singled out before the general class is returned.
            if (e.is_bad_value()) return g_bad_value;
            if (e.error_case() == ErrorCase::EngineClosed) return g_closed;
            return g_invalid;
        case ErrorKind::ConfirmedReadTimeout: return g_timeout;
        case ErrorKind::Internal: return g_internal;
    }
    return g_base;
}

// The meaning of num() and text() depends on the kind: num(0) is an id, a pid, an expected
// dimension, a layer or a timeout, and text(1) is a path or a reason. Code that fills an Error
// must keep to the slots read here. `exc` must be an instance of class_of(e).
void set_fields(PyObject* exc, const Error& e) {
    switch (e.kind()) {
        case ErrorKind::CellNotFound:
        case ErrorKind::PackNotFound:
            set_attr(exc, "what", py_str(e.kind() == ErrorKind::PackNotFound ? "pack" : "cell"));
            set_attr(exc, "id", py_u64(e.num(0)));
            break;
        case ErrorKind::Io:
            set_attr(exc, "io_kind", py_str(io_kind_name(e.io_kind())));
            // Zero means that there was no system error number; errno then keeps the None it has
            // from construction.
            if (e.os_errno() != 0) set_attr(exc, "errno", py_i64(e.os_errno()));
            set_attr(exc, "path", path_or_none(e.text(1)));
            // Only DirectoryLockedError declares pid. A holder id of 0 means that none is known
            // and becomes None.
            if (e.error_case() == ErrorCase::DirectoryLocked)
                set_attr(exc, "pid", e.num(0) ? py_u64(e.num(0)) : py_none());
            break;
        case ErrorKind::DimensionMismatch:
            set_attr(exc, "expected", py_u64(e.num(0)));
            set_attr(exc, "got", py_u64(e.num(1)));
            set_attr(exc, "context", py_str(e.text(0)));
            break;
        case ErrorKind::InvalidArgument:
            if (e.is_bad_value()) {
                set_attr(exc, "argument", text_or_none(e.text(2)));
                // The reason text marks a refused payload value. The numbers could not do that,
                // since layer 0 and index 0 are valid; without a reason the four fields keep the
                // class's None.
                if (!e.text(1).empty()) {
                    set_attr(exc, "layer", py_u64(e.num(0)));
                    set_attr(exc, "index", py_u64(e.num(1)));
                    set_attr(exc, "value", py_f64(e.value()));
                    set_attr(exc, "reason", py_str(e.text(1)));
                }
            } else if (e.error_case() == ErrorCase::EngineClosed) {
                set_attr(exc, "path", py_path(e.text(1)));
            }
            break;
        // The same num(0) that set_engine_error() writes into the message, so text and field
        // agree.
        case ErrorKind::ConfirmedReadTimeout: set_attr(exc, "timeout_ms", py_u64(e.num(0))); break;
        default: break;
    }
}

// Sets `type(message)` with the fields of `e` as the current exception.
void set_instance(PyObject* type, std::string_view message, const Error* e) {
    // A message can carry bytes that are not UTF-8. With backslashreplace a byte 0xFF becomes the
    // four characters \xff, where strict decoding would replace the engine's error with a
    // UnicodeDecodeError.
    PyRef text = checked(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                              "backslashreplace"));
    // The message is the only argument on purpose: an OSError built from one argument leaves errno
    // as None and prints the message unchanged. The number is added afterwards by set_fields().
    PyRef exc = checked(PyObject_CallOneArg(type, text.get()));
    if (e) set_fields(exc.get(), *e);
    // PyErr_SetObject takes its own references, so `exc` can release its one. Nothing is set as
    // current until all fields are in place.
    PyErr_SetObject(type, exc.get());
}

}  // namespace

// Returns 0, or -1 with the Python exception set, as the module's exec step expects; PyErrorSet is
// stopped here.
int add_error_classes(PyObject* module) {
    try {
        create_classes();
        // Walks the same table as create_classes(), so a new row is both created and exported
        // without a second list to maintain.
        for (const ClassSpec& s : specs())
            if (PyModule_AddObjectRef(module, s.name, *s.slot) < 0) return -1;
        return 0;
    } catch (const PyErrorSet&) {
        return -1;
    }
}

// Borrowed reference. SystemError stands in as long as InternalError has not been created.
PyObject* internal_error_type() { return g_internal ? g_internal : PyExc_SystemError; }

void set_engine_error(const Error& e, PyObject* method_type) {
    // Without the classes `type` stays null, and the fallback further down picks a built-in one.
    PyObject* type = g_base ? class_of(e) : nullptr;
    try {
        // The method's own words for this kind; the payload is the requested timeout.
        const std::string message =
            e.kind() == ErrorKind::ConfirmedReadTimeout
                ? "confirmed read timeout: durability did not reach target within " + std::to_string(e.num(0)) +
                      " ms"
                : e.display();
        // A method whose errors were ValueErrors keeps them ValueErrors: a class that is not one
        // (no such kind reaches those methods today) falls back to the method's type.
        if (type && e.kind() != ErrorKind::Internal && !e.is_bad_value()) {
            // Example: a DirectoryLocked error in a method with ValueError as its type becomes a
            // plain ValueError, while with RuntimeError it stays DirectoryLockedError. Internal
            // errors and bad values skip this test: InternalError and BadValueError are not
            // RuntimeErrors, and the test would reduce them to the method's type.
            const int sub = PyObject_IsSubclass(type, method_type);
            if (sub < 0) throw PyErrorSet{};
            if (!sub) type = nullptr;
        }
        // The first two choices apply only when the classes do not exist, because for those kinds
        // the test above never clears `type`.
        if (!type) type = e.kind() == ErrorKind::Internal ? internal_error_type()
                          : e.is_bad_value()              ? PyExc_ValueError
                                                          : method_type;
        // Fields go only onto the kind's own class; a fallback type carries the message alone.
        set_instance(type, message, type == class_of(e) ? &e : nullptr);
    } catch (const PyErrorSet&) {
        // Making the exception failed (out of memory): that exception stands.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error indicator lost");
    } catch (const std::bad_alloc&) {
        // Composing the message allocates; running out of memory there reaches Python as
        // MemoryError.
        PyErr_NoMemory();
    }
}

// Works before the classes exist too, through internal_error_type(). No Error is at hand, so no
// fields are set.
void set_internal_error(std::string_view message) {
    try {
        set_instance(internal_error_type(), message, nullptr);
    } catch (const PyErrorSet&) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error indicator lost");
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
}

}  // namespace kvl::py
