// Placeholders for the parts of the module that are not built yet; each is replaced by its own
// source file.
#include "python/module_parts.hpp"

namespace kvl::py {}  // namespace kvl::py
