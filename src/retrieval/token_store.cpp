/*
 * Serves a cell's tokens as floats from the cheapest source that has them: a cache of decoded
 * buffers, then a tier of int8-encoded tokens, then the stored key through a loader. What the two
 * slower sources yield is put in the decoded cache for the next fetch. The tier and the cache each
 * have their own mutex, and no method holds both at once, so there is no lock order to keep.
 */
#include "retrieval/token_store.hpp"

#include <algorithm>

#include "retrieval/key_view.hpp"

namespace kvl {

TieredTokenStore::TieredTokenStore(std::size_t int8_tier_capacity, std::size_t decoded_cache_capacity)
    : tier_capacity_(int8_tier_capacity), tier_(int8_tier_capacity), decoded_(decoded_cache_capacity) {}

// The entry must not be null: tier_token_bytes dereferences each one it walks.
void TieredTokenStore::tier_put(CellId cell_id, Int8TierEntry tokens) {
    std::lock_guard lock(tier_mu_);
    tier_.put(cell_id, std::move(tokens));
}

void TieredTokenStore::tier_remove(CellId cell_id) {
    std::lock_guard lock(tier_mu_);
    tier_.erase(cell_id);
}

void TieredTokenStore::decoded_remove(CellId cell_id) {
    std::lock_guard lock(decoded_mu_);
    decoded_.erase(cell_id);
}

void TieredTokenStore::decoded_put(CellId cell_id, const TokenBuffer& buffer) const {
    std::lock_guard lock(decoded_mu_);
    decoded_.put(cell_id, buffer);
}

// Null means that no source had tokens of this dimension; such a miss is not cached, so the next
// call tries again.
TokenBuffer TieredTokenStore::fetch(CellId cell_id, const KeyLoader* loader, std::size_t token_dim) const {
    if (token_dim == 0) return nullptr;
    {
        std::lock_guard lock(decoded_mu_);
        if (TokenBuffer* hit = decoded_.get(cell_id)) return *hit;
    }
    // The handle is copied out under the lock, because the pointer from get leads into the tier,
    // which other threads may change once the lock is released. Decoding then runs without
    // blocking them.
    Int8TierEntry encoded;
    {
        std::lock_guard lock(tier_mu_);
        if (Int8TierEntry* hit = tier_.get(cell_id)) encoded = *hit;
    }
    if (encoded) {
        auto decoded = std::make_shared<std::vector<float>>();
        if (encoded->decode_all(token_dim, *decoded)) {
            TokenBuffer buffer = std::move(decoded);
            decoded_put(cell_id, buffer);
            return buffer;
        }
        // Tokens of another dimension: the stored key is the only source left.
    }
    if (loader == nullptr) return nullptr;
    const std::optional<std::vector<float>> key = loader->load(cell_id);
    if (!key) return nullptr;
    const KeyView view = KeyView::parse(*key);
    if (!view.is_per_token() || view.token_dim() != token_dim) return nullptr;
    // Copies the tokens, since the loaded key they are read from dies with this call.
    TokenBuffer buffer = std::make_shared<const std::vector<float>>(view.tokens().begin(), view.tokens().end());
    decoded_put(cell_id, buffer);
    return buffer;
}

// out[i] answers cell_ids[i], null on a miss. One lock covers the whole batch.
void TieredTokenStore::tier_get_many(std::span<const CellId> cell_ids, std::vector<Int8TierEntry>& out) const {
    out.clear();
    out.reserve(cell_ids.size());
    std::lock_guard lock(tier_mu_);
    // The table's part of a few lookups ahead is fetched while this one runs.
    constexpr std::size_t ahead = 8;
    // With 20 ids, this requests 0 to 7; the main loop then requests 8 at i = 0 and 19 at i = 11,
    // and nothing after that.
    for (std::size_t i = 0; i < std::min(ahead, cell_ids.size()); ++i) tier_.prefetch(cell_ids[i]);
    for (std::size_t i = 0; i < cell_ids.size(); ++i) {
        if (i + ahead < cell_ids.size()) tier_.prefetch(cell_ids[i + ahead]);
        Int8TierEntry* hit = tier_.get(cell_ids[i]);
        out.push_back(hit ? *hit : nullptr);
    }
}

Int8TierEntry TieredTokenStore::tier_get(CellId cell_id) const {
    std::lock_guard lock(tier_mu_);
    Int8TierEntry* hit = tier_.get(cell_id);
    return hit ? *hit : nullptr;
}

std::size_t TieredTokenStore::tier_size() const {
    std::lock_guard lock(tier_mu_);
    return tier_.size();
}

bool TieredTokenStore::tier_contains(CellId cell_id) const {
    std::lock_guard lock(tier_mu_);
    return tier_.contains(cell_id);
}

std::size_t TieredTokenStore::decoded_size() const {
    std::lock_guard lock(decoded_mu_);
    return decoded_.size();
}

bool TieredTokenStore::decoded_contains(CellId cell_id) const {
    std::lock_guard lock(decoded_mu_);
    return decoded_.contains(cell_id);
}

std::size_t TieredTokenStore::tier_token_bytes() const {
    // Walks the tier under its lock; for benchmarks and status, not for hot paths.
    std::lock_guard lock(tier_mu_);
    std::size_t bytes = 0;
    // Counts each list object and its heap memory, not the table's own overhead.
    tier_.for_each([&](const Int8TierEntry& e) { bytes += e->heap_bytes() + sizeof(Int8GroupTokenList); });
    return bytes;
}

}  // namespace kvl
