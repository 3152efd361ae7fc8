/*
 * Converts the Python arguments of the pack methods into the engine's own types, and the engine's
 * results into dicts and lists. On the way in, each converter checks shape and type item by item
 * and raises at the first bad one, naming the argument. Large float data avoids a copy where it
 * can: an input array may be lent to the engine while a kept reference holds it alive, and result
 * buffers are handed to NumPy arrays. The dict builders therefore take their results by non-const
 * reference, and a result should not be read again after conversion.
 */
#include "python/pack_convert.hpp"

#include "python/numpy_api.hpp"

namespace kvl::py {

// Reads a sequence of (layer index, array) tuples. A payload either points into the caller's array
// or owns a copy, depending on what f32_memory_order() could do. `keep` receives one reference per
// lent array and must outlive every use of the returned payloads.
std::vector<LayerPayload> to_lent_layer_payloads(PyObject* obj, const char* name, std::vector<PyRef>& keep) {
    std::vector<LayerPayload> out;
    out.reserve(reserve_hint(sequence_length(obj, name)));
    for_each_item(obj, name, [&](PyObject* item, Py_ssize_t) {
        expect_tuple(item, 2, name);
        LayerPayload p;
        p.layer_idx = to_u16(PyTuple_GET_ITEM(item, 0), name);
        // The key cells' layer: a payload stored under it would read back as a key and be lost.
        if (p.layer_idx == KEY_ONLY_LAYER)
            throw Error::bad_argument(name, "layer index " + std::to_string(KEY_ONLY_LAYER) +
                                                " is reserved for key cells");
        PyObject* array = PyTuple_GET_ITEM(item, 1);
        MemoryOrder values = f32_memory_order(array, name);
        if (values.lent) {
            // Only a pointer is stored, so the array's reference goes into `keep`; without it the
            // memory could be freed while the engine still reads it.
            p.lent = values.lent;
            keep.push_back(PyRef::borrow(array));
        } else {
            p.data = std::move(values.copy);
        }
        out.push_back(std::move(p));
    });
    return out;
}

// Each item is checked right after its conversion, so the first bad one stops the work before
// later items are converted. The message puts the item's index before the text from `check`.
std::vector<std::vector<float>> to_f32_vec_list(PyObject* obj, const char* name, KeyCheck check) {
    std::vector<std::vector<float>> out;
    out.reserve(reserve_hint(sequence_length(obj, name)));
    for_each_item(obj, name, [&](PyObject* item, Py_ssize_t i) {
        out.push_back(to_f32_vec(item, name));
        if (auto problem = check(out.back()))
            throw Error::bad_argument(name, "item " + std::to_string(i) + ": " + *problem);
    });
    return out;
}

SalienceMode to_salience_mode(PyObject* obj, const char* name) {
    // Covers an argument left out (a null pointer) as well as an explicit None.
    if (!obj || obj == Py_None) return SalienceMode::Given;
    std::string_view m = str_view(obj, name);
    if (m == "none" || m == "explicit") return SalienceMode::Given;
    if (m == "l2") return SalienceMode::L2;
    if (m == "max") return SalienceMode::Max;
    raise(PyExc_ValueError, "unknown salience_mode " + quote_escaped(m) + "; expected one of \"l2\", \"max\", \"none\"");
}

// Moves the layer data out of `r`, so each result can be converted only once. With a null
// rrf_score the key is missing from the dict instead of being None. Keys appear in the order in
// which they are set.
PyRef pack_result_dict(PackReadResult& r, const double* rrf_score) {
    PyRef layers = new_list(static_cast<Py_ssize_t>(r.layers.size()));
    for (std::size_t i = 0; i < r.layers.size(); ++i) {
        LayerPayload& l = r.layers[i];
        // The engine's buffer is handed over, not copied: the array owns it through a BufferOwner.
        list_set(layers.get(), static_cast<Py_ssize_t>(i),
                 DictBuilder()
                     .set("layer_idx", py_u64(l.layer_idx))
                     .set("data", owned_f32_array(std::move(l.data)))
                     .done());
    }
    DictBuilder d;
    d.set("pack_id", py_u64(r.pack_id)).set("owner", py_u64(r.owner)).set("score", py_f64(r.score));
    if (rrf_score) d.set("rrf_score", py_f64(*rrf_score));
    d.set("tier", py_u64(static_cast<std::uint8_t>(r.tier))).set("layers", std::move(layers));
    return d.done();
}

PyRef pack_result_list(std::vector<PackReadResult>& results) {
    PyRef list = new_list(static_cast<Py_ssize_t>(results.size()));
    for (std::size_t i = 0; i < results.size(); ++i)
        list_set(list.get(), static_cast<Py_ssize_t>(i), pack_result_dict(results[i]));
    return list;
}

namespace {

// Reads one number of a range, with errors that name the part and the range: a start of -1 in
// range 2 gives "the start of range 2 is negative".
std::uint64_t range_number(PyObject* obj, const char* name, const char* what, Py_ssize_t i) {
    if (!is_int(obj))
        raise(PyExc_TypeError, std::string("argument '") + name + "': the " + what + " of range " +
                                   std::to_string(i) + " must be an int, not " + Py_TYPE(obj)->tp_name);
    // PyNumber_Index turns integer objects such as NumPy scalars into a Python int, so the
    // comparison and to_u64() see one type.
    PyRef idx = checked(PyNumber_Index(obj));
    PyRef zero = checked(PyLong_FromLong(0));
    // Compared as Python objects, so an integer of any size works, and a negative one gets its own
    // message before the unsigned conversion.
    const int negative = PyObject_RichCompareBool(idx.get(), zero.get(), Py_LT);
    if (negative < 0) throw PyErrorSet{};
    if (negative)
        raise(PyExc_ValueError, std::string("argument '") + name + "': the " + what + " of range " +
                                    std::to_string(i) + " is negative");
    return to_u64(idx.get(), name);
}

// A (start, count) pair: any sequence of two ints (a tuple, a list, a row of an integer array).
bool is_pair(PyObject* obj) {
    // A size query that fails returns -1, which also counts as "not 2"; the exception it set is
    // cleared, because being no pair is a normal answer here.
    if (!is_non_str_sequence(obj) || PySequence_Size(obj) != 2) {
        PyErr_Clear();
        return false;
    }
    PyRef first = checked(PySequence_GetItem(obj, 0));
    // Only the first element is tested, which is enough to tell (0, 4) from a list of two pairs,
    // whose first element is itself a sequence. The second is checked by range_number().
    return is_int(first.get());
}

std::vector<ElementRange> to_range_list(PyObject* obj, const char* name) {
    std::vector<ElementRange> out;
    for_each_item(obj, name, [&](PyObject* item, Py_ssize_t i) {
        if (!is_pair(item))
            raise(PyExc_TypeError, std::string("argument '") + name + "': range " + std::to_string(i) +
                                       " must be a (start, count) pair of ints");
        PyRef start = checked(PySequence_GetItem(item, 0));
        PyRef count = checked(PySequence_GetItem(item, 1));
        ElementRange r;
        r.start = range_number(start.get(), name, "start", i);
        r.count = range_number(count.get(), name, "count", i);
        out.push_back(r);
    });
    return out;
}

}  // namespace

// Accepts two forms and lets the first item decide. [(0, 4), (8, 4)] gives one list of two ranges
// with per_payload left as it was; [[(0, 4)], [(8, 4), (16, 2)]] sets per_payload and gives two
// lists, of one and two ranges.
CutRequest to_cut_request(PyObject* ranges, const char* name) {
    if (!is_non_str_sequence(ranges))
        raise(PyExc_TypeError, std::string("argument '") + name +
                                   "' must be a sequence of (start, count) pairs or of such sequences");
    CutRequest req;
    const Py_ssize_t n = sequence_length(ranges, name);
    if (n == 0) {
        req.ranges.emplace_back();  // refused by the engine's check, with its words
        return req;
    }
    PyRef first = checked(PySequence_GetItem(ranges, 0));
    if (is_pair(first.get())) {
        req.ranges.push_back(to_range_list(ranges, name));
        return req;
    }
    req.per_payload = true;
    for_each_item(ranges, name, [&](PyObject* item, Py_ssize_t) {
        // The first item was not a pair, so a pair further on means mixed forms. In the flat form
        // the same mistake is caught by to_range_list(). An empty inner list passes and yields an
        // empty range list.
        if (!is_non_str_sequence(item) || is_pair(item))
            raise(PyExc_TypeError, std::string("argument '") + name +
                                       "' mixes (start, count) pairs with lists of them");
        req.ranges.push_back(to_range_list(item, name));
    });
    return req;
}

// A missing argument or None means float32; the names are compared exactly, including case.
CutType to_cut_type(PyObject* obj, const char* name) {
    if (!obj || obj == Py_None) return CutType::F32;
    std::string_view t = str_view(obj, name);
    if (t == "float32") return CutType::F32;
    if (t == "float16") return CutType::F16;
    raise(PyExc_ValueError, "unknown dtype " + quote_escaped(t) + ": expected \"float32\" or \"float16\"");
}

PyRef pack_rows_dict(PackRowsResult& r, CutType type) {
    // Must be the type the cut was made with, because it decides how the bytes are read: 6
    // elements span 12 bytes as half precision and 24 as float32.
    const int npy = type == CutType::F16 ? NPY_HALF : NPY_FLOAT32;
    PyRef layers = new_list(static_cast<Py_ssize_t>(r.layers.size()));
    for (std::size_t i = 0; i < r.layers.size(); ++i) {
        ValueCut& c = r.layers[i];
        // `data` holds only the elements that were cut, while payload_len gives the length of the
        // payload they came from.
        list_set(layers.get(), static_cast<Py_ssize_t>(i),
                 DictBuilder()
                     .set("layer_idx", py_u64(c.layer))
                     .set("data", shared_buffer_array(c.buffer, c.data, c.elems, npy))
                     .set("payload_len", py_u64(c.payload_elems))
                     .done());
    }
    return DictBuilder()
        .set("pack_id", py_u64(r.pack_id))
        .set("owner", py_u64(r.owner))
        .set("tier", py_u64(static_cast<std::uint8_t>(r.tier)))
        .set("layers", std::move(layers))
        .done();
}

}  // namespace kvl::py
