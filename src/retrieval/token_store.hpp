// The tiered token store of the per-token retriever: where a cell's tokens are found at query
// time. Three levels, tried in order by fetch:
//   1. the decoded cache: f32 token buffers of recently fetched cells (512 cells);
//   2. the int8 tier: every lazily inserted cell's tokens, group-quantized (capacity from
//      KVL_INT8_TIER_CAPACITY, default 32768 cells), decoded on demand into level 1;
//   3. the engine's storage, through the caller's KeyLoader; loaded keys go into level 1 only.
//
// Thread safety: fetch may run from many query threads at once; tier_put and tier_remove run
// under the engine's exclusive guard but still lock. Each cache has its own mutex, held only for
// the map operation itself and never together with the other; no lock is held while decoding or
// while the loader runs. Values are shared and immutable, so a fetched buffer stays valid after
// its entry is evicted.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "core/ids.hpp"
#include "retrieval/key_loader.hpp"
#include "retrieval/lru_map.hpp"
#include "retrieval/quantization/int8_group.hpp"

namespace kvl {

// A cell's tokens as f32 rows of token_dim, back to back.
using TokenBuffer = std::shared_ptr<const std::vector<float>>;
using Int8TierEntry = std::shared_ptr<const Int8GroupTokenList>;

inline constexpr std::size_t DEFAULT_INT8_TIER_CAPACITY = 32768;
inline constexpr std::size_t DEFAULT_DECODED_CACHE_CAPACITY = 512;

class TieredTokenStore {
public:
    TieredTokenStore(std::size_t int8_tier_capacity, std::size_t decoded_cache_capacity);

    // Inserts or replaces the cell's tier entry, evicting the least recently used cell when full.
    void tier_put(CellId cell_id, Int8TierEntry tokens);
    void tier_remove(CellId cell_id);
    // Drops the cell's decoded buffer, for a cell whose key was just replaced.
    void decoded_remove(CellId cell_id);

    // The cell's tokens, each of token_dim floats, or null when no level has them in that
    // dimension. With a null loader the storage level is skipped.
    TokenBuffer fetch(CellId cell_id, const KeyLoader* loader, std::size_t token_dim) const;

    // The tier's encoded tokens of each cell (null where the tier has none), looked up under one
    // lock: the per-token stage scores them in place. Touches each found cell's recency as
    // fetch does.
    void tier_get_many(std::span<const CellId> cell_ids, std::vector<Int8TierEntry>& out) const;
    Int8TierEntry tier_get(CellId cell_id) const;

    std::size_t tier_size() const;
    std::size_t tier_capacity() const { return tier_capacity_; }
    bool tier_contains(CellId cell_id) const;
    std::size_t decoded_size() const;
    bool decoded_contains(CellId cell_id) const;
    // Heap bytes of the tier's encoded tokens (excluding the maps' own nodes).
    std::size_t tier_token_bytes() const;

private:
    void decoded_put(CellId cell_id, const TokenBuffer& buffer) const;

    std::size_t tier_capacity_;
    mutable std::mutex tier_mu_;  // guards tier_
    mutable LruMap<CellId, Int8TierEntry> tier_;
    mutable std::mutex decoded_mu_;  // guards decoded_
    mutable LruMap<CellId, TokenBuffer> decoded_;
};

}  // namespace kvl
