// The candidate index: what finds the cells most like a query. It owns the retrieval pipeline
// (per-token and mean-pool stages, the graph stage once active), the hot-key cache and the
// query-time settings (refinement, token reweighting, scoring rule). It holds no file but the
// graph index's: keys come through the KeyLoader the engine front passes in, and which cells
// exist is told by the front (insert/remove), after the pack store has made a change durable.
//
// Threads: as the engine record (see engine.hpp). Queries are const and may run in parallel;
// the hot-key cache's access stamps and the token caches change under their own locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/ids.hpp"
#include "index/vamana.hpp"
#include "retrieval/key_loader.hpp"
#include "retrieval/per_token.hpp"
#include "retrieval/pipeline.hpp"
#include "retrieval/refinement.hpp"
#include "retrieval/slb.hpp"

namespace kvl {

inline constexpr std::size_t SLB_CAPACITY = 4096;
inline constexpr std::size_t SLB_DEFAULT_DIM = 128;
inline constexpr std::size_t VAMANA_MAX_DEGREE = 16;

// a * b, saturating at the largest size_t.
inline std::size_t sat_mul(std::size_t a, std::size_t b) {
    std::size_t r;
    return __builtin_mul_overflow(a, b, &r) ? SIZE_MAX : r;
}

class CandidateIndex {
public:
    CandidateIndex();

    // Empty stages (settings kept), graph inactive; the hot-key cache stays.
    void reset();

    // --- contents ---------------------------------------------------------------------------
    // The first key written fixes the hot-key cache's dimension (its pooled vector's length).
    void adopt_hot_dim(std::span<const float> key);
    // Into every stage and the hot-key cache (the pooled vector when already computed).
    void insert(CellId id, OwnerId owner, std::span<const float> key);
    void insert(CellId id, OwnerId owner, std::span<const float> key, const std::optional<std::vector<float>>& pooled);
    void remove(CellId id);
    // Drops a cell from the hot-key cache only (cells a refresh finds no longer served).
    void forget_hot(CellId id) { slb_->remove(id); }
    // A cell a read returned becomes hot.
    void promote(CellId id, OwnerId owner, std::span<const float> key);
    // Refresh: indexes ids[i] (owner owners[i]) from their stored keys, which `keys` hands out
    // in order; the first `n_fresh` are new to this handle and the first of them fixes the
    // hot-key cache's dimension. With `sources`, the pooled vectors are kept there for the graph.
    using KeySource = std::function<void(std::span<const CellId>,
                                         const std::function<void(std::size_t, std::vector<float>&&)>&)>;
    void rebuild_from(const std::vector<CellId>& ids, const std::vector<OwnerId>& owners, std::size_t n_fresh,
                      const KeySource& keys, VamanaSources* sources);

    // --- queries ----------------------------------------------------------------------------
    // Candidate cells for a pack read asking for n: per-token queries from the pipeline (or the
    // batch's answer when given) topped up from the hot-key cache, plain ones hot-key cache first.
    std::vector<Hit> pack_candidates(std::span<const float> query, std::size_t n, std::optional<OwnerId> owner,
                                     const KeyLoader& loader, std::vector<Hit>* pipeline_answer = nullptr) const;
    std::vector<std::vector<Hit>> retrieve_batch(std::span<const StageQuery> queries, const KeyLoader& loader) const {
        return pipeline_->retrieve_batch(queries, &loader);
    }
    // Candidate cells for a cell read asking for k (2k looked at), refined when a per-token
    // query meets an installed refinement.
    std::vector<Hit> cell_candidates(std::span<const float> query, std::size_t k, std::optional<OwnerId> owner,
                                     const KeyLoader& loader) const;

    // --- the graph index --------------------------------------------------------------------
    bool graph_active() const { return graph_active_; }
    // Adds the graph stage over `sources`: loaded from dir's index file when `try_load` and the
    // file covers exactly these cells, else built and saved.
    void activate_graph(Env& env, const std::filesystem::path& dir, const VamanaSources& sources, bool try_load);

    // --- settings ---------------------------------------------------------------------------
    void set_refinement(std::unique_ptr<RefinementStrategy> strategy) { refinement_ = std::move(strategy); }
    std::string refinement_name() const { return std::string(refinement_->name()); }
    void set_token_reweighting(bool on);
    bool token_reweighting() const { return token_reweighting_; }
    void set_scoring_rule(ScoringRule rule);
    ScoringRule scoring_rule() const { return scoring_rule_; }

    // --- introspection ----------------------------------------------------------------------
    // Floats per token of the indexed keys, once the first key with tokens has fixed it.
    std::optional<std::size_t> token_dim() const {
        const PerTokenRetriever* pt = pipeline_->per_token();
        return pt ? pt->token_dim() : std::nullopt;
    }
    std::size_t stage_count() const { return pipeline_->stage_count(); }
    const RetrievalPipeline& pipeline() const { return *pipeline_; }
    const Slb& hot_keys() const { return *slb_; }

private:
    void apply_settings();

    std::unique_ptr<RetrievalPipeline> pipeline_;
    std::unique_ptr<Slb> slb_;
    bool slb_dim_known_ = false;
    std::size_t slb_dim_ = 0;
    bool graph_active_ = false;
    std::unique_ptr<RefinementStrategy> refinement_;
    bool token_reweighting_ = false;
    ScoringRule scoring_rule_ = ScoringRule::TopKMean;
};

}  // namespace kvl
