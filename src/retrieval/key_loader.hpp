// KeyLoader: how retrieval reaches a cell's stored key without touching storage. The engine
// implements it over its segment store and passes it into queries; retrieval only ever calls load.
#pragma once

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "core/ids.hpp"

namespace kvl {

class KeyLoader {
public:
    virtual ~KeyLoader() = default;
    // The cell's stored key, or nothing when the cell cannot be read. Called without any
    // retrieval lock held, possibly from several query threads at once.
    virtual std::optional<std::vector<float>> load(CellId cell_id) const = 0;
};

// A KeyLoader over a callable, for tests, benchmarks and simple embedders.
class FunctionKeyLoader final : public KeyLoader {
public:
    using Fn = std::function<std::optional<std::vector<float>>(CellId)>;
    explicit FunctionKeyLoader(Fn fn) : fn_(std::move(fn)) {}
    std::optional<std::vector<float>> load(CellId cell_id) const override { return fn_(cell_id); }

private:
    Fn fn_;
};

}  // namespace kvl
