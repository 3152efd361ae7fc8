// Module-level functions: chunk boundaries and the flat <-> paged KV conversions. None of them
// touches an engine; all keep the interpreter lock. Results are filled by one copy straight
// into the arrays handed to NumPy.
#include "engine/api.hpp"
#include "python/module_parts.hpp"
#include "python/numpy_api.hpp"

namespace kvl::py {
namespace {

// One-dimensional float32 array. It starts as zeros, so a position that the later fill leaves
// untouched reads 0.0. The count is cast to a signed type without a check, so it has to come from
// a plan function that has already accepted the shape.
PyRef new_f32_zeroed(std::uint64_t n) {
    npy_intp dims[1] = {static_cast<npy_intp>(n)};
    return checked(PyArray_ZEROS(1, dims, NPY_FLOAT32, 0));
}

// A view without ownership: `arr` must outlive the span, hold float32 and have at least `n`
// elements. None of this is checked here; the callers pass arrays fresh from new_f32_zeroed() with
// the count they were created with.
std::span<float> f32_span(PyObject* arr, std::uint64_t n) {
    return {static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr))), static_cast<std::size_t>(n)};
}

// Shared end of both flat_to_paged functions. The plan comes first, so that a shape it refuses
// costs no allocation; K and V then get arrays of the same size and are filled in one call. `flat`
// is only read during this call.
PyRef paged_pair(std::span<const float> flat, std::uint64_t heads, std::uint64_t head_dim, std::uint64_t block) {
    PagedShape shape = plan_flat_to_paged(flat.size(), heads, head_dim, block);
    PyRef k = new_f32_zeroed(shape.block_values);
    PyRef v = new_f32_zeroed(shape.block_values);
    flat_to_paged_into(flat, shape, f32_span(k.get(), shape.block_values), f32_span(v.get(), shape.block_values));
    // PyTuple_Pack adds its own references; k and v release theirs on return.
    return checked(PyTuple_Pack(2, k.get(), v.get()));
}

PyObject* m_find_chunk_boundary(PyObject*, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        static const char* kw[] = {"text", "max_pos", "strategy", nullptr};
        PyObject *text, *max_pos, *strategy;
        // "O" takes the arguments as plain objects, so that the converters below can name the
        // argument in their errors. The pointers are borrowed from args and kwargs, which live as
        // long as the call.
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:find_chunk_boundary", const_cast<char**>(kw), &text,
                                           &max_pos, &strategy));
        // `t` and `s` are views, not copies; they stay valid because the caller's argument
        // containers hold the two strings until the function returns.
        std::string_view t = str_view(text, "text");
        std::uint64_t pos = to_u64(max_pos, "max_pos");
        std::string_view s = str_view(strategy, "strategy");
        ChunkBoundaryResult r = find_chunk_boundary(t, pos, s);
        // The search reports a refusal through its result instead of throwing, so it has to be
        // turned into a ValueError before the offset is used.
        if (!r.ok()) raise(PyExc_ValueError, r.message());
        return py_u64(r.offset);
    }, PyExc_ValueError);
}

PyObject* m_flat_to_paged(PyObject*, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        static const char* kw[] = {"flat_kv", "num_kv_heads", "head_dim", "block_size", nullptr};
        PyObject *flat, *heads, *dim, *block;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO:flat_to_paged", const_cast<char**>(kw), &flat, &heads,
                                           &dim, &block));
        // The values are copied into a vector, which must live until paged_pair() has filled the
        // arrays, since that function only gets a span over it.
        std::vector<float> data = to_f32_vec(flat, "flat_kv");
        return paged_pair(data, to_u64(heads, "num_kv_heads"), to_u64(dim, "head_dim"), to_u64(block, "block_size"));
    }, PyExc_ValueError);
}

PyObject* m_paged_to_flat(PyObject*, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        static const char* kw[] = {"k_blocks", "v_blocks", "seq_len", "num_kv_heads", "head_dim", nullptr};
        PyObject *k, *v, *seq, *heads, *dim;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOO:paged_to_flat", const_cast<char**>(kw), &k, &v, &seq,
                                           &heads, &dim));
        std::vector<float> kb = to_f32_vec(k, "k_blocks");
        std::vector<float> vb = to_f32_vec(v, "v_blocks");
        // The plan sees all five inputs before the output is allocated. `half` is the length of
        // the K part, which equals that of the V part: a half of 24 values gives an array of 48.
        std::uint64_t half =
            plan_paged_to_flat(kb.size(), vb.size(), to_u64(seq, "seq_len"), to_u64(heads, "num_kv_heads"),
                               to_u64(dim, "head_dim"));
        PyRef out = new_f32_zeroed(2 * half);
        paged_to_flat_into(kb, vb, half, f32_span(out.get(), 2 * half));
        return out;
    }, PyExc_ValueError);
}

// Returns str(obj) as a copy, because the Python string is released when the function ends and a
// view into it would dangle.
std::string attr_str(PyObject* obj) {
    PyRef s = checked(PyObject_Str(obj));
    return std::string(str_view(s.get(), "str"));
}

PyObject* m_flat_to_paged_torch(PyObject*, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        static const char* kw[] = {"flat_kv", "num_kv_heads", "head_dim", "block_size", nullptr};
        PyObject *tensor, *heads, *dim, *block;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO:flat_to_paged_torch", const_cast<char**>(kw), &tensor,
                                           &heads, &dim, &block));
        // The plain numbers are converted before any method of the tensor is called, so a bad one
        // is reported first.
        std::uint64_t h = to_u64(heads, "num_kv_heads");
        std::uint64_t d = to_u64(dim, "head_dim");
        std::uint64_t b = to_u64(block, "block_size");
        // detach() gives a tensor that shares the storage but is outside the autograd graph; no
        // values are copied. All later questions go to this object.
        PyRef t = checked(PyObject_CallMethod(tensor, "detach", nullptr));
        PyRef device = checked(PyObject_GetAttrString(t.get(), "device"));
        PyRef dev_type = checked(PyObject_GetAttrString(device.get(), "type"));
        std::string dev = attr_str(dev_type.get());
        // The address read below is dereferenced by the CPU, so tensors on other devices must be
        // turned away before that.
        if (dev != "cpu") raise(PyExc_ValueError, torch_device_message(dev));
        PyRef dtype = checked(PyObject_GetAttrString(t.get(), "dtype"));
        std::string dt = attr_str(dtype.get());
        // The memory is read as 4-byte floats. A float16 tensor of 100 elements holds 200 bytes,
        // and reading 400 would run past its end.
        if (dt != "torch.float32") raise(PyExc_ValueError, torch_dtype_message(dt));
        // The values are read in memory order. In a transposed or strided view that order differs
        // from the logical one, so such a tensor is refused, not rearranged.
        PyRef contiguous = checked(PyObject_CallMethod(t.get(), "is_contiguous", nullptr));
        int is_contig = PyObject_IsTrue(contiguous.get());
        // A negative result means that the truth test itself raised; that exception is passed on.
        if (is_contig < 0) throw PyErrorSet{};
        if (!is_contig) raise(PyExc_ValueError, std::string(kTorchContiguousMessage));
        PyRef numel = checked(PyObject_CallMethod(t.get(), "numel", nullptr));
        PyRef ptr = checked(PyObject_CallMethod(t.get(), "data_ptr", nullptr));
        std::uint64_t n = to_u64(numel.get(), "numel");
        std::uint64_t addr = to_u64(ptr.get(), "data_ptr");
        // Size and address come from Python calls, so they are checked before a pointer is made of
        // them. A null address is accepted only for an empty tensor.
        if (n > kMaxKvValues || (n > 0 && addr == 0)) raise(PyExc_ValueError, "tensor reports an unusable buffer");
        // `t` keeps the tensor's storage alive while it is read.
        std::span<const float> flat(n ? reinterpret_cast<const float*>(addr) : nullptr, static_cast<std::size_t>(n));
        // The result lives in new arrays and shares no memory with the tensor, so later changes to
        // the tensor do not reach it.
        return paged_pair(flat, h, d, b);
    }, PyExc_ValueError);
}

// The cast through void (*)() lets a three-argument function into a PyCFunction field without a
// mismatched-cast warning; METH_KEYWORDS makes the interpreter call it with all three. The text
// before "--" becomes the signature that inspect shows. The table must stay static because the
// function objects point into it, and the null row ends it.
PyMethodDef functions[] = {
    {"find_chunk_boundary", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_find_chunk_boundary)),
     METH_VARARGS | METH_KEYWORDS,
     "find_chunk_boundary(text, max_pos, strategy)\n--\n\n"
     "Byte offset of a natural split point of `text` at or before `max_pos` (\"whitespace\", \"sentence\" "
     "or \"paragraph\")."},
    {"flat_to_paged", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_flat_to_paged)),
     METH_VARARGS | METH_KEYWORDS,
     "flat_to_paged(flat_kv, num_kv_heads, head_dim, block_size)\n--\n\n"
     "Split a flat [K | V] cache into zero-padded paged K and V blocks."},
    {"paged_to_flat", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_paged_to_flat)),
     METH_VARARGS | METH_KEYWORDS,
     "paged_to_flat(k_blocks, v_blocks, seq_len, num_kv_heads, head_dim)\n--\n\n"
     "Join paged K and V blocks back into one flat [K | V] cache of seq_len tokens."},
    {"flat_to_paged_torch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_flat_to_paged_torch)),
     METH_VARARGS | METH_KEYWORDS,
     "flat_to_paged_torch(flat_kv, num_kv_heads, head_dim, block_size)\n--\n\n"
     "flat_to_paged for a contiguous float32 CPU tensor, read in place."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_module_functions(PyObject* module) { return PyModule_AddFunctions(module, functions); }

}  // namespace kvl::py
