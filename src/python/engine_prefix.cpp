// Engine methods of the prefix index: the token ids a pack's cache was computed from, stored
// under a model identity, and the longest-prefix match of a prompt over them. Each body:
// convert, one engine call under the guard, the result built after the guard is dropped (the
// stored ids are copied out under the guard, since the index may change once it is released).
#include <limits>

#include "python/engine_object.hpp"
#include "python/numpy_api.hpp"

namespace kvl::py {

namespace {

// Turns Python arguments into plain C++ values, passes them to the engine in a single with_engine
// call and turns the answer back into Python objects. The engine calls here release the
// interpreter lock, so conversion has to be finished before them and their lambdas may touch C++
// data only. Storing takes the guard as Mode::Exclusive and moves the converted values in; lookups
// take Mode::Shared and bring back values of their own. Failures travel as C++ exceptions to
// call_boundary, which lets the PyRef locals drop their references on the way. Model names and
// token ids pass through the same converters for storing and matching, so both sides obey the same
// limits.
ModelIdentity to_model(PyObject* obj) {
    ModelIdentity m;
    // A str and a bytes object with the same bytes give the same m.bytes and differ only in kind.
    // The lookups below pass m.bytes alone, so kind matters only when the model is handed back to
    // Python.
    if (PyUnicode_Check(obj)) {
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
        // A str with a lone surrogate has no UTF-8 form; Python has already set the error then,
        // and PyErrorSet only carries it outward.
        if (!s) throw PyErrorSet{};
        // The buffer belongs to the str object, so it is copied. The explicit length keeps a zero
        // byte inside the name from cutting it short.
        m.bytes.assign(s, static_cast<std::size_t>(n));
        m.kind = ModelKind::Text;
    } else if (PyBytes_Check(obj)) {
        m.bytes.assign(PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj)));
        m.kind = ModelKind::Bytes;
    } else {
        raise(PyExc_TypeError, std::string("argument 'model': expected str or bytes, not '") + Py_TYPE(obj)->tp_name + "'");
    }
    // The limit counts encoded bytes, not characters: with a limit of 256, a name of 129 two-byte
    // characters makes 258 bytes and is refused.
    if (m.bytes.empty() || m.bytes.size() > prefix_index_format::kMaxModelBytes)
        raise(PyExc_ValueError, "argument 'model': a model identity takes 1 to " +
                                    std::to_string(prefix_index_format::kMaxModelBytes) + " bytes, got " +
                                    std::to_string(m.bytes.size()));
    return m;
}

// Takes the id as text so that an int too large for a 64-bit type can still be reported. It never
// returns, so callers may go on as if the id were in range.
[[noreturn]] void id_out_of_range(const std::string& value, std::size_t at) {
    throw Error::bad_argument("token_ids", "id " + value + " at position " + std::to_string(at) +
                                               " is outside 0..4294967295");
}

// Expects an aligned, contiguous array in native byte order whose elements are exactly T, because
// it walks the data through a plain pointer. to_token_ids arranges that with its conversion to a
// 64-bit type.
template <typename T>
void take_ids(PyArrayObject* arr, std::vector<std::uint32_t>& out) {
    const auto n = static_cast<std::size_t>(PyArray_SIZE(arr));
    const T* v = static_cast<const T*>(PyArray_DATA(arr));
    // An empty array leaves out empty here; to_token_ids turns that into an error at its end.
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        // For an unsigned T the comparison with zero could never be true, so it is compiled only
        // for signed types.
        if constexpr (std::is_signed_v<T>) {
            if (v[i] < 0) id_out_of_range(std::to_string(v[i]), i);
        }
        // 4294967295 still passes and 4294967296 does not; without this test the narrowing below
        // would wrap the latter to id 0.
        if (static_cast<std::uint64_t>(v[i]) > std::numeric_limits<std::uint32_t>::max())
            id_out_of_range(std::to_string(v[i]), i);
        out[i] = static_cast<std::uint32_t>(v[i]);
    }
}

// A 1-D integer array, or a sequence of ints (not str or bytes), of at least one id, each in
// 0..2^32-1. Wrong types are TypeError, wrong values and shapes ValueError.
std::vector<std::uint32_t> to_token_ids(PyObject* obj) {
    std::vector<std::uint32_t> out;
    if (PyArray_Check(obj)) {
        auto* arr = reinterpret_cast<PyArrayObject*>(obj);
        // A zero-dimensional array is refused as well as a 2-D one. PyArray_SIZE counts the
        // elements of all dimensions, so a 2 by 3 array would otherwise pass as six ids in a row.
        if (PyArray_NDIM(arr) != 1)
            raise(PyExc_ValueError, "argument 'token_ids': expected a 1-D array, got " +
                                        std::to_string(PyArray_NDIM(arr)) + " dimensions");
        const int type = PyArray_TYPE(arr);
        // The dtype is judged before the conversion below, on the array as given. NumPy does not
        // count bool as an integer type, so a bool array is refused, just as a bool inside a list
        // is.
        if (!PyTypeNum_ISINTEGER(type)) {
            PyRef dtype = checked(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(arr))));
            raise(PyExc_TypeError, "argument 'token_ids': expected integer ids, got an array of dtype " +
                                       std::string(str_view(dtype.get(), "dtype")));
        }
        // Each signedness needs its own target: the conversion accepts safe casts only, and
        // neither uint64 to int64 nor int64 to uint64 is one. With this choice int8 widens to
        // int64 and uint32 to uint64, so two instances of take_ids cover the integer dtypes.
        const bool is_unsigned = PyTypeNum_ISUNSIGNED(type);
        // A strided view such as a[::2] is copied into contiguous memory here, while an array that
        // already fits may come back as itself. Either way wide owns a reference and must live
        // until take_ids has read the data.
        PyRef wide = checked(PyArray_FROM_OTF(obj, is_unsigned ? NPY_UINT64 : NPY_INT64, NPY_ARRAY_IN_ARRAY));
        auto* w = reinterpret_cast<PyArrayObject*>(wide.get());
        if (is_unsigned) take_ids<std::uint64_t>(w, out);
        else take_ids<std::int64_t>(w, out);
    } else {
        // bytes and bytearray are sequences of ints to Python, so b"ab" would otherwise pass as
        // ids 97 and 98. Objects without sequence access, such as sets and generators, are refused
        // too.
        if (PyUnicode_Check(obj) || PyBytes_Check(obj) || PyByteArray_Check(obj) || !PySequence_Check(obj))
            raise(PyExc_TypeError, std::string("argument 'token_ids': expected a 1-D integer array or a sequence of "
                                               "ints, not '") + Py_TYPE(obj)->tp_name + "'");
        // A list or tuple comes back as itself and another sequence is copied into a new list. The
        // item pointers are borrowed from seq, so it has to outlive the loop.
        PyRef seq = checked(PySequence_Fast(obj, "argument 'token_ids': expected a sequence"));
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
        PyObject** items = PySequence_Fast_ITEMS(seq.get());
        out.resize(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = items[i];
            // Python's bool is a subclass of int, so it is tested separately; True is refused
            // rather than read as id 1.
            if (PyBool_Check(item) || !is_int(item))
                raise(PyExc_TypeError, "argument 'token_ids': item " + std::to_string(i) + " is '" +
                                           Py_TYPE(item)->tp_name + "', not an int");
            // Gives a real Python int, which the conversion to long long and the error text below
            // both work from.
            PyRef index = checked(PyNumber_Index(item));
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
            // -1 is ambiguous: it is returned for an error, for overflow and for the id -1 itself.
            // Only a pending Python error ends here; the other two fall through to the range test.
            if (v == -1 && PyErr_Occurred()) throw PyErrorSet{};
            // overflow must be tested along with v. For 2**70 it is 1 while v is -1; for an id of
            // 4294967296 it is 0 and only the upper bound catches it.
            if (overflow != 0 || v < 0 || static_cast<unsigned long long>(v) > std::numeric_limits<std::uint32_t>::max()) {
                // The text comes from the Python int and not from v, which after an overflow holds
                // -1 and would name the wrong id.
                PyRef text = checked(PyObject_Str(index.get()));
                id_out_of_range(std::string(str_view(text.get(), "id")), static_cast<std::size_t>(i));
            }
            out[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(v);
        }
    }
    // One test serves both branches, an empty array as well as an empty list.
    if (out.empty()) raise(PyExc_ValueError, "argument 'token_ids': at least one token id is required");
    return out;
}

// A bytes-like blob of at most `max` bytes (str is refused: it has no one byte form here).
std::string to_blob(PyObject* obj, const char* name, std::size_t max, const char* what) {
    // The bytes are copied out of the Python object first, so the later engine call can run
    // without the interpreter lock. A blob of exactly max bytes is accepted, and so is an empty
    // one.
    const std::vector<std::byte> v = to_byte_vec(obj, name);
    if (v.size() > max)
        raise(PyExc_ValueError, std::string("argument '") + name + "': " + what + " takes at most " +
                                    std::to_string(max) + " bytes, got " + std::to_string(v.size()));
    return std::string(reinterpret_cast<const char*>(v.data()), v.size());
}

// Gives back the type the caller stored. Bytes of kind Text came from Python's own UTF-8 encoder
// in to_model, so they can be decoded again.
PyRef model_object(const ModelIdentity& m) {
    return m.kind == ModelKind::Text
               ? py_str(m.bytes)
               : checked(PyBytes_FromStringAndSize(m.bytes.data(), static_cast<Py_ssize_t>(m.bytes.size())));
}

// An empty string becomes b'', which callers can tell apart from the None returned when there is
// no record.
PyRef blob_object(const std::string& s) {
    return checked(PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

PyObject* m_add_pack_tokens(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"pack_id", "model", "token_ids", "meta", nullptr};
        // meta starts as null because the parser leaves an omitted optional argument untouched.
        // The parsed pointers are borrowed from args and kwargs, so none of them is released here.
        PyObject *pack, *model, *ids, *meta = nullptr;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|O:add_pack_tokens", const_cast<char**>(kw), &pack, &model,
                                           &ids, &meta));
        const PackId id = to_u64(pack, "pack_id");
        // The model, the ids and the blob are moved away inside the lambda below, so it can run
        // only once and the locals must not be used after it.
        ModelIdentity m = to_model(model);
        std::vector<std::uint32_t> tokens = to_token_ids(ids);
        // Leaving meta out and passing b'' both end as an empty blob.
        std::string blob = meta ? to_blob(meta, "meta", prefix_index_format::kMaxMetaBytes, "pack metadata") : "";
        // A pack that already holds its ids: InvalidArgumentError, a ValueError.
        with_engine(self, Mode::Exclusive, Gil::Release,
                    [&](Engine& e) { e.add_pack_tokens(id, std::move(m), std::move(tokens), std::move(blob)); });
        return py_none();
    });
}

PyObject* m_pack_tokens(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"pack_id", nullptr};
        PyObject* pack;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "O:pack_tokens", const_cast<char**>(kw), &pack));
        const PackId id = to_u64(pack, "pack_id");
        // The return type is spelled out so that a null pointer becomes an empty optional, and
        // then None, while a found record is copied whole. The copy is four bytes per id, so 1000
        // ids move 4000 bytes under the shared guard; m_pack_meta returns just the count.
        std::optional<PackTokens> t = with_engine(self, Mode::Shared, Gil::Release, [&](Engine& e) {
            const PackTokens* p = e.pack_tokens(id);
            return p ? std::optional<PackTokens>(*p) : std::nullopt;
        });
        if (!t) return py_none();
        PyRef model = model_object(t->model);
        PyRef ids = new_u32_array(t->ids.data(), t->ids.size());
        // PyTuple_Pack takes references of its own, so model and ids still release theirs when
        // they go out of scope.
        return checked(PyTuple_Pack(2, model.get(), ids.get()));
    });
}

PyObject* m_match_prefix(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"model", "token_ids", "owner", nullptr};
        // Py_None as the default makes an omitted owner and an explicit None take the same path.
        PyObject *model, *ids, *owner = Py_None;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:match_prefix", const_cast<char**>(kw), &model, &ids,
                                           &owner));
        const ModelIdentity m = to_model(model);
        const std::vector<std::uint32_t> prompt = to_token_ids(ids);
        // The optional keeps a search over every owner apart from a search for owner 0.
        const std::optional<OwnerId> o = to_opt_u64(owner, "owner");
        // The count returned is the shared prefix, not the length of the pack: stored ids 5, 6, 7,
        // 8 and a prompt 5, 6, 9 share 2. The prompt is captured by reference and stays alive in
        // this frame during the call.
        const PrefixMatch found = with_engine(self, Mode::Shared, Gil::Release,
                                              [&](Engine& e) { return e.match_prefix(m.bytes, prompt, o); });
        // A pack id of 0 stands for no match and becomes None, so callers should test the first
        // tuple item rather than compare it with a number.
        PyRef pack = found.pack ? py_u64(found.pack) : py_none();
        PyRef n = py_u64(found.n_tokens);
        return checked(PyTuple_Pack(2, pack.get(), n.get()));
    });
}

PyObject* m_pack_meta(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"pack_id", nullptr};
        PyObject* pack;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "O:pack_meta", const_cast<char**>(kw), &pack));
        const PackId id = to_u64(pack, "pack_id");
        // The answer holds the id count in place of the ids, so its cost does not grow with the
        // length of the prompt stored.
        std::optional<PackMeta> t =
            with_engine(self, Mode::Shared, Gil::Release, [&](Engine& e) { return e.pack_meta(id); });
        if (!t) return py_none();
        PyRef model = model_object(t->model);
        PyRef n = py_u64(t->n_tokens);
        PyRef meta = blob_object(t->meta);
        return checked(PyTuple_Pack(3, model.get(), n.get(), meta.get()));
    });
}

PyObject* m_set_model_record(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"model", "data", nullptr};
        PyObject *model, *data;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "OO:set_model_record", const_cast<char**>(kw), &model, &data));
        // As in m_add_pack_tokens, both values are checked before the engine is entered and then
        // moved into it, leaving the locals spent.
        ModelIdentity m = to_model(model);
        std::string blob = to_blob(data, "data", prefix_index_format::kMaxModelRecordBytes, "a model record");
        with_engine(self, Mode::Exclusive, Gil::Release,
                    [&](Engine& e) { e.set_model_record(std::move(m), std::move(blob)); });
        return py_none();
    });
}

PyObject* m_model_record(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"model", nullptr};
        PyObject* model;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "O:model_record", const_cast<char**>(kw), &model));
        const ModelIdentity m = to_model(model);
        // The lambda's deduced return type is a value, so the record is in hand before the guard
        // is dropped.
        std::optional<std::string> r =
            with_engine(self, Mode::Shared, Gil::Release, [&](Engine& e) { return e.model_record(m.bytes); });
        // An empty optional means no record and gives None; a record of zero bytes would give b''.
        return r ? blob_object(*r) : py_none();
    });
}

PyObject* m_prefix_packs(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"model", "owner", nullptr};
        PyObject *model, *owner;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "OO:prefix_packs", const_cast<char**>(kw), &model, &owner));
        const ModelIdentity m = to_model(model);
        // Uses to_u64 where m_match_prefix uses to_opt_u64: the owner is required here and there
        // is no form for every owner.
        const OwnerId o = to_u64(owner, "owner");
        const std::vector<std::pair<PackId, std::uint64_t>> packs =
            with_engine(self, Mode::Shared, Gil::Release, [&](Engine& e) { return e.prefix_packs(m.bytes, o); });
        // Splits the pairs into two parallel arrays in which index i names the same pack: (3, 40)
        // and (9, 16) become ids 3, 9 and counts 40, 16. No packs gives two empty arrays, not
        // None.
        std::vector<std::uint64_t> ids(packs.size());
        std::vector<std::uint32_t> counts(packs.size());
        for (std::size_t i = 0; i < packs.size(); ++i) {
            ids[i] = packs[i].first;
            counts[i] = static_cast<std::uint32_t>(packs[i].second);  // at most kMaxTokens
        }
        PyRef a = new_u64_array(ids.data(), ids.size());
        PyRef c = new_u32_array(counts.data(), counts.size());
        return checked(PyTuple_Pack(2, a.get(), c.get()));
    });
}

}  // namespace

// Lives outside the unnamed namespace because all_methods joins it by name with the other tables,
// copying entries until the null name. The METH_KEYWORDS flag must match the three-argument
// functions that kw_method wraps, and the signature line ending in "--" is what Python reads for
// the text signature.
PyMethodDef engine_prefix_methods[] = {
    {"add_pack_tokens", kw_method(m_add_pack_tokens), METH_VARARGS | METH_KEYWORDS,
     "add_pack_tokens($self, pack_id, model, token_ids, meta=b'')\n--\n\n"
     "Store the token ids the pack's cache was computed from, exactly, under a model identity,\n"
     "with one durable append; match_prefix finds the pack by them.\n\n"
     "pack_id: int.\n"
     "model: str or bytes of 1 to 256 bytes naming the model (a str counts as its UTF-8 bytes;\n"
     "  pack_tokens gives it back as the type given).\n"
     "token_ids: 1-D integer array or sequence of ints, at least one, each in 0..2**32-1.\n"
     "meta: up to 255 bytes (any bytes-like object) kept with the ids under the same checksum\n"
     "  (pack_meta).\n\n"
     "Returns None. Errors, with nothing written: NotFoundError for a pack the engine does not serve;\n"
     "InvalidArgumentError (a ValueError) for a pack that already holds its ids (a pack holds at\n"
     "most one record); BadValueError for an id out of range; TypeError or ValueError for ids of\n"
     "another type or shape, or none."},
    {"pack_meta", kw_method(m_pack_meta), METH_VARARGS | METH_KEYWORDS,
     "pack_meta($self, pack_id)\n--\n\n"
     "(model, n_tokens, meta bytes) of the pack's token record without copying its ids, or None when\n"
     "it has none. RuntimeError when the pack is not served, or when its record failed its checksum\n"
     "(then it is never matched and has no ids)."},
    {"set_model_record", kw_method(m_set_model_record), METH_VARARGS | METH_KEYWORDS,
     "set_model_record($self, model, data)\n--\n\n"
     "Keep `data` (bytes-like, at most 1 MiB) as the record of a model identity (as for\n"
     "add_pack_tokens), with one durable append; it replaces an earlier record of that identity.\n"
     "Export/import carries it with the packs of that model to an engine that has none."},
    {"model_record", kw_method(m_model_record), METH_VARARGS | METH_KEYWORDS,
     "model_record($self, model)\n--\n\n"
     "The bytes set_model_record kept for this model identity, or None."},
    {"prefix_packs", kw_method(m_prefix_packs), METH_VARARGS | METH_KEYWORDS,
     "prefix_packs($self, model, owner)\n--\n\n"
     "(pack_ids uint64 array, token_counts uint32 array) of the served packs of this model identity\n"
     "and owner that have token ids, by ascending pack id; the ids themselves are not copied."},
    {"pack_tokens", kw_method(m_pack_tokens), METH_VARARGS | METH_KEYWORDS,
     "pack_tokens($self, pack_id)\n--\n\n"
     "(model, uint32 array of token ids) as add_pack_tokens stored them (model of the type given),\n"
     "or None when the pack has none. RuntimeError (pack not found) for a pack not served."},
    {"match_prefix", kw_method(m_match_prefix), METH_VARARGS | METH_KEYWORDS,
     "match_prefix($self, model, token_ids, owner=None)\n--\n\n"
     "The pack of this model (and owner, when given) whose stored token ids share the longest\n"
     "prefix with token_ids.\n\n"
     "model, token_ids: as for add_pack_tokens (at least one id). owner: int, or None for every owner.\n\n"
     "Returns (pack_id, n_tokens): pack_id an int, n_tokens how many leading ids it shares; ties go\n"
     "to the newest pack. (None, 0) when no pack of that model (and owner) starts with token_ids[0].\n"
     "Hash lookups in proportion to the prompt's 16-token blocks, the answer verified against the\n"
     "stored ids (a hash collision never serves a wrong pack). Changes nothing."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kvl::py
