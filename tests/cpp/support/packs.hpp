// Small pack requests for engine-level tests.
#pragma once

#include <vector>

#include "engine/engine.hpp"

namespace kvl::testpacks {

// A one-layer pack with a plain 16-float key; its tier follows the salience.
inline PackWrite draft_pack(OwnerId owner, float salience) {
    PackWrite w;
    w.owner = owner;
    w.retrieval_key = std::vector<float>(16, 0.5f);
    w.layer_payloads.push_back({0, std::vector<float>(8, 1.0f)});
    w.salience = salience;
    return w;
}

}  // namespace kvl::testpacks
