#include "python/pack_convert.hpp"

namespace kvl::py {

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
            p.lent = values.lent;
            keep.push_back(PyRef::borrow(array));
        } else {
            p.data = std::move(values.copy);
        }
        out.push_back(std::move(p));
    });
    return out;
}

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
    if (!obj || obj == Py_None) return SalienceMode::Given;
    std::string_view m = str_view(obj, name);
    if (m == "none" || m == "explicit") return SalienceMode::Given;
    if (m == "l2") return SalienceMode::L2;
    if (m == "max") return SalienceMode::Max;
    raise(PyExc_ValueError, "unknown salience_mode " + quote_escaped(m) + "; expected one of \"l2\", \"max\", \"none\"");
}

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

}  // namespace kvl::py
