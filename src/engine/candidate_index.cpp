/*
 * Joins a retrieval pipeline, a hot-key cache and an optional graph stage behind one set of
 * inserts, removals and queries. Inserts go to the pipeline and then to the cache, while running
 * counts of indexed cells, in all and per owner, follow the per-token stage's entries. Those
 * counts decide whether a plain query can be answered from the cache alone or must go to the graph
 * or the mean-pool scan. They hold for one cache dimension, so replacing the cache means
 * recounting. The graph is built apart from the index and then installed as a pipeline stage, with
 * a tally of nodes its file still lacks.
 */
#include "engine/candidate_index.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "retrieval/key_view.hpp"

namespace kvl {

namespace {

// The same `seen` set must be passed for every source merged into `out`: the first source to name
// a cell wins, with its score and position. Nothing is sorted here, so a merged list runs source
// by source, not by score.
void append_new(std::vector<Hit>& out, std::unordered_set<CellId>& seen, const std::vector<Hit>& more) {
    for (const Hit& h : more)
        if (seen.insert(h.cell_id).second) out.push_back(h);
}

}  // namespace

// The cache starts at the default dimension; adopt_hot_dim or rebuild_from swaps it for one of the
// keys' real dimension.
CandidateIndex::CandidateIndex(std::size_t hot_capacity)
    : pipeline_(std::make_unique<RetrievalPipeline>(RetrievalPipeline::build())),
      slb_(std::make_unique<Slb>(hot_capacity, SLB_DEFAULT_DIM)),
      hot_capacity_(hot_capacity),
      refinement_(parse_refinement_mode("none")) {}

// graph_ points into the old pipeline, which is destroyed by the first assignment. It must be null
// before apply_settings runs, or the new per-token stage would be handed a dangling candidate
// source. The counts restart at zero with the empty stages.
void CandidateIndex::reset() {
    pipeline_ = std::make_unique<RetrievalPipeline>(RetrievalPipeline::build());
    indexed_ = 0;
    indexed_of_.clear();
    graph_ = nullptr;
    graph_unsaved_ = 0;
    apply_settings();
}

// Owner and width are read from the per-token stage's own entry, so the call with `add` false must
// come before the pipeline drops or overwrites that entry, and the call with `add` true after the
// pipeline has stored it. Entries without a vector, or of another width than the cache, are not
// counted on either side.
void CandidateIndex::count_indexed(CellId id, bool add) {
    const PerTokenRetriever* pt = pipeline_->per_token();
    if (pt == nullptr) return;
    const auto info = pt->centroid_info(id);
    if (!info || info->width == 0 || info->width != slb_->dim()) return;
    if (add) {
        ++indexed_;
        ++indexed_of_[info->owner];
        return;
    }
    auto it = indexed_of_.find(info->owner);
    if (it == indexed_of_.end()) return;
    if (indexed_ > 0) --indexed_;
    // An owner's entry goes when its count reaches zero, so the map does not grow with owners that
    // have no cells left.
    if (--it->second == 0) indexed_of_.erase(it);
}

// Rebuilds both counts by walking every centroid, since a change of cache dimension changes which
// cells qualify and no incremental step could correct that.
void CandidateIndex::recount_indexed() {
    indexed_ = 0;
    indexed_of_.clear();
    const PerTokenRetriever* pt = pipeline_->per_token();
    if (pt == nullptr) return;
    const std::size_t d = slb_->dim();
    pt->for_each_centroid([&](CellId, const PerTokenRetriever::CentroidInfo& info) {
        if (info.width == 0 || info.width != d) return;
        ++indexed_;
        ++indexed_of_[info.owner];
    });
}

// The new cache starts empty: whatever the old one held is dropped, and must be inserted or
// promoted again to be hot.
void CandidateIndex::replace_hot(std::size_t d) {
    slb_ = std::make_unique<Slb>(hot_capacity_, d);
    recount_indexed();
}

// The settings live in this class and are pushed down, so they outlast a pipeline that reset
// replaces. Call it after any change to a setting, to graph_ or to the pipeline itself. A null
// candidate source makes the per-token stage do without the graph.
void CandidateIndex::apply_settings() {
    if (auto* pt = pipeline_->per_token()) {
        pt->set_token_reweighting(token_reweighting_);
        pt->set_scoring_rule(scoring_rule_);
        pt->set_candidate_source(graph_ != nullptr && !exact_reads_ ? graph_ : nullptr);
    }
}

void CandidateIndex::set_exact_reads(bool on) {
    exact_reads_ = on;
    apply_settings();
}

void CandidateIndex::set_token_reweighting(bool on) {
    token_reweighting_ = on;
    apply_settings();
}

void CandidateIndex::set_scoring_rule(ScoringRule rule) {
    scoring_rule_ = rule;
    apply_settings();
}

// Acts on the first call alone; later keys of another length leave the dimension as it is. A key
// without a pooled vector fixes it at 0.
void CandidateIndex::adopt_hot_dim(std::span<const float> key) {
    if (slb_dim_known_) return;
    auto pooled = pooled_vector(key);
    slb_dim_known_ = true;
    slb_dim_ = pooled ? pooled->size() : 0;
    replace_hot(slb_dim_);
}

void CandidateIndex::insert(CellId id, OwnerId owner, std::span<const float> key) {
    insert(id, owner, key, pooled_vector(key));
}

void CandidateIndex::insert(CellId id, OwnerId owner, std::span<const float> key,
                            const std::optional<std::vector<float>>& pooled) {
    index_into_pipeline(id, owner, key, pooled);
    slb_->insert(id, owner, pooled ? std::span<const float>(*pooled) : std::span<const float>());
}

void CandidateIndex::index_into_pipeline(CellId id, OwnerId owner, std::span<const float> key,
                                         const std::optional<std::vector<float>>& pooled) {
    // The node count is taken before the insert because the graph is itself a pipeline stage and
    // grows inside pipeline_->insert. Comparing lengths afterwards counts a cell as unsaved just
    // when it added a node, not when an existing one was indexed again.
    const std::size_t nodes = graph_ ? graph_->len() : 0;
    count_indexed(id, false);  // a cell indexed again counts once
    pipeline_->insert(id, owner, key, pooled);
    count_indexed(id, true);
    if (graph_ && graph_->len() != nodes) ++graph_unsaved_;
}

void CandidateIndex::remove(CellId id) {
    // Counted out first: once the pipeline has removed the cell, its owner and width can no longer
    // be looked up.
    count_indexed(id, false);
    pipeline_->remove(id);
    slb_->remove(id);
}

// Touches the cache alone. The cell is already indexed, so the counts stay as they are.
void CandidateIndex::promote(CellId id, OwnerId owner, std::span<const float> key) {
    auto pv = pooled_vector(key);
    slb_->insert(id, owner, pv ? std::span<const float>(*pv) : std::span<const float>());
}

void CandidateIndex::rebuild_from(const std::vector<CellId>& ids, const std::vector<OwnerId>& owners,
                                  std::size_t n_fresh, const KeySource& keys, VamanaSources* sources) {
    // Every cell below goes into the hot-key cache, each newer than the last. Into an empty cache
    // that leaves exactly the last `capacity` cells, in this order, whatever came before them;
    // the earlier ones would only be quantized, added and evicted again (with a compaction of the
    // slots every capacity / 8 + 64 of them), so they are left out.
    std::size_t slb_from = 0;
    keys(ids, [&](std::size_t i, std::vector<float>&& key) {
        auto pooled = pooled_vector(key);
        // The first fresh key sets the dimension even if one was known before. The cache is
        // replaced only when the length differs, so hot cells survive a refresh that keeps the
        // same dimension.
        if (i == 0 && n_fresh > 0) {
            const std::size_t d = pooled ? pooled->size() : 0;
            if (d != slb_->dim()) replace_hot(d);
            slb_dim_known_ = true;
            slb_dim_ = d;
        } else if (!slb_dim_known_) {
            slb_dim_known_ = true;
            slb_dim_ = pooled ? pooled->size() : 0;
        }
        // Decided once, at the first key: after a possible replace_hot, which empties the cache,
        // and before the first insert, which would make it non-empty. With 10 ids and a capacity
        // of 4, slb_from is 6 and cells 6 to 9 enter the cache.
        if (i == 0 && slb_->occupancy() == 0 && slb_->capacity() > 0 && ids.size() > slb_->capacity())
            slb_from = ids.size() - slb_->capacity();
        if (i >= slb_from) {
            insert(ids[i], owners[i], key, pooled);
        } else {
            index_into_pipeline(ids[i], owners[i], key, pooled);
        }
        if (sources) {
            // The pipeline holds the vector now: the graph shares its row rather than a copy.
            const PerTokenRetriever* pt = pipeline_->per_token();
            // The slot exists only after the insert above. Where the stage gives none, the pooled
            // vector is moved into the source, which is why this comes last: `pooled` is not
            // usable afterwards.
            const PooledStore::Slot slot = pt ? pt->centroid_slot(ids[i]) : PooledStore::NO_SLOT;
            if (slot != PooledStore::NO_SLOT)
                sources->emplace(ids[i], VamanaSource{owners[i], {}, slot, pipeline_->pooled_store().get()});
            else
                sources->emplace(ids[i], VamanaSource{owners[i], pooled ? std::move(*pooled) : std::vector<float>()});
        }
    });
}

// Per-token queries ask the pipeline for 4n and turn to the cache if fewer than n distinct cells
// came back. The result may be longer than n, and `pipeline_answer`, when given, is moved from.
std::vector<Hit> CandidateIndex::pack_candidates(std::span<const float> query, std::size_t n,
                                                 std::optional<OwnerId> owner, const KeyLoader& loader,
                                                 std::vector<Hit>* pipeline_answer) const {
    if (n == 0) return {};
    const KeyView view = KeyView::parse(query);
    const auto pooled = pooled_vector(view);
    const std::span<const float> p = pooled ? std::span<const float>(*pooled) : std::span<const float>();
    const bool slb_usable = slb_->occupancy() > 0 && p.size() == slb_->dim();

    std::vector<Hit> hits;
    std::unordered_set<CellId> seen;
    if (view.is_per_token()) {
        append_new(hits, seen,
                   pipeline_answer != nullptr ? std::move(*pipeline_answer)
                                              : pipeline_->retrieve(query, sat_mul(n, 4), owner, &loader));
        if (hits.size() < n && slb_usable) append_new(hits, seen, slb_->search(p, sat_mul(n, 2)));
    } else if (view.is_valid() && !p.empty()) {
        hits = plain_hits(query, p, sat_mul(n, 2), owner);
    } else {
        // No pooled vector to search with (an invalid encoding, an empty key).
        if (slb_usable) {
            // The cache is tried first here, and the pipeline runs only when it yields fewer than
            // n.
            append_new(hits, seen, slb_->search(p, sat_mul(n, 2)));
            if (hits.size() >= n) return hits;
        }
        append_new(hits, seen, pipeline_->retrieve(query, sat_mul(n, 2), owner, &loader));
    }
    return hits;
}

// Equal counts stand for equal sets, as both sides count cells of the cache's dimension. With
// 10,000 cells indexed and 4,096 cached, the whole corpus is not covered, yet an owner whose 300
// cells are all cached is. An owner with no indexed cells is covered when the cache has none of
// theirs either.
bool CandidateIndex::hot_covers(std::optional<OwnerId> owner) const {
    if (!owner) return slb_->searchable() == indexed_;
    auto it = indexed_of_.find(*owner);
    return slb_->searchable(*owner) == (it != indexed_of_.end() ? it->second : 0);
}

std::vector<Hit> CandidateIndex::plain_hits(std::span<const float> query, std::span<const float> p, std::size_t ask,
                                            std::optional<OwnerId> owner) const {
    if (slb_->occupancy() > 0 && p.size() == slb_->dim() && hot_covers(owner)) return slb_->search(p, ask, owner);
    std::vector<Hit> hits;
    if (graph_ != nullptr && !exact_reads_ && p.size() == graph_->index().dim()) {
        // One and a half times the ask, but at least the graph's degree: an ask of 40 gives 60, an
        // ask of 20 gives 30 and is raised to 32 in a graph of degree 32.
        std::size_t beam = std::max(sat_mul(ask, 3) / 2, graph_->index().max_degree());
        // The per-owner counts describe the cache's dimension, so the share means something only
        // for queries of that length.
        if (owner && p.size() == slb_->dim()) {
            // The beam holds cells of every owner: widened by the owner's share, so that about as
            // many of the owner's are among them (a small owner's then make the graph scan them).
            auto it = indexed_of_.find(*owner);
            const std::size_t mine = it != indexed_of_.end() ? it->second : 0;
            // A beam of 60 for an owner with 500 of 10,000 cells becomes 60 * 10,000 / 500 =
            // 1,200, capped at the graph's length. An owner with no counted cells, or with all of
            // them, keeps the plain beam and avoids a division by zero.
            if (mine > 0 && mine < indexed_) beam = std::min(graph_->len(), sat_mul(beam, indexed_) / mine);
        }
        hits = graph_->search(p, ask, beam, owner);
        // The graph scores plain dot products (on the pipeline's rows, which it shares).
        const float r = 1.0f / std::sqrt(static_cast<float>(p.size()));
        for (Hit& h : hits) h.score *= r;
    } else {
        hits = pipeline_->mean_pool().retrieve(query, ask, owner);
        // A cell indexed twice has two entries there: it is listed once.
        std::unordered_set<CellId> seen;
        seen.reserve(hits.size() * 2);
        // The first entry of a cell is kept, and the list may end up shorter than `ask`.
        hits.erase(std::remove_if(hits.begin(), hits.end(),
                                  [&](const Hit& h) { return !seen.insert(h.cell_id).second; }),
                   hits.end());
    }
    // The hits the cache holds are stamped as its own search would have, so what reads find
    // stays hot.
    slb_->touch(hits);
    return hits;
}

// Cache searches made directly here pass no owner, so their hits can belong to others;
// Engine::mem_read drops those once it has read the cell. It also ranks the hits anew, so the
// source-by-source order does no harm there.
std::vector<Hit> CandidateIndex::cell_candidates(std::span<const float> query, std::size_t k,
                                                 std::optional<OwnerId> owner, const KeyLoader& loader) const {
    const KeyView view = KeyView::parse(query);
    const auto pooled = pooled_vector(view);
    const std::span<const float> p = pooled ? std::span<const float>(*pooled) : std::span<const float>();
    const bool slb_usable = p.size() == slb_->dim();
    const std::size_t n = sat_mul(k, 2);

    std::vector<Hit> hits;
    std::unordered_set<CellId> seen;
    if (!view.is_per_token() && view.is_valid() && !p.empty()) {
        hits = plain_hits(query, p, n, owner);
    } else if (!view.is_per_token()) {
        // No pooled vector to search with (an invalid encoding, an empty key).
        if (slb_->occupancy() == 0) {
            if (k > 0) append_new(hits, seen, pipeline_->retrieve(query, n, owner, &loader));
        } else {
            if (slb_usable) append_new(hits, seen, slb_->search(p, n));
            if (hits.size() < k) append_new(hits, seen, pipeline_->retrieve(query, n, owner, &loader));
        }
    } else {
        append_new(hits, seen, pipeline_->retrieve(query, n, owner, &loader));
        // The pipeline is asked for 2k, but the cache steps in only when fewer than k came back.
        if (hits.size() < k && slb_->occupancy() > 0 && slb_usable) append_new(hits, seen, slb_->search(p, n));
    }
    if (view.is_per_token() && !refinement_->is_noop()) {
        // Refinement re-scores through the per-token stage (its statistics may be extended).
        if (PerTokenRetriever* pt = pipeline_->per_token())
            hits = refinement_->refine(*pt, query, hits, n, owner, &loader);
    }
    return hits;
}

void CandidateIndex::activate_graph(Env& env, const std::filesystem::path& dir, VamanaSources sources, bool try_load,
                                    bool save) {
    if (graph_) return;
    bool unsaved = false;
    install_graph(build_graph(env, dir, std::move(sources), try_load, save, &unsaved));
    // Must follow install_graph, which zeroes the tally. The minimum of 1 marks even an empty
    // graph as unsaved; at 0, save_graph would return without writing.
    if (unsaved) graph_unsaved_ = std::max<std::size_t>(graph_->len(), 1);
}

// First settles where each source's vector lives, then tries to extend the loaded file, and builds
// from nothing if there is no file, its dimension differs or too many of its nodes are foreign.
VamanaIndex CandidateIndex::build_graph(Env& env, const std::filesystem::path& dir, VamanaSources sources,
                                        bool try_load, bool save, bool* left_unsaved) const {
    const std::shared_ptr<PooledStore>& store = pipeline_->pooled_store();
    // Sources held by another store are copied out of it; those whose vector the pipeline
    // already holds (bit for bit) share its row.
    for (auto& [id, src] : sources) {
        if (src.slot == PooledStore::NO_SLOT || src.store == store.get()) continue;
        const std::span<const float> v = src.values();
        // Copied before the slot and store are cleared, since values() depends on them to find the
        // vector.
        src.vector.assign(v.begin(), v.end());
        src.slot = PooledStore::NO_SLOT;
        src.store = nullptr;
    }
    if (const PerTokenRetriever* pt = pipeline_->per_token()) {
        for (auto& [id, src] : sources) {
            if (src.slot != PooledStore::NO_SLOT || src.vector.empty()) continue;
            const PooledStore::Slot slot = pt->centroid_slot(id);
            if (slot == PooledStore::NO_SLOT) continue;
            const std::span<const float> held = store->vector(slot);
            if (held.size() == src.vector.size() &&
                std::memcmp(held.data(), src.vector.data(), held.size() * sizeof(float)) == 0) {
                src.slot = slot;
                src.store = store.get();
                // Swapping with an empty vector releases the memory, which clear() would keep
                // allocated for every source during the build.
                std::vector<float>().swap(src.vector);
            }
        }
    }
    std::optional<VamanaIndex> index;
    std::optional<VamanaIndex> loaded;
    if (try_load) loaded = VamanaIndex::load(env, dir, sources, {}, store);
    // The keys' pooled dimension once a key has fixed it; else the file's.
    const std::size_t dim = slb_dim_known_ ? slb_dim_ : loaded ? loaded->dim() : SLB_DEFAULT_DIM;
    std::vector<CellId> order;
    order.reserve(sources.size());
    for (const auto& [id, src] : sources)
        if (src.values().size() == dim) order.push_back(id);
    // Sorted so that nodes are inserted in id order, whatever order the map iterates in.
    std::sort(order.begin(), order.end());
    auto insert_into = [&](VamanaIndex& into, CellId id, const VamanaSource& src) {
        // A slot number means something only within its own store, so the row is shared when
        // source and graph use the same one; otherwise the values are passed.
        if (src.slot != PooledStore::NO_SLOT && src.store == into.store()) return into.insert_slot(id, src.slot, src.owner);
        return into.insert(id, src.values(), src.owner);
    };

    bool changed = true;
    if (loaded && loaded->dim() == dim) {
        // Nodes of cells no longer served (deleted since the file was written) have no vector
        // now: they stay as nodes that are never returned, unless there are so many that
        // routing through them would suffer.
        std::size_t foreign = 0;
        for (std::size_t node = 0; node < loaded->size(); ++node)
            if (!loaded->has_vector(node)) ++foreign;
        // With 100 nodes in the file, 25 foreign ones still pass (25 * 4 = 100) and 26 lead to a
        // rebuild.
        if (foreign * GRAPH_FOREIGN_FRACTION <= loaded->size()) {
            for (std::size_t node = 0; node < loaded->size(); ++node)
                if (!loaded->has_vector(node)) loaded->mark_dead(loaded->cell_id(node));
            // A file from before nodes were linked at insert may hold edge-less nodes.
            loaded->build();
            changed = false;
            // Cells the file already has do not report Inserted, so a file that lacks none leaves
            // `changed` false and is not written again.
            for (CellId id : order) {
                if (insert_into(*loaded, id, sources.at(id)) == VamanaIndex::InsertOutcome::Inserted) changed = true;
            }
            index = std::move(loaded);
        }
    }
    if (!index) {
        index.emplace(dim, VAMANA_MAX_DEGREE, VamanaBuildParams{}, store);
        for (CellId id : order) insert_into(*index, id, sources.at(id));
        index->build();
    }
    if (changed && save) index->save(env, dir);
    if (left_unsaved) *left_unsaved = changed && !save;
    return std::move(*index);
}

// All or nothing: a single cell without a slot gives nullopt. The sources hold a bare pointer to
// the pipeline's store, so they must be used before reset replaces the pipeline.
std::optional<VamanaSources> CandidateIndex::held_graph_sources(
    std::span<const std::pair<CellId, OwnerId>> cells) const {
    const PerTokenRetriever* pt = pipeline_->per_token();
    if (!pt) return std::nullopt;
    const PooledStore* store = pipeline_->pooled_store().get();
    VamanaSources sources;
    sources.reserve(cells.size());
    for (const auto& [id, owner] : cells) {
        const PooledStore::Slot slot = pt->centroid_slot(id);
        if (slot == PooledStore::NO_SLOT) return std::nullopt;
        VamanaSource& src = sources[id];
        src.owner = owner;
        src.slot = slot;
        src.store = store;
    }
    return sources;
}

void CandidateIndex::install_graph(VamanaIndex graph) {
    auto stage = std::make_unique<VamanaStage>(std::move(graph));
    // The pointer is taken before ownership moves to the pipeline, and graph_ is set before
    // apply_settings, which hands it to the per-token stage as candidate source.
    VamanaStage* raw = stage.get();
    pipeline_->push_stage(std::move(stage));
    graph_ = raw;
    graph_unsaved_ = 0;
    apply_settings();
}

bool CandidateIndex::graph_save_due() const {
    if (!graph_ || graph_unsaved_ == 0) return false;
    // In a graph of 800 nodes, 100 unsaved ones make it due (100 * 8 = 800), while 99 do not.
    return graph_unsaved_ * GRAPH_SAVE_FRACTION >= graph_->len();
}

void CandidateIndex::save_graph(Env& env, const std::filesystem::path& dir) {
    if (!graph_ || graph_unsaved_ == 0) return;
    graph_->index().save(env, dir);
    // Cleared only once save has returned, so an exception leaves the tally standing and a later
    // call tries again.
    graph_unsaved_ = 0;
}

}  // namespace kvl
