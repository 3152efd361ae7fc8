// Hooks through which module.cpp adds the classes and functions defined in other files, in the
// order the module's attribute table fixes.
#pragma once

#include "python/convert.hpp"

namespace kvl::py {

int add_engine_class(PyObject* module);
int add_checkpoint_class(PyObject* module);
int add_module_functions(PyObject* module);

}  // namespace kvl::py
