// Conversions shared by the pack methods: layer payload lists, lists of query arrays, the
// salience mode names, and the pack-read result dicts.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "engine/api.hpp"
#include "python/convert.hpp"

namespace kvl::py {

// `[(layer_idx, data), ...]`: layer_idx an unsigned 16-bit int, data a float32 array of any
// shape taken in memory order. Contiguous, aligned payloads are lent, not copied: each points
// into its array's memory, and `keep` holds a reference to every array so that the memory stays
// valid while the engine call runs without the interpreter lock (whatever the caller's list
// becomes meanwhile). The arrays must not be changed before the call returns. Any other array is
// copied in the order its elements lie in memory (f32_memory_order).
std::vector<LayerPayload> to_lent_layer_payloads(PyObject* obj, const char* name, std::vector<PyRef>& keep);

// Why one key of a list cannot be taken (stored_key_problem, query_problem), or nothing.
using KeyCheck = std::optional<std::string> (*)(std::span<const float>);

// A list of 1-D float32 arrays, each copied, each passing `check`: ValueError
// "argument '{name}': item {i}: {problem}" otherwise.
std::vector<std::vector<float>> to_f32_vec_list(PyObject* obj, const char* name, KeyCheck check);

// None, "none" and "explicit" keep the given salience; "l2" and "max" derive it from the key.
// Anything else raises ValueError: unknown salience_mode "{mode}"; expected one of ...
SalienceMode to_salience_mode(PyObject* obj, const char* name);

// One pack-read result as a dict: pack_id, owner, score, [rrf_score,] tier, layers.
PyRef pack_result_dict(PackReadResult& r, const double* rrf_score = nullptr);
PyRef pack_result_list(std::vector<PackReadResult>& results);

// The element ranges of load_pack_rows: a sequence of (start, count) pairs, cut from every
// payload, or a sequence of such sequences, one per payload. TypeError for items that are not
// pairs of ints, ValueError for a negative number; the engine checks the rest.
CutRequest to_cut_request(PyObject* ranges, const char* name);
// "float32" or "float16"; ValueError for another name.
CutType to_cut_type(PyObject* obj, const char* name);
// load_pack_rows' result as a dict: pack_id, owner, tier, layers (layer_idx, data); each data
// array views the engine's buffer (no copy).
PyRef pack_rows_dict(PackRowsResult& r, CutType type);

}  // namespace kvl::py
