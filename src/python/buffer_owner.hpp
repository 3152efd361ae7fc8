// BufferOwner: owns a native buffer handed to NumPy without copying; it is the array's base
// object and frees the buffer when the array is collected.
#pragma once

#include "python/convert.hpp"

namespace kvl::py {

// Creates the heap type (once per process) and returns a new reference to it.
PyObject* buffer_owner_type();

}  // namespace kvl::py
