// CellIndex: the segment store's ordered map from cell id to record location, built for
// publish-don't-mutate use.
//
// Every append publishes a new index. Copying a std::map for that costs one allocation per
// cell (about 200 us at 10,000 cells, growing linearly), which would dwarf the append's own
// write and sync. This map keeps its entries in sorted chunks of at most MAX_CHUNK entries held
// by shared pointers: a copy duplicates only the chunk pointers, and a change copies the one
// chunk it touches. A chunk is changed in place only while no other index shares it.
//
// Not synchronised: a value is either private to one writer or published as immutable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/ids.hpp"

namespace kvl {

struct CellLocation {
    std::uint32_t segment_id = 0;
    std::uint64_t offset = 0;  // of the record's first byte within the segment file
    bool operator==(const CellLocation&) const = default;
};

class CellIndex {
public:
    using Entry = std::pair<CellId, CellLocation>;
    static constexpr std::size_t MAX_CHUNK = 1024;

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::optional<CellLocation> find(CellId id) const;
    bool contains(CellId id) const { return find(id).has_value(); }

    // Inserts or replaces.
    void assign(CellId id, CellLocation loc);
    // Inserts only when absent; returns whether it did.
    bool insert(CellId id, CellLocation loc);
    // Removes every entry for which pred(entry) is true.
    void erase_if(const std::function<bool(const Entry&)>& pred);

    // Visits entries in ascending id order.
    template <typename F>
    void for_each(F&& f) const {
        for (const auto& chunk : chunks_)
            for (const Entry& e : *chunk) f(e);
    }
    std::vector<CellId> ids() const;

private:
    using Chunk = std::vector<Entry>;
    // Position of the chunk that holds id or would receive it.
    std::size_t chunk_for(CellId id) const;
    // The chunk at i, copied first if another index shares it.
    Chunk& writable(std::size_t i);
    void upsert(CellId id, CellLocation loc, bool replace, bool& inserted);

    std::vector<std::shared_ptr<Chunk>> chunks_;  // non-empty, sorted, disjoint, ascending
    std::size_t size_ = 0;
};

}  // namespace kvl
