// The engine's KeyLoader: reads a cell's stored key from the segment store for the per-token
// stage's candidate path. A cell the store no longer holds loads as nothing; a key that is there
// but cannot be read (damaged record, failing disk) fails the read with its Io error rather
// than quietly leaving the pack out of the ranking: the caller learns which file is damaged,
// exactly as when a chosen pack's layer cannot be read.
#pragma once

#include <string>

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
        } catch (const Error& e) {
            if (e.kind() == ErrorKind::CellNotFound) return std::nullopt;
            if (e.kind() != ErrorKind::Io) throw;
            // The record's own complaint rarely names the cell; the operator needs it.
            throw Error::io(e.io_kind(), "cannot load the key of cell " + std::to_string(id) + ": " + e.text(0));
        }
    }

private:
    const SegmentStore& pool_;
};

}  // namespace kvl
