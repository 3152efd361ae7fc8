// Scheduled actions on an engine: ids, persistence, listing order, firing (at least once, in
// insertion order, nothing removed on failure) and the conversion of caller times.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/error.hpp"
#include "engine/engine.hpp"
#include "lifecycle/schedule.hpp"
#include "support/packs.hpp"
#include "support/scratch.hpp"
#include "support/fault_env.hpp"

using kvl::testutil::FaultEnv;
using kvl::testutil::FaultKind;
using kvl::testutil::IoOp;
using kvl::testutil::io_op_name;

namespace kvl {
namespace {

using scratch::ScratchDir;
using scratch::read_text;

using testpacks::draft_pack;

// The engine gets a subdirectory that no test creates by hand, so Engine::open has to make it.
// file() lets a test read, delete or restore the persisted schedule behind the engine's back.
class ScheduleTest : public ::testing::Test {
protected:
    ScratchDir dir;
    fs::path path() const { return dir.path() / "e"; }
    fs::path file() const { return path() / "scheduled_actions.json"; }
};

TEST_F(ScheduleTest, IdsStartAtOneAndContinueAfterReopen) {
    {
        auto e = Engine::open(path());
        EXPECT_FALSE(fs::exists(file()));
        EXPECT_EQ(e->schedule_evict_draft({100, 0}, 1, 10.0f), 1u);
        EXPECT_EQ(e->schedule_evict_draft({200, 5}, 2, 20.0f), 2u);
    }
    // The first engine is gone, so the next id has to come from what was persisted: with entries 1
    // and 2 on disk the new one gets 3.
    auto e = Engine::open(path());
    EXPECT_EQ(e->list_scheduled().size(), 2u);
    EXPECT_EQ(e->schedule_evict_draft({300, 0}, 3, 30.0f), 3u);
}

TEST_F(ScheduleTest, CancelRemovesAndPersistsButAnUnknownIdWritesNothing) {
    auto e = Engine::open(path());
    e->schedule_evict_draft({100, 0}, 1, 10.0f);
    e->schedule_evict_draft({200, 0}, 2, 10.0f);
    const std::string before = read_text(file());
    // With the file deleted, any rewrite would show as the file coming back. The saved text is
    // restored afterwards so that the successful cancel starts from the same state on disk.
    fs::remove(file());
    EXPECT_FALSE(e->cancel_scheduled(99));
    EXPECT_FALSE(fs::exists(file()));  // untouched: no rewrite happened
    scratch::write_text(file(), before);
    EXPECT_TRUE(e->cancel_scheduled(1));
    // The comma in the search text ends the number, so id 1 cannot match the start of a longer id
    // such as 12.
    EXPECT_EQ(read_text(file()).find("\"id\": 1,"), std::string::npos);
    EXPECT_NE(read_text(file()).find("\"id\": 2,"), std::string::npos);
    EXPECT_EQ(load_schedule(Env::posix(), path()).entries.size(), 1u);
}

TEST_F(ScheduleTest, ListSortsByTimeKeepingInsertionOrderForTies) {
    auto e = Engine::open(path());
    e->schedule_evict_draft({300, 0}, 1, 1.0f);
    e->schedule_evict_draft({100, 7}, 2, 1.0f);
    e->schedule_evict_draft({100, 7}, 3, 1.0f);
    e->schedule_evict_draft({100, 6}, 4, 1.0f);
    std::vector<std::uint64_t> ids;
    for (const auto& entry : e->list_scheduled()) ids.push_back(entry.id);
    // Seconds decide first, then nanoseconds, then insertion order: {100, 6} puts 4 in front, 2
    // and 3 tie at {100, 7}, and {300, 0} leaves 1 last.
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{4, 2, 3, 1}));
}

TEST_F(ScheduleTest, FiringRunsDueEntriesEvictsTheOwnersDraftsAndRemovesThem) {
    auto e = Engine::open(path());
    const PackId low1 = e->mem_write_pack(draft_pack(1, 1.0f));   // importance 6: Draft
    const PackId low2 = e->mem_write_pack(draft_pack(2, 1.0f));   // other owner
    const PackId high1 = e->mem_write_pack(draft_pack(1, 40.0f)); // importance 45
    e->schedule_evict_draft({100, 0}, 1, 15.0f);
    e->schedule_evict_draft({5000, 0}, 2, 15.0f);  // not yet due
    // One nanosecond before {100, 0} nothing is due, and at exactly that instant the entry fires,
    // so the comparison is inclusive. The threshold of 15 then takes owner 1's pack of importance
    // 6 and leaves the one of 45.
    EXPECT_EQ(e->fire_due_scheduled({99, 999'999'999}), 0u);
    EXPECT_EQ(e->fire_due_scheduled({100, 0}), 1u);
    EXPECT_FALSE(e->pack_exists(low1));
    EXPECT_TRUE(e->pack_exists(low2));
    EXPECT_TRUE(e->pack_exists(high1));
    ASSERT_EQ(e->list_scheduled().size(), 1u);
    EXPECT_EQ(e->list_scheduled()[0].id, 2u);
    EXPECT_EQ(load_schedule(Env::posix(), path()).entries.size(), 1u);
}

TEST_F(ScheduleTest, AnEntryThatFiresAgainAfterACrashEvictsNothingMore) {
    Schedule crashed;
    {
        auto e = Engine::open(path());
        e->mem_write_pack(draft_pack(1, 1.0f));
        const PackId keep = e->mem_write_pack(draft_pack(1, 40.0f));
        e->schedule_evict_draft({1, 0}, 1, 15.0f);
        crashed = e->schedule();  // the file as it was before the firing rewrote it
        EXPECT_EQ(e->fire_due_scheduled({2, 0}), 1u);
        EXPECT_TRUE(e->pack_exists(keep));
    }
    // Putting the old schedule back beside packs that are already evicted imitates a crash between
    // eviction and rewrite. The entry fires again and is counted, but finds nothing left below its
    // threshold.
    persist_schedule(Env::posix(), path(), crashed);
    auto e = Engine::open(path());
    EXPECT_EQ(e->pack_count(), 1u);
    EXPECT_EQ(e->fire_due_scheduled({2, 0}), 1u);
    EXPECT_EQ(e->pack_count(), 1u);
    EXPECT_TRUE(e->list_scheduled().empty());
}

TEST_F(ScheduleTest, AFailedPersistKeepsTheChangeInMemory) {
    FaultEnv env;
    auto e = Engine::open(path(), {.env = &env});
    e->claim_writer();  // the lock record's write is not the one meant to fail
    env.arm(IoOp::Write, 1);
    EXPECT_THROW(e->schedule_evict_draft({1, 0}, 1, 1.0f), Error);
    env.disarm();
    EXPECT_EQ(e->list_scheduled().size(), 1u);
    // The failed call had already used id 1 and kept its entry, so the next id is 2.
    EXPECT_EQ(e->schedule_evict_draft({1, 0}, 1, 1.0f), 2u);
}

TEST(UnixInstantFromSecs, RoundsToTheNearestNanosecondAndRefusesWhatCannotBeStored) {
    EXPECT_EQ(unix_instant_from_secs(0.0), (UnixInstant{0, 0}));
    EXPECT_EQ(unix_instant_from_secs(1.5), (UnixInstant{1, 500'000'000}));
    // The fraction rounds to 1,000,000,000 ns, which has to carry into the seconds.
    EXPECT_EQ(unix_instant_from_secs(2.9999999999), (UnixInstant{3, 0}));
    EXPECT_EQ(unix_instant_from_secs(18446744073.0), (UnixInstant{18446744073, 0}));
    // -1e-12 would round to zero yet is refused, so the sign counts before rounding. The upper
    // limit agrees with a 64-bit nanosecond count: 2^64 ns is about 18446744073.71 s, so
    // 18446744073 is stored and 18446744074 is not.
    for (double bad : {-0.5, -1e-12, std::nan(""), std::numeric_limits<double>::infinity(), 18446744074.0, 1e300}) {
        EXPECT_FALSE(unix_instant_from_secs(bad)) << bad;
    }
    EXPECT_NEAR(unix_instant_secs({1700000000, 250'000'000}), 1700000000.25, 1e-6);
}

}  // namespace
}  // namespace kvl
