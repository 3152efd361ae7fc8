// The engine's KeyLoader: reads a cell's stored key from the segment store for the per-token
// stage's candidate path. Unreadable cells load as nothing.
#pragma once

#include "core/error.hpp"
#include "retrieval/key_loader.hpp"
#include "storage/segment_store.hpp"
#include "storage/bulk_read.hpp"

namespace kvl {

class SegmentKeyLoader final : public KeyLoader {
public:
    explicit SegmentKeyLoader(const SegmentStore& pool) : pool_(pool) {}
    std::optional<std::vector<float>> load(CellId id) const override {
        try {
            return read_key(pool_, id);
        } catch (const Error&) {
            return std::nullopt;
        }
    }

private:
    const SegmentStore& pool_;
};

}  // namespace kvl
