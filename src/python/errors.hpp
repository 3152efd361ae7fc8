// The module's exception classes (keelvault.KeelvaultError and its subclasses) and the one
// translation of a kvl::Error into one of them (see errors.cpp for the rule of their bases).
#pragma once

#include <string_view>

#include "core/error.hpp"
#include "python/convert.hpp"

namespace kvl::py {

// Creates the classes (once per process) and adds them to the module.
int add_error_classes(PyObject* module);
// Sets the exception for `e` raised by a method whose engine errors were `method_type` before the
// classes existed: the kind's class with its fields, or `method_type` itself where the class is
// not one (a ValueError method meeting a kind that is not a ValueError).
void set_engine_error(const Error& e, PyObject* method_type);
// Sets InternalError(message).
void set_internal_error(std::string_view message);

}  // namespace kvl::py
