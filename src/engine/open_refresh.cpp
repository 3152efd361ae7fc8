// Opening an engine directory and re-deriving the in-memory state from it (refresh).
//
// Refresh reads every stored cell's header once, decides which packs are served (live, not in
// the deletion log, and whole: a pack whose batch was cut short by a crash is left out), and
// then reads the keys of the served indexable cells once to rebuild the retrieval stages. Cells
// of deleted or torn packs are kept out of the stages, the hot-key cache and governance, exactly
// as after delete_pack.
#include <chrono>
#include <cmath>
#include <unordered_map>

#include "engine/engine.hpp"
#include "retrieval/key_view.hpp"

namespace kvl {

namespace {

bool is_indexable(const CellMeta& m) { return m.pack_id == NO_PACK || m.layer == KEY_ONLY_LAYER; }

}  // namespace

std::unique_ptr<Engine> Engine::open(const fs::path& dir, EngineOptions options) {
    EngineMetrics& metrics = install_metrics_recorder();
    auto start = std::chrono::steady_clock::now();

    std::unique_ptr<Engine> e(new Engine());
    e->metrics_ = &metrics;
    e->options_ = options;
    e->pool_ = SegmentStore::open(dir, options.segment_size);
    e->adapters_.emplace(AdapterBank::open(dir));
    e->link_log_.emplace(LinkLog::open(dir));
    e->text_store_ = TextStore::open(dir);
    e->deletion_log_.emplace(DeletionLog::open(dir));
    e->pipeline_ = std::make_unique<RetrievalPipeline>(RetrievalPipeline::build());
    e->slb_ = std::make_unique<Slb>(SLB_CAPACITY, SLB_DEFAULT_DIM);
    e->dir_ = dir;
    e->schedule_ = load_schedule(dir);
    e->durability_ = std::make_shared<DurabilityTracker>();
    e->refinement_ = parse_refinement_mode("none");
    e->refresh();

    metrics.engine_open_seconds.observe_duration(std::chrono::steady_clock::now() - start);
    return e;
}

std::unique_ptr<Engine> Engine::open_with_write_buffer(const fs::path& dir, std::size_t max_batch_size,
                                                       std::uint64_t max_idle_ms) {
    auto e = open(dir);
    e->write_buffer_.emplace();
    e->write_buffer_->pending.reserve(std::min<std::size_t>(max_batch_size, 1u << 16));
    e->write_buffer_->max_batch_size = max_batch_size;
    e->write_buffer_->max_idle_ms = max_idle_ms;
    return e;
}

std::uint64_t Engine::issue_offset() {
    const std::uint64_t issued = durability_->issue();
    metrics_->issued_offset.set(static_cast<double>(issued));
    return issued;
}

void Engine::mark_issued_durable() {
    durability_->mark_durable(durability_->issued_offset());
    metrics_->durable_offset.set(static_cast<double>(durability_->durable_offset()));
}

Engine::~Engine() {
    // Packs a caller handed to the write buffer were promised a write; losing them silently at
    // release would be data loss. Errors have nowhere to go here and are dropped.
    if (write_buffer_ && !write_buffer_->pending.empty()) {
        try {
            flush_buffer();
        } catch (...) {
        }
    }
}

void Engine::rebuild_pipeline() {
    pipeline_ = std::make_unique<RetrievalPipeline>(RetrievalPipeline::build());
    if (auto* pt = pipeline_->per_token()) {
        pt->set_token_reweighting(token_reweighting_);
        pt->set_scoring_rule(scoring_rule_);
    }
    vamana_active_ = false;
}

void Engine::adopt_slb_dim(std::span<const float> key) {
    if (slb_dim_known_) return;
    auto pooled = pooled_vector(key);
    slb_dim_known_ = true;
    slb_dim_ = pooled ? pooled->size() : 0;
    slb_ = std::make_unique<Slb>(SLB_CAPACITY, slb_dim_);
}

void Engine::index_cell(CellId id, OwnerId owner, std::span<const float> key) {
    index_cell(id, owner, key, pooled_vector(key));
}

void Engine::index_cell(CellId id, OwnerId owner, std::span<const float> key,
                        const std::optional<std::vector<float>>& pooled) {
    pipeline_->insert(id, owner, key);
    slb_->insert(id, owner, pooled ? std::span<const float>(*pooled) : std::span<const float>());
}

void Engine::unindex_cell(CellId id) {
    pipeline_->remove(id);
    slb_->remove(id);
}

void Engine::refresh() {
    pool_->refresh();
    // The side logs first: whether a pack is still served decides what gets indexed.
    text_store_->reload();
    deletion_log_->reload();

    const std::vector<CellId> ids = pool_->cell_ids();
    const std::vector<CellMeta> metas = read_cell_meta(*pool_, ids);

    // Pack directory from every stored pack cell.
    PackDirectory dir;
    PackId max_pack = 0;
    std::unordered_map<PackId, std::uint32_t> batch_cells;  // cells of the pack's write batch on disk
    for (const CellMeta& m : metas) {
        if (m.pack_id == NO_PACK) continue;
        dir.add_cell_unsorted(m.pack_id, m.owner, m.id);
        max_pack = std::max(max_pack, m.pack_id);
        if (m.view_marker != VIEW_MARKER) ++batch_cells[m.pack_id];
    }
    dir.finish_bulk_load();
    const PackId pack_candidate = max_pack + 1;

    // Packs that are not served: deleted ones, and packs whose key cell announces more batch
    // cells than reached the disk (a write torn by a crash, never acknowledged).
    std::unordered_set<PackId> unserved(deletion_log_->ids().begin(), deletion_log_->ids().end());
    {
        std::unordered_map<CellId, const CellMeta*> by_id;
        by_id.reserve(metas.size());
        for (const CellMeta& m : metas) by_id.emplace(m.id, &m);
        for (const auto& [pack, cells] : dir.packs()) {
            const CellMeta* key = by_id.at(cells.front());
            if (key->layer == KEY_ONLY_LAYER && key->view_marker != VIEW_MARKER && key->reserved != 0 &&
                batch_cells[pack] < key->reserved)
                unserved.insert(pack);
        }
    }
    for (PackId p : unserved) {
        dir.erase(p);
        text_store_->remove(p);
    }

    // Which cells this handle already governs keep their (decayed) entries.
    std::unordered_set<CellId> known;
    known.reserve(governance_.size());
    governance_.for_each_id([&](CellId id) { known.insert(id); });

    rebuild_pipeline();

    // Governance: new cells get their stored values; deleted or torn ones lose everything.
    std::vector<CellId> fresh, again;  // served indexable cells, unknown then known, ascending
    std::vector<OwnerId> fresh_owner, again_owner;
    for (const CellMeta& m : metas) {
        next_cell_id_ = std::max(next_cell_id_, m.id + 1);
        const bool is_served = m.pack_id == NO_PACK || dir.contains(m.pack_id);
        const bool is_known = known.count(m.id) != 0;
        if (!is_served) {
            slb_->remove(m.id);
            governance_.erase(m.id);
            continue;
        }
        if (m.pack_id == NO_PACK) loose_cells_.insert(m.id);
        if (!is_known) governance_.set(m.id, {std::isnan(m.importance) ? 0.0f : std::clamp(m.importance, 0.0f, 100.0f), 0.0f, m.tier});
        if (!is_indexable(m)) continue;
        (is_known ? again : fresh).push_back(m.id);
        (is_known ? again_owner : fresh_owner).push_back(m.owner);
    }

    // The graph index, when this refresh activates it, covers exactly the cells indexed here
    // (the served indexable ones): their pooled vectors are kept from this pass instead of
    // reading every header and key a second time.
    const bool vamana_due = pool_->cell_count() >= options_.vamana_threshold;
    VamanaSources sources;
    // The first new indexable cell fixes the hot-key cache's dimension.
    const std::size_t n_fresh = fresh.size();
    fresh.insert(fresh.end(), again.begin(), again.end());
    fresh_owner.insert(fresh_owner.end(), again_owner.begin(), again_owner.end());
    if (vamana_due) sources.reserve(fresh.size());
    // Every cell below goes into the hot-key cache, each newer than the last. Into an empty cache
    // that leaves exactly the last `capacity` cells, in this order, whatever came before them;
    // the earlier ones would only be added and evicted again (each eviction scans every slot the
    // cache ever had), so they are left out.
    std::size_t slb_from = 0;
    for_each_key(*pool_, fresh, [&](std::size_t i, std::vector<float>&& key) {
        auto pooled = pooled_vector(key);
        if (i == 0 && n_fresh > 0) {
            const std::size_t d = pooled ? pooled->size() : 0;
            if (d != slb_->dim()) slb_ = std::make_unique<Slb>(SLB_CAPACITY, d);
            slb_dim_known_ = true;
            slb_dim_ = d;
        } else if (!slb_dim_known_) {
            slb_dim_known_ = true;
            slb_dim_ = pooled ? pooled->size() : 0;
        }
        if (i == 0 && slb_->occupancy() == 0 && slb_->capacity() > 0 && fresh.size() > slb_->capacity())
            slb_from = fresh.size() - slb_->capacity();
        if (i >= slb_from) {
            index_cell(fresh[i], fresh_owner[i], key, pooled);
        } else {
            pipeline_->insert(fresh[i], fresh_owner[i], key);
        }
        if (vamana_due)
            sources.emplace(fresh[i], VamanaSource{fresh_owner[i], pooled ? std::move(*pooled) : std::vector<float>()});
    });

    // Trace graph from the log.
    std::vector<Link> edges = link_log_->replay();
    link_graph_.rebuild(edges);

    packs_ = std::move(dir);
    next_pack_id_ = std::max({next_pack_id_, pack_candidate, PackId{1}});

    maybe_activate_vamana(true, vamana_due ? &sources : nullptr);

    if (!edges.empty()) {
        try {
            link_log_->sync();
        } catch (const Error& err) {
            throw err.kind() == ErrorKind::WalRecovery ? err : Error::wal_recovery(err.text(0));
        }
    }
}

// Served indexable cells with their owners and pooled vectors, read from storage: the graph
// index covers exactly what the engine serves.
VamanaSources Engine::served_pooled_vectors() const {
    std::vector<CellId> ids;
    std::vector<OwnerId> owners;
    for (const CellMeta& m : read_cell_meta(*pool_, pool_->cell_ids())) {
        if (!is_indexable(m) || (m.pack_id != NO_PACK && !packs_.contains(m.pack_id))) continue;
        ids.push_back(m.id);
        owners.push_back(m.owner);
    }
    VamanaSources out;
    out.reserve(ids.size());
    for_each_key(*pool_, ids, [&](std::size_t i, std::vector<float>&& key) {
        auto pooled = pooled_vector(key);
        out.emplace(ids[i], VamanaSource{owners[i], pooled ? std::move(*pooled) : std::vector<float>()});
    });
    return out;
}

void Engine::maybe_activate_vamana(bool at_refresh, const VamanaSources* known) {
    if (vamana_active_ || pool_->cell_count() < options_.vamana_threshold) return;
    VamanaSources read_back;
    if (!known) {
        read_back = served_pooled_vectors();
        known = &read_back;
    }
    const VamanaSources& sources = *known;
    if (at_refresh) {
        // An index file over another set of cells (for example one that also held layer cells)
        // is discarded and rebuilt.
        if (auto loaded = VamanaIndex::load(dir_, sources); loaded && loaded->size() == sources.size()) {
            pipeline_->push_stage(std::make_unique<VamanaStage>(std::move(*loaded)));
            vamana_active_ = true;
            return;
        }
    }
    const std::size_t dim = slb_dim_known_ ? slb_dim_ : SLB_DEFAULT_DIM;
    VamanaIndex index(dim, VAMANA_MAX_DEGREE);
    std::vector<CellId> order;
    order.reserve(sources.size());
    for (const auto& [id, _] : sources) order.push_back(id);
    std::sort(order.begin(), order.end());
    for (CellId id : order) {
        const VamanaSource& src = sources.at(id);
        if (src.vector.size() == dim) index.insert(id, src.vector, src.owner);
    }
    index.build();
    index.save(dir_);
    pipeline_->push_stage(std::make_unique<VamanaStage>(std::move(index)));
    vamana_active_ = true;
}

}  // namespace kvl
