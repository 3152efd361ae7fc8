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
#include <unordered_map>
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
// Out-edges per graph node: 32 (the file records it, so a file of another degree reads back as
// it was written). 16 loses a few points of recall@10 at every beam on 128-d keys.
inline constexpr std::size_t VAMANA_MAX_DEGREE = 32;
// The graph file is rewritten once this share of its nodes (1 / N) was added since its last save
// (and at flush, close and refresh): a whole rewrite per write would cost a pass over the graph
// for every pack.
inline constexpr std::size_t GRAPH_SAVE_FRACTION = 8;
// A stale graph file is extended at open when at most this share (1 / N) of its nodes are cells
// no longer served (they stay as nodes that are never returned); with more it is rebuilt.
inline constexpr std::size_t GRAPH_FOREIGN_FRACTION = 4;

// a * b, saturating at the largest size_t.
inline std::size_t sat_mul(std::size_t a, std::size_t b) {
    std::size_t r;
    return __builtin_mul_overflow(a, b, &r) ? SIZE_MAX : r;
}

class CandidateIndex {
public:
    // hot_capacity: the hot-key cache's (tests use small ones; the engine SLB_CAPACITY).
    explicit CandidateIndex(std::size_t hot_capacity = SLB_CAPACITY);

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
    // batch's answer when given) topped up from the hot-key cache; plain ones as plain_hits,
    // 2n of them.
    std::vector<Hit> pack_candidates(std::span<const float> query, std::size_t n, std::optional<OwnerId> owner,
                                     const KeyLoader& loader, std::vector<Hit>* pipeline_answer = nullptr) const;
    std::vector<std::vector<Hit>> retrieve_batch(std::span<const StageQuery> queries, const KeyLoader& loader) const {
        return pipeline_->retrieve_batch(queries, &loader);
    }
    // Candidate cells for a cell read asking for k (2k looked at; plain queries as plain_hits),
    // refined when a per-token query meets an installed refinement.
    std::vector<Hit> cell_candidates(std::span<const float> query, std::size_t k, std::optional<OwnerId> owner,
                                     const KeyLoader& loader) const;

    // --- the graph index --------------------------------------------------------------------
    bool graph_active() const { return graph_ != nullptr; }
    // Adds the graph stage over `sources`: loaded from dir's index file when `try_load` and the
    // file is of this dimension with few enough nodes outside `sources` (those are kept as
    // deleted nodes, and the cells the file lacks are inserted; saved when any were), else built
    // from scratch and saved. Once active, every cell inserted is linked into the graph at once.
    // A source's vector that the pipeline holds already (its slot given, or found equal) is
    // shared with the graph, not copied.
    // With `save` false nothing is written and the graph counts as unsaved (saved whole at the
    // next save).
    void activate_graph(Env& env, const std::filesystem::path& dir, VamanaSources sources, bool try_load,
                        bool save = true);
    // activate_graph in two steps. build_graph builds (and saves) the graph without changing this
    // index, so it may run beside readers while nothing else changes the index, provided every
    // source's vector is one the pipeline holds (held_graph_sources): any other is added to the
    // pipeline's vector store, which readers read. install_graph then adds it as the graph stage.
    // `left_unsaved`, when given, is set when the graph differs from the file and `save` was false.
    VamanaIndex build_graph(Env& env, const std::filesystem::path& dir, VamanaSources sources, bool try_load,
                            bool save = true, bool* left_unsaved = nullptr) const;
    void install_graph(VamanaIndex graph);
    // The pooled vectors the per-token stage holds for `cells` (each the mean of the key as it was
    // written), as graph sources sharing those rows; nullopt when the stage holds none for one.
    std::optional<VamanaSources> held_graph_sources(std::span<const std::pair<CellId, OwnerId>> cells) const;
    // Nodes added to the graph since its file was last written.
    std::size_t graph_unsaved() const { return graph_ ? graph_unsaved_ : 0; }
    // Whether enough was added since the last save that the file is due to be rewritten.
    bool graph_save_due() const;
    // Rewrites the graph file when anything was added since the last save; Io on failure (the
    // graph stays unsaved, and the previous file whole). Reads the graph only (its count of
    // unsaved nodes aside, which only writers read), so it may run beside readers while nothing
    // else changes the index.
    void save_graph(Env& env, const std::filesystem::path& dir);
    // Two-step links of new graph nodes (VamanaIndex::defer_links): while deferred, cells
    // inserted into the active graph are queued without edges, for the caller to plan and apply
    // before anything else changes the index.
    void defer_graph_links(bool on) {
        if (graph_) graph_->index().defer_links(on);
    }
    std::size_t graph_links_pending() const { return graph_ ? graph_->index().unlinked_count() : 0; }
    std::vector<VamanaIndex::LinkPlan> plan_graph_links(std::size_t first, std::size_t n) const {
        return graph_ ? graph_->index().plan_links(first, n) : std::vector<VamanaIndex::LinkPlan>{};
    }
    void apply_graph_links(std::span<const VamanaIndex::LinkPlan> plans) {
        if (graph_) graph_->index().apply_links(plans);
    }
    void link_graph_now() {
        if (graph_) graph_->index().link_unlinked();
    }
    // Exact reads: the per-token stage scans every centroid for its shortlist, and plain reads
    // every pooled vector, even while the graph is active (for audits: what very large corpora
    // see then does not depend on the approximate index). Off by default; not persisted.
    void set_exact_reads(bool on);
    bool exact_reads() const { return exact_reads_; }
    const VamanaIndex* graph() const { return graph_ ? &graph_->index() : nullptr; }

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
    // Plain queries (a valid key whose pooled vector p is not empty): the best `ask` cells of
    // the corpus (of the owner, when given), highest score first. The hot-key cache alone answers
    // when it holds every indexed cell of p's length (of the owner): its scan is then exact but
    // for its int8 codes, and the fastest. Otherwise the corpus answers: the graph (when active,
    // unless exact reads are on) or the mean-pool stage's exact scan, both scoring dot / sqrt(d)
    // on the floats; the cache's scan is skipped then (on 128-d keys at 100,000 cells it cost
    // half a read and found nothing the graph missed), and the hits it holds are touched as its
    // search would have.
    std::vector<Hit> plain_hits(std::span<const float> query, std::span<const float> p, std::size_t ask,
                                std::optional<OwnerId> owner) const;
    // Whether the hot-key cache holds every indexed cell of its dim (of the owner).
    bool hot_covers(std::optional<OwnerId> owner) const;
    // A new hot-key cache of dim d; the count of cells it could hold is redone for it.
    void replace_hot(std::size_t d);
    // The indexed cells whose pooled vector is of the hot-key cache's dim, in all and per owner
    // (the per-token stage holds one entry per indexed cell, with its owner and width).
    void count_indexed(CellId id, bool add);
    // Into every pipeline stage (not the hot-key cache), kept in the counts above.
    void index_into_pipeline(CellId id, OwnerId owner, std::span<const float> key,
                             const std::optional<std::vector<float>>& pooled);
    void recount_indexed();

    std::unique_ptr<RetrievalPipeline> pipeline_;
    std::unique_ptr<Slb> slb_;
    std::size_t hot_capacity_;
    std::size_t indexed_ = 0;
    std::unordered_map<OwnerId, std::size_t> indexed_of_;  // owners with at least one
    bool slb_dim_known_ = false;
    std::size_t slb_dim_ = 0;
    VamanaStage* graph_ = nullptr;  // the pipeline's graph stage, owned by pipeline_
    std::size_t graph_unsaved_ = 0;
    bool exact_reads_ = false;
    std::unique_ptr<RefinementStrategy> refinement_;
    bool token_reweighting_ = false;
    ScoringRule scoring_rule_ = ScoringRule::TopKMean;
};

}  // namespace kvl
