#include "storage/compaction.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "storage/segment_store.hpp"
#include "storage/quantization.hpp"
#include "support/storage_util.hpp"
#include "support/fault_env.hpp"

using kvl::testutil::FaultEnv;
using kvl::testutil::FaultKind;
using kvl::testutil::IoOp;
using kvl::testutil::io_op_name;

namespace kvl {
namespace {

using namespace testutil;



// With segment_size 0 every batch gets a segment of its own, so a test lays out segments
// directly: segment 0 stays header-only, batch i lands in segment i + 1, the last is active.
std::unique_ptr<SegmentStore> layout(const TempDir& d, const std::vector<std::vector<CellId>>& batches,
                                     Env& env = Env::posix()) {
    auto pool = SegmentStore::open(env, d.path(), 0);
    for (const auto& ids : batches) {
        std::vector<Cell> cells;
        for (CellId id : ids) cells.push_back(make_cell(id));
        pool->append_batch(cells);
    }
    return pool;
}

// Takes a snapshot of where every indexed cell lives. The ordered map makes two snapshots
// comparable with ==, so a pool can be checked against its earlier state or against a reopened
// copy of itself.
std::map<CellId, CellLocation> index_of(const SegmentStore& pool) {
    std::map<CellId, CellLocation> m;
    for (CellId id : pool.cell_ids()) m[id] = *pool.locate(id);
    return m;
}

// Rebuilds the expected cell from its id, so it suits only cells written unchanged from make_cell.
void expect_cell(const SegmentStore& pool, CellId id) {
    Cell got = pool.get(id), want = make_cell(id);
    EXPECT_EQ(got.owner, want.owner);
    EXPECT_EQ(got.pack_id, want.pack_id);
    EXPECT_EQ(got.created_ns, want.created_ns);
    EXPECT_EQ(got.importance, want.importance);
    // Vectors are stored quantized, so the stored key equals the original only after the same
    // quantize and dequantize round trip.
    EXPECT_EQ(got.key, dequantize(quantize(want.key)));
    EXPECT_EQ(got.value, dequantize(quantize(want.value)));
}

// The active segment is compacted as the closed ones are: a new segment takes its place.
TEST(Compaction, AMostlyDeadActiveSegmentIsSealedAndCompacted) {
    TempDir d;
    auto pool = SegmentStore::open(Env::posix(), d.path());
    for (CellId id = 0; id < 4; ++id) pool->append(make_cell(id));
    const auto before = read_bytes(segment_path(d.path(), 0));
    EXPECT_EQ(pool->compact({0, 1}), CompactionStats{});  // half live: left alone
    EXPECT_EQ(read_bytes(segment_path(d.path(), 0)), before);

    EXPECT_EQ(pool->compact({2}), (CompactionStats{1, 1, before.size()}));
    EXPECT_FALSE(fs::exists(segment_path(d.path(), 0)));
    EXPECT_EQ(pool->segment_count(), 1u);
    EXPECT_EQ(pool->locate(2)->segment_id, 1u);
    expect_cell(*pool, 2);
    pool->append(make_cell(7));  // the new segment is the active one
    EXPECT_EQ(pool->locate(7)->segment_id, 1u);
    EXPECT_EQ(index_of(*SegmentStore::open(Env::posix(), d.path())), index_of(*pool));
}

// Both a closed and the active segment selected: the closed one's copies must not land in the
// active one only to be cut off with it.
TEST(Compaction, CopiesOfClosedSegmentsSurviveTheActiveSegmentsCompaction) {
    TempDir d;
    {
        auto pool = layout(d, {{0, 1, 2, 3}, {4, 5, 6, 7}});
    }
    auto pool = SegmentStore::open(Env::posix(), d.path());  // a large segment size: 2 takes copies
    const CompactionStats stats = pool->compact({0, 4});
    EXPECT_EQ(stats.segments_compacted, 2u);
    EXPECT_EQ(stats.cells_moved, 2u);
    EXPECT_EQ(pool->cell_ids(), (std::vector<CellId>{0, 4}));
    for (CellId id : {0, 4}) {
        EXPECT_EQ(pool->locate(id)->segment_id, 3u);
        expect_cell(*pool, id);
    }
    EXPECT_EQ(index_of(*SegmentStore::open(Env::posix(), d.path())), index_of(*pool));
}

// A segment's live records go over in runs from the end of its file, each cut off the old file
// once its copies are published: a failure part way (the second run's sync, or the first cut)
// leaves the runs done and every cell readable, and the next compaction goes on from there.
struct RunFault {
    const char* name;
    IoOp op;
    std::uint64_t nth;
};

class RunsTest : public ::testing::TestWithParam<RunFault> {};

TEST_P(RunsTest, ASegmentIsCopiedInRunsFromItsEndEachCutOffTheOldFile) {
    FaultEnv env;
    TempDir d;
    auto pool = SegmentStore::open(env, d.path(), 0);
    std::vector<Cell> cells;
    for (CellId id = 0; id < 12; ++id) cells.push_back(make_cell(id, Tier::Draft, 400000));  // ~0.5 MB records
    pool->append_batch(cells);
    pool->append(make_cell(20));  // closes segment 1
    const std::unordered_set<CellId> live{0, 3, 6, 9, 11, 20};  // 5 of 12: about 2.5 MB to copy
    const std::uint64_t size = fs::file_size(segment_path(d.path(), 1));

    env.arm(GetParam().op, GetParam().nth);
    EXPECT_THROW(pool->compact(live), Error);
    EXPECT_EQ((*pool->segments())[1].id, 1u);
    const std::uint64_t now = fs::file_size(segment_path(d.path(), 1));
    EXPECT_LE((*pool->segments())[1].size, now);  // a cut that failed leaves the file longer
    EXPECT_LT((*pool->segments())[1].size, size);
    // A reopen finds every live cell where the pool has it (behind a cut that failed it also
    // finds dead records again, as behind a file that could not be deleted).
    auto reopened_now = SegmentStore::open(Env::posix(), d.path());
    for (CellId id : live) {
        EXPECT_EQ(pool->get(id).id, id);
        EXPECT_EQ(reopened_now->locate(id), pool->locate(id)) << id;
    }

    env.disarm();
    env.reset_counts();
    const CompactionStats rest = pool->compact(live);
    EXPECT_EQ(rest.segments_compacted, 1u);
    EXPECT_GE(env.count(IoOp::Truncate), 1u);  // at least one more run was cut before the file went
    EXPECT_FALSE(fs::exists(segment_path(d.path(), 1)));
    auto reopened = SegmentStore::open(Env::posix(), d.path());
    EXPECT_EQ(index_of(*reopened), index_of(*pool));
    for (CellId id : live) {
        const Cell got = reopened->get(id);
        const Cell want = id == 20 ? make_cell(20) : make_cell(id, Tier::Draft, 400000);
        EXPECT_EQ(got.value, dequantize(quantize(want.value))) << id;
    }
    for (CellId id : {1, 2, 4, 10}) EXPECT_FALSE(reopened->locate(id).has_value()) << id;
}

INSTANTIATE_TEST_SUITE_P(Compaction, RunsTest,
                         ::testing::Values(RunFault{"SecondRunsSyncFails", IoOp::Sync, 2},
                                           RunFault{"FirstCutFails", IoOp::Truncate, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RatioCase {
    const char* name;
    std::unordered_set<CellId> live;
    // A function of the file size, because bytes reclaimed is known only once the segment has been
    // written.
    CompactionStats (*want)(std::uint64_t size);
};

class RatioTest : public ::testing::TestWithParam<RatioCase> {};

TEST_P(RatioTest, SegmentsBelowHalfLiveAreRewritten) {
    TempDir d;
    auto pool = layout(d, {{0, 1, 2, 3}, {10}});
    // Read before compacting, since the file may be gone afterwards. The whole old file counts as
    // reclaimed; the space taken by the copy is not subtracted.
    const std::uint64_t size = fs::file_size(segment_path(d.path(), 1));
    std::unordered_set<CellId> live = GetParam().live;
    // Cell 10 sits in the active segment 2, so the ratio under test concerns segment 1 alone.
    live.insert(10);
    const CompactionStats want = GetParam().want(size);
    EXPECT_EQ(pool->compact(live), want);
    EXPECT_EQ(fs::exists(segment_path(d.path(), 1)), want.segments_compacted == 0);
    EXPECT_TRUE(fs::exists(segment_path(d.path(), 0)));  // header only: never selected
    for (CellId id : live) expect_cell(*pool, id);
    if (want.segments_compacted) {
        for (CellId id = 0; id < 4; ++id) {
            if (live.count(id)) continue;
            EXPECT_EQ(expect_error([&] { pool->get(id); }).display(), "cell not found: " + std::to_string(id));
        }
    }
    // The index rebuilt from the files must match the one compaction updated in memory, down to
    // each record's location.
    EXPECT_EQ(index_of(*SegmentStore::open(Env::posix(), d.path())), index_of(*pool));
}

// Segment 1 holds four cells. Two live is exactly half and stays; one live is a quarter, so that
// cell is copied out; with none live the file is deleted without a copy.
INSTANTIATE_TEST_SUITE_P(
    Compaction, RatioTest,
    ::testing::Values(RatioCase{"HalfLiveIsKept", {0, 2}, [](std::uint64_t) { return CompactionStats{}; }},
                      RatioCase{"QuarterLiveIsMoved", {2}, [](std::uint64_t s) { return CompactionStats{1, 1, s}; }},
                      RatioCase{"NoneLiveIsDeleted", {}, [](std::uint64_t s) { return CompactionStats{1, 0, s}; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Compaction, EmptyLiveSetDeletesEverySegmentWithRecords) {
    TempDir d;
    auto pool = layout(d, {{0, 1}, {2}, {3, 4}, {5}});
    const CompactionStats stats = pool->compact({});
    EXPECT_EQ(stats.segments_compacted, 4u);
    EXPECT_EQ(stats.cells_moved, 0u);
    EXPECT_TRUE(pool->cell_ids().empty());
    EXPECT_EQ(pool->segment_count(), 2u);  // the header-only one and the new active one
    EXPECT_EQ(list_dir_names(Env::posix(), d.path()).size(), 2u);
}

TEST(Compaction, MovedCellsGoToTheActiveSegmentAndSurviveReopen) {
    TempDir d;
    auto pool = layout(d, {{0, 1, 2, 3, 4}, {5, 6, 7}, {8}});
    // Segment 1 has 1 live cell of 5 and segment 2 has 1 of 3, so both fall below half. Segment 3
    // is active and keeps cell 8 in place.
    const CompactionStats stats = pool->compact({1, 5, 8});
    EXPECT_EQ(stats.segments_compacted, 2u);
    EXPECT_EQ(stats.cells_moved, 2u);
    // segment_size 0: each job's batch rolled over into a segment of its own
    EXPECT_EQ(pool->locate(1)->segment_id, 4u);
    EXPECT_EQ(pool->locate(5)->segment_id, 5u);
    EXPECT_EQ(pool->cell_ids(), (std::vector<CellId>{1, 5, 8}));
    for (CellId id : {1, 5, 8}) expect_cell(*pool, id);
    auto reopened = SegmentStore::open(Env::posix(), d.path());
    EXPECT_EQ(index_of(*reopened), index_of(*pool));
    EXPECT_EQ(reopened->arena_bytes(), pool->arena_bytes());
}

TEST(Compaction, AnOlderRecordOfARewrittenCellIsNotCopied) {
    TempDir d;
    auto pool = layout(d, {{0, 1, 2, 3}, {}});
    Cell newer = make_cell(1);
    newer.owner = 4242;
    pool->append(newer);             // segment 2 now holds cell 1's current record
    pool->append(make_cell(9));      // active segment 3
    const CompactionStats stats = pool->compact({1, 9});
    // Id 1 is live, but its current record is in segment 2, so segment 1 counts as having nothing
    // to move. Copying its old record would bring back the earlier owner. The reclaimed size is
    // compared with itself, which leaves only the first two fields tested.
    EXPECT_EQ(stats, (CompactionStats{1, 0, stats.bytes_reclaimed}));
    EXPECT_EQ(pool->get(1).owner, 4242u);
    EXPECT_EQ(SegmentStore::open(Env::posix(), d.path())->get(1).owner, 4242u);
}

TEST(Compaction, AFailedSyncPublishesNothingAndDeletesNothing) {
    FaultEnv env;
    TempDir d;
    auto pool = layout(d, {{0, 1, 2, 3}, {10}}, env);
    const auto list_before = pool->segments();
    const auto index_before = index_of(*pool);
    // Makes the next sync fail, which here is the one that must precede publishing the copy of
    // cell 0.
    env.arm(IoOp::Sync, 1);
    EXPECT_THROW(pool->compact({0, 10}), Error);
    EXPECT_EQ(pool->segments(), list_before);
    EXPECT_EQ(index_of(*pool), index_before);
    EXPECT_TRUE(fs::exists(segment_path(d.path(), 1)));

    // The pool must still accept writes after the failure, and dead cells 1, 2 and 3 stay readable
    // because their segment was kept.
    pool->append(make_cell(11));
    for (CellId id : {0, 1, 2, 3, 10, 11}) expect_cell(*pool, id);
    auto reopened = SegmentStore::open(Env::posix(), d.path());
    for (CellId id : {0, 1, 2, 3, 10, 11}) expect_cell(*reopened, id);
    // Retried later, it succeeds.
    env.disarm();
    EXPECT_EQ(pool->compact({0, 10, 11}).segments_compacted, 1u);
    expect_cell(*pool, 0);
}

TEST(Compaction, AFailedDeletionIsReportedAfterPublishingSoNoCellPointsIntoAGoneFile) {
    FaultEnv env;
    TempDir d;
    auto pool = layout(d, {{0, 1, 2, 3}, {4, 5, 6, 7}, {10}}, env);
    env.arm(IoOp::Remove, 1);  // the first of the two deletions fails
    Error e = expect_error([&] { pool->compact({1, 5, 10}); });
    // 5 is EIO, the injected fault. The second deletion is still attempted after the first fails.
    EXPECT_EQ(e.os_errno(), 5);
    // Published anyway: both copies are indexed, the old segments are out of the list, and the
    // one file that did go is not referenced.
    EXPECT_TRUE(fs::exists(segment_path(d.path(), 1)));
    EXPECT_FALSE(fs::exists(segment_path(d.path(), 2)));
    EXPECT_EQ(pool->cell_ids(), (std::vector<CellId>{1, 5, 10}));
    for (CellId id : {1, 5, 10}) {
        // Segments 1 and 2 were the sources, so a location above 2 means the index points at a
        // copy.
        EXPECT_GT(pool->locate(id)->segment_id, 2u);
        expect_cell(*pool, id);
    }
    auto reopened = SegmentStore::open(Env::posix(), d.path());  // the leftover file's records lose to the copies
    for (CellId id : {1, 5, 10}) EXPECT_EQ(reopened->locate(id), pool->locate(id));
}

}  // namespace
}  // namespace kvl
