// Opening an engine directory and re-deriving the in-memory state from it (refresh).
//
// Refresh has the pack store read every stored cell's header once and decide which packs are
// served (live, not in the deletion log, and whole: a pack whose batch was cut short by a crash
// is left out); then it reads the keys of the served indexable cells once to rebuild the
// candidate index, and replays the links. Cells of deleted or torn packs are kept out of the
// stages, the hot-key cache and governance, exactly as after delete_pack.
#include <chrono>
#include <cmath>
#include <unordered_map>

#include "engine/engine.hpp"
#include "retrieval/key_view.hpp"

namespace kvl {

namespace {

// The files whose change another handle's state depends on (docs/formats.md).
bool is_engine_file(std::string_view name) {
    if (name.starts_with("segment_")) return true;
    for (const char* n : {"text_store.bin", "deletion_log.bin", "synaptic.kvl", "trace.wal", VAMANA_FILE_NAME,
                          kScheduleFileName, kBudgetFileName})
        if (name == n) return true;
    return false;
}

}  // namespace

std::unique_ptr<Engine> Engine::open(const fs::path& dir, EngineOptions options) {
    EngineMetrics& metrics = install_metrics_recorder();
    auto start = std::chrono::steady_clock::now();

    std::unique_ptr<Engine> e(new Engine());
    e->metrics_ = &metrics;
    e->options_ = options;
    e->env_ = options.env ? options.env : &Env::posix();
    Env& env = *e->env_;
    e->store_ = PackStore::open(env, dir, options.segment_size);
    e->adapters_.emplace(AdapterBank::open(env, dir));
    e->links_.emplace(env, dir);
    e->dir_ = dir;
    e->schedule_ = load_schedule(env, dir);
    e->refresh();
    // Taken by the handle that becomes the writer (claim_writer): a reading handle, or one on a
    // read-only file system, writes nothing into the directory.
    e->reserve_.emplace(env, dir, options.space_reserve_bytes);

    metrics.engine_open_seconds.observe_duration(std::chrono::steady_clock::now() - start);
    return e;
}

std::unique_ptr<Engine> Engine::open_with_write_buffer(const fs::path& dir, std::size_t max_batch_size,
                                                       std::uint64_t max_idle_ms, Env* env) {
    EngineOptions options;
    options.env = env;
    auto e = open(dir, options);
    e->write_buffer_.emplace();
    e->write_buffer_->pending.reserve(std::min<std::size_t>(max_batch_size, 1u << 16));
    e->write_buffer_->max_batch_size = max_batch_size;
    e->write_buffer_->max_idle_ms = max_idle_ms;
    return e;
}

std::uint64_t Engine::issue_offset() {
    const std::uint64_t issued = store_->durability()->issue();
    metrics_->issued_offset.set(static_cast<double>(issued));
    return issued;
}

void Engine::mark_issued_durable() {
    DurabilityTracker& d = *store_->durability();
    d.mark_durable(d.issued_offset());
    metrics_->durable_offset.set(static_cast<double>(d.durable_offset()));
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
    // The graph's latest nodes, so that the next open loads it whole instead of extending it;
    // only the writer's (a reader's graph stays in memory). The lock goes last, with writer_.
    if (holds_writer_lock()) {
        try {
            index_.save_graph(*env_, dir_);
        } catch (...) {
        }
    }
}

void Engine::close() {
    flush_buffer();
    if (holds_writer_lock()) {
        try {
            index_.save_graph(*env_, dir_);
        } catch (...) {
            // Derived from durable records: the next open rebuilds or extends it.
        }
    }
    writer_.reset();
}

void Engine::claim_writer() {
    if (holds_writer_lock()) return;
    writer_.reset();  // a lock inherited from the process this one was forked from
    std::optional<LockRecord> previous;
    WriterLock lock = WriterLock::acquire(*env_, dir_, previous);
    DirStamp now = stamp_directory(*env_, dir_, &is_engine_file);
    now.lock = previous;
    const bool current = seen_.unchanged_in(now);
    writer_.emplace(std::move(lock));
    // Taken when there is room; a writer on a full device goes ahead without one.
    reserve_->ensure();
    if (current) {
        note_whole_files();  // the lock file may be new
        return;
    }
    // Another handle changed the directory since this one last looked: its ids, records and
    // deletions are taken in before this handle changes anything.
    try {
        refresh();
    } catch (...) {
        writer_.reset();
        throw;
    }
}

void Engine::store_adapter(const AdapterEntry& entry) {
    claim_writer();
    adapters_->store(entry);
}

void Engine::forget_cells(const std::vector<CellId>& cells) {
    for (CellId id : cells) {
        index_.remove(id);
        governance_.erase(id);
    }
}

void Engine::refresh() {
    // What this refresh reads, stamped before it reads: a change made meanwhile shows as a
    // difference at the next claim_writer. The writer itself needs no stamp.
    seen_ = DirStamp{};
    DirStamp stamp = holds_writer_lock() ? DirStamp{} : stamp_directory(*env_, dir_, &is_engine_file);
    // The budgets first: a damaged settings file fails the refresh before anything changes.
    BudgetSettings budget = load_budget_settings(*env_, dir_);
    // The whole-file schedule and the adapter log as another handle may have left them: a change
    // made from a stale copy would drop theirs.
    Schedule schedule = load_schedule(*env_, dir_);
    AdapterBank adapters = AdapterBank::open(*env_, dir_);
    const std::vector<CellMeta> metas = store_->reload();
    budget_ = std::move(budget);
    schedule_ = std::move(schedule);
    adapters_.emplace(std::move(adapters));
    PackId max_pack = 0;
    for (const CellMeta& m : metas)
        if (m.pack_id != NO_PACK) max_pack = std::max(max_pack, m.pack_id);

    // Which cells this handle already governs keep their (decayed) entries.
    std::unordered_set<CellId> known;
    known.reserve(governance_.size());
    governance_.for_each_id([&](CellId id) { known.insert(id); });

    // The graph is rebuilt from its file below: what was linked since the last save goes there
    // first, so that the file is found whole instead of being extended. A failure here costs
    // only that extension, so it does not fail the refresh. Only the writer writes the file.
    if (holds_writer_lock()) {
        try {
            index_.save_graph(*env_, dir_);
        } catch (const Error&) {
        }
    }
    index_.reset();

    // Governance: new cells get their stored values; deleted or torn ones lose everything.
    std::vector<CellId> fresh, again;  // served indexable cells, unknown then known, ascending
    std::vector<OwnerId> fresh_owner, again_owner;
    for (const CellMeta& m : metas) {
        next_cell_id_ = std::max(next_cell_id_, m.id + 1);
        if (!store_->serves(m)) {
            index_.forget_hot(m.id);
            governance_.erase(m.id);
            continue;
        }
        const bool is_known = known.count(m.id) != 0;
        if (!is_known)
            governance_.set(m.id, {std::isnan(m.importance) ? 0.0f : std::clamp(m.importance, 0.0f, 100.0f), 0.0f, m.tier});
        if (!is_indexable(m)) continue;
        (is_known ? again : fresh).push_back(m.id);
        (is_known ? again_owner : fresh_owner).push_back(m.owner);
    }

    // The graph index, when this refresh activates it, covers exactly the cells indexed here
    // (the served indexable ones): their pooled vectors are kept from this pass instead of
    // reading every header and key a second time.
    const bool graph_due = store_->cell_count() >= options_.vamana_threshold;
    VamanaSources sources;
    const std::size_t n_fresh = fresh.size();
    fresh.insert(fresh.end(), again.begin(), again.end());
    fresh_owner.insert(fresh_owner.end(), again_owner.begin(), again_owner.end());
    if (graph_due) sources.reserve(fresh.size());
    // Token counts of the keys read here anyway: the recomputation cost a byte budget weighs.
    std::unordered_map<CellId, std::uint64_t> tokens;
    index_.rebuild_from(
        fresh, fresh_owner, n_fresh,
        [this, &tokens](std::span<const CellId> ids, const std::function<void(std::size_t, std::vector<float>&&)>& fn) {
            store_->for_each_key(ids, [&](std::size_t i, std::vector<float>&& key) {
                tokens[ids[i]] = KeyView::parse(key).n_tokens();
                fn(i, std::move(key));
            });
        },
        graph_due ? &sources : nullptr);

    links_->reload();
    next_pack_id_ = std::max({next_pack_id_, max_pack + 1, store_->highest_pack_id() + 1, PackId{1}});
    maybe_activate_graph(true, graph_due ? &sources : nullptr);
    rebuild_space(metas, tokens);
    note_whole_files();
    publish_disk_metrics();
    seen_ = std::move(stamp);
}

void Engine::save_graph_if_due() {
    // Nodes still waiting for their edges would be saved without them: due again once linked.
    // A handle without the writer lock keeps its graph in memory.
    if (!holds_writer_lock() || !index_.graph_save_due() || index_.graph_links_pending()) return;
    // The write that got here is durable, and the graph file is derived from it: a failed
    // rewrite must not fail the write. The graph stays unsaved, so the rewrite is tried again at
    // the next due point, and flush and close (or a rebuild or extension at the next open) make
    // up for it.
    try {
        index_.save_graph(*env_, dir_);
        note_whole_files();
    } catch (const Error&) {
    }
}

void Engine::maybe_activate_graph(bool at_refresh, VamanaSources* known) {
    if (index_.graph_active()) {
        if (!at_refresh && !defer_graph_saves_) save_graph_if_due();
        return;
    }
    if (!at_refresh && defer_graph_activation_) return;
    if (store_->cell_count() < options_.vamana_threshold) return;
    VamanaSources read_back;
    if (!known) {
        read_back = graph_sources();
        known = &read_back;
    }
    // A refresh of a handle without the writer lock builds the graph in memory only, left
    // unsaved for the writer it may become.
    index_.activate_graph(*env_, dir_, std::move(*known), at_refresh, /*save=*/holds_writer_lock());
    note_whole_files();
}

VamanaSources Engine::graph_sources() const {
    // The rows the pipeline holds when it holds every served cell's: a stored key may be a lossy
    // copy, which the graph would rank by and keep a second row for.
    if (auto held = index_.held_graph_sources(store_->served_indexable())) return std::move(*held);
    return served_graph_sources();
}

VamanaSources Engine::served_graph_sources() const {
    // The graph covers exactly what the engine serves: its served indexable cells.
    const auto cells = store_->served_indexable();
    std::vector<CellId> ids;
    ids.reserve(cells.size());
    for (const auto& [id, _] : cells) ids.push_back(id);
    VamanaSources sources;
    sources.reserve(ids.size());
    store_->for_each_key(ids, [&](std::size_t i, std::vector<float>&& key) {
        auto pooled = pooled_vector(key);
        sources.emplace(ids[i], VamanaSource{cells[i].second, pooled ? std::move(*pooled) : std::vector<float>()});
    });
    return sources;
}

bool Engine::graph_activation_due() const {
    return !index_.graph_active() && store_->cell_count() >= options_.vamana_threshold;
}

std::optional<VamanaIndex> Engine::build_graph_beside_readers() const {
    if (!graph_activation_due()) return std::nullopt;
    // The rows the pipeline holds, not the keys read back: a stored key may be a lossy copy, and
    // a row of its own would have to be added to the store readers read.
    std::optional<VamanaSources> sources = index_.held_graph_sources(store_->served_indexable());
    if (!sources) return std::nullopt;
    return index_.build_graph(*env_, dir_, std::move(*sources), /*try_load=*/false);
}

void Engine::activate_graph_if_due() {
    if (!graph_activation_due()) return;
    index_.activate_graph(*env_, dir_, graph_sources(), /*try_load=*/false);
    note_whole_files();
}

void Engine::install_graph(VamanaIndex graph) {
    if (index_.graph_active()) return;
    index_.install_graph(std::move(graph));
    note_whole_files();
}

}  // namespace kvl
