#include "storage/compaction.hpp"

#include <algorithm>
#include <exception>
#include <set>

#include "core/error.hpp"
#include "storage/segment_store.hpp"
#include "storage/cell_record.hpp"

namespace kvl {

namespace {

// One selected segment: the cells to copy (file order) and the file's size before copying.
struct Job {
    std::uint32_t segment_id = 0;
    std::uint64_t file_size = 0;
    std::vector<Cell> cells;
};

std::uint64_t size_or_zero(Env& env, const fs::path& path) {
    try {
        return file_size_if_exists(env, path).value_or(0);
    } catch (const Error&) {
        return 0;
    }
}

}  // namespace

CompactionStats SegmentStore::compact(const std::unordered_set<CellId>& live) {
    std::lock_guard lock(write_mu_);
    CompactionStats stats;
    auto list = std::make_shared<SegmentList>(*segments_.load());
    if (list->size() < 2) return stats;
    const std::shared_ptr<const Index> current = index_.load();

    std::vector<Job> jobs;
    for (std::size_t i = 0; i + 1 < list->size(); ++i) {
        const Segment& seg = (*list)[i];
        SegmentScan scan = scan_segment(env_, dir_, seg.id);
        if (scan.entries.empty()) continue;
        // A record is kept only if its cell is live and the index points at this very record.
        // Copying an older record of a cell rewritten elsewhere would make the copy, being the
        // newest, replace the cell's current contents.
        std::vector<std::pair<CellId, std::uint64_t>> keep;
        for (const auto& [cell, offset] : scan.entries) {
            if (!live.count(cell)) continue;
            if (current->find(cell) == CellLocation{seg.id, offset}) keep.emplace_back(cell, offset);
        }
        if (static_cast<double>(keep.size()) / static_cast<double>(scan.entries.size()) >= 0.5) continue;
        Job job;
        job.segment_id = seg.id;
        job.cells.reserve(keep.size());
        for (const auto& [cell, offset] : keep) job.cells.push_back(read_cell_record(env_, seg, offset, cell));
        job.file_size = size_or_zero(env_, seg.path);
        jobs.push_back(std::move(job));
    }
    if (jobs.empty()) return stats;

    // Copy first, each job one synced batch; nothing is published or deleted before all copies
    // are on stable storage.
    auto index = std::make_shared<Index>(*current);
    std::set<std::uint32_t> selected;
    for (const Job& job : jobs) {
        if (!job.cells.empty()) {
            std::vector<std::byte> buf;
            std::vector<std::uint64_t> rel(job.cells.size());
            for (std::size_t i = 0; i < job.cells.size(); ++i) {
                rel[i] = buf.size();
                cell_record::encode(job.cells[i], buf);
            }
            const std::span<const std::byte> piece(buf);
            const auto [segment_id, offset] = write_records(*list, {&piece, 1});
            for (std::size_t i = 0; i < job.cells.size(); ++i)
                index->assign(job.cells[i].id, CellLocation{segment_id, offset + rel[i]});
            stats.cells_moved += job.cells.size();
        }
        stats.bytes_reclaimed += job.file_size;
        selected.insert(job.segment_id);
    }
    index->erase_if([&](const CellIndex::Entry& entry) { return selected.count(entry.second.segment_id) > 0; });
    std::erase_if(*list, [&](const Segment& s) { return selected.count(s.id) > 0; });
    stats.segments_compacted = selected.size();

    // Publish before deleting: whatever happens to the deletions, the published index never
    // points into a file that is gone. A file that could not be deleted holds only records that
    // are dead or copied; reopening would index them under their copies again.
    publish(std::move(list), std::move(index));
    std::exception_ptr first_failure;
    for (std::uint32_t id : selected) {
        try {
            remove_file(env_, segment_path(dir_, id));
        } catch (const Error&) {
            if (!first_failure) first_failure = std::current_exception();
        }
    }
    if (first_failure) std::rethrow_exception(first_failure);
    return stats;
}

}  // namespace kvl

namespace kvl {

CompactionStats SegmentStore::compact_segments(std::span<const std::uint32_t> ids,
                                               const std::function<bool(CellId)>& is_live) {
    std::lock_guard lock(write_mu_);
    CompactionStats stats;
    for (std::uint32_t id : ids) {
        auto list = std::make_shared<SegmentList>(*segments_.load());
        auto at = std::find_if(list->begin(), list->end(), [&](const Segment& s) { return s.id == id; });
        if (at == list->end()) continue;
        const Segment seg = *at;
        const std::shared_ptr<const Index> current = index_.load();
        // The active segment cannot receive its own copies: the copies start the next segment.
        if (at + 1 == list->end()) list->push_back(create_next_segment(*list));

        std::vector<Cell> cells;
        for (const auto& [cell, offset] : scan_segment(env_, dir_, seg.id).entries) {
            // Only the record the index points at: an older record of a rewritten cell copied
            // now would become the newest and replace the cell's current contents.
            if (is_live(cell) && current->find(cell) == CellLocation{seg.id, offset})
                cells.push_back(read_cell_record(env_, seg, offset, cell));
        }
        const std::uint64_t file_size = size_or_zero(env_, seg.path);
        auto index = std::make_shared<Index>(*current);
        if (!cells.empty()) {
            std::vector<std::byte> buf;
            std::vector<std::uint64_t> rel(cells.size());
            for (std::size_t i = 0; i < cells.size(); ++i) {
                rel[i] = buf.size();
                cell_record::encode(cells[i], buf);
            }
            const std::span<const std::byte> piece(buf);
            const auto [segment_id, offset] = write_records(*list, {&piece, 1});
            for (std::size_t i = 0; i < cells.size(); ++i)
                index->assign(cells[i].id, CellLocation{segment_id, offset + rel[i]});
        }
        index->erase_if([&](const CellIndex::Entry& entry) { return entry.second.segment_id == seg.id; });
        std::erase_if(*list, [&](const Segment& s) { return s.id == seg.id; });
        // Published before the file goes, as in compact().
        publish(std::move(list), std::move(index));
        remove_file(env_, seg.path);
        stats.segments_compacted += 1;
        stats.cells_moved += cells.size();
        stats.bytes_reclaimed += file_size;
    }
    return stats;
}

}  // namespace kvl
