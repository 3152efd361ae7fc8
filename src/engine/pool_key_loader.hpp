// The engine's KeyLoader: reads a cell's stored key from the block pool for the per-token
// stage's candidate path. Unreadable cells load as nothing.
#pragma once

#include "core/error.hpp"
#include "retrieval/key_loader.hpp"
#include "storage/block_pool.hpp"
#include "storage/bulk_read.hpp"

namespace kvl {

class PoolKeyLoader final : public KeyLoader {
public:
    explicit PoolKeyLoader(const BlockPool& pool) : pool_(pool) {}
    std::optional<std::vector<float>> load(CellId id) const override {
        try {
            return read_key(pool_, id);
        } catch (const Error&) {
            return std::nullopt;
        }
    }

private:
    const BlockPool& pool_;
};

}  // namespace kvl
