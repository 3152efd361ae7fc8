// Byte budgets: the eviction order, the settings file, the plan of a round, compaction of chosen
// segments, and the engine keeping a directory under its budget across writes and reopen.
#include <gtest/gtest.h>

#include <random>

#include "core/error.hpp"
#include "core/file.hpp"
#include "engine/budget.hpp"
#include "engine/engine.hpp"
#include "retrieval/key_view.hpp"
#include "storage/cell_record.hpp"
#include "storage/segment_store.hpp"
#include "support/scratch.hpp"

namespace kvl {
namespace {

using scratch::ScratchDir;

// ---- the order -------------------------------------------------------------------------------

BudgetCandidate candidate(PackId id, Tier tier, float importance, std::uint64_t written, std::uint64_t cost) {
    return {PackRow{id, 1, tier, importance}, written, cost};
}

TEST(BudgetOrder, TierThenImportanceThenAgeThenCostThenId) {
    const std::vector<BudgetCandidate> packs = {
        candidate(1, Tier::Core, 1.0f, 1, 1),        // Core goes last however unimportant
        candidate(2, Tier::Validated, 70.0f, 5, 9),
        candidate(3, Tier::Draft, 30.0f, 9, 9),      // more important than 4, 5, 6
        candidate(4, Tier::Draft, 10.0f, 8, 9),      // newer than 5
        candidate(5, Tier::Draft, 10.0f, 2, 50),     // older: before 4 despite its cost
        candidate(6, Tier::Draft, 10.0f, 8, 3),      // as old as 4 but cheaper to recompute
        candidate(7, Tier::Draft, 10.0f, 8, 3),      // ties with 6: the lower id first
        candidate(8, Tier::Draft, std::nanf(""), 9, 9),  // NaN importance counts as the lowest
        candidate(9, Tier::Validated, 66.0f, 9, 9),
    };
    // The Draft packs go first: 8 for its NaN, then those at 10.0, where 5 was written at 2 and 6,
    // 7 and 4 at 8. Among these three, cost 3 goes before cost 9. Pack 3 ends the tier with 30.0.
    // Validated pack 9 at 66.0 goes before pack 2 at 70.0 although 2 is older, since importance is
    // compared before age.
    EXPECT_EQ(budget_eviction_order(packs), (std::vector<PackId>{8, 5, 6, 7, 4, 3, 9, 2, 1}));
}

// ---- the settings file -----------------------------------------------------------------------

TEST(BudgetSettingsFile, RoundTripsAndIsAbsentWithoutBudgets) {
    ScratchDir dir;
    BudgetSettings s;
    s.max_bytes = 1 << 20;
    // Owner 7 is listed before owner 2, but the text check below wants owner 2 straight after the
    // opening bracket, so the file's order does not follow this listing. The second value is the
    // upper limit itself, which must survive the round trip.
    s.owner_max_bytes = {{7, 1000}, {2, MAX_BYTE_BUDGET}};
    persist_budget_settings(Env::posix(), dir.path(), s);
    EXPECT_EQ(load_budget_settings(Env::posix(), dir.path()), s);
    EXPECT_EQ(serialize_budget_settings(s).find("\n  \"owner_max_bytes\": [\n    {\n      \"owner\": 2,") != std::string::npos,
              true);
    // Saving settings that hold no budget removes the file left by the save above. Loading must
    // then treat the absent file as default settings and not as an error.
    persist_budget_settings(Env::posix(), dir.path(), BudgetSettings{});
    EXPECT_FALSE(fs::exists(dir / kBudgetFileName));
    EXPECT_EQ(load_budget_settings(Env::posix(), dir.path()), BudgetSettings{});
}

// One damaged text and the error it must give. The name becomes part of the test's name, so it
// must be unique and hold only characters gtest accepts there.
struct DamagedSettings {
    const char* name;
    const char* text;
    const char* what;  // expected inside the error text
};

class BudgetSettingsDamage : public ::testing::TestWithParam<DamagedSettings> {};

TEST_P(BudgetSettingsDamage, IsAParseErrorWithItsPosition) {
    try {
        parse_budget_settings(GetParam().text);
        // Reached only if the parser accepts the text. FAIL records the failure and returns from
        // the test, so the catch block below checks nothing but errors the parser threw.
        FAIL() << "parsed";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Io);
        EXPECT_NE(e.display().find("engine_settings.json parse error: "), std::string::npos) << e.display();
        EXPECT_NE(e.display().find(GetParam().what), std::string::npos) << e.display();
        EXPECT_NE(e.display().find(" at line "), std::string::npos) << e.display();
    }
}

// Zero and TooLarge are read as integers and then fail the budget range; 9223372036854775808 is
// 2^63, one past the largest signed 64-bit value. Negative fails earlier, as a number out of
// range, hence its different message. The two duplicate cases show that a repeated owner or key is
// an error instead of the last one winning.
INSTANTIATE_TEST_SUITE_P(
    Cases, BudgetSettingsDamage,
    ::testing::Values(
        DamagedSettings{"Truncated", "{\"max_bytes\": 10,", ""},
        DamagedSettings{"MissingOwners", "{\"max_bytes\": 10}", "missing field `owner_max_bytes`"},
        DamagedSettings{"Zero", "{\"max_bytes\": 0, \"owner_max_bytes\": []}", "not a byte budget"},
        DamagedSettings{"Negative", "{\"max_bytes\": -5, \"owner_max_bytes\": []}", "out of range"},
        DamagedSettings{"TooLarge", "{\"max_bytes\": 9223372036854775808, \"owner_max_bytes\": []}", "not a byte budget"},
        DamagedSettings{"Float", "{\"max_bytes\": 1.5, \"owner_max_bytes\": []}", "expected an integer"},
        DamagedSettings{"OwnerTwice",
                        "{\"max_bytes\": null, \"owner_max_bytes\": [{\"owner\": 1, \"max_bytes\": 5}, "
                        "{\"owner\": 1, \"max_bytes\": 6}]}",
                        "owner 1 has two budgets"},
        DamagedSettings{"KeyTwice", "{\"max_bytes\": 1, \"max_bytes\": 2, \"owner_max_bytes\": []}", "duplicate key"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the plan of a round ---------------------------------------------------------------------

PackSpace space_in(std::uint32_t segment, CellId first, std::uint64_t bytes, std::uint64_t text = 0) {
    // Describes a pack whose cells lie in a single segment, starting at cell `first`. The text
    // bytes are kept apart from the parts because they belong to the text log, not to a segment.
    PackSpace p;
    p.owner = 1;
    p.text_bytes = text;
    p.parts.push_back({segment, first, bytes});
    return p;
}

TEST(BudgetPlan, EvictsInOrderUntilTheLowWaterMarkAndCompactsWhatLostMost) {
    SpaceLedger ledger;
    // Segment 0 (closed): packs 1 and 2; segment 1 (closed): pack 3; segment 2 (active): pack 4.
    ledger.add_pack(1, space_in(0, 10, 400));
    ledger.add_pack(2, space_in(0, 20, 400));
    ledger.add_pack(3, space_in(1, 30, 500));
    ledger.add_pack(4, space_in(2, 40, 100));
    DiskPicture disk;
    // The figures are segment id, file bytes and live bytes. Each file is 8 bytes longer than its
    // records: 808 is 8 + 800, while 608 is 8 + 500 live + 100 dead.
    disk.segments = {{0, 808, 800}, {1, 608, 500}, {2, 108, 100}};  // segment 1 holds 100 dead bytes
    // This makes 1524, already past the budget of 1500 before the 100 incoming bytes are added.
    disk.used = 808 + 608 + 108;
    // Budget 1500, 100 incoming: down to 1350 - 100 = 1250. Segment 1's dead bytes alone are not
    // enough; evicting pack 3 empties segment 1, whose compaction frees all of its 608 bytes.
    const SpacePlan plan = plan_space(disk, ledger, 100, 1500, {}, {3, 1, 2, 4});
    EXPECT_TRUE(plan.fits);
    EXPECT_EQ(plan.evict, (std::vector<PackId>{3}));
    EXPECT_EQ(plan.compact_segments, (std::vector<std::uint32_t>{1}));
    EXPECT_FALSE(plan.compact_texts);
    // Evicting a pack costs a deletion record before compaction gives anything back, so the
    // projection is 1524 + the record - 608. Dropping only the dead bytes would leave 1424, still
    // above the 1250 aimed for.
    EXPECT_EQ(plan.projected, disk.used + DELETION_RECORD_BYTES - 608);
}

TEST(BudgetPlan, DoesNotFitWhenOnlyUnevictableBytesRemain) {
    SpaceLedger ledger;
    ledger.add_pack(1, space_in(0, 10, 100));
    DiskPicture disk;
    disk.segments = {{0, 108, 100}};
    // With pack 1 evicted and its segment compacted, the 5000 bytes of side files still exceed the
    // budget of 4000, so no choice of packs can make this plan fit.
    disk.used = 108 + 5000;  // side files the budget cannot evict
    const SpacePlan plan = plan_space(disk, ledger, 50, 4000, {}, {1});
    EXPECT_FALSE(plan.fits);
    // Nothing the plan names has happened: the caller refuses before carrying it out.
    EXPECT_GT(plan.projected + 50, 4000u);
}

TEST(BudgetPlan, ChosenPacksGoFirstAndTheTextLogIsATarget) {
    SpaceLedger ledger;
    ledger.add_pack(1, space_in(0, 10, 100, 900));  // a small pack with a large text
    ledger.add_pack(2, space_in(0, 20, 100));
    DiskPicture disk;
    disk.segments = {{0, 208, 200}};
    disk.text_file = 900;
    disk.text_live = 900;
    disk.used = 208 + 900;
    // Pack 1 is passed as chosen and so goes before pack 2, which leads the ordinary order. Usage
    // is 1108 and must come down to 900: rewriting the text log frees 900 bytes, which is enough,
    // while the 100 bytes pack 1 leaves dead in segment 0 would not be. The segment is therefore
    // left alone.
    const SpacePlan plan = plan_space(disk, ledger, 0, 1000, {1}, {2, 1});
    EXPECT_TRUE(plan.fits);
    EXPECT_EQ(plan.evict, (std::vector<PackId>{1}));
    EXPECT_TRUE(plan.compact_texts);
    EXPECT_TRUE(plan.compact_segments.empty());
}

TEST(BudgetPlan, RefusesIncomingLargerThanTheBudget) {
    SpaceLedger ledger;
    DiskPicture disk;
    disk.segments = {{0, 8, 0}};
    disk.used = 8;
    // The incoming 2000 bytes exceed the whole budget of 1000, so the plan must fail without
    // naming a pack to evict.
    const SpacePlan plan = plan_space(disk, ledger, 2000, 1000, {}, {});
    EXPECT_FALSE(plan.fits);
    EXPECT_TRUE(plan.evict.empty());
}

// ---- sizes known before the write ----------------------------------------------------------------

TEST(RecordSizeBound, IsExactForDraftAndNeverBelowTheEncodedSize) {
    std::mt19937 rng(3);
    std::normal_distribution<float> d;
    for (Tier tier : {Tier::Draft, Tier::Validated, Tier::Core})
        for (ValuePrecision p : {ValuePrecision::Q4, ValuePrecision::F16, ValuePrecision::F32})
            for (std::size_t n : {0u, 1u, 33u, 4096u}) {
                Cell c;
                c.id = 1;
                c.key = std::vector<float>(64 + 4 * 16);
                c.value = std::vector<float>(n);
                for (float& x : c.key) x = d(rng);
                for (float& x : c.value) x = d(rng);
                c.tier = tier;
                c.value_precision = p;
                std::vector<std::byte> out;
                const std::uint64_t size = cell_record::encode(c, out);
                // The bound is taken from the cell alone, without its encoded bytes. It may be too
                // high for the upper tiers, but a bound below the real size would let a write
                // sized by it take more room than was counted.
                const std::uint64_t bound = cell_record::record_size_bound(c);
                if (tier == Tier::Draft) {
                    EXPECT_EQ(bound, size) << n;
                } else {
                    EXPECT_GE(bound, size) << n;
                }
            }
}

TEST(EncodedBatch, WritesTheRecordsItMeasured) {
    ScratchDir dir;
    auto pool = SegmentStore::open(Env::posix(), dir.path(), 1 << 20);
    std::vector<Cell> cells;
    for (CellId id = 1; id <= 3; ++id) {
        cells.push_back(Cell{});
        cells.back().id = id;
        cells.back().key = std::vector<float>(16, 1.0f);
        // Values of 100, 200 and 300 floats give records of different sizes, so the per-record
        // figures summed below cannot agree merely by being one size repeated.
        cells.back().value = std::vector<float>(100 * id, 2.0f);
    }
    const std::uint64_t before = pool->arena_bytes();
    EncodedBatch batch = pool->encode_batch(cells);
    EXPECT_EQ(pool->arena_bytes(), before);  // nothing written yet
    const std::uint64_t bytes = batch.bytes();
    EXPECT_EQ(batch.record_bytes(0) + batch.record_bytes(1) + batch.record_bytes(2), bytes);
    ASSERT_TRUE(pool->write_batch(batch).has_value());
    // The store grows by exactly the size measured before the write, which is what lets a caller
    // decide on room first and write afterwards.
    EXPECT_EQ(pool->arena_bytes(), before + bytes);
    EXPECT_EQ(pool->get(3).value.size(), 300u);
}

// ---- compaction of chosen segments -------------------------------------------------------------

Cell small_cell(CellId id) {
    Cell c;
    c.id = id;
    c.owner = 1;
    c.key = std::vector<float>(32, 0.25f);
    // The value is filled with the cell's own id, so a read that returns another cell's data after
    // a move shows up in the comparison.
    c.value = std::vector<float>(64, float(id));
    c.pack_id = id;
    return c;
}

TEST(CompactSegments, TheActiveSegmentIsReplacedAndLiveCellsKept) {
    ScratchDir dir;
    auto pool = SegmentStore::open(Env::posix(), dir.path(), 1 << 20);
    for (CellId id = 1; id <= 6; ++id) pool->append(small_cell(id));
    ASSERT_EQ(pool->segment_count(), 1u);
    // The id is taken before compaction, because the test needs it afterwards to check that the
    // old file is gone.
    const std::uint32_t only = pool->segments()->front().id;
    // The predicate returns true for cells to keep. Of ids 1 to 6 it keeps 2, 4 and 6, hence three
    // cells moved.
    const CompactionStats s = pool->compact_segments(std::vector<std::uint32_t>{only}, [](CellId id) { return id % 2 == 0; });
    EXPECT_EQ(s.segments_compacted, 1u);
    EXPECT_EQ(s.cells_moved, 3u);
    EXPECT_FALSE(fs::exists(segment_path(dir.path(), only)));
    ASSERT_EQ(pool->segment_count(), 1u);
    EXPECT_EQ(pool->get(4).value, small_cell(4).value);
    EXPECT_EQ(pool->arena_bytes(), file_size_if_exists(Env::posix(), segment_path(dir.path(), pool->segments()->front().id)).value());
    pool->append(small_cell(7));  // appends go on into the new segment
    auto reopened = SegmentStore::open(Env::posix(), dir.path(), 1 << 20);
    // Cells 1, 3 and 5 were left out of the new segment and its predecessor is deleted, so a fresh
    // open cannot bring them back. Cell 7 shows that the append after compaction reached a file
    // the reopened store reads.
    EXPECT_EQ(reopened->cell_ids(), (std::vector<CellId>{2, 4, 6, 7}));
}

// ---- the engine --------------------------------------------------------------------------------

std::uint64_t directory_bytes(const fs::path& dir) {
    // Counts regular files directly in the directory and does not descend into subdirectories. It
    // measures independently of the engine, so the tests can hold the engine's own figure against
    // it.
    std::uint64_t n = 0;
    for (const auto& entry : fs::directory_iterator(dir))
        // The space reserve is headroom, not contents: the byte figure leaves it out.
        if (entry.is_regular_file() && entry.path().filename() != space_reserve_format::kFileName)
            n += entry.file_size();
    return n;
}

class EngineBudget : public ::testing::Test {
protected:
    ScratchDir dir;
    // One generator serves every pack of a test, so successive packs get different keys and
    // payloads while the seed stays fixed.
    std::mt19937 rng{11};
    fs::path path() const { return dir.path() / "e"; }
    std::unique_ptr<Engine> open() {
        EngineOptions o;
        // Small segments make the budgets used here, such as 64 KiB, span several files, so that
        // room can be won by compacting some of them.
        o.segment_size = 16 * 1024;
        return Engine::open(path(), o);
    }
    // The salience decides the tier the tests rely on: 10 gives a Draft pack, 60 a Validated and
    // 90 a Core one. The layer count sets the size, with 256 floats per layer.
    PackWrite pack(OwnerId owner, float salience, std::size_t layers = 4) {
        std::normal_distribution<float> d;
        std::vector<float> tokens(4 * 16);
        for (float& x : tokens) x = d(rng);
        PackWrite w;
        w.owner = owner;
        w.retrieval_key = build_per_token_key(tokens, 16);
        for (std::size_t l = 0; l < layers; ++l) {
            std::vector<float> v(256);
            for (float& x : v) x = d(rng);
            w.layer_payloads.push_back({static_cast<LayerIndex>(l), std::move(v)});
        }
        w.salience = salience;
        w.text = std::string(40, 't');
        return w;
    }
};

TEST_F(EngineBudget, BytesUsedIsWhatTheDirectoryTakesAcrossWritesDeletionsAndReopen) {
    auto e = open();
    EXPECT_EQ(e->bytes_used(), directory_bytes(path()));
    std::vector<PackId> ids;
    for (int i = 0; i < 30; ++i) ids.push_back(e->mem_write_pack(pack(1, 10)));
    EXPECT_EQ(e->bytes_used(), directory_bytes(path()));
    for (int i = 0; i < 20; ++i) e->delete_pack(ids[i]);
    e->compact();
    EXPECT_EQ(e->bytes_used(), directory_bytes(path()));
    e->set_max_bytes(1 << 30);
    // Read after the budget is set, because saving it adds a settings file that counts towards the
    // usage. A figure taken earlier would not match the one after reopening.
    const std::uint64_t used = e->bytes_used();
    EXPECT_EQ(used, directory_bytes(path()));
    // The first engine is destroyed before the second opens the same directory, so the figures
    // below come from what is on disk and not from state in memory.
    e.reset();
    e = open();
    EXPECT_EQ(e->bytes_used(), used);
    EXPECT_EQ(e->max_bytes(), std::optional<std::uint64_t>(1 << 30));
}

TEST_F(EngineBudget, WritesPastTheBudgetEvictByValueAndStayUnder) {
    auto e = open();
    const std::uint64_t budget = 64 * 1024;
    e->set_max_bytes(budget);
    // Validated and Core packs first, then Draft ones until the budget has been passed twice.
    const PackId validated = e->mem_write_pack(pack(1, 60));
    const PackId core = e->mem_write_pack(pack(2, 90));
    std::vector<PackId> drafts;
    for (int i = 0; i < 80; ++i) {
        drafts.push_back(e->mem_write_pack(pack(1 + i % 2, 10)));
        // Checked after each write and not only at the end, since a passing overshoot that a later
        // eviction repairs would otherwise go unnoticed.
        ASSERT_LE(e->bytes_used(), budget);
        ASSERT_EQ(e->bytes_used(), directory_bytes(path()));
    }
    const EngineStatus s = e->status();
    EXPECT_GT(s.budget_evicted_packs, 0u);
    // Every pack written is served or was evicted by the budget: none lost otherwise.
    EXPECT_EQ(s.pack_count + s.budget_evicted_packs, drafts.size() + 2);
    // Drafts went, oldest first; the Validated and Core packs stayed.
    EXPECT_TRUE(e->pack_exists(validated));
    EXPECT_TRUE(e->pack_exists(core));
    EXPECT_FALSE(e->pack_exists(drafts.front()));
    EXPECT_TRUE(e->pack_exists(drafts.back()));
    // If a draft survives, the next newer one must too. Applied to each neighbouring pair, this
    // means the survivors are an unbroken run of the newest drafts, with no gap.
    for (std::size_t i = 1; i < drafts.size(); ++i)
        if (e->pack_exists(drafts[i - 1])) {
            EXPECT_TRUE(e->pack_exists(drafts[i])) << i;
        }
}

TEST_F(EngineBudget, AnOversizedPackIsRefusedBeforeAnythingIsWritten) {
    auto e = open();
    e->mem_write_pack(pack(1, 10));
    e->set_max_bytes(4096);
    const std::uint64_t used = e->bytes_used();
    const std::size_t packs = e->pack_count();
    try {
        // Sixteen layers instead of the usual four make this pack too large for 4096 bytes,
        // whatever else is evicted.
        e->mem_write_pack(pack(1, 10, 16));
        FAIL() << "written";
    } catch (const Error& err) {
        EXPECT_EQ(err.kind(), ErrorKind::CapacityExceeded);
        EXPECT_NE(err.display().find("is larger than the byte budget of 4096 bytes"), std::string::npos) << err.display();
    }
    EXPECT_EQ(e->bytes_used(), used);
    EXPECT_EQ(e->pack_count(), packs);
    // The pack written earlier could have been evicted to make room. A count of zero shows the
    // refusal came before any eviction.
    EXPECT_EQ(e->status().budget_evicted_packs, 0u);
}

TEST_F(EngineBudget, AnOwnerBudgetEvictsOnlyThatOwnersPacks) {
    auto e = open();
    std::vector<PackId> others;
    // Owner 2's packs are written first and have the same salience as those to come, so they are
    // the oldest. An eviction that ignored the owner would take them before any of owner 1's.
    for (int i = 0; i < 5; ++i) others.push_back(e->mem_write_pack(pack(2, 10)));
    e->set_owner_max_bytes(1, 20 * 1024);
    for (int i = 0; i < 40; ++i) {
        e->mem_write_pack(pack(1, 10));
        ASSERT_LE(e->owner_bytes_used(1), 20u * 1024);
    }
    EXPECT_GT(e->status().budget_evicted_packs, 0u);
    for (PackId id : others) EXPECT_TRUE(e->pack_exists(id));
}

TEST_F(EngineBudget, LoweringTheBudgetEvictsAtOnceOrIsRefusedWholesale) {
    auto e = open();
    for (int i = 0; i < 30; ++i) e->mem_write_pack(pack(1, 10));
    const std::uint64_t used = e->bytes_used();
    EXPECT_THROW(e->set_max_bytes(64), Error);  // below what the side files alone take
    // The refused call leaves no trace: the limit is still unset, and the unchanged usage shows
    // that nothing was evicted on the way to finding that 64 bytes cannot be met.
    EXPECT_EQ(e->max_bytes(), std::nullopt);
    EXPECT_EQ(e->bytes_used(), used);
    e->set_max_bytes(used / 2);
    // Eviction goes down to the low-water mark and does not stop at the new limit, which leaves
    // some room before the next write has to evict again.
    EXPECT_LE(e->bytes_used(), low_water_mark(used / 2));
    EXPECT_EQ(e->bytes_used(), directory_bytes(path()));
}

}  // namespace
}  // namespace kvl
