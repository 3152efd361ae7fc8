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
// lock (the engine guard) and two mutexes (guarded_engine.hpp): operations documented "shared"
// may run in parallel; every other operation needs exclusive access, except the store phase of a
// group of single-pack writes, the choice of its new graph nodes' edges (plan_graph_links) and
// the graph file's rewrite after a change (save_graph_if_due), which run beside shared
// operations while those mutexes keep every other change out (the next group's phases only
// append graph nodes while one group's edges are chosen). Inside shared operations only
// governance entries (each behind its own mutex), the hot-key cache's access stamps and the token
// caches change, each under its own lock. The text store and the durability tracker are shared
// handles that are safe without the guard.
//
// Failures: operations throw kvl::Error and leave the state their documentation describes;
// nothing here catches and hides an error except where noted.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/cell.hpp"
#include "core/error.hpp"
#include "core/ids.hpp"
#include "engine/budget.hpp"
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
#include "storage/space_reserve.hpp"
#include "storage/writer_lock.hpp"

namespace kvl {

namespace fs = std::filesystem;

inline constexpr std::uint64_t DEFAULT_VAMANA_THRESHOLD = 10000;
inline constexpr float DEFAULT_AUTO_LINK_THRESHOLD = 250.0f;

struct EngineOptions {
    std::uint64_t segment_size = DEFAULT_SEGMENT_SIZE;
    std::uint64_t vamana_threshold = DEFAULT_VAMANA_THRESHOLD;
    // Where every file operation of the engine goes; null is the real file system
    // (Env::posix()). Must outlive the engine. Tests hand in one that fails on demand.
    Env* env = nullptr;
    // The space reserve kept in the directory for recovering from a full device
    // (storage/space_reserve.hpp); 0 keeps none.
    std::uint64_t space_reserve_bytes = DEFAULT_SPACE_RESERVE_BYTES;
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
    // Set by the engine from its value storage settings when it accepts the write.
    ValuePrecision value_precision = ValuePrecision::Q4;
    // Refuse the write (before anything is written) when a payload holds a NaN or an infinity.
    bool require_finite = false;
    // Whether the layer cells of a 4-bit pack carry a copy of the pack's key.
    bool key_copies = true;
    // The precision and require_finite the payloads were already checked against
    // (check_payload_values), outside the engine's guard; the engine checks them again as it
    // accepts the write only when its own settings differ by then.
    std::optional<std::pair<ValuePrecision, bool>> values_checked_for;
};

// How the layer payloads of packs accepted from now on are stored.
struct ValueStorage {
    ValuePrecision precision = ValuePrecision::Q4;
    // Refuse a write whose payloads hold a NaN or an infinity (4-bit groups always refuse them).
    bool require_finite = false;
    // 4-bit packs: every layer cell carries a copy of the pack's key, as every earlier version
    // wrote them (the default keeps their records byte for byte). Off, only the key cell holds it,
    // as for half and float32 packs, which never carry copies; readers take the key cell's.
    bool key_copies = true;
};

// Refuses, before anything is written or numbered, a pack whose payloads cannot be stored as
// given under `storage` (cell_record::value_refusal: a NaN or an infinity in 4-bit groups or
// with require_finite, a finite value beyond half precision's range): Error::bad_value with the
// value, its index and its layer. Records the settings checked in the write. Pure: callers run
// it outside the guard with settings read under it, and the engine again when they changed.
void check_payload_values(PackWrite& w, const ValueStorage& storage);
// The same for the packs of a batch not yet checked against `storage`, the text prefixed with
// "pack {i} of the batch: " (from 0).
void check_batch_values(std::span<PackWrite> writes, const ValueStorage& storage);

struct PackReadResult {
    PackId pack_id = 0;
    OwnerId owner = 0;
    float score = 0.0f;
    Tier tier = Tier::Draft;
    std::vector<LayerPayload> layers;  // ascending layer index, equal indices in cell order
    std::optional<std::string> text;
};

// How the pack reads (mem_read_pack, its batch, confirmed and trace-boosted forms,
// mem_read_multi_layer) rank and score what they find:
//   Governed (the default): raw score x tier multiplier x recency of the matched key's
//     governance entry, after the read's own access boost;
//   Similarity: the raw score alone (the trace boost keeps its link factor, which its caller
//     asks for). The reads' governance accesses happen either way; only the ranking changes.
// mem_read_pack's k packs are the k best by raw score under both: the ranking orders them (the
// trace boost ranks its larger candidate set and keeps the best k).
enum class ReadRanking : std::uint8_t { Governed, Similarity };

inline const char* read_ranking_name(ReadRanking r) {
    return r == ReadRanking::Similarity ? "similarity" : "governed";
}
inline std::optional<ReadRanking> parse_read_ranking(std::string_view name) {
    if (name == "governed") return ReadRanking::Governed;
    if (name == "similarity") return ReadRanking::Similarity;
    return std::nullopt;
}

// One pack that find_packs found: no layers, and nothing about it changed by the finding.
struct PackMatch {
    PackId pack_id = 0;
    OwnerId owner = 0;
    float score = 0.0f;           // raw similarity of the pack's best-matching key
    float weighted_score = 0.0f;  // what a governed mem_read_pack would report for it now
    Tier tier = Tier::Draft;      // the matched key's governance tier now (Draft without an entry)
    std::optional<std::string> text;
    CellId matched_cell = 0;  // the key that matched: the pack's key cell or one of its view keys
};

// What load_pack_rows gives: the pack's layer payloads cut to the ranges asked for.
struct PackRowsResult {
    PackId pack_id = 0;
    OwnerId owner = 0;
    Tier tier = Tier::Draft;
    std::vector<ValueCut> layers;  // ascending layer index, equal indices in cell order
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
    std::uint64_t bytes_used = 0;                 // the directory's bytes (see bytes_used())
    std::optional<std::uint64_t> max_bytes;       // its byte budget, when one is set
    std::uint64_t budget_evicted_packs = 0;       // packs evicted by byte budgets since open
    std::uint64_t budget_evicted_bytes = 0;       // the bytes those packs took
};

// The most bytes a pack's records and text can take on disk (exact for Draft packs), from the
// write alone: what the write buffer counts against a byte budget before the cells exist.
std::uint64_t pack_size_bound(const PackWrite& w);

// Packs written while a streaming write buffer is installed wait here until a flush.
struct PendingPack {
    PackWrite write;
    PackId pack_id = 0;
};

// Packs on their way to disk, from their cells to their registration: one batch, or the one pack
// of a single write (GroupedWrite). The engine's working state between the steps of a write.
struct StagedPacks {
    std::vector<PendingPack> packs;
    std::vector<Cell> cells;                // every pack's cells back to back (their keys by reference into packs)
    std::vector<std::size_t> first_cell;    // each pack's key cell in `cells`, then cells.size()
    std::vector<std::uint64_t> pack_bytes;  // each pack's records on disk, once measured
    std::optional<EncodedBatch> records;    // the cells encoded ahead of their write, when measured first
    std::uint32_t segment = 0;              // where the records went
    std::uint64_t now_ns = 0;               // the packs' write time

    std::span<const Cell> cells_of(std::size_t i) const {
        return std::span<const Cell>(cells).subspan(first_cell[i], first_cell[i + 1] - first_cell[i]);
    }
    std::vector<std::pair<PackId, std::string>> texts() const;
    std::vector<PackId> pack_ids() const;
};

// One single-pack write on its way through the phases of a group commit (Engine::prepare_group;
// engine/group_commit.hpp gathers the groups). Lives where its caller waits, so that the cells
// built in prepare may point into it until publish.
struct GroupedWrite {
    explicit GroupedWrite(PackWrite w) : write(std::move(w)) {}
    GroupedWrite(const GroupedWrite&) = delete;
    GroupedWrite& operator=(const GroupedWrite&) = delete;

    PackWrite write;            // the caller's write; the engine takes it in prepare
    PackId pack_id = 0;         // the answer, once done without an error
    bool done = false;          // finished: taken by the write buffer, published, or failed
    std::exception_ptr error;   // why it failed
    StagedPacks staged;         // the engine's, between the phases

    void fail(std::exception_ptr e) {
        error = std::move(e);
        done = true;
    }
};

// A pack write from a token matrix (n_tokens rows of dim floats, row-major): its per-token key
// built, the rest taken as given. EmptyTokenMatrix when the matrix has no rows, no columns, or
// a size that is not rows x dim. Touches no engine, so callers build it before they queue.
PackWrite pack_write_from_tokens(OwnerId owner, std::span<const float> tokens, std::uint64_t n_tokens,
                                 std::uint64_t dim, std::vector<LayerPayload> payloads, float salience,
                                 std::optional<std::string> text, SalienceMode salience_mode);

struct WriteBuffer {
    std::vector<PendingPack> pending;
    std::size_t max_batch_size = 0;
    std::uint64_t max_idle_ms = 0;  // stored, without effect
    // Upper bounds of the pending packs' bytes on disk (kept only while a byte budget applies),
    // so that a buffered batch never grows past what its budget could take in one flush.
    std::uint64_t pending_bound = 0;
    std::unordered_map<OwnerId, std::uint64_t> pending_owner_bound;
};

// Benchmarks time the phases of a read (retrieval, grouping, layer loading) through this;
// defined only by them.
struct EngineProbe;

// Edge types as callers number them: 0 CausedBy, 1 Follows, 2 Contradicts, 3 Supports. Any other
// number is refused (InvalidArgument) in the words the Python interface shows:
//   pack_edge_type          "Invalid edge_type {n}. Valid: 0=CausedBy, 1=Follows, 2=Contradicts, 3=Supports"
//   pack_edge_type_filter   "Invalid edge_type {n}"  (the type argument of pack_links_by_type)
EdgeType pack_edge_type(std::uint64_t n);
std::uint8_t pack_edge_type_filter(std::uint64_t n);

class Engine {
public:
    // Opens (creating when absent) and loads the directory. Throws the component's error.
    static std::unique_ptr<Engine> open(const fs::path& dir, EngineOptions options = {});
    // open() with default sizes, then an empty write buffer.
    static std::unique_ptr<Engine> open_with_write_buffer(const fs::path& dir, std::size_t max_batch_size,
                                                          std::uint64_t max_idle_ms, Env* env = nullptr);
    // Packs still pending in the write buffer are written (errors dropped) rather than lost.
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // ---- open and refresh (open_refresh.cpp) ----
    void refresh();  // exclusive
    // The directory's writer lock (storage/writer_lock.hpp). Every operation that changes the
    // directory (writes, deletions, texts, links, adapters, schedules, budgets, compaction,
    // evictions) claims it first, before anything is written, and keeps it until close or
    // release: another handle's change is refused meanwhile (Io naming the directory and the
    // holder), as is any change of a directory on a read-only file system. Other handles open,
    // read and refresh. A take first brings this handle up to date with the directory (a
    // refresh) when another handle changed it since this handle's last refresh, so that ids are
    // never handed out twice and a compaction never drops records this handle has not seen.
    // Exclusive.
    void claim_writer();
    bool holds_writer_lock() const { return writer_ && writer_->held_here(); }
    // Writes the write buffer's packs (its error leaves everything as it was, the engine still
    // open), saves the graph index where it has unsaved nodes, and releases the writer lock.
    // The record stays usable for reads; a later change takes the lock again. Exclusive.
    void close();
    bool has_vamana() const { return index_.graph_active(); }
    std::size_t pipeline_stage_count() const { return index_.stage_count(); }
    std::uint64_t durable_offset() const { return store_->durability()->durable_offset(); }
    std::uint64_t issued_offset() const { return store_->durability()->issued_offset(); }
    const fs::path& dir() const { return dir_; }
    Env& env() const { return *env_; }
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
    // A batch in the three phases of a group (mem_write_batch_packs runs them back to back;
    // guarded_engine.hpp's write_batch_beside_readers lets reads run during the store phase):
    //   prepare_batch, exclusive: the pending buffer flushed, ids, value storage, cells, and with
    //     a byte budget the batch encoded and room made (or the whole batch refused);
    //   store_batch, without the guard but with nothing else changing the engine: every record
    //     and text written with one sync, nothing of the batch left behind on failure;
    //   publish_batch, exclusive: the packs registered, durable, counted, and the graph (whose
    //     activation's failed save it reports, the packs being durable all the same).
    StagedPacks prepare_batch(std::vector<PackWrite> writes);
    void store_batch(StagedPacks& s);
    void publish_batch(const StagedPacks& s);

    // ---- single-pack writes in groups (pack_write.cpp; engine/group_commit.hpp gathers them) ----
    // Single-pack writes of many threads sharing one sync, in three phases over the writes of the
    // group not yet done (mem_write_pack is the three back to back for one write):
    //   prepare_group, exclusive and short: salience, pack and cell ids, value storage, the write
    //     buffer (a write it takes is done at once), byte budgets (a write refused is done with
    //     its error, the others go on), cells built. A write the buffer does not take from an
    //     engine that has one is written whole here, as mem_write_pack would (so that the
    //     buffer's durability offsets never mix with a group's).
    //   store_group, without the guard (readers run meanwhile) but with nothing else changing the
    //     engine (the caller holds the guarded engine's writer mutex): the records and texts of
    //     every write, encoded each on its own (a value one of them may not store fails it
    //     alone), then written with one sync. A failed write or sync fails every write of the
    //     group and leaves nothing of them behind, as a failed batch.
    //   publish_group, exclusive and short: the packs registered for readers, their durability
    //     offsets issued and marked durable, the disk figures, the graph (whose failed save
    //     fails no write: the packs are durable).
    // Readers never see a pack before it is durable. Every write ends done: its pack id, or its error.
    void prepare_group(std::span<GroupedWrite* const> group);
    void store_group(std::span<GroupedWrite* const> group);
    void publish_group(std::span<GroupedWrite* const> group);
    // Rewrites the graph file when enough links are unsaved (see GRAPH_SAVE_FRACTION), as every
    // write does at its end unless the rewrites are deferred, and not while graph links are
    // pending (their nodes would be saved without edges). It only reads the graph, so it may run
    // under the shared guard, beside readers, while the caller's mutexes keep other savers and
    // edge writes out. A failed rewrite fails nothing (the packs are durable); it is tried again
    // at the next due point, and flush and close make up for it.
    void save_graph_if_due();
    // Leaves the rewrites due after writes to the caller's save_graph_if_due: the guarded engine
    // makes them after each change with the guard shared, so that reads do not wait for the
    // file's write and sync (tens of milliseconds at 100,000 nodes, ten times that at 1M).
    void defer_graph_saves() { defer_graph_saves_ = true; }
    // Two-step graph links for the guarded engine's linker (VamanaIndex::defer_links):
    // publish_group between defer_graph_links(true) and (false) leaves the group's new graph
    // nodes without edges; the linker chooses them (plan_graph_links, under the shared guard
    // beside readers; until they are written only later groups' publishes, which append nodes,
    // may change the graph) and writes them (apply_graph_links, exclusive). Reads find the nodes
    // meanwhile (VamanaIndex::search_live scans those waiting for their edges).
    // link_graph_now links what is still queued at once.
    void defer_graph_links(bool on) { index_.defer_graph_links(on); }
    // How many nodes wait for their edges; plans for n of them from position `first` in the queue.
    std::size_t graph_links_pending() const { return index_.graph_links_pending(); }
    std::vector<VamanaIndex::LinkPlan> plan_graph_links(std::size_t first, std::size_t n) const {
        return index_.plan_graph_links(first, n);
    }
    void apply_graph_links(std::span<const VamanaIndex::LinkPlan> plans) { index_.apply_graph_links(plans); }
    void link_graph_now() { index_.link_graph_now(); }
    // Graph activation beside readers, for the guarded engine's commit groups and batches: while
    // deferred, a write that brings the store to the activation threshold leaves the graph
    // inactive, and the caller, holding the writer mutex, builds it under the shared guard
    // (build_graph_beside_readers: the whole graph built and its file written, tens of
    // milliseconds per thousand packs, while reads go on) and installs it under the exclusive
    // guard (install_graph). build_graph_beside_readers builds nothing (nullopt) when activation
    // is not due, or when the graph would need vectors the retrieval pipeline does not hold
    // (activate_graph_if_due then builds and installs it in one step, under the exclusive
    // guard); Io when the graph file cannot be written (the graph stays inactive).
    void defer_graph_activation(bool on) { defer_graph_activation_ = on; }
    bool graph_activation_due() const;
    std::optional<VamanaIndex> build_graph_beside_readers() const;
    void install_graph(VamanaIndex graph);
    void activate_graph_if_due();
    std::size_t add_view_keys(PackId pack, const std::vector<std::vector<float>>& keys);
    std::size_t view_count(PackId pack) const;
    void set_pack_text(PackId pack, std::string text);
    void set_pack_texts(std::vector<std::pair<PackId, std::string>> entries);

    // ---- pack transfer (pack_transfer.cpp) ----
    // The pack as one self-contained byte string (engine/pack_image.hpp, docs/formats.md): owner,
    // text, key, layers and view keys exactly as stored, every cell's stored fields and
    // governance entry, and its token ids when it has them. Not an access: nothing changes. Shared. PackNotFound for a pack this
    // engine does not serve (write-buffered packs included).
    std::vector<std::byte> export_pack(PackId pack) const;
    // Writes an exported pack under a new pack id and new cell ids (owner: the image's unless
    // given), in one batch with one sync, and registers it with the governance values it carries
    // (no salience rule applies). Everything is checked before anything is written: bytes that are
    // not a whole image of this version are InvalidArgument, a key whose token dimension differs
    // from this engine's is DimensionMismatch. Exclusive.
    PackId import_pack(std::span<const std::byte> image, std::optional<OwnerId> owner);

    // ---- token ids and prefix matching (prefix_ops.cpp) ----
    // Stores the ids the pack's cache was computed from, under the caller's model identity, with
    // one append and one sync (engine/prefix_index.hpp). A pack holds at most one record: a second
    // call for it is InvalidArgument, as are an identity outside 1..256 bytes and empty ids.
    // A pack still in the write buffer is flushed first (with the whole buffer); PackNotFound for
    // a pack this engine does not serve. Exclusive.
    // `meta` (0..255 bytes) is kept with them under the record's checksum.
    void add_pack_tokens(PackId pack, ModelIdentity model, std::vector<std::uint32_t> ids, std::string meta = {});
    // The pack's stored ids, or null when it has none; PackNotFound for a pack not served. Shared.
    const PackTokens* pack_tokens(PackId pack) const;
    // The pack's model identity, token count and metadata blob, or nothing when it has no record;
    // PackNotFound for a pack not served, InvalidData when its record failed its checksum. Shared.
    std::optional<PackMeta> pack_meta(PackId pack) const;
    // The caller's record of a model identity (one append and one sync; it replaces an earlier
    // one). InvalidArgument for an identity outside 1..256 bytes or data over 1 MiB. Exclusive.
    void set_model_record(ModelIdentity model, std::string data);
    // That record, or nothing. Shared.
    std::optional<std::string> model_record(std::string_view model) const;
    // The served packs of this model and owner that have ids, ascending, with their token
    // counts (the ids are not copied). Shared.
    std::vector<std::pair<PackId, std::uint64_t>> prefix_packs(std::string_view model, OwnerId owner) const {
        return store_->prefixes().packs_of(model, owner);
    }
    // The served pack of this model (and owner, when given) sharing the longest prefix with the
    // prompt, ties to the newest; {0, 0} when none shares even its first id. Shared.
    PrefixMatch match_prefix(std::string_view model, std::span<const std::uint32_t> prompt,
                             std::optional<OwnerId> owner) const {
        return store_->prefixes().match(model, prompt, owner);
    }

    // ---- pack reads (pack_read.cpp), shared unless noted ----
    // Each read ranks and scores by the read ranking (set_read_ranking) and gets as many distinct
    // packs as it asks for whenever the owner filter leaves that many that the candidate
    // machinery can reach, however many keys of one pack match (candidate_packs).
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
    // load_pack_by_id reading only the element ranges `req` asks for of each layer payload
    // (read_value_cuts), as float32 or half precision bits: the same use of the pack (one
    // governance access of its key cell), made only once every payload was read. PackNotFound for
    // an unknown pack; a request that does not fit the payloads (Error::bad_value) changes nothing.
    PackRowsResult load_pack_rows(PackId pack, const CutRequest& req) const;
    // The packs whose keys (key cells and view keys) best match the query, best first by raw
    // score, at most k and k whenever the owner filter leaves k packs that the candidate machinery
    // can reach; the same candidates as mem_read_pack. A read by meaning that changes nothing:
    // no layer is loaded, no governance entry changes (importance, tier), nothing enters the
    // hot-key cache (its recency stamps of the keys searched move, as for every read). Shared.
    std::vector<PackMatch> find_packs(std::span<const float> query, std::size_t k,
                                      std::optional<OwnerId> owner) const;
    // The ranking of the pack reads (see ReadRanking); not persisted: an engine opens Governed.
    // mem_write_pack_with_auto_link compares the governed score with its threshold either way.
    void set_read_ranking(ReadRanking ranking) { read_ranking_ = ranking; }  // exclusive
    ReadRanking read_ranking() const { return read_ranking_; }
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

    // ---- links between packs (link_ops.cpp) ----
    // PackNotFound for the first of a, b that is absent. Exclusive.
    void add_pack_edge(PackId a, PackId b, EdgeType type);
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
    // Writes the write buffer's packs, syncs the link log and rewrites the graph index's file when
    // nodes were added since its last save. Exclusive.
    void flush();
    CompactionStats compact();  // exclusive

    // ---- byte budgets (budget_ops.cpp) ----
    // The directory's byte budget: pack writes that would take the directory over it first evict
    // packs, least value first (governance.hpp: budget_eviction_order), and compact the segments
    // and the text log that lost most, until it is at or below 90% of the budget counting the new
    // packs. A pack (or batch) that cannot fit even then is refused before anything is written or
    // evicted: CapacityExceeded naming both figures. Setting a budget below the current size
    // evicts down at once, or is refused (nothing changed) when evicting every pack could not get
    // under it. Kept in engine_settings.json (budget.hpp), read at open and refresh. None: no
    // budget (the default). A budget outside 1..MAX_BYTE_BUDGET is InvalidArgument.
    void set_max_bytes(std::optional<std::uint64_t> n);  // exclusive
    std::optional<std::uint64_t> max_bytes() const { return budget_.max_bytes; }
    // An owner's budget over its own packs' bytes: its writes evict its own packs only (at once
    // when set below its usage). Kept in the same file.
    void set_owner_max_bytes(OwnerId owner, std::optional<std::uint64_t> n);  // exclusive
    std::optional<std::uint64_t> owner_max_bytes(OwnerId owner) const;
    // What the directory takes: the sizes of the engine's files, kept as a running figure.
    std::uint64_t bytes_used() const;
    // The bytes of an owner's served packs (records and texts).
    std::uint64_t owner_bytes_used(OwnerId owner) const { return space_.owner_bytes(owner); }
    // Evicts down wherever the directory or an owner is over its budget (the maintenance sweep);
    // returns the packs evicted. CapacityExceeded, with nothing evicted, when the directory could
    // not get under its budget even without any pack.
    std::size_t enforce_budgets();  // exclusive

    // ---- retrieval configuration (config.cpp) ----
    // The strategy named by `mode` (see parse_refinement_mode); alpha, beta and k_prime apply to
    // the PRF modes. An unknown name is refused (InvalidArgument, "unknown refinement mode
    // '{mode}' (expected ...)") and the installed strategy stays. Exclusive.
    void set_refinement_mode(std::string_view mode, std::optional<float> alpha = {}, std::optional<float> beta = {},
                             std::optional<std::size_t> k_prime = {});
    std::string refinement_mode() const;
    void set_token_reweighting(bool enabled);  // exclusive
    bool token_reweighting() const { return index_.token_reweighting(); }
    // Exact reads: on, per-token reads shortlist their candidates by scanning every cell's pooled
    // vector even while the graph index is active (for audits); off (the default), a corpus past
    // the graph's threshold takes the shortlist from the graph, which the per-token scoring then
    // ranks. Below the threshold reads are exact either way. Not persisted.
    void set_exact_reads(bool on) { index_.set_exact_reads(on); }  // exclusive
    bool exact_reads() const { return index_.exact_reads(); }
    // How per-token reads score a cell from its token-pair scores; not persisted.
    void set_scoring_rule(ScoringRule rule);  // exclusive
    ScoringRule scoring_rule() const { return index_.scoring_rule(); }
    // How the layer payloads of packs accepted from now on are stored (keys stay 4-bit); not
    // persisted: every reader reads all forms, an engine starts with the defaults.
    void set_value_storage(const ValueStorage& storage) { value_storage_ = storage; }  // exclusive
    const ValueStorage& value_storage() const { return value_storage_; }
    ValuePrecision value_precision() const { return value_storage_.precision; }
    RetrievalKeyState& retrieval_keys() { return retrieval_keys_; }  // exclusive for changes
    const RetrievalKeyState& retrieval_keys() const { return retrieval_keys_; }

    // ---- fingerprint cache (fingerprint.cpp) ----
    void set_fingerprint_capacity(std::size_t capacity);  // exclusive
    std::optional<PackId> fingerprint_get(std::uint64_t fp);  // exclusive (reorders)
    void fingerprint_put(std::uint64_t fp, PackId pack);      // exclusive
    void fingerprint_release(std::uint64_t fp);               // exclusive
    std::size_t fingerprint_len() const { return fingerprints_ ? fingerprints_->size() : 0; }

    // ---- adapters ----
    // AdapterBank::store after claim_writer. Exclusive.
    void store_adapter(const AdapterEntry& entry);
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
    // `env` as in EngineOptions: both the unpacking and the engine use it.
    // On failure `*archive_fault` (when given) tells whether the archive was at fault
    // (restore_snapshot_archive); an engine that fails to open on what was restored is not.
    static std::unique_ptr<Engine> restore_from(const fs::path& in_path, const fs::path& target_dir,
                                                Env* env = nullptr, bool* archive_fault = nullptr);
    // The next checkpoint of the label in the repository (exclusive); the errors of snapshot.
    CheckpointInfo save_checkpoint(const CheckpointRepository& repo, const std::string& label);
    // restore_from with the label's newest checkpoint that passes verification, through the
    // repository's Env (CheckpointRepository::restore_newest): the newer ones passed over are
    // added to `skipped` when given.
    static std::unique_ptr<Engine> restore_checkpoint(const CheckpointRepository& repo, const std::string& label,
                                                      const fs::path& target_dir,
                                                      std::vector<SkippedCheckpoint>* skipped = nullptr);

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
    // Activates the graph stage once the store holds enough cells (after any write unless
    // deferred, see defer_graph_activation, and at refresh); once active, after a write,
    // rewrites the graph file when it is due (see GRAPH_SAVE_FRACTION). `known`: the pooled
    // vectors of the served indexable cells when the caller already has them (refresh), else
    // graph_sources().
    void maybe_activate_graph(bool at_refresh, VamanaSources* known = nullptr);
    // The pooled vectors of the served indexable cells: the pipeline's rows when it holds all of
    // them, else served_graph_sources().
    VamanaSources graph_sources() const;
    // The pooled vectors of the served indexable cells, read back from their keys.
    VamanaSources served_graph_sources() const;
    // Takes a pack or cell out of retrieval and governance (after the store has deleted it).
    void forget_cells(const std::vector<CellId>& cells);
    // pack_write.cpp
    // Stamps a write the engine accepts with its value storage settings.
    void accept_storage(PackWrite& w) const;
    void build_pack_cells(PackWrite& w, PackId pack, std::uint64_t now_ns, std::vector<Cell>& out);
    // keep_on_refusal: when the budget refuses the batch, it goes back into the write buffer.
    void write_pending(std::vector<PendingPack> batch, bool keep_on_refusal = false);
    // Stages s.packs and, where a byte budget applies, encodes them and makes room (or throws).
    void stage_batch(StagedPacks& s, bool keep_on_refusal);
    // The steps of every pack write. stage_packs builds the cells of s.packs; store_staged writes
    // them (s.records when encoded ahead, else streamed) with their texts and one sync, nothing
    // of them left behind on failure; register_staged hands the written packs to the services.
    void stage_packs(StagedPacks& s);
    void store_staged(StagedPacks& s);
    void register_staged(const StagedPacks& s);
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
                                           std::vector<Hit>* pipeline_answer, ReadRanking ranking) const;
    std::vector<PackCandidate> group_into_packs(std::vector<Hit> hits, std::size_t k,
                                                std::optional<OwnerId> owner) const;
    // Up to `want` distinct packs, best raw score first: candidate cells asked for `want`, then
    // for twice as many each time until `want` packs are found or the machinery has no more
    // (fewer cells came back than asked, or the ask reached the store's cell count), since the
    // keys of one pack (its view keys), other owners' keys or cells of no pack may fill an answer.
    std::vector<PackCandidate> candidate_packs(std::span<const float> query, std::size_t want,
                                               std::optional<OwnerId> owner,
                                               std::vector<Hit>* pipeline_answer = nullptr) const;
    // cells.cpp
    void index_written_cell(const Cell& c, const std::optional<CellId>& parent);
    // budget_ops.cpp
    struct Incoming {
        OwnerId owner = 0;
        std::uint64_t bytes = 0;  // records and text record of one pack about to be written
    };
    // Whether a byte budget applies to a pack of this owner.
    bool budget_applies(OwnerId owner) const {
        return budget_.max_bytes || budget_.owner_max_bytes.count(owner) != 0;
    }
    // Makes room for the packs about to be written (see set_max_bytes); throws CapacityExceeded,
    // with nothing evicted, when they cannot fit.
    void make_room(const std::vector<Incoming>& incoming);
    // prepare_group for one write (pack_write.cpp); `admitted`: the group's packs that a byte
    // budget let in so far, not yet on disk, counted again with each later one.
    void prepare_write(GroupedWrite& w, std::vector<Incoming>& admitted);
    std::vector<PackId> owner_round(OwnerId owner, std::uint64_t incoming, std::uint64_t budget) const;
    std::vector<PackId> eviction_order(std::optional<OwnerId> owner) const;
    DiskPicture disk_picture() const;
    // Evicts the packs (counted as budget evictions), then runs the plan's compactions.
    void carry_out(const std::vector<PackId>& evict, const SpacePlan* plan);
    // Rebuilds the ledger from every stored cell's header; tokens: the token count of each pack's
    // key cell, when known.
    void rebuild_space(const std::vector<CellMeta>& metas, const std::unordered_map<CellId, std::uint64_t>& tokens);
    void note_written_pack(const PackWrite& w, PackId pack, std::uint32_t segment, std::span<const Cell> cells,
                           std::uint64_t record_bytes, std::uint64_t now_ns);
    // Sizes of the files the engine rewrites whole (graph index, schedule, settings), read again.
    void note_whole_files();
    void publish_disk_metrics();
    // Whether a buffered write may wait in the buffer: a pack that might not fit its budget alone
    // is written at once instead (exactly measured), and the buffer is flushed first when the
    // pack would take the pending batch past what the budget could hold.
    bool buffer_takes(const PackWrite& w);
    // The budgets in force become `next` (no file touched).
    void adopt_budget(const BudgetSettings& next);
    // What a change of the budgets to `s` calls for: the packs to evict (owners over their
    // budgets first) and, when the directory would be over its budget with `incoming` more
    // bytes, the plan of the round (whose evict list is then the one to use). Pure.
    struct BudgetRound {
        std::vector<PackId> evict;
        std::optional<SpacePlan> plan;
    };
    BudgetRound plan_budgets(const BudgetSettings& s, std::uint64_t incoming) const;
    // Makes `next` the budgets, evicting the round's packs, all or nothing (see budget_ops.cpp),
    // then runs the round's compactions.
    void change_budgets(const BudgetSettings& next, const BudgetRound& round);
    // The in-memory part of an eviction whose deletion records are written.
    void evict_recorded(const PackStore::DeletionMark& mark);
    // A plan's compactions: the text log, then the segments in the plan's order.
    void run_compactions(const SpacePlan& plan);
    // Runs `step`; when it fails for want of space (ENOSPC) and the space reserve is held, the
    // reserve is released and the step run once more, and afterwards taken again where there is
    // room. Only for steps that leave nothing of a failed write behind and that give space back
    // or let it be given back: deletion records, compaction, the budget settings.
    void run_with_reserve(const std::function<void()>& step);

    // Held from the first change to close (declared first: released after everything else).
    std::optional<WriterLock> writer_;
    // The directory as the last refresh found it, for claim_writer's comparison.
    DirStamp seen_;
    fs::path dir_;
    EngineOptions options_;
    Env* env_ = nullptr;  // options_.env, or the real file system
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
    ValueStorage value_storage_;
    ReadRanking read_ranking_ = ReadRanking::Governed;
    BudgetSettings budget_;
    SpaceLedger space_;
    // The directory's space reserve (storage/space_reserve.hpp), taken at open.
    std::optional<SpaceReserve> reserve_;
    // Graph index, schedule and settings files; atomic because the graph's rewrite after a change
    // (save_graph_if_due) sets it while readers read it.
    std::atomic<std::uint64_t> whole_file_bytes_ = 0;
    bool defer_graph_saves_ = false;       // see defer_graph_saves
    bool defer_graph_activation_ = false;  // see defer_graph_activation
    std::uint64_t budget_evicted_packs_ = 0;
    std::uint64_t budget_evicted_bytes_ = 0;
    CellId next_cell_id_ = 0;
    PackId next_pack_id_ = 0;
};

}  // namespace kvl
