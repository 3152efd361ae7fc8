// Engine methods of this group; filled in by the binding of the group.
#include "python/engine_object.hpp"

namespace kvl::py {

PyMethodDef engine_cell_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kvl::py
