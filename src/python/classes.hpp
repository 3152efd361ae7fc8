// The module's classes and functions, one source file each; module.cpp adds them in order.
#pragma once

#include <cstdint>
#include <vector>

#include "python/convert.hpp"

namespace kvl::py {

// One cell-level retrieval result as the binding hands it to Python.
struct ReadResultData {
    std::uint64_t cell_id = 0;
    std::uint64_t owner = 0;
    std::uint16_t layer = 0;
    float score = 0.0f;
    std::uint8_t tier = 0;
    float importance = 0.0f;
    std::vector<float> key;
    std::vector<float> value;
};

// Each returns a new reference to the heap type, created once per process.
PyObject* read_result_type();
PyRef make_read_result(ReadResultData&& data);

}  // namespace kvl::py
