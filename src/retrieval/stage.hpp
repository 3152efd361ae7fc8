// Hit and RetrievalStage: the vocabulary shared by every stage of the retrieval pipeline (the
// per-token retriever, the mean-pool stage, the graph index) and by refinement.
//
// Ordering of hits: highest score first, stable (equal scores keep the order in which they were
// gathered). NaN scores, which only arise from NaN or infinite keys, rank below every number
// (below -infinity) and are equal among themselves, so the ordering is always a strict weak
// ordering and sorting never misbehaves.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "core/ids.hpp"
#include "retrieval/key_loader.hpp"
#include "retrieval/pooled_store.hpp"

namespace kvl {

struct Hit {
    CellId cell_id = 0;
    OwnerId owner = 0;
    float score = 0.0f;

    friend bool operator==(const Hit&, const Hit&) = default;
};

// True when score a ranks strictly before score b (higher first, NaN last).
inline bool score_before(float a, float b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a > b;
}

// Stable sort by score, highest first.
inline void sort_hits(std::vector<Hit>& hits) {
    std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return score_before(a.score, b.score); });
}

using CellSet = std::unordered_set<CellId>;

// One query of a batch handed to a stage.
struct StageQuery {
    std::span<const float> key;
    std::size_t k = 0;
    std::optional<OwnerId> owner;
};

class PerTokenRetriever;

// A key's pooled vector as the pipeline computes it once for all its stages: the vector, and its
// slot in `store` (NO_SLOT when its length is not the store's width). A stage that reads its
// pooled vectors from that same store takes a reference to the slot instead of a copy.
struct PooledKey {
    std::span<const float> vector;
    PooledStore::Slot slot = PooledStore::NO_SLOT;
    PooledStore* store = nullptr;
};

// One stage of the retrieval pipeline. Stages never report errors: a malformed (Invalid) key
// gives no hits and inserts nothing. Inserts and removes run under the engine's exclusive guard;
// retrieves may run concurrently with each other (they are const), never with a mutation.
class RetrievalStage {
public:
    virtual ~RetrievalStage() = default;

    // At most k hits for the key, highest score first; owner, when given, filters by owner.
    virtual std::vector<Hit> retrieve(std::span<const float> key, std::size_t k,
                                      std::optional<OwnerId> owner) const = 0;
    // Indexes the key under the cell.
    virtual void insert(CellId cell_id, OwnerId owner, std::span<const float> key) = 0;
    // insert, with the key's pooled vector already computed (nothing for an Invalid key).
    virtual void insert_pooled(CellId cell_id, OwnerId owner, std::span<const float> key,
                               const std::optional<PooledKey>& pooled) {
        (void)pooled;
        insert(cell_id, owner, key);
    }
    // Forgets the cell (no-op when unknown).
    virtual void remove(CellId cell_id) = 0;
    // Stored entries, in the stage's own unit.
    virtual std::size_t len() const = 0;
    virtual bool is_empty() const { return len() == 0; }
    // Downcast hook: the per-token retriever returns itself, every other stage null.
    virtual PerTokenRetriever* as_per_token() { return nullptr; }
    virtual const PerTokenRetriever* as_per_token() const { return nullptr; }
    // retrieve with the extras: a restriction set (candidates must be in it) and a loader of
    // stored keys. Stages that have no use for an extra ignore it; both may be null.
    virtual std::vector<Hit> retrieve_with(std::span<const float> key, std::size_t k,
                                           std::optional<OwnerId> owner, const CellSet* restriction,
                                           const KeyLoader* loader) const = 0;
    // retrieve_with without a restriction for each query; element i answers queries[i]. Stages
    // that can share work between the queries of a batch override it.
    virtual std::vector<std::vector<Hit>> retrieve_batch(std::span<const StageQuery> queries,
                                                         const KeyLoader* loader) const {
        std::vector<std::vector<Hit>> out;
        out.reserve(queries.size());
        for (const StageQuery& q : queries) out.push_back(retrieve_with(q.key, q.k, q.owner, nullptr, loader));
        return out;
    }
};

}  // namespace kvl
