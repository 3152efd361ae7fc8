// A KeyLoader over a map, standing in for the segment store in retrieval tests; it counts its
// calls (atomically: batches load from two threads).
#pragma once

#include <atomic>
#include <map>
#include <optional>
#include <vector>

#include "retrieval/key_loader.hpp"

namespace kvl::testutil {

struct MapLoader : KeyLoader {
    std::map<CellId, std::vector<float>> keys;
    mutable std::atomic<int> calls = 0;
    std::optional<std::vector<float>> load(CellId id) const override {
        ++calls;
        auto it = keys.find(id);
        if (it == keys.end()) return std::nullopt;
        return it->second;
    }
};

}  // namespace kvl::testutil
