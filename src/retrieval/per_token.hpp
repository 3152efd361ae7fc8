// PerTokenRetriever: the first and main stage of the retrieval pipeline. It indexes every key
// token by token and scores a cell by comparing every query token with every stored token of the
// cell (pair score = dot / sqrt(token_dim)), the cell's score being the mean of its best
// top_k_mean pair scores. It also keeps the corpus statistics (token sum and count, optional
// second moment) from which refinement derives the corpus mean and the whitening matrix.
//
// Storage modes, fixed at construction:
// - lazy (default): tokens live in the tiered token store (int8 tier, decoded cache, storage
//   behind the caller's KeyLoader);
// - eager: every token is also kept as a per-vector int8 row in memory, so queries without a
//   loader can scan all rows.
// Queries with a loader take the candidate path (both modes); without one, the eager scan.
//
// The candidate path scores a cell held by the int8 tier on its stored codes: the query tokens
// are put through the same group codec, each pair's group dot products are exact integers (the
// dot_i8_groups kernel of simd_distance), and pair score = s * sum over groups, ascending, of
// float(group dot) * (query scale * stored scale). A cell the tier lacks (or holds in another
// dimension), a query with a non-finite value, and token reweighting take the float path on
// decoded tokens instead (decoded cache, then the loader).
//
// Deterministic order: cells are visited in ascending cell-id order in the candidate path and
// sorted stably, so equal scores come out in ascending cell-id order.
//
// Choices beyond the plain definition, all in the direction of "no hits" rather than nonsense:
// - a key whose tokens are empty (the empty plain key) inserts nothing and fixes no dimension;
// - tokens whose length differs from token_dim are counted and their cell's centroid is kept,
//   but they are never matched: the lazy tier stores them as mismatches (the loader path refuses
//   them too), and eager mode keeps no row for them, so the fixed-width row array stays intact;
// - a query whose token length differs from token_dim gives no hits (also in the candidate path);
// - re-inserting a cell drops its decoded-cache entry, so a replaced key is never scored stale;
// - the second moment is kept only up to MAX_SECOND_MOMENT_DIM (a d x d matrix): a key of a huge
//   dimension must not make the retriever allocate d^2 floats; beyond it covariance() is nothing
//   and refinement falls back as it does without statistics.
//
// Thread safety: const operations may run concurrently (the token store locks itself);
// mutations need exclusive access, which the engine's guard provides.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "retrieval/key_view.hpp"
#include "retrieval/stage.hpp"
#include "retrieval/token_store.hpp"

namespace kvl {

inline constexpr std::size_t MAX_SECOND_MOMENT_DIM = 4096;  // a 64 MiB matrix

struct PerTokenConfig {
    std::size_t prefilter_threshold = 512;        // more indexed cells than this: shortlist first
    std::size_t prefilter_min_candidates = 256;   // the shortlist holds at least this many cells
    std::size_t prefilter_candidates_per_k = 64;  // and at least this many per requested hit
    // Per requested hit when the shortlist comes from a candidate source (the graph index), at
    // least prefilter_min_candidates: each cell costs a graph step as well as its scoring, and
    // measured on 50,000 packs of 16 x 128 tokens, 8 per hit already gives the same packs as the
    // scan's 64 (99.7% of the top 10) in an eighth of the time.
    std::size_t graph_candidates_per_k = 8;
    std::size_t top_k_mean = 5;                   // a cell scores the mean of its best pair scores
    std::size_t decoded_cache_capacity = DEFAULT_DECODED_CACHE_CAPACITY;
    std::size_t int8_tier_capacity = DEFAULT_INT8_TIER_CAPACITY;
    bool eager = false;
};

// Where the candidate path spends its time; filled only when asked for (benchmarks).
struct CandidateProfile {
    double prefilter_seconds = 0;
    double fetch_seconds = 0;
    double scoring_seconds = 0;  // pair scores, top-k means and the final sort
    std::size_t candidates = 0;
    std::size_t pair_scores = 0;
};

// Cached ZCA whitening matrix (computed by refinement) and the token_count it was computed at.
struct WhiteningCache {
    std::vector<float> matrix;  // stats_dim x stats_dim, row-major
    std::size_t token_count = 0;
};

// How a cell's score follows from its token-pair scores: the mean of its best top_k_mean pair
// scores (the default, whatever query token they come from), or MaxSim: for every query token its
// best pair score, averaged over the query tokens. Chosen per retriever at query time.
enum class ScoringRule : std::uint8_t { TopKMean = 0, MaxSim = 1 };

// "top5avg" (the name the default rule has in snapshots) and "maxsim".
inline const char* scoring_rule_name(ScoringRule r) { return r == ScoringRule::MaxSim ? "maxsim" : "top5avg"; }
inline std::optional<ScoringRule> parse_scoring_rule(std::string_view name) {
    if (name == "top5avg") return ScoringRule::TopKMean;
    if (name == "maxsim") return ScoringRule::MaxSim;
    return std::nullopt;
}

// MaxSim of n_q query tokens over pair scores laid out query-major (pairs[q * n_t + t]) or, when
// !query_major, stored-token-major (pairs[t * n_q + q]). A query token's best ranks as
// score_before does (NaN last); the maxima are summed in query order. -infinity for no pairs.
float max_sim(std::span<const float> pairs, std::size_t n_q, bool query_major);

// Mean of the m = min(K, n) largest values (partial selection, then a sum in descending order so
// the result does not depend on the selection's internal order); -infinity for no values. NaN
// ranks below every number. May reorder `scores`.
float top_k_mean(std::vector<float>& scores, std::size_t K);

// One cell's score in the candidate path: every query token (rows of dim in query_tokens)
// against every stored token (rows of dim in stored), pair score = s * dot, times weights[j] for
// stored token j when weights is not empty, then the top-k mean. scratch is reused between calls
// to avoid an allocation per cell.
float score_cell(std::span<const float> query_tokens, std::span<const float> stored, std::size_t dim, float s,
                 std::span<const float> weights, std::size_t top_k, std::vector<float>& scratch,
                 ScoringRule rule = ScoringRule::TopKMean);

// Where the per-token stage can take its shortlist from instead of scanning every centroid: an
// approximate index over the same pooled vectors (the engine's graph index, once active).
class CandidateSource {
public:
    virtual ~CandidateSource() = default;
    // Up to n cells, best first by dot product with the pooled query vector, only of the owner
    // when one is given; nothing when the source cannot answer (the stage then scans).
    virtual std::optional<std::vector<CellId>> candidates(std::span<const float> pooled, std::size_t n,
                                                          std::optional<OwnerId> owner) const = 0;
};

class PerTokenRetriever final : public RetrievalStage {
public:
    // Centroids go into `pooled` (shared with the pipeline's other stages), or into a store of
    // the stage's own when it is null.
    explicit PerTokenRetriever(PerTokenConfig config = {}, std::shared_ptr<PooledStore> pooled = nullptr);

    // --- stage interface -------------------------------------------------------------------
    std::vector<Hit> retrieve(std::span<const float> key, std::size_t k,
                              std::optional<OwnerId> owner) const override;
    void insert(CellId cell_id, OwnerId owner, std::span<const float> key) override;
    void insert_pooled(CellId cell_id, OwnerId owner, std::span<const float> key,
                       const std::optional<PooledKey>& pooled) override;
    void remove(CellId cell_id) override;
    // Eager: number of rows. Lazy: sum of the token counts.
    std::size_t len() const override;
    PerTokenRetriever* as_per_token() override { return this; }
    const PerTokenRetriever* as_per_token() const override { return this; }
    // Candidate path when a loader is given, else the eager scan.
    std::vector<Hit> retrieve_with(std::span<const float> key, std::size_t k, std::optional<OwnerId> owner,
                                   const CellSet* restriction, const KeyLoader* loader) const override;
    // The candidate path for every query when a loader is given (else the eager scan for each).
    std::vector<std::vector<Hit>> retrieve_batch(std::span<const StageQuery> queries,
                                                 const KeyLoader* loader) const override;

    // --- query paths, callable directly -----------------------------------------------------
    std::vector<Hit> candidate_path(std::span<const float> key, std::size_t k, std::optional<OwnerId> owner,
                                    const CellSet* restriction, const KeyLoader& loader,
                                    CandidateProfile* profile = nullptr) const;
    // candidate_path without a restriction for several queries at once: each cell that any of
    // them visits is fetched once and scored for all of them (a large batch on two threads, each
    // taking half of the cell table). Element i equals
    // candidate_path(queries[i].key, queries[i].k, queries[i].owner, nullptr, loader). The
    // loader must allow concurrent calls.
    std::vector<std::vector<Hit>> candidate_path_batch(std::span<const StageQuery> queries,
                                                       const KeyLoader& loader) const;
    std::vector<Hit> eager_scan(std::span<const float> key, std::size_t k, std::optional<OwnerId> owner) const;
    // The prefilter shortlist for a query asked with k: the cell ids, ascending, or nothing when
    // the corpus is small enough (or the query has no usable pooled vector).
    std::optional<std::vector<CellId>> shortlist(std::span<const float> key, std::size_t k,
                                                 std::optional<OwnerId> owner) const;

    // --- token access and statistics (refinement) ------------------------------------------
    // The cell's tokens as vectors of token_dim: through the tiered store with a loader, else by
    // dequantizing its eager rows. Empty for a cell that is not indexed.
    std::vector<std::vector<float>> cell_tokens(CellId cell_id, const KeyLoader* loader) const;
    // token_sum * (1 / token_count), or nothing when there are no statistics.
    std::optional<std::vector<float>> corpus_mean() const;
    // Turns second-moment collection on (backfilling from the eager rows); no-op when on.
    void enable_second_moment();
    std::size_t moment_token_count() const { return moment_count_; }
    // Cov = second_moment / n - mu mu^T (stats_dim^2, row-major); needs token_count > 1 and
    // turns collection on.
    std::optional<std::vector<float>> covariance();

    std::optional<std::size_t> token_dim() const { return token_dim_; }
    std::size_t stats_dim() const { return stats_dim_; }
    std::size_t token_count() const { return token_count_; }
    const std::vector<float>& token_sum() const { return token_sum_; }
    const std::optional<std::vector<float>>& second_moment() const { return second_moment_; }
    bool second_moment_enabled() const { return collect_second_moment_; }
    const std::optional<WhiteningCache>& whitening_cache() const { return whitening_; }
    void set_whitening_cache(WhiteningCache cache) { whitening_ = std::move(cache); }

    // --- configuration and introspection ---------------------------------------------------
    // Token reweighting: each pair score times 1 - cosine(stored token, corpus mean). Off by
    // default; switched by the engine under its exclusive guard.
    void set_token_reweighting(bool on) { reweighting_.store(on, std::memory_order_relaxed); }
    bool token_reweighting() const { return reweighting_.load(std::memory_order_relaxed); }
    // The scoring rule of every query path (and of refinement's re-scoring); TopKMean by default.
    void set_scoring_rule(ScoringRule rule) { rule_.store(rule, std::memory_order_relaxed); }
    ScoringRule scoring_rule() const { return rule_.load(std::memory_order_relaxed); }
    // A cell's score from its pair scores under the current rule (layout as max_sim); reorders
    // `pairs`.
    float cell_score(std::vector<float>& pairs, std::size_t n_q, bool query_major) const;

    // The shortlist's source on large corpora: with one set, a query that would scan every
    // centroid for its shortlist asks the source for the same number of cells instead (and scans
    // only when the source cannot answer). Null (the default): always the scan. The source must
    // outlive its use here; switched under the engine's exclusive guard.
    void set_candidate_source(const CandidateSource* source) { source_ = source; }
    const CandidateSource* candidate_source() const { return source_; }

    const PerTokenConfig& config() const { return config_; }
    bool is_eager() const { return config_.eager; }
    std::size_t cell_count() const { return cells_.size(); }
    std::optional<std::size_t> cell_token_count(CellId cell_id) const;
    std::optional<std::vector<float>> centroid(CellId cell_id) const;
    // The cell's centroid's slot in pooled_store(), or NO_SLOT (not indexed, or of another width).
    PooledStore::Slot centroid_slot(CellId cell_id) const;
    // The owner an indexed cell was last inserted with and its centroid's length.
    struct CentroidInfo {
        OwnerId owner;
        std::size_t width;
    };
    std::optional<CentroidInfo> centroid_info(CellId cell_id) const;
    // f(cell_id, CentroidInfo) for every indexed cell, ascending by cell id.
    template <class F>
    void for_each_centroid(F&& f) const {
        for (const CellEntry& e : cells_) f(e.cell_id, CentroidInfo{e.owner, centroid_width(e)});
    }
    const std::shared_ptr<PooledStore>& pooled_store() const { return pooled_; }
    std::size_t eager_row_count() const { return row_cells_.size(); }
    std::size_t row_width() const { return row_width_; }
    // Heap bytes of the eager rows (codes, scales, cell ids, owners; capacity, not size).
    std::size_t eager_row_bytes() const;
    const TieredTokenStore& token_store() const { return store_; }

private:
    struct CellEntry {
        CellId cell_id;
        OwnerId owner;
        std::size_t token_count;
        // The centroid (the key's pooled vector) in pooled_, or NO_SLOT when it has another width
        // than the store's (it is in odd_pooled_ then).
        PooledStore::Slot slot;
    };

    const CellEntry* find_cell(CellId cell_id) const;
    std::size_t centroid_width(const CellEntry& e) const;
    // insert's work once the key is parsed and its centroid placed (slot: a reference the
    // caller keeps; the entry takes its own).
    void insert_view(CellId cell_id, OwnerId owner, const KeyView& view, std::span<const float> pooled,
                     PooledStore::Slot slot);
    // Indices into cells_ of the shortlist, ascending; nothing when there is none.
    std::optional<std::vector<std::size_t>> shortlist_indices(const KeyView& query, std::size_t k,
                                                              std::optional<OwnerId> owner) const;
    void prepare_statistics(std::size_t dim);
    void add_to_statistics(std::span<const float> token);
    void reset_moment_tokens();
    // Per-token reweighting factors for tokens back to back, or empty when reweighting is off or
    // the corpus mean does not fit token_dim.
    std::vector<float> reweight_factors(std::span<const float> tokens, std::size_t dim,
                                        const std::optional<std::vector<float>>& mean) const;

    PerTokenConfig config_;
    std::optional<std::size_t> token_dim_;

    // Eager rows, parallel arrays in insertion order.
    std::size_t row_width_ = 0;
    std::vector<std::int8_t> row_codes_;  // row-major, row_width_ bytes per row
    std::vector<float> row_scales_;
    std::vector<CellId> row_cells_;
    std::vector<OwnerId> row_owners_;

    // Token counts and centroids of the indexed cells, sorted by cell id.
    std::vector<CellEntry> cells_;
    // The centroids, one row per slot, that the prefilter scans as one contiguous run; shared
    // with the pipeline's other stages.
    std::shared_ptr<PooledStore> pooled_;
    // Centroids of another width than the store's (rare: keys of a second dimension).
    std::unordered_map<CellId, std::vector<float>> odd_pooled_;
    std::size_t lazy_token_total_ = 0;

    // Corpus statistics.
    std::vector<float> token_sum_;
    std::size_t stats_dim_ = 0;
    std::size_t token_count_ = 0;
    bool collect_second_moment_ = false;
    std::optional<std::vector<float>> second_moment_;
    // The tokens that went into second_moment_: their sum and count.
    std::vector<float> moment_sum_;
    std::size_t moment_count_ = 0;
    std::optional<WhiteningCache> whitening_;

    const CandidateSource* source_ = nullptr;
    std::atomic<bool> reweighting_{false};
    std::atomic<ScoringRule> rule_{ScoringRule::TopKMean};
    TieredTokenStore store_;
};

}  // namespace kvl
