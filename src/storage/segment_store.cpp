#include "storage/segment_store.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/error.hpp"
#include "core/parallel.hpp"
#include "storage/cell_record.hpp"
#include "storage/quantization.hpp"

namespace kvl {

namespace {

// How many taken ids a rollover skips before giving up. A taken id means a file this pool does
// not know yet: another handle's segment, or one left by an append of ours that failed after
// creating it. Either way it must not be truncated.
constexpr int MAX_TAKEN_IDS = 64;

}  // namespace

std::unique_ptr<SegmentStore> SegmentStore::open(Env& env, const fs::path& dir, std::uint64_t segment_size) {
    create_dirs(env, dir);
    auto list = std::make_shared<SegmentList>();
    auto index = std::make_shared<Index>();
    std::vector<std::uint32_t> ids = list_segment_ids(env, dir);
    if (ids.empty()) {
        try {
            list->push_back(create_segment(env, dir, 0));
        } catch (const Error& e) {
            // Another handle opening the new directory at the same moment made it first: its
            // segment is opened below like any other.
            if (e.os_errno() != EEXIST) throw;
            ids = list_segment_ids(env, dir);
        }
    }
    for (std::uint32_t id : ids) {
        Segment seg = open_segment(env, dir, id);
        SegmentScan scan = scan_segment(env, dir, id);
        if (scan.torn()) seg.sealed = true;
        for (const auto& [cell, offset] : scan.entries) index->assign(cell, CellLocation{id, offset});
        list->push_back(std::move(seg));
    }
    std::unique_ptr<SegmentStore> pool(new SegmentStore(env, dir, segment_size));
    pool->publish(std::move(list), std::move(index));
    return pool;
}

void SegmentStore::publish(std::shared_ptr<const SegmentList> list, std::shared_ptr<const Index> index) {
    // List first: a reader that sees an index entry must find its segment.
    segments_.store(std::move(list));
    index_.store(std::move(index));
}

Segment SegmentStore::create_next_segment(const SegmentList& list) {
    std::uint64_t id = std::uint64_t{list.back().id} + 1;
    for (int attempt = 0;; ++attempt, ++id) {
        if (id > std::numeric_limits<std::uint32_t>::max()) throw Error::segment_full(dir_.string());
        try {
            return create_segment(env_, dir_, static_cast<std::uint32_t>(id));
        } catch (const Error& e) {
            if (e.os_errno() != EEXIST || attempt + 1 >= MAX_TAKEN_IDS) throw;
        }
    }
}

File SegmentStore::open_active(SegmentList& list) {
    // Never write behind bytes this pool did not account for: a torn or headerless tail, a
    // version-1 file, or what a failed earlier append left. A file length that differs from the
    // recorded size is the sign of the last two; such a segment is closed, not cut.
    bool roll = list.back().sealed || list.back().size >= segment_size_;
    std::optional<File> file;
    if (!roll) {
        file.emplace(File::open(env_, list.back().path, File::Mode::Append));
        if (file->size() != list.back().size) {
            roll = true;
            file.reset();
        }
    }
    if (roll) {
        list.push_back(create_next_segment(list));
        file.emplace(File::open(env_, list.back().path, File::Mode::Append));
    }
    return std::move(*file);
}

namespace {

// After a failed write that put up to `attempted` bytes at `start` (a short or torn write puts
// fewer, and what it did put can hold whole records): cut them off again when the file holds no
// more than that after `start` (no other handle appended meanwhile), so that nothing of a failed
// call is left to be read. If the cut cannot be made the bytes stay, and the next append starts
// a new segment (the file's length no longer matches the segment's recorded size).
void cut_back(File& f, std::uint64_t start, std::uint64_t attempted) noexcept {
    try {
        const std::uint64_t size = f.size();
        if (size > start && size <= start + attempted) f.truncate(start);
    } catch (...) {
    }
}

}  // namespace

std::pair<std::uint32_t, std::uint64_t> SegmentStore::write_records(SegmentList& list,
                                                                  std::span<const std::span<const std::byte>> pieces) {
    File file = open_active(list);
    Segment& seg = list.back();
    const std::uint64_t offset = seg.size;
    std::uint64_t bytes = 0;
    for (const auto& p : pieces) bytes += p.size();
    try {
        file.write_all(pieces);
        file.sync();
    } catch (...) {
        cut_back(file, offset, bytes);
        throw;
    }
    seg.size += bytes;
    return {seg.id, offset};
}

CellId SegmentStore::append(const Cell& cell) {
    std::uint64_t bytes = 0;
    return append(cell, bytes);
}

CellId SegmentStore::append(const Cell& cell, std::uint64_t& record_bytes) {
    std::lock_guard lock(write_mu_);
    auto list = std::make_shared<SegmentList>(*segments_.load());
    if (list->empty()) throw Error::segment_full(dir_.string());
    std::vector<std::byte> buf;
    cell_record::encode(cell, buf);
    const std::span<const std::byte> piece(buf);
    const auto [segment_id, offset] = write_records(*list, {&piece, 1});
    auto index = std::make_shared<Index>(*index_.load());
    index->assign(cell.id, CellLocation{segment_id, offset});
    publish(std::move(list), std::move(index));
    record_bytes = buf.size();
    return cell.id;
}

std::vector<CellId> SegmentStore::append_batch(std::span<const Cell> cells) {
    write_cells(cells);
    std::vector<CellId> ids;
    ids.reserve(cells.size());
    for (const Cell& c : cells) ids.push_back(c.id);
    return ids;
}

SegmentStore::Written SegmentStore::write_cells(std::span<const Cell> cells) {
    Written out;
    if (cells.empty()) return out;
    std::lock_guard lock(write_mu_);
    auto list = std::make_shared<SegmentList>(*segments_.load());
    if (list->empty()) throw Error::segment_full(dir_.string());
    File file = open_active(*list);
    Segment& seg = list->back();
    const std::uint64_t offset = seg.size;
    std::uint64_t written = 0;
    std::uint64_t attempted = 0;  // written, and the run being written
    try {
        out.rel = stream_.run(cells, [&](std::span<const std::span<const std::byte>> pieces, bool last) {
            std::uint64_t bytes = 0;
            for (const auto& p : pieces) bytes += p.size();
            attempted = written + bytes;
            file.write_all(pieces);
            // The device starts on this run while the next one is encoded and copied; the sync
            // below then waits for what is left.
            if (!last) file.start_writeback(offset + written, bytes);
            written += bytes;
        });
        file.sync();
    } catch (...) {
        cut_back(file, offset, attempted);
        throw;
    }
    seg.size += written;
    out.segment = seg.id;
    out.bytes = written;
    auto index = std::make_shared<Index>(*index_.load());
    for (std::size_t i = 0; i < cells.size(); ++i) index->assign(cells[i].id, CellLocation{seg.id, offset + out.rel[i]});
    publish(std::move(list), std::move(index));
    return out;
}

namespace {

constexpr std::size_t KEEP_BATCH_BUFFER = std::size_t{8} << 20;
// Batches at least this large are encoded by two threads, one half each.
constexpr std::size_t PARALLEL_ENCODE_BYTES = std::size_t{1} << 20;

// Room for the raw size of a record (compressed ones are rarely larger).
std::size_t record_estimate(const Cell& c) { return static_cast<std::size_t>(cell_record::record_size_bound(c)); }

// Encodes cells[begin, end) into buf, recording each record's offset within buf in rel.
void encode_range(std::span<const Cell> cells, std::size_t begin, std::size_t end, std::vector<std::byte>& buf,
                  std::vector<std::uint64_t>& rel) {
    cell_record::KeyMemo memo;
    for (std::size_t i = begin; i < end; ++i) {
        rel[i] = buf.size();
        cell_record::encode(cells[i], buf, &memo);
    }
}

}  // namespace

EncodedBatch SegmentStore::encode_batch(std::span<const Cell> cells) {
    EncodedBatch batch;
    if (cells.empty()) return batch;
    {
        // The kept record buffer travels with the batch and comes back in write_batch.
        std::lock_guard lock(write_mu_);
        batch.head.swap(batch_buf_);
    }
    std::vector<std::byte>& buf = batch.head;
    buf.clear();
    std::vector<std::size_t> estimate(cells.size() + 1, 0);  // prefix sums
    for (std::size_t i = 0; i < cells.size(); ++i) estimate[i + 1] = estimate[i] + record_estimate(cells[i]);
    const std::size_t total = estimate.back();
    // A large batch is encoded in two halves of about equal size, the second on a helper
    // thread, into two buffers written back to back. Records are the same bytes either way:
    // the key memo only ever saves work.
    std::size_t split = cells.size();
    if (total >= PARALLEL_ENCODE_BYTES && cells.size() >= 2)
        split = std::clamp<std::size_t>(
            static_cast<std::size_t>(std::lower_bound(estimate.begin(), estimate.end(), total / 2) - estimate.begin()),
            1, cells.size() - 1);
    batch.rel.resize(cells.size());
    run_pair(
        split < cells.size(),
        [&] {
            buf.reserve(estimate[split]);
            encode_range(cells, 0, split, buf, batch.rel);
        },
        [&] {
            batch.tail.reserve(total - estimate[split]);
            encode_range(cells, split, cells.size(), batch.tail, batch.rel);
        });
    for (std::size_t i = split; i < cells.size(); ++i) batch.rel[i] += buf.size();
    batch.ids.reserve(cells.size());
    for (const Cell& c : cells) batch.ids.push_back(c.id);
    return batch;
}

std::optional<std::uint32_t> SegmentStore::write_batch(EncodedBatch& batch) {
    EncodedBatch* const one[] = {&batch};
    return write_batches(one);
}

std::optional<std::uint32_t> SegmentStore::write_batches(std::span<EncodedBatch* const> batches) {
    std::size_t records = 0;
    for (const EncodedBatch* b : batches) records += b->ids.size();
    if (records == 0) return std::nullopt;
    std::lock_guard lock(write_mu_);
    struct GiveBack {
        std::span<EncodedBatch* const> batches;
        std::vector<std::byte>& keep;
        ~GiveBack() {
            for (EncodedBatch* b : batches) {
                b->head.clear();
                if (b->head.capacity() <= KEEP_BATCH_BUFFER && b->head.capacity() > keep.capacity()) keep.swap(b->head);
                *b = EncodedBatch{};
            }
        }
    } give_back{batches, batch_buf_};
    auto list = std::make_shared<SegmentList>(*segments_.load());
    if (list->empty()) throw Error::segment_full(dir_.string());
    std::vector<std::span<const std::byte>> pieces;
    pieces.reserve(2 * batches.size());
    for (const EncodedBatch* b : batches) {
        pieces.emplace_back(b->head);
        pieces.emplace_back(b->tail);
    }
    const auto [segment_id, offset] = write_records(*list, pieces);
    auto index = std::make_shared<Index>(*index_.load());
    std::uint64_t at = offset;  // where the batch's first record went
    for (const EncodedBatch* b : batches) {
        for (std::size_t i = 0; i < b->ids.size(); ++i) index->assign(b->ids[i], CellLocation{segment_id, at + b->rel[i]});
        at += b->bytes();
    }
    publish(std::move(list), std::move(index));
    return segment_id;
}

std::vector<CellId> SegmentStore::append_records(std::span<const std::byte> records) {
    if (records.empty()) return {};
    // Where each record starts, checked before anything is written.
    std::vector<std::pair<CellId, std::uint64_t>> entries;
    std::unordered_set<CellId> seen;
    const auto index_now = index_.load();
    for (std::uint64_t at = 0; at < records.size();) {
        const auto rest = records.subspan(static_cast<std::size_t>(at));
        if (rest.size() < cell_record::FIXED_V2)
            throw Error::io(IoKind::InvalidInput, "encoded records end inside a record at byte " + std::to_string(at));
        const cell_record::Head h = cell_record::decode_head(rest, 2);
        if (h.total > rest.size())
            throw Error::io(IoKind::InvalidInput, "encoded record at byte " + std::to_string(at) + " declares " +
                                                      std::to_string(h.total) + " bytes, " + std::to_string(rest.size()) +
                                                      " follow");
        if (index_now->find(h.cell.id) || !seen.insert(h.cell.id).second)
            throw Error::io(IoKind::InvalidInput, "encoded record at byte " + std::to_string(at) + " reuses cell id " +
                                                      std::to_string(h.cell.id));
        entries.emplace_back(h.cell.id, at);
        at += h.total;
    }
    std::lock_guard lock(write_mu_);
    auto list = std::make_shared<SegmentList>(*segments_.load());
    if (list->empty()) throw Error::segment_full(dir_.string());
    const std::span<const std::byte> piece(records);
    const auto [segment_id, offset] = write_records(*list, {&piece, 1});
    auto index = std::make_shared<Index>(*index_.load());
    std::vector<CellId> ids;
    ids.reserve(entries.size());
    for (const auto& [id, rel] : entries) {
        index->assign(id, CellLocation{segment_id, offset + rel});
        ids.push_back(id);
    }
    publish(std::move(list), std::move(index));
    return ids;
}

std::optional<CellLocation> SegmentStore::locate(CellId id) const {
    return index_.load()->find(id);
}

Cell SegmentStore::get(CellId id) const { return Reader(*this).get(id); }

Cell SegmentStore::Reader::get(CellId id) {
    std::optional<CellLocation> loc = pool_.locate(id);
    if (!loc) throw Error::cell_not_found(id);
    auto list = pool_.segments_.load();
    auto seg = std::find_if(list->begin(), list->end(), [&](const Segment& s) { return s.id == loc->segment_id; });
    if (seg == list->end()) throw Error::cell_not_found(id);
    auto file = std::find_if(open_.begin(), open_.end(), [&](const auto& f) { return f.first == seg->id; });
    if (file == open_.end()) {
        open_.emplace_back(seg->id, File::open(pool_.env_, seg->path, File::Mode::Read));
        file = open_.end() - 1;
    }
    return read_cell_record(file->second, *seg, loc->offset, id);
}

std::size_t SegmentStore::cell_count() const { return index_.load()->size(); }

std::vector<CellId> SegmentStore::cell_ids() const {
    return index_.load()->ids();
}

std::size_t SegmentStore::segment_count() const { return segments_.load()->size(); }

std::uint64_t SegmentStore::arena_bytes() const {
    std::uint64_t total = 0;
    // Held here: a range-for over *load() would let the snapshot go at once, and a writer
    // publishing meanwhile could free it mid-loop.
    const std::shared_ptr<const SegmentList> list = segments_.load();
    for (const Segment& s : *list) total += s.size;
    return total;
}

void SegmentStore::refresh() {
    const std::vector<std::uint32_t> ids = list_segment_ids(env_, dir_);
    std::lock_guard lock(write_mu_);
    auto list = std::make_shared<SegmentList>(*segments_.load());
    std::set<std::uint32_t> held;
    for (const Segment& s : *list) held.insert(s.id);
    std::unordered_map<std::uint32_t, std::size_t> added;  // id -> position in list
    for (std::uint32_t id : ids) {
        if (held.count(id)) continue;
        added[id] = list->size();
        list->push_back(open_segment(env_, dir_, id));
    }
    auto index = std::make_shared<Index>(*index_.load());
    for (std::uint32_t id : ids) {
        SegmentScan scan = scan_segment(env_, dir_, id);
        if (auto it = added.find(id); it != added.end() && scan.torn()) (*list)[it->second].sealed = true;
        for (const auto& [cell, offset] : scan.entries) index->insert(cell, CellLocation{id, offset});
    }
    // Another handle's segments normally come after ours; keep the list in id order regardless,
    // so that the last one stays the newest.
    std::stable_sort(list->begin(), list->end(), [](const Segment& a, const Segment& b) { return a.id < b.id; });
    publish(std::move(list), std::move(index));
}

}  // namespace kvl
