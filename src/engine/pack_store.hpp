// The pack store: everything durable about packs and cells in one engine directory. It owns the
// segment store (cell records), the pack directory (pack -> cells and owner, of served packs
// only), the text store, the deletion log, the prefix index (token ids of packs), the set of cell-level cells and the durability
// offsets. It touches nothing else: retrieval, governance and links learn about changes from the
// engine front, which calls the store first (so a failed write changes nothing in memory).
//
// Threads: as the engine record (see engine.hpp); the text store and the durability tracker
// are shared handles that are safe without the guard. The writes of a group's store phase
// (encode, write, write_with_texts) run beside shared readers: they touch only the segment store
// and the text store, which publish by atomic swap under their own write locks, and the deletion
// log, which readers reach only through side_file_bytes; the directory of packs changes only
// under the exclusive guard.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/cell.hpp"
#include "core/ids.hpp"
#include "engine/pack_directory.hpp"
#include "engine/prefix_index.hpp"
#include "storage/bulk_read.hpp"
#include "storage/compaction.hpp"
#include "storage/deletion_log.hpp"
#include "storage/durability.hpp"
#include "storage/segment_store.hpp"
#include "storage/text_store.hpp"

namespace kvl {

struct LayerPayload {
    LayerPayload() = default;
    LayerPayload(LayerIndex layer, std::vector<float> values) : layer_idx(layer), data(std::move(values)) {}

    LayerIndex layer_idx = 0;
    std::vector<float> data;
    // Set instead of `data` when the floats are lent by the caller for the duration of one write
    // call (the binding lends the NumPy arrays' memory): the engine encodes them from there and
    // copies them only to keep them past the call (the write buffer).
    std::optional<std::span<const float>> lent;

    std::span<const float> values() const { return lent ? *lent : std::span<const float>(data); }
    // Makes the payload own its floats (a copy of lent ones).
    void own() {
        if (!lent) return;
        data.assign(lent->begin(), lent->end());
        lent.reset();
    }
};

class PackStore {
public:
    // Opens (creating when absent) the segment store and the side logs of `dir`; the directory
    // of packs stays empty until reload().
    static std::unique_ptr<PackStore> open(Env& env, const std::filesystem::path& dir, std::uint64_t segment_size);

    // Re-reads segments and side logs and rebuilds the pack directory from every stored cell
    // header. Served packs are those not deleted and whole: a pack whose key cell announces more
    // cells of its write batch than reached the disk (a write cut short by a crash, never
    // acknowledged) is left out like a deleted one. Returns every stored cell's header.
    std::vector<CellMeta> reload();
    // The highest pack id the directory names anywhere (cells, texts, deletions) as of the last
    // reload: ids up to it are never handed out again.
    PackId highest_pack_id() const { return highest_pack_id_; }
    // Whether a stored cell belongs to what the store serves (cell-level cells always do).
    bool serves(const CellMeta& m) const { return m.pack_id == NO_PACK || packs_.contains(m.pack_id); }
    // Records a served cell-level cell (pack id 0), so that compaction keeps it.
    void add_loose_cell(CellId id) { loose_cells_.insert(id); }

    // --- writes: each durable when it returns ------------------------------------------------
    // Returns the record's bytes.
    std::uint64_t append(const Cell& cell) {
        std::uint64_t bytes = 0;
        segments_->append(cell, bytes);
        return bytes;
    }
    void append_batch(std::span<const Cell> cells) { segments_->append_batch(cells); }
    // append_batch in two steps, so that the engine learns the records' size before it writes.
    EncodedBatch encode(std::span<const Cell> cells) { return segments_->encode_batch(cells); }
    std::uint32_t write(EncodedBatch& records) { return segments_->write_batch(records).value_or(0); }
    // Several encoded batches with one write and one sync (SegmentStore::write_batches).
    std::uint32_t write(std::span<EncodedBatch* const> batches) {
        return segments_->write_batches(batches).value_or(0);
    }
    // Cells given as stored blocks (an imported pack), written in the order given with one
    // write and one sync; the blocks are checked before anything is written.
    void append_stored(std::span<const cell_record::StoredCell> cells);
    // append_stored in two steps, so that the engine learns the records' size before it writes:
    // the records back to back, then their write, which returns the segment they went to.
    std::vector<std::byte> encode_stored(std::span<const cell_record::StoredCell> cells) const;
    std::uint32_t append_records(std::span<const std::byte> records);
    void put_texts(const std::vector<std::pair<PackId, std::string>>& texts) { texts_->put_batch(texts); }
    // Runs `write_cells` (which writes and syncs the packs' cells) with the texts of those packs,
    // durable when it returns with one wait for both files: the text records are written first,
    // then both files are synced at the same time. Texts are published only if everything
    // succeeded; whatever fails, their records are cut off again (and a crash that keeps a text
    // whose pack's cells never reached the disk is covered by reload, which serves no text without
    // its pack and never reuses its id). The cells' error comes first. No texts: write_cells alone.
    // Writes the packs' cells through `write_cells` while the texts are written, both synced at
    // the same time. When the cells reached the disk but the texts did not, the packs are
    // retracted with a deletion record, or a reopen would serve whole packs (without their
    // texts) that the caller was told failed; only if that record fails too can they come back.
    void write_with_texts(const std::vector<std::pair<PackId, std::string>>& texts, const std::vector<PackId>& packs,
                          const std::function<void()>& write_cells);
    // The segment store's write_cells: records streamed into one segment, one sync.
    SegmentStore::Written write_cells(std::span<const Cell> cells) { return segments_->write_cells(cells); }
    // Registers a written pack's cells (ascending, key cell first) in the directory.
    void add_pack(PackId pack, OwnerId owner, const std::vector<CellId>& cells) { packs_.add_cells(pack, owner, cells); }
    void add_view_cell(PackId pack, CellId cell) { packs_.append_cell(pack, cell); }
    // The deletion record first (if it fails nothing has changed), then the directory and the
    // text. Returns the pack's cells; nothing for an unknown pack.
    std::optional<std::vector<CellId>> delete_pack(PackId pack);
    // Many packs with one deletion record write (one sync), the same order of steps; unknown
    // packs are skipped. Returns each deleted pack with its cells.
    std::vector<std::pair<PackId, std::vector<CellId>>> delete_packs(const std::vector<PackId>& packs) {
        return forget_packs(record_deletions(packs));
    }
    // delete_packs in two steps, for a caller with more to commit beside the deletions: the
    // records first (durable when it returns; the packs are still served), then either
    // forget_packs, which takes them out of the directory and returns each with its cells, or,
    // when the caller's other step failed, retract_deletions, which takes the records back off
    // the log so that nothing has changed. No other deletion may come between.
    struct DeletionMark {
        std::uint64_t offset = 0;   // where the records went in the log
        std::vector<PackId> packs;  // the known ones, in order
    };
    DeletionMark record_deletions(const std::vector<PackId>& packs);
    std::vector<std::pair<PackId, std::vector<CellId>>> forget_packs(const DeletionMark& mark);
    void retract_deletions(const DeletionMark& mark) noexcept;
    // Compacts the segments, keeping every served cell (pack cells and cell-level cells), adding
    // each step to `stats` (SegmentStore::compact), then rewrites the prefix index's file without
    // the records of packs no longer served (its bytes are not counted in the stats, which
    // describe segments).
    void compact(CompactionStats& stats);
    CompactionStats compact() {
        CompactionStats stats;
        compact(stats);
        return stats;
    }
    // Compacts exactly these segments (SegmentStore::compact_segments), keeping served cells.
    CompactionStats compact_segments(std::span<const std::uint32_t> ids);
    // Rewrites the text log with the served texts only; returns the bytes it shrank by.
    std::uint64_t compact_texts() { return texts_->compact(); }
    // Bytes of the text log and the deletion log. Safe beside the store phase of a group write
    // (which may append a retraction): neither figure waits for a write in progress.
    std::uint64_t side_file_bytes() const {
        return texts_->file_bytes() + deletion_bytes_.load(std::memory_order_relaxed);
    }
    // The segment that holds the cell's current record.
    std::optional<std::uint32_t> segment_of(CellId id) const {
        auto loc = segments_->locate(id);
        return loc ? std::optional<std::uint32_t>(loc->segment_id) : std::nullopt;
    }

    // --- reads ------------------------------------------------------------------------------
    // The pack's layer payloads by ascending layer (equal layers in cell order); key and
    // view-key cells carry none. One pass over its records in file order.
    std::vector<LayerPayload> load_layers(const std::vector<CellId>& cells) const;
    // The same payloads cut to the request's ranges (read_value_cuts), reading only those.
    std::vector<ValueCut> load_value_cuts(const std::vector<CellId>& cells, const CutRequest& req) const {
        return read_value_cuts(*segments_, cells, req);
    }
    // The cells as stored, neither dequantized nor widened, in the order of `cells` (an export).
    // A cell the segments do not hold is CellNotFound.
    std::vector<cell_record::StoredCell> stored_cells(std::span<const CellId> cells) const;
    std::optional<std::string> text(PackId pack) const { return texts_->get(pack); }
    Cell cell(CellId id) const { return segments_->get(id); }
    // For several cell() reads in one go: each segment's file opened once (SegmentStore::Reader).
    SegmentStore::Reader cell_reader() const { return SegmentStore::Reader(*segments_); }
    // Headers of cells, for callers that need their fields without the payloads.
    std::vector<CellMeta> cell_meta(std::span<const CellId> ids, bool skip_unreadable) const {
        return read_cell_meta(*segments_, ids, skip_unreadable);
    }
    // Served key and cell-level cells (those the retrieval stages index) with their owners.
    std::vector<std::pair<CellId, OwnerId>> served_indexable() const;
    // Calls fn(i, key) with the decoded stored key of ids[i], in order.
    void for_each_key(std::span<const CellId> ids, const std::function<void(std::size_t, std::vector<float>&&)>& fn) const {
        kvl::for_each_key(*segments_, ids, fn);
    }

    const PackDirectory& packs() const { return packs_; }
    // The packs' token ids and their prefix index; deletions here take packs out of it at once.
    PrefixIndex& prefixes() { return *prefixes_; }
    const PrefixIndex& prefixes() const { return *prefixes_; }
    const SegmentStore& segments() const { return *segments_; }
    std::size_t cell_count() const { return segments_->cell_count(); }
    std::shared_ptr<TextStore> text_store() const { return texts_; }
    std::shared_ptr<DurabilityTracker> durability() const { return durability_; }

private:
    PackStore() = default;

    std::unique_ptr<SegmentStore> segments_;
    PackDirectory packs_;
    std::shared_ptr<TextStore> texts_;
    std::optional<DeletionLog> deletions_;
    // deletions_->file_bytes() as of its last change, for readers that do not hold the guard's
    // exclusive side while a group's store phase may append a retraction.
    std::atomic<std::uint64_t> deletion_bytes_{0};
    // Copies the deletion log's size into deletion_bytes_ when it goes out of scope.
    struct NoteDeletionBytes {
        PackStore& store;
        ~NoteDeletionBytes() {
            store.deletion_bytes_.store(store.deletions_->file_bytes(), std::memory_order_relaxed);
        }
    };
    std::shared_ptr<DurabilityTracker> durability_;
    std::unique_ptr<PrefixIndex> prefixes_;
    std::unordered_set<CellId> loose_cells_;  // cell-level cells (pack id 0), kept by compaction
    PackId highest_pack_id_ = 0;
};

// Served key cells and cell-level cells are what the retrieval stages index.
inline bool is_indexable(const CellMeta& m) { return m.pack_id == NO_PACK || m.layer == KEY_ONLY_LAYER; }

}  // namespace kvl
