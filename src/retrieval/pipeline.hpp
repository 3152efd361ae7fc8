// RetrievalPipeline: the engine's cell index, an ordered list of retrieval stages (see
// stage.hpp for Hit and the stage interface). A query asks the stages in order for twice the
// wanted hits, merges their answers without duplicates, and stops once it has enough, so the
// first stage (the per-token retriever) does the real work and later ones fill gaps. Also here:
// MeanPoolRetriever, the second stage, an exhaustive scan over one pooled vector per cell.
//
// The pipeline holds no lock: the engine runs inserts and removes under its exclusive guard and
// retrieves under its shared or exclusive guard; the per-token stage's caches lock themselves.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "retrieval/per_token.hpp"
#include "retrieval/stage.hpp"

namespace kvl {

inline constexpr const char* ENV_PER_TOKEN_EAGER = "KVL_PER_TOKEN_EAGER";
inline constexpr const char* ENV_INT8_TIER_CAPACITY = "KVL_INT8_TIER_CAPACITY";

// An unsigned decimal integer above 0 with an optional leading '+'; anything else (a '-', any
// other character, empty text, overflow, null) is nothing.
std::optional<std::size_t> parse_int8_tier_capacity(const char* text);
// Exactly "true" or exactly "1".
bool parse_per_token_eager(const char* text);
// The engine's per-token configuration with the two environment variables applied, read now.
PerTokenConfig per_token_config_from_env();

class MeanPoolRetriever final : public RetrievalStage {
public:
    // Vectors go into `pooled` (shared with the pipeline's other stages), or into a store of the
    // stage's own when it is null.
    explicit MeanPoolRetriever(std::shared_ptr<PooledStore> pooled = nullptr);

    std::vector<Hit> retrieve(std::span<const float> key, std::size_t k,
                              std::optional<OwnerId> owner) const override;
    // Appends (pooled vector, cell, owner); a cell inserted twice has two entries.
    void insert(CellId cell_id, OwnerId owner, std::span<const float> key) override;
    void insert_pooled(CellId cell_id, OwnerId owner, std::span<const float> key,
                       const std::optional<PooledKey>& pooled) override;
    // Deletes every entry of the cell, keeping the others in order.
    void remove(CellId cell_id) override;
    std::size_t len() const override { return entries_.size(); }
    // Restriction set and loader are ignored.
    std::vector<Hit> retrieve_with(std::span<const float> key, std::size_t k, std::optional<OwnerId> owner,
                                   const CellSet* restriction, const KeyLoader* loader) const override;

private:
    struct Entry {
        CellId cell_id;
        OwnerId owner;
        // The pooled vector's slot in pooled_ (the entry holds a reference), or NO_SLOT when its
        // width is not the store's: then it is in `odd`.
        PooledStore::Slot slot;
        std::unique_ptr<std::vector<float>> odd;
    };
    // Appends the entry, taking over one reference to `slot` (or copying the odd vector).
    void append(CellId cell_id, OwnerId owner, std::span<const float> pooled, PooledStore::Slot slot);

    std::vector<Entry> entries_;  // insertion order
    // The vectors, one row per slot, so a scan is one contiguous pass over the store.
    std::shared_ptr<PooledStore> pooled_;
};

class RetrievalPipeline {
public:
    static constexpr std::size_t OVERFETCH = 2;

    // Stages [PerTokenRetriever(config), MeanPoolRetriever], both over one pooled store.
    explicit RetrievalPipeline(const PerTokenConfig& config);
    // The engine's build: the default configuration with the environment variables read now.
    static RetrievalPipeline build() { return RetrievalPipeline(per_token_config_from_env()); }

    // At most k hits, distinct cells, highest score first (stable: stage order, then each
    // stage's own order).
    std::vector<Hit> retrieve(std::span<const float> key, std::size_t k, std::optional<OwnerId> owner,
                              const KeyLoader* loader) const;
    // retrieve for each query; element i answers queries[i]. The first stage answers the whole
    // batch at once (it is asked without a restriction in any case), the rest go query by query.
    std::vector<std::vector<Hit>> retrieve_batch(std::span<const StageQuery> queries, const KeyLoader* loader) const;

    void push_stage(std::unique_ptr<RetrievalStage> stage) { stages_.push_back(std::move(stage)); }
    std::size_t stage_count() const { return stages_.size(); }
    RetrievalStage& stage(std::size_t i) { return *stages_[i]; }
    const RetrievalStage& stage(std::size_t i) const { return *stages_[i]; }

    // Inserts into / removes from every stage. The key's pooled vector is computed once (or
    // given: pooled_vector(key)) and stored once, in pooled_store().
    void insert(CellId cell_id, OwnerId owner, std::span<const float> key);
    void insert(CellId cell_id, OwnerId owner, std::span<const float> key, const std::optional<std::vector<float>>& pooled);
    void remove(CellId cell_id);

    // The one copy of every indexed key's pooled vector, read by every stage (and by the graph
    // stage once pushed, when it is built over it).
    const std::shared_ptr<PooledStore>& pooled_store() const { return pooled_; }

    // The stage refinement works on (the first that answers as_per_token), or null.
    PerTokenRetriever* per_token();
    const PerTokenRetriever* per_token() const;
    // The mean-pool stage the pipeline was built with: an exact scan over every pooled vector.
    const MeanPoolRetriever& mean_pool() const { return *mean_pool_; }

private:
    // retrieve, with the first non-empty stage's answer given when it is already known.
    std::vector<Hit> retrieve_from(std::span<const float> key, std::size_t k, std::optional<OwnerId> owner,
                                   const KeyLoader* loader, std::vector<Hit>* first_answer) const;

    // Declared before the stages: they hold slots in it.
    std::shared_ptr<PooledStore> pooled_;
    std::vector<std::unique_ptr<RetrievalStage>> stages_;
    const MeanPoolRetriever* mean_pool_ = nullptr;  // owned by stages_
};

}  // namespace kvl
