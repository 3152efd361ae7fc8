// The engine: the front of one engine directory. It keeps the operations callers use (pack
// writes and reads, cells, governance, links, owners, status, snapshots, schedules) and
// delegates them to its services, each in its own header:
//   pack store (pack_store.hpp)         segments, pack directory, texts, deletions, offsets;
//   candidate index (candidate_index.hpp) retrieval pipeline, hot-key cache, graph index;
//   governance (governance.hpp)         importance, decay, tiers, eviction choice;
//   links (links.hpp)                   the typed links between packs and cells;
//   lifecycle (src/lifecycle/)          snapshot archives, checkpoints, schedules, maintenance.
// The front itself owns the ids, the write buffer, refresh (re-deriving every service's state
// from the directory) and the order of the steps: the durable change first, then memory.
//
// Threads: the record is not synchronised itself. The binding holds it behind one reader/writer
// lock (the engine guard): operations documented "shared" may run in parallel; every other
// operation needs exclusive access. Inside shared operations only governance entries (each
// behind its own mutex), the hot-key cache's access stamps and the token caches change, each
// under its own lock. The text store and the durability tracker are shared handles that are
// safe without the guard.
//
// Failures: operations throw kvl::Error and leave the state their documentation describes;
// nothing here catches and hides an error except where noted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/cell.hpp"
#include "core/error.hpp"
#include "core/ids.hpp"
#include "engine/candidate_index.hpp"
#include "engine/fingerprint_cache.hpp"
#include "engine/governance.hpp"
#include "engine/links.hpp"
#include "engine/metrics.hpp"
#include "engine/pack_store.hpp"
#include "engine/salience.hpp"
#include "lifecycle/schedule_store.hpp"
#include "lifecycle/checkpoint.hpp"
#include "lifecycle/snapshot.hpp"
#include "retrieval/retrieval_key.hpp"
#include "storage/adapter_bank.hpp"

namespace kvl {

namespace fs = std::filesystem;

inline constexpr std::uint64_t DEFAULT_VAMANA_THRESHOLD = 10000;
inline constexpr float DEFAULT_AUTO_LINK_THRESHOLD = 250.0f;

struct EngineOptions {
    std::uint64_t segment_size = DEFAULT_SEGMENT_SIZE;
    std::uint64_t vamana_threshold = DEFAULT_VAMANA_THRESHOLD;
};

struct PackWrite {
    OwnerId owner = 0;
    std::vector<float> retrieval_key;
    std::vector<LayerPayload> layer_payloads;
    float salience = 0.0f;
    // How the effective salience is found; the engine resolves it against the key when it
    // accepts the write.
    SalienceMode salience_mode = SalienceMode::Given;
    std::optional<std::string> text;
    // Set by the engine from its value precision when it accepts the write.
    ValuePrecision value_precision = ValuePrecision::Q4;
};

struct PackReadResult {
    PackId pack_id = 0;
    OwnerId owner = 0;
    float score = 0.0f;
    Tier tier = Tier::Draft;
    std::vector<LayerPayload> layers;  // ascending layer index, equal indices in cell order
    std::optional<std::string> text;
};

struct FusedPackResult {
    PackReadResult result;
    double rrf_score = 0.0;
};

struct AutoLinkResult {
    PackId pack_id = 0;
    std::vector<PackId> linked;
};

struct CellWrite {
    OwnerId owner = 0;
    LayerIndex layer = 0;
    std::vector<float> key;
    std::vector<float> value;
    float salience = 0.0f;
    std::optional<CellId> parent;
};

struct CellReadResult {
    Cell cell;  // as read back from storage
    float score = 0.0f;
    Tier tier = Tier::Draft;  // the governance tier used for scoring
};

struct EngineStatus {
    std::uint64_t cell_count = 0;
    std::uint64_t pack_count = 0;
    std::uint64_t segment_count = 0;
    std::uint64_t slb_occupancy = 0;
    std::uint64_t slb_capacity = 0;
    bool vamana_active = false;
    std::uint64_t pipeline_stages = 0;
    std::uint64_t governance_entries = 0;
    std::uint64_t trace_edges = 0;
    std::uint64_t arena_bytes = 0;
    std::uint64_t arena_bytes_per_cell = 0;
};

// Packs written while a streaming write buffer is installed wait here until a flush.
struct PendingPack {
    PackWrite write;
    PackId pack_id = 0;
};

struct WriteBuffer {
    std::vector<PendingPack> pending;
    std::size_t max_batch_size = 0;
    std::uint64_t max_idle_ms = 0;  // stored, without effect
};

// Benchmarks time the phases of a read (retrieval, grouping, layer loading) through this;
// defined only by them.
struct EngineProbe;

class Engine {
public:
    // Opens (creating when absent) and loads the directory. Throws the component's error.
    static std::unique_ptr<Engine> open(const fs::path& dir, EngineOptions options = {});
    // open() with default sizes, then an empty write buffer.
    static std::unique_ptr<Engine> open_with_write_buffer(const fs::path& dir, std::size_t max_batch_size,
                                                          std::uint64_t max_idle_ms);
    // Packs still pending in the write buffer are written (errors dropped) rather than lost.
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // ---- open and refresh (open_refresh.cpp) ----
    void refresh();  // exclusive
    bool has_vamana() const { return index_.graph_active(); }
    std::size_t pipeline_stage_count() const { return index_.stage_count(); }
    std::uint64_t durable_offset() const { return store_->durability()->durable_offset(); }
    std::uint64_t issued_offset() const { return store_->durability()->issued_offset(); }
    const fs::path& dir() const { return dir_; }
    std::shared_ptr<TextStore> text_store() const { return store_->text_store(); }
    std::shared_ptr<DurabilityTracker> durability() const { return store_->durability(); }

    // ---- pack writes (pack_write.cpp), exclusive ----
    // Lent payloads (LayerPayload::lent) and the token matrix are read during the call only.
    PackId mem_write_pack(PackWrite write);
    PackId mem_write_pack_tokens(OwnerId owner, std::span<const float> tokens, std::uint64_t n_tokens, std::uint64_t dim,
                                 std::vector<LayerPayload> payloads, float salience, std::optional<std::string> text,
                                 SalienceMode salience_mode = SalienceMode::Given);
    std::vector<PackId> mem_write_batch_packs(std::vector<PackWrite> writes);
    void flush_buffer();
    std::size_t add_view_keys(PackId pack, const std::vector<std::vector<float>>& keys);
    std::size_t view_count(PackId pack) const;
    void set_pack_text(PackId pack, std::string text);
    void set_pack_texts(std::vector<std::pair<PackId, std::string>> entries);

    // ---- pack reads (pack_read.cpp), shared unless noted ----
    std::vector<PackReadResult> mem_read_pack(std::span<const float> query, std::size_t k,
                                              std::optional<OwnerId> owner) const;
    std::vector<FusedPackResult> mem_read_multi_layer(const std::vector<std::vector<float>>& queries, std::size_t k,
                                                      std::optional<OwnerId> owner, std::uint32_t rrf_k) const;
    std::vector<PackReadResult> mem_read_pack_with_trace_boost(std::span<const float> query, std::size_t k,
                                                               std::optional<OwnerId> owner, float boost_factor) const;
    std::vector<PackReadResult> mem_read_pack_with_trace_boost_and_follow(std::span<const float> query, std::size_t k,
                                                                          std::optional<OwnerId> owner,
                                                                          float boost_factor) const;
    PackReadResult load_pack_by_id(PackId pack) const;
    // One mem_read_pack per query, in input order, with the results and side effects of separate
    // calls; the first error fails the whole batch.
    struct BatchQuery {
        std::vector<float> query;
        std::size_t k = 0;
        std::optional<OwnerId> owner;
    };
    std::vector<std::vector<PackReadResult>> mem_read_pack_batch(const std::vector<BatchQuery>& queries) const;
    AutoLinkResult mem_write_pack_with_auto_link(PackWrite write, float threshold);  // exclusive

    // ---- cells (cells.cpp) ----
    CellId mem_write(CellWrite write);                                    // exclusive
    std::vector<CellId> mem_write_batch(std::vector<CellWrite> writes);  // exclusive
    std::vector<CellReadResult> mem_read(std::span<const float> query, std::size_t k,
                                         std::optional<OwnerId> owner);  // exclusive (hot-key promotion)
    std::vector<CellReadResult> mem_read_tokens(std::span<const float> tokens, std::uint64_t n_tokens,
                                                std::uint64_t dim, std::size_t k, std::optional<OwnerId> owner);
    std::size_t cell_count() const { return store_->cell_count(); }

    // ---- governance (governance_ops.cpp) ----
    std::optional<float> cell_importance(CellId cell) const;
    std::optional<Tier> cell_tier(CellId cell) const;
    std::optional<float> pack_importance(PackId pack) const;
    void advance_days(float days);                                                   // exclusive
    std::size_t evict_draft_packs(float threshold, std::optional<OwnerId> owner);  // exclusive
    std::size_t sweep_now(float hours, float threshold);                           // exclusive

    // ---- links between packs (links.cpp) ----
    void add_pack_edge(PackId a, PackId b, EdgeType type);  // exclusive
    std::vector<PackId> pack_links_by_type(PackId pack, std::uint8_t type) const;
    std::vector<PackId> pack_links(PackId pack) const { return pack_links_by_type(pack, ANY_EDGE_TYPE); }
    std::vector<CellId> trace_ancestors(CellId cell) const;

    // ---- packs: owners, listing, deletion, status (packs.cpp) ----
    void delete_pack(PackId pack);                 // exclusive
    std::size_t delete_owner(OwnerId owner);       // exclusive
    std::vector<OwnerId> list_owners() const;
    bool owner_exists(OwnerId owner) const;
    std::vector<PackRow> list_packs(std::optional<OwnerId> owner) const;
    bool pack_exists(PackId pack) const { return store_->packs().contains(pack); }
    std::size_t pack_count() const { return store_->packs().size(); }
    EngineStatus status() const;
    void flush();  // exclusive
    CompactionStats compact();  // exclusive

    // ---- retrieval configuration (config.cpp) ----
    void set_refinement_mode(std::unique_ptr<RefinementStrategy> strategy);  // exclusive
    std::string refinement_mode() const;
    void set_token_reweighting(bool enabled);  // exclusive
    bool token_reweighting() const { return index_.token_reweighting(); }
    // How per-token reads score a cell from its token-pair scores; not persisted.
    void set_scoring_rule(ScoringRule rule);  // exclusive
    ScoringRule scoring_rule() const { return index_.scoring_rule(); }
    // How the layer payloads of packs accepted from now on are stored (keys stay 4-bit); not
    // persisted: every reader reads all precisions, an engine starts at Q4.
    void set_value_precision(ValuePrecision precision) { value_precision_ = precision; }  // exclusive
    ValuePrecision value_precision() const { return value_precision_; }
    RetrievalKeyState& retrieval_keys() { return retrieval_keys_; }  // exclusive for changes
    const RetrievalKeyState& retrieval_keys() const { return retrieval_keys_; }

    // ---- fingerprint cache (fingerprint.cpp) ----
    void set_fingerprint_capacity(std::size_t capacity);  // exclusive
    std::optional<PackId> fingerprint_get(std::uint64_t fp);  // exclusive (reorders)
    void fingerprint_put(std::uint64_t fp, PackId pack);      // exclusive
    void fingerprint_release(std::uint64_t fp);               // exclusive
    std::size_t fingerprint_len() const { return fingerprints_ ? fingerprints_->size() : 0; }

    // ---- adapters ----
    AdapterBank& adapter_bank() { return *adapters_; }
    const AdapterBank& adapter_bank() const { return *adapters_; }

    // ---- schedule (the firing lives with the scheduled actions) ----
    Schedule& schedule() { return schedule_; }
    const Schedule& schedule() const { return schedule_; }

    // ---- snapshots (snapshot_ops.cpp) ----
    // Drains the write buffer, syncs every component, archives the directory to out_path
    // (exclusive). `create` says whether an existing file at out_path is replaced or refused.
    SnapshotManifest snapshot(const fs::path& out_path, ArchiveCreate create = ArchiveCreate::Truncate);
    // Verifies and unpacks in_path into target_dir, then opens an engine there with the default
    // options (the snapshotted engine's options are not in the archive).
    static std::unique_ptr<Engine> restore_from(const fs::path& in_path, const fs::path& target_dir);
    // The next checkpoint of the label in the repository (exclusive); the errors of snapshot.
    CheckpointInfo save_checkpoint(const CheckpointRepository& repo, const std::string& label);
    // restore_from with the label's latest checkpoint.
    static std::unique_ptr<Engine> restore_checkpoint(const CheckpointRepository& repo, const std::string& label,
                                                      const fs::path& target_dir);

    // ---- scheduled actions (schedule.cpp) ----
    std::uint64_t schedule_evict_draft(UnixInstant fires_at, OwnerId owner, float threshold);  // exclusive
    bool cancel_scheduled(std::uint64_t id);                                                   // exclusive
    std::vector<ScheduleEntry> list_scheduled() const;
    std::size_t fire_due_scheduled(UnixInstant now);  // exclusive

private:
    friend struct EngineProbe;
    Engine() = default;

    // open_refresh.cpp
    // Durability offsets, with their gauges.
    std::uint64_t issue_offset();
    void mark_issued_durable();
    // Activates the graph stage once the store holds enough cells. `known`: the pooled vectors
    // of the served indexable cells when the caller already has them (refresh), else read back.
    void maybe_activate_graph(bool at_refresh, const VamanaSources* known = nullptr);
    // Takes a pack or cell out of retrieval and governance (after the store has deleted it).
    void forget_cells(const std::vector<CellId>& cells);
    // pack_write.cpp
    void build_pack_cells(PackWrite& w, PackId pack, std::uint64_t now_ns, std::vector<Cell>& out);
    void write_pending(std::vector<PendingPack> batch);
    void register_pack(const PackWrite& w, PackId pack, std::span<const Cell> cells);
    // pack_read.cpp
    struct PackCandidate {
        PackId pack_id;
        CellId matched;
        OwnerId owner;
        float raw_score;
        std::vector<CellId> cells;
    };
    // pipeline_answer: the pipeline's hits for a per-token query, when a batch already has them.
    std::vector<Hit> candidate_cells(std::span<const float> query, std::size_t n, std::optional<OwnerId> owner,
                                     std::vector<Hit>* pipeline_answer = nullptr) const;
    std::vector<PackReadResult> read_packs(std::span<const float> query, std::size_t k, std::optional<OwnerId> owner,
                                           std::vector<Hit>* pipeline_answer) const;
    std::vector<PackCandidate> group_into_packs(std::vector<Hit> hits, std::size_t k,
                                                std::optional<OwnerId> owner) const;
    // cells.cpp
    void index_written_cell(const Cell& c, const std::optional<CellId>& parent);

    fs::path dir_;
    EngineOptions options_;
    EngineMetrics* metrics_ = nullptr;  // process-wide, outlives every engine
    // Services.
    std::unique_ptr<PackStore> store_;
    CandidateIndex index_;
    GovernanceTable governance_;
    std::optional<Links> links_;
    // Smaller parts the front keeps itself.
    std::optional<AdapterBank> adapters_;
    Schedule schedule_;
    std::optional<WriteBuffer> write_buffer_;
    RetrievalKeyState retrieval_keys_;
    std::optional<FingerprintCache> fingerprints_;
    ValuePrecision value_precision_ = ValuePrecision::Q4;
    CellId next_cell_id_ = 0;
    PackId next_pack_id_ = 0;
};

}  // namespace kvl
