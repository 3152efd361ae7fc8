#include "storage/compaction.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <numeric>

#include "core/error.hpp"
#include "storage/cell_record.hpp"
#include "storage/segment_store.hpp"

namespace kvl {

namespace {

std::uint64_t size_or_zero(Env& env, const fs::path& path) {
    try {
        return file_size_if_exists(env, path).value_or(0);
    } catch (const Error&) {
        return 0;
    }
}

}  // namespace

void SegmentStore::seal_active() {
    // Before anything is copied, so that no segment's copies go into the active one only to be
    // copied again when its turn comes.
    auto next = std::make_shared<SegmentList>(*segments_.load());
    next->push_back(create_next_segment(*next));
    segments_.store(std::move(next));
}

void SegmentStore::compact_one(std::uint32_t id, const std::function<bool(CellId)>& is_live, CompactionStats& stats,
                               std::exception_ptr& removal_failure) {
    auto list = std::make_shared<SegmentList>(*segments_.load());
    auto at = std::find_if(list->begin(), list->end(), [&](const Segment& s) { return s.id == id; });
    if (at == list->end()) return;
    const Segment seg = *at;
    // The active segment cannot receive its own copies, and the store always needs one to
    // append to: a new segment takes its place first.
    if (at + 1 == list->end()) {
        list->push_back(create_next_segment(*list));
        segments_.store(list);
        list = std::make_shared<SegmentList>(*list);  // the published one stays as it is
    }
    const std::uint64_t file_size = size_or_zero(env_, seg.path);
    // Scanned now, not earlier: the cuts below must know every record the file holds, copies
    // another segment's compaction put there included.
    const SegmentScan scan = scan_segment(env_, dir_, id);

    // Only the records the index points at are live: an older record of a rewritten cell copied
    // now would become the newest and replace the cell's current contents.
    const std::shared_ptr<const Index> current = index_.load();
    const std::size_t n = scan.entries.size();
    std::vector<bool> live(n);
    std::vector<std::uint64_t> ends(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& [cell, offset] = scan.entries[i];
        live[i] = is_live(cell) && current->find(cell) == CellLocation{id, offset};
        ends[i] = i + 1 < n ? scan.entries[i + 1].second : scan.end;
    }

    // From the end of the file backwards, one run at a time: the run's live records are copied
    // to the newest segment (one synced write), the index is published pointing at the copies,
    // and only then is the run cut off the old file. A step thus needs room for one run's live
    // records and gives back the whole run, dead records included, so that compaction goes on
    // with little free space, on a full device too.
    std::size_t remaining = n;  // records [0, remaining) are still in the file
    auto any_live = [&](std::size_t upto) { return std::find(live.begin(), live.begin() + upto, true) != live.begin() + upto; };
    std::uint64_t run_limit = COMPACTION_RUN_BYTES;
    // A file that grew meanwhile holds records another handle appended: it is neither cut nor
    // deleted (what was published so far stands: copies of live records, nothing lost).
    std::uint64_t length = scan.length;
    const auto grew = [&] { return size_or_zero(env_, seg.path) != length; };
    while (remaining > 0 && any_live(remaining)) {
        std::size_t start = remaining;
        std::uint64_t run = 0;
        std::size_t live_in_run = 0;
        while (start > 0) {
            const std::uint64_t bytes = live[start - 1] ? ends[start - 1] - scan.entries[start - 1].second : 0;
            if (run > 0 && run + bytes > run_limit) break;
            run += bytes;
            live_in_run += live[start - 1] ? 1 : 0;
            --start;
        }
        std::vector<Cell> cells;
        {
            const File f = File::open(env_, seg.path, File::Mode::Read);
            for (std::size_t i = start; i < remaining; ++i)
                if (live[i]) cells.push_back(read_cell_record(f, seg, scan.entries[i].second, scan.entries[i].first));
        }
        auto index = std::make_shared<Index>(*index_.load());
        if (!cells.empty()) {
            std::vector<std::byte> buf;
            std::vector<std::uint64_t> rel(cells.size());
            for (std::size_t i = 0; i < cells.size(); ++i) {
                rel[i] = buf.size();
                cell_record::encode(cells[i], buf);
            }
            const std::span<const std::byte> piece(buf);
            std::pair<std::uint32_t, std::uint64_t> where;
            try {
                where = write_records(*list, {&piece, 1});
            } catch (const Error& e) {
                // A device short of room for the whole run may still take a smaller one (the
                // failed write was cut off again): halve it, down to a single record.
                if (e.os_errno() != ENOSPC || live_in_run < 2) throw;
                run_limit = std::max<std::uint64_t>(run / 2, 1);
                continue;
            }
            for (std::size_t i = 0; i < cells.size(); ++i)
                index->assign(cells[i].id, CellLocation{where.first, where.second + rel[i]});
            stats.cells_moved += cells.size();
        }
        const std::uint64_t cut = scan.entries[start].second;
        index->erase_if([&](const CellIndex::Entry& e) { return e.second.segment_id == id && e.second.offset >= cut; });
        for (Segment& s : *list)
            if (s.id == id) s.size = std::min(s.size, cut);
        // Published before the file is cut, so the published index never points past its end.
        publish(list, index);
        list = std::make_shared<SegmentList>(*list);
        remaining = start;
        if (remaining == 0) break;
        File f = File::open(env_, seg.path, File::Mode::ReadWrite);
        if (f.size() != length) return;
        f.truncate(cut);
        length = cut;
    }
    if (grew()) return;

    // Nothing live is left: the file goes. Published before it goes, as above; a file that
    // could not be deleted holds only records that are dead or copied, which reopening indexes
    // under their copies again.
    auto index = std::make_shared<Index>(*index_.load());
    index->erase_if([&](const CellIndex::Entry& e) { return e.second.segment_id == id; });
    std::erase_if(*list, [&](const Segment& s) { return s.id == id; });
    publish(std::move(list), std::move(index));
    stats.segments_compacted += 1;
    try {
        remove_file(env_, seg.path);
    } catch (const Error&) {
        // Nothing points into the file any more, so the other segments can still go; the
        // failure is reported once they have.
        if (!removal_failure) removal_failure = std::current_exception();
    }
    stats.bytes_reclaimed += file_size;
}

CompactionStats SegmentStore::compact(const std::unordered_set<CellId>& live) {
    CompactionStats stats;
    compact(live, stats);
    return stats;
}

void SegmentStore::compact(const std::unordered_set<CellId>& live, CompactionStats& stats) {
    std::lock_guard lock(write_mu_);
    const std::shared_ptr<const SegmentList> list = segments_.load();
    const std::shared_ptr<const Index> current = index_.load();

    // Every segment less than half of whose records are live, the active one included, and
    // those with the fewest live bytes first: a wholly dead segment costs nothing to drop and
    // gives room to the copies of the next.
    struct Pick {
        std::uint32_t id;
        std::uint64_t live_bytes;
    };
    std::vector<Pick> picks;
    bool active_picked = false;
    for (const Segment& seg : *list) {
        SegmentScan scan = scan_segment(env_, dir_, seg.id);
        if (scan.entries.empty()) continue;
        std::size_t kept = 0;
        std::uint64_t live_bytes = 0;
        for (std::size_t i = 0; i < scan.entries.size(); ++i) {
            const auto& [cell, offset] = scan.entries[i];
            if (!live.count(cell) || current->find(cell) != CellLocation{seg.id, offset}) continue;
            ++kept;
            live_bytes += (i + 1 < scan.entries.size() ? scan.entries[i + 1].second : scan.end) - offset;
        }
        if (static_cast<double>(kept) / static_cast<double>(scan.entries.size()) >= 0.5) continue;
        picks.push_back({seg.id, live_bytes});
        active_picked = active_picked || &seg == &list->back();
    }
    std::stable_sort(picks.begin(), picks.end(), [](const Pick& a, const Pick& b) { return a.live_bytes < b.live_bytes; });
    if (active_picked) seal_active();
    const auto is_live = [&](CellId id) { return live.count(id) != 0; };
    std::exception_ptr removal_failure;
    for (const Pick& p : picks) compact_one(p.id, is_live, stats, removal_failure);
    if (removal_failure) std::rethrow_exception(removal_failure);
}

CompactionStats SegmentStore::compact_segments(std::span<const std::uint32_t> ids,
                                               const std::function<bool(CellId)>& is_live) {
    std::lock_guard lock(write_mu_);
    CompactionStats stats;
    const auto now = segments_.load();
    if (!now->empty() && std::find(ids.begin(), ids.end(), now->back().id) != ids.end()) seal_active();
    std::exception_ptr removal_failure;
    for (std::uint32_t id : ids) {
        const auto list = segments_.load();
        if (std::none_of(list->begin(), list->end(), [&](const Segment& s) { return s.id == id; })) continue;
        compact_one(id, is_live, stats, removal_failure);
    }
    if (removal_failure) std::rethrow_exception(removal_failure);
    return stats;
}

}  // namespace kvl
