// SegmentStore: the store of every cell, kept in append-only segment files of one directory.
//
// The pool keeps an index from cell id to (segment id, record offset), serves point reads by
// id, appends single cells or batches (one write and one sync per call), rolls over to a new
// segment once the active one has reached `segment_size`, and learns of other handles' writes
// through refresh. File layouts: storage/segment_file.hpp and storage/cell_record.hpp.
//
// Threads: append, append_batch, refresh and compact serialize on the write lock. get,
// cell_count, cell_ids, segment_count and arena_bytes take no lock: they read the immutable
// segment-list and index snapshots current when called. Writers publish the list before the
// index, so a reader that finds an index entry also finds its segment. A batch of a megabyte
// or more is encoded by a short-lived helper thread while the calling thread writes it
// (storage/batch_stream.hpp).
//
// Failures: a failed write call publishes nothing and cuts the bytes it put into the file off
// again; if that cut fails they stay, and the next append starts a new segment rather than
// writing behind them. No file handle is held between calls (a Reader holds the files it opened
// until it goes).
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "core/cell.hpp"
#include "core/file.hpp"
#include "storage/batch_stream.hpp"
#include "storage/cell_index.hpp"
#include "storage/compaction.hpp"
#include "storage/segment_file.hpp"

namespace kvl {

// The size threshold the engine uses unless told otherwise: 256 MiB.
inline constexpr std::uint64_t DEFAULT_SEGMENT_SIZE = 256ull * 1024 * 1024;

// The most live bytes one compaction step copies before it cuts what it copied off the old file
// (one record larger than this is copied alone).
inline constexpr std::uint64_t COMPACTION_RUN_BYTES = 1024 * 1024;

// A batch of records encoded ahead of its write, so that a caller learns its exact size on disk
// before deciding to write it (the engine's byte budget). Holds no lock and touches no file.
struct EncodedBatch {
    std::vector<CellId> ids;          // the cells, in input order
    std::vector<std::uint64_t> rel;   // each record's offset within the batch
    std::vector<std::byte> head, tail;  // the records back to back: head, then tail
    std::uint64_t bytes() const { return head.size() + tail.size(); }
    // Bytes of record i, its length field included.
    std::uint64_t record_bytes(std::size_t i) const { return (i + 1 < rel.size() ? rel[i + 1] : bytes()) - rel[i]; }
};

class SegmentStore {
public:
    using SegmentList = std::vector<Segment>;
    using Index = CellIndex;

    // Creates dir (and parents) if needed, validates and scans every segment in id order (later
    // records win) and creates segment 0 in an empty directory. Io on any failure. Every file
    // operation of the store goes through `env`, which outlives it.
    static std::unique_ptr<SegmentStore> open(Env& env, const fs::path& dir, std::uint64_t segment_size = DEFAULT_SEGMENT_SIZE);

    SegmentStore(const SegmentStore&) = delete;
    SegmentStore& operator=(const SegmentStore&) = delete;

    // Durable when it returns. Returns cell.id.
    CellId append(const Cell& cell);
    // As append, also giving the record's size in bytes.
    CellId append(const Cell& cell, std::uint64_t& record_bytes);
    // All records into one segment with one sync; ids in input order. An empty batch returns at
    // once without touching any file. Float32 values of Draft cells are written from the cells'
    // memory (Cell::value_ref or value), without a copy.
    std::vector<CellId> append_batch(std::span<const Cell> cells);
    // append_batch telling where the records went: the segment, each record's offset from the
    // batch's first byte, and the bytes written.
    struct Written {
        std::uint32_t segment = 0;
        std::vector<std::uint64_t> rel;
        std::uint64_t bytes = 0;
        std::uint64_t record_bytes(std::size_t i) const { return (i + 1 < rel.size() ? rel[i + 1] : bytes) - rel[i]; }
    };
    Written write_cells(std::span<const Cell> cells);
    // append_batch in two steps, for a caller that must know the records' exact size before it
    // writes them: encode (no file touched; a large batch on two threads; every byte copied),
    // then write the encoded records into one segment with one write and one sync. write_batch
    // returns the id of the segment the records went to (nothing for an empty batch) and
    // leaves `batch` empty; a failed write publishes nothing.
    EncodedBatch encode_batch(std::span<const Cell> cells);
    std::optional<std::uint32_t> write_batch(EncodedBatch& batch);
    // write_batch for several encoded batches at once: all their records, in the order given,
    // into one segment with one write and one sync (a group of single-pack writes).
    std::optional<std::uint32_t> write_batches(std::span<EncodedBatch* const> batches);
    // append_batch for records the caller has encoded already (version 2, back to back, e.g. by
    // cell_record::encode_stored): one write, one sync. Bytes that are not whole records with
    // new cell ids are Io (invalid input) and nothing is written. Returns the ids in order.
    std::vector<CellId> append_records(std::span<const std::byte> records);

    // The cell as stored (key and value dequantized). CellNotFound, or Io.
    Cell get(CellId id) const;
    // Point reads as get that open each segment's file once for all of them, for a caller that
    // reads a few cells in one go (a read's results): an open and a close cost more than the
    // positioned read itself. Holds the files until it goes; keep it for one call.
    class Reader {
    public:
        explicit Reader(const SegmentStore& pool) : pool_(pool) {}
        Cell get(CellId id);

    private:
        const SegmentStore& pool_;
        std::vector<std::pair<std::uint32_t, File>> open_;  // by segment id, in order of first use
    };
    std::optional<CellLocation> locate(CellId id) const;

    std::size_t cell_count() const;
    std::vector<CellId> cell_ids() const;  // ascending
    std::size_t segment_count() const;
    std::uint64_t arena_bytes() const;  // sum of segment sizes, headers included

    // Adds segments and cells that another handle wrote. Known segments are not re-examined and
    // indexed cells keep their location; nothing is removed.
    void refresh();

    // Compacts every segment, the active one included, in which fewer than half of the records
    // are live (in `live`) and current: fewest live bytes first, each as compact_segments does
    // (storage/compaction.cpp).
    CompactionStats compact(const std::unordered_set<CellId>& live);
    // The same, adding to `stats` step by step, so that a caller whose compaction failed part way
    // still learns what the steps before the failure did.
    void compact(const std::unordered_set<CellId>& live, CompactionStats& stats);
    // Compacts exactly the listed segments, one at a time in the given order, whatever their
    // share of live records. Each one's live records (is_live, and current) are copied to the
    // newest segment from the end of its file backwards, a run of at most COMPACTION_RUN_BYTES
    // of them at a time: the run is written with one sync, the index and list are published,
    // then the run is cut off the old file; the file is deleted once nothing live is left in
    // it. So the extra space a step takes is one run's live records. The active segment may be
    // listed: a new segment is started for the copies first. Unknown ids are skipped. On
    // failure the steps already done stay done (storage/compaction.cpp).
    CompactionStats compact_segments(std::span<const std::uint32_t> ids, const std::function<bool(CellId)>& is_live);

    const fs::path& dir() const { return dir_; }
    Env& env() const { return env_; }
    std::uint64_t segment_size() const { return segment_size_; }
    std::shared_ptr<const SegmentList> segments() const { return segments_.load(); }

private:
    SegmentStore(Env& env, fs::path dir, std::uint64_t segment_size)
        : env_(env), dir_(std::move(dir)), segment_size_(segment_size) {}

    // Writes encoded records (the pieces in order, one gathering write) to the active segment of
    // `list` (rolling over first when needed), syncs, and updates the segment's size in `list`.
    // Returns the segment id and the offset of the first byte written. Caller holds write_mu_.
    std::pair<std::uint32_t, std::uint64_t> write_records(SegmentList& list,
                                                          std::span<const std::span<const std::byte>> pieces);
    // The active segment of `list` opened for appending, after a rollover where one is due (the
    // new segment is added to `list`). Caller holds write_mu_.
    File open_active(SegmentList& list);
    Segment create_next_segment(const SegmentList& list);
    // Starts a new segment, which becomes the active one (compaction of the active segment).
    // Caller holds write_mu_.
    void seal_active();
    // compact_segments' step for one segment; adds to `stats`. A failure to delete the emptied
    // file is kept in `removal_failure` (the first one) rather than thrown. Caller holds
    // write_mu_.
    void compact_one(std::uint32_t id, const std::function<bool(CellId)>& is_live, CompactionStats& stats,
                     std::exception_ptr& removal_failure);
    void publish(std::shared_ptr<const SegmentList> list, std::shared_ptr<const Index> index);

    Env& env_;
    const fs::path dir_;
    const std::uint64_t segment_size_;
    std::mutex write_mu_;  // serializes append, append_batch, refresh and compact
    // append_batch's encoder and its buffers, kept between batches (guarded by write_mu_): a
    // fresh buffer costs a page fault for every 4 KiB it fills.
    BatchStream stream_;
    // encode_batch's record buffer, kept between batches (under write_mu_) up to a few megabytes.
    std::vector<std::byte> batch_buf_;
    std::atomic<std::shared_ptr<const SegmentList>> segments_;
    std::atomic<std::shared_ptr<const Index>> index_;
};

}  // namespace kvl
