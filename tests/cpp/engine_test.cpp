// Engine behaviour through its public operations on temporary directories: ids and counters,
// reads and weighting, governance, deletion, persistence across reopen and refresh, and damage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "core/file.hpp"
#include "engine/engine.hpp"
#include "retrieval/key_view.hpp"
#include "retrieval/pipeline.hpp"
#include "storage/cell_record.hpp"
#include "storage/segment_file.hpp"
#include "support/scratch.hpp"
#include "support/fault_env.hpp"

using kvl::testutil::FaultEnv;
using kvl::testutil::FaultKind;
using kvl::testutil::IoOp;
using kvl::testutil::io_op_name;

namespace kvl {
namespace {

using scratch::ScratchDir;

// Draws from the generator passed in, so the values depend on how many draws came before; adding a
// call to a test changes the keys after it.
std::vector<float> random_vec(std::mt19937& rng, std::size_t n) {
    std::normal_distribution<float> d;
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

// Builds the key of a pack from n_tokens rows of dim values each, laid out one after the other, as
// build_per_token_key expects them.
std::vector<float> token_key(std::mt19937& rng, std::size_t n_tokens, std::size_t dim) {
    return build_per_token_key(random_vec(rng, n_tokens * dim), dim);
}

// Makes a pack that is stored as one key cell plus one cell per layer, three cells by default.
// Layer l holds eight copies of l + 1, so a test can tell from a value which layer it got: layer 2
// reads 3.0. The write adds 5 to the salience, so 10 becomes an importance of 15.
PackWrite pack(OwnerId owner, std::vector<float> key, float salience, std::size_t layers = 2,
               std::optional<std::string> text = std::nullopt) {
    PackWrite w;
    w.owner = owner;
    w.retrieval_key = std::move(key);
    for (std::size_t l = 0; l < layers; ++l) w.layer_payloads.push_back({static_cast<LayerIndex>(l), std::vector<float>(8, float(l + 1))});
    w.salience = salience;
    w.text = std::move(text);
    return w;
}

class EngineTest : public ::testing::Test {
protected:
    ScratchDir dir;
    // A fixed seed gives the same keys in each run, so a ranking that fails can be repeated.
    std::mt19937 rng{7};
    // Every engine of these tests works through `env`, which passes calls on until armed.
    FaultEnv env;
    // Opens the same directory on each call. Calling it again while an earlier engine lives gives
    // a second handle on the same data; a reopen needs the first one released, which the tests do
    // with an inner block or reset(). An env set by the test is kept.
    std::unique_ptr<Engine> open(EngineOptions o = {}) {
        if (!o.env) o.env = &env;
        return Engine::open(dir.path() / "e", o);
    }
};

// Three layers and a key make four cells, then one layer and a key make two more, giving six. Pack
// ids start at 1, and the durable offset stands at 2 after the second pack.
TEST_F(EngineTest, FreshDirectoryStartsAtPackOneAndCellZero) {
    auto e = open();
    EXPECT_TRUE(fs::exists(dir.path() / "e" / "trace.wal"));
    EXPECT_EQ(e->mem_write_pack(pack(1, token_key(rng, 4, 16), 10, 3)), 1u);
    EXPECT_EQ(e->cell_count(), 4u);
    EXPECT_EQ(e->mem_write_pack(pack(1, token_key(rng, 4, 16), 10, 1)), 2u);
    EXPECT_EQ(e->cell_count(), 6u);
    EngineStatus s = e->status();
    EXPECT_EQ(s.pack_count, 2u);
    EXPECT_EQ(s.pipeline_stages, 2u);
    EXPECT_EQ(s.governance_entries, 2u);  // key cells only until the next refresh
    EXPECT_EQ(e->durable_offset(), 2u);
}

// Pins what an engine reports before any write, including two pipeline stages without the graph
// and 0 bytes per cell when there are no cells.
TEST_F(EngineTest, FreshStatus) {
    auto e = open();
    EngineStatus s = e->status();
    EXPECT_EQ(s.cell_count, 0u);
    EXPECT_EQ(s.pack_count, 0u);
    EXPECT_EQ(s.slb_occupancy, 0u);
    EXPECT_EQ(s.slb_capacity, 4096u);
    EXPECT_EQ(s.pipeline_stages, 2u);
    EXPECT_FALSE(s.vamana_active);
    EXPECT_EQ(s.arena_bytes_per_cell, 0u);
}

TEST_F(EngineTest, ReadFindsThePackWithItsLayersAndText) {
    auto e = open();
    std::vector<std::vector<float>> keys;
    for (int i = 0; i < 5; ++i) {
        keys.push_back(token_key(rng, 4, 16));
        e->mem_write_pack(pack(7, keys.back(), 10, 3, "text " + std::to_string(i)));
    }
    // Ids start at 1 while the loop counts from 0, so keys[3] belongs to pack 4 with the text
    // \"text 3\".
    auto r = e->mem_read_pack(keys[3], 2, std::nullopt);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r[0].pack_id, 4u);
    EXPECT_EQ(r[0].owner, 7u);
    ASSERT_EQ(r[0].layers.size(), 3u);
    EXPECT_EQ(r[0].layers[2].layer_idx, 2);
    EXPECT_FLOAT_EQ(r[0].layers[2].data[0], 3.0f);
    EXPECT_EQ(r[0].text, "text 3");
    // All packs belong to owner 7, so a filter on owner 8 leaves nothing, and asking for zero
    // results gives an empty list and no error.
    EXPECT_TRUE(e->mem_read_pack(keys[3], 2, OwnerId{8}).empty());
    EXPECT_TRUE(e->mem_read_pack(keys[3], 0, std::nullopt).empty());
}

// A write adds 5 to the salience and a read adds 3: 55 becomes 60, then 63, then 66. The tier
// follows the importance, so the second read already reports the pack as Validated.
TEST_F(EngineTest, RepeatedReadsBoostImportanceAndTier) {
    auto e = open();
    auto key = token_key(rng, 4, 16);
    PackId p = e->mem_write_pack(pack(1, key, 55));  // 60, Draft
    EXPECT_EQ(e->mem_read_pack(key, 1, std::nullopt)[0].tier, Tier::Draft);  // 63
    auto r = e->mem_read_pack(key, 1, std::nullopt);                          // 66
    EXPECT_EQ(r[0].tier, Tier::Validated);
    EXPECT_FLOAT_EQ(*e->pack_importance(p), 66.0f);
}

TEST_F(EngineTest, ReopenRestoresPacksAndDeletedPacksStayGone) {
    std::vector<std::vector<float>> keys;
    {
        auto e = open();
        for (int i = 0; i < 5; ++i) {
            keys.push_back(token_key(rng, 4, 16));
            e->mem_write_pack(pack(i % 2, keys.back(), 10));
        }
        // Deleting twice is an error, not a silent success, and the deletion has to hold after the
        // engine is closed and opened again.
        e->delete_pack(5);
        EXPECT_THROW(e->delete_pack(5), Error);
    }
    auto e = open();
    EXPECT_EQ(e->pack_count(), 4u);
    EXPECT_FALSE(e->pack_exists(5));
    // Deleted cells are out of every structure, exactly as after delete_pack.
    EXPECT_EQ(e->status().governance_entries, e->cell_count() - 3);
    // The id of the deleted pack 5 stays used up. The read below asks for ten results, more than
    // the four packs left, so pack 5 would appear if it were still searchable.
    EXPECT_EQ(e->mem_write_pack(pack(1, token_key(rng, 4, 16), 10)), 6u);
    for (const auto& r : e->mem_read_pack(keys[4], 10, std::nullopt)) EXPECT_NE(r.pack_id, 5u);
}

// A pack counts as stored only if its whole batch of cells is there. The second pack has five
// cells; with the end of its batch gone, reopening drops the pack and does not serve the layers
// that survive.
TEST_F(EngineTest, TornPackBatchIsNeverServed) {
    {
        auto e = open();
        e->mem_write_pack(pack(1, token_key(rng, 4, 16), 10, 2));
        e->mem_write_pack(pack(1, token_key(rng, 4, 16), 10, 4));
    }
    // Cut the segment inside the second pack's batch: its key cell and a layer survive.
    fs::path seg = dir.path() / "e" / "segment_000000.kvl";
    // The first engine is closed by now, so the file is complete and nothing else writes to it
    // while it is cut.
    auto bytes = scratch::read_bytes(seg);
    bytes.resize(bytes.size() - 100);
    scratch::write_bytes(seg, bytes);
    auto e = open();
    EXPECT_TRUE(e->pack_exists(1));
    EXPECT_FALSE(e->pack_exists(2));
    // The id of the torn pack is skipped: the next pack is 3 although only pack 1 is served.
    EXPECT_EQ(e->mem_write_pack(pack(1, token_key(rng, 4, 16), 10)), 3u);
}

TEST_F(EngineTest, TokenMatrixErrorsCarryTheNumbers) {
    auto e = open();
    try {
        // Three tokens of four values need 12 floats and the buffer has 10, so the message reports
        // all three numbers.
        e->mem_write_pack_tokens(1, std::vector<float>(10), 3, 4, {}, 10, std::nullopt);
        FAIL();
    } catch (const Error& err) {
        EXPECT_STREQ(err.what(), "empty or malformed token matrix: n_tokens=3, dim=4, buffer_len=10");
    }
    // No tokens is refused as well, although 0 * 4 matches the empty buffer. The valid write after
    // it gets id 1, which shows that neither refusal took an id.
    EXPECT_THROW(e->mem_write_pack_tokens(1, {}, 0, 4, {}, 10, std::nullopt), Error);
    EXPECT_EQ(e->mem_write_pack_tokens(1, random_vec(rng, 12), 3, 4, {}, 10, std::nullopt), 1u);
}

// With a batch size of 3 the first two packs have ids but are neither served nor durable: issued
// is 2, durable 0. The third fills the buffer and flushes all three. The fourth waits until the
// engine is released, which has to write it out for the reopen to count four.
TEST_F(EngineTest, WriteBufferFlushesAtItsBatchSizeAndOnRelease) {
    auto key = token_key(rng, 4, 16);
    {
        auto e = Engine::open_with_write_buffer(dir.path() / "e", 3, 0);
        e->mem_write_pack(pack(1, key, 10));
        e->mem_write_pack(pack(1, token_key(rng, 4, 16), 10));
        EXPECT_EQ(e->pack_count(), 0u);
        EXPECT_EQ(e->issued_offset(), 2u);
        EXPECT_EQ(e->durable_offset(), 0u);
        e->mem_write_pack(pack(1, token_key(rng, 4, 16), 10));
        EXPECT_EQ(e->pack_count(), 3u);
        EXPECT_EQ(e->durable_offset(), 3u);
        e->mem_write_pack(pack(1, token_key(rng, 4, 16), 10));  // pending at release
    }
    auto e = open();
    EXPECT_EQ(e->pack_count(), 4u);
}

TEST_F(EngineTest, ViewKeysAreCountedAndFindThePack) {
    auto e = open();
    PackId p = e->mem_write_pack(pack(1, token_key(rng, 4, 16), 10));
    auto v1 = token_key(rng, 4, 16);
    // The return value is the number of keys added by this call, while view_count gives the
    // running total: 2, then 1 more, makes 3.
    EXPECT_EQ(e->add_view_keys(p, {v1, token_key(rng, 4, 16)}), 2u);
    EXPECT_EQ(e->view_count(p), 2u);
    EXPECT_EQ(e->add_view_keys(p, {token_key(rng, 4, 16)}), 1u);
    EXPECT_EQ(e->view_count(p), 3u);
    // The search matches a view key, yet the result is the pack with its two layers; the view
    // cells do not show up as layers.
    auto r = e->mem_read_pack(v1, 1, std::nullopt);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].pack_id, p);
    EXPECT_EQ(r[0].layers.size(), 2u);
    EXPECT_THROW(e->view_count(99), Error);
    // The pack id is checked even when the list of keys is empty.
    EXPECT_THROW(e->add_view_keys(99, {}), Error);
}

// One call stores the edge in both directions under the same type, so one pack edge counts as two
// trace edges. The 3 passed to the lookups is Supports; 2 is another type and finds nothing.
TEST_F(EngineTest, PackEdgesAreStoredBothWaysAndSurviveReopen) {
    {
        auto e = open();
        for (int i = 0; i < 3; ++i) e->mem_write_pack(pack(1, token_key(rng, 4, 16), 10));
        e->add_pack_edge(1, 2, EdgeType::Supports);
        EXPECT_EQ(e->pack_links_by_type(1, 3), std::vector<PackId>{2});
        EXPECT_EQ(e->pack_links_by_type(2, 3), std::vector<PackId>{1});
        EXPECT_TRUE(e->pack_links_by_type(1, 2).empty());
        EXPECT_EQ(e->status().trace_edges, 2u);
        try {
            e->add_pack_edge(9, 1, EdgeType::Follows);
            FAIL();
        } catch (const Error& err) {
            EXPECT_STREQ(err.what(), "pack not found: 9");
        }
        e->flush();
    }
    auto e = open();
    EXPECT_EQ(e->pack_links(1), std::vector<PackId>{2});
    EXPECT_EQ(e->status().trace_edges, 2u);
    // A refresh reads the edges again and must not add them to those already held, or the count
    // would go from 2 to 4.
    e->refresh();
    EXPECT_EQ(e->status().trace_edges, 2u);
}

// Loose cells have ids of their own, starting at 0, and are not packs: pack reads and listings do
// not show them.
TEST_F(EngineTest, CellLevelWritesAndReads) {
    auto e = open();
    auto k0 = random_vec(rng, 16);
    EXPECT_EQ(e->mem_write({3, 0, k0, random_vec(rng, 4), 10, std::nullopt}), 0u);
    // For loose cells the offset is the last id and not a count: it is 0 after cell 0 and 2 after
    // cells 1 and 2.
    EXPECT_EQ(e->durable_offset(), 0u);
    // The last field is the parent, so cell 1 hangs on cell 0 and cell 2 on cell 1; the ancestors
    // of 2 are both of them. They are sorted before the comparison because their order is not part
    // of the test.
    auto ids = e->mem_write_batch({{3, 0, random_vec(rng, 16), {}, 10, 0}, {3, 0, random_vec(rng, 16), {}, 10, 1}});
    EXPECT_EQ(ids, (std::vector<CellId>{1, 2}));
    EXPECT_EQ(e->durable_offset(), 2u);
    auto anc = e->trace_ancestors(2);
    std::sort(anc.begin(), anc.end());
    EXPECT_EQ(anc, (std::vector<CellId>{0, 1}));
    auto r = e->mem_read(k0, 1, std::nullopt);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].cell.id, 0u);
    // Loose cells are weighted as packs are: 10 from the salience, 5 for the write and 3 for the
    // read.
    EXPECT_FLOAT_EQ(*e->cell_importance(0), 18.0f);
    EXPECT_TRUE(e->mem_read_pack(k0, 5, std::nullopt).empty());
    EXPECT_TRUE(e->list_packs(std::nullopt).empty());
}

TEST_F(EngineTest, EvictionDeletesOnlyDraftPacksBelowTheThreshold) {
    auto e = open();
    e->mem_write_pack(pack(7, token_key(rng, 4, 16), 5));   // 10 Draft
    e->mem_write_pack(pack(7, token_key(rng, 4, 16), 70));  // 75 Validated
    e->mem_write_pack(pack(8, token_key(rng, 4, 16), 5));   // other owner
    // Owner 7's pack at 10 goes; the one at 75 is above the threshold of 50 and no longer a Draft.
    // Owner 8's pack would qualify too, but the call is limited to owner 7.
    EXPECT_EQ(e->evict_draft_packs(50, OwnerId{7}), 1u);
    EXPECT_EQ(e->pack_count(), 2u);
    // The sweep is not tied to an owner: it takes owner 8's pack, whose importance of 10 is below
    // 15. Owner 8 then has no packs and leaves the list.
    EXPECT_EQ(e->sweep_now(0, 15), 1u);
    EXPECT_EQ(e->list_owners(), std::vector<OwnerId>{7});
}

TEST_F(EngineTest, CompactionKeepsPackAndCellLevelCells) {
    // A segment size of one byte makes segments roll over at once, so the deleted packs leave old
    // segments to compact. The high graph threshold keeps the graph out of this test.
    auto e = open({.segment_size = 1, .vamana_threshold = 10000});
    auto k = random_vec(rng, 16);
    e->mem_write({1, 0, k, {1, 2, 3}, 10, std::nullopt});
    for (int i = 0; i < 4; ++i) e->mem_write_pack(pack(1, token_key(rng, 4, 16), 10));
    e->delete_pack(2);
    e->delete_pack(3);
    CompactionStats s = e->compact();
    EXPECT_GT(s.segments_compacted, 0u);
    // Compaction moves live cells, so both kinds are read back through the same engine afterwards,
    // and then a reopen checks that the files on disk agree: four packs less two deleted.
    auto r = e->mem_read(k, 1, std::nullopt);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].cell.value.size(), 3u);
    EXPECT_EQ(e->load_pack_by_id(4).layers.size(), 2u);
    auto again = open();
    EXPECT_EQ(again->pack_count(), 2u);
}

// The third cell reaches the threshold of 3 and adds a stage to the usual two. Whether the graph
// is active depends on the options of the handle: the same three cells give none at a threshold of
// 100.
TEST_F(EngineTest, VamanaActivatesAtTheThresholdAndSurvivesRefresh) {
    {
        auto e = open({.segment_size = DEFAULT_SEGMENT_SIZE, .vamana_threshold = 3});
        for (int i = 0; i < 3; ++i) e->mem_write({1, 0, random_vec(rng, 16), {}, 10, std::nullopt});
        EXPECT_TRUE(e->has_vamana());
        EXPECT_EQ(e->pipeline_stage_count(), 3u);
        e->refresh();
        EXPECT_EQ(e->pipeline_stage_count(), 3u);
    }
    auto e = open({.segment_size = DEFAULT_SEGMENT_SIZE, .vamana_threshold = 3});
    EXPECT_TRUE(e->has_vamana());
    auto high = open({.segment_size = DEFAULT_SEGMENT_SIZE, .vamana_threshold = 100});
    EXPECT_FALSE(high->has_vamana());
}

// A single pack that crosses the threshold activates the graph; when the graph file cannot be
// saved the pack is still acknowledged (it is durable), the graph stays inactive, and the next
// write activates it.
TEST_F(EngineTest, AGraphThatCannotBeSavedNeverFailsTheSinglePackThatActivatesIt) {
    // The number of syncs a pack needs is measured and not written down, so the fault still lands
    // on the graph file if that number changes. The measuring engine has a threshold too high for
    // a graph and a directory of its own, and the count is reset after open so that the syncs of
    // opening stay out.
    std::uint64_t pack_syncs = 0;
    {
        ScratchDir other;
        FaultEnv counting;
        auto e = Engine::open(other.path() / "e", {.vamana_threshold = 1000, .env = &counting});
        counting.reset_counts();
        e->mem_write_pack(pack(1, token_key(rng, 4, 16), 10));
        pack_syncs = counting.count(IoOp::Sync);
    }
    // Key and two layers are three cells, so this one pack reaches the threshold.
    auto e = open({.vamana_threshold = 3});
    env.arm(IoOp::Sync, pack_syncs + 1);  // the first sync after the pack's own: the graph file's
    const PackId first = e->mem_write_pack(pack(1, token_key(rng, 4, 16), 10));
    // Without this check the test would also pass if the fault had not been reached at all.
    EXPECT_TRUE(env.fired());
    EXPECT_FALSE(e->has_vamana());
    EXPECT_EQ(e->durable_offset(), e->issued_offset());
    env.disarm();
    const PackId second = e->mem_write_pack(pack(2, token_key(rng, 4, 16), 10));
    EXPECT_TRUE(e->has_vamana());
    // Released before the reopen, so the packs found below come from disk.
    e.reset();
    auto again = open({.vamana_threshold = 3});
    EXPECT_TRUE(again->pack_exists(first));
    EXPECT_TRUE(again->pack_exists(second));
}

// The graph holds the cells a search can start from: pack keys and loose cells, without layers or
// deleted packs. Here the packs take cells 0-2, 3-5 and 6-8 and the loose cell is 9. With pack 2
// deleted, 0, 6 and 9 remain.
TEST_F(EngineTest, GraphIndexBuiltAtOpenCoversExactlyTheServedKeyAndLooseCells) {
    std::vector<std::vector<float>> keys;
    {
        // The threshold is out of reach here so that no graph exists yet and the next open has to
        // build one.
        auto e = open({.segment_size = DEFAULT_SEGMENT_SIZE, .vamana_threshold = 1000});
        for (int i = 0; i < 3; ++i) {
            keys.push_back(token_key(rng, 4, 16));
            e->mem_write_pack(pack(OwnerId(1 + i), keys.back(), 10));  // cells 3i .. 3i+2, key first
        }
        e->mem_write({9, 0, random_vec(rng, 16), {1}, 10, std::nullopt});  // cell 9
        e->delete_pack(2);
    }
    auto e = open({.segment_size = DEFAULT_SEGMENT_SIZE, .vamana_threshold = 3});
    ASSERT_TRUE(e->has_vamana());
    // A handle that has changed nothing keeps the graph it built in memory; once it holds the
    // writer lock, a flush writes it.
    EXPECT_FALSE(path_exists(Env::posix(), dir.path() / "e" / VAMANA_FILE_NAME));
    e->claim_writer();
    e->flush();
    // Reads the file apart from the engine, so the check is on what was saved and not on the graph
    // in memory. The ids are sorted because the order of the nodes does not matter.
    auto saved = VamanaIndex::load(Env::posix(), dir.path() / "e", {});
    ASSERT_TRUE(saved.has_value());
    std::vector<CellId> nodes;
    for (std::size_t n = 0; n < saved->size(); ++n) nodes.push_back(saved->cell_id(n));
    std::sort(nodes.begin(), nodes.end());
    EXPECT_EQ(nodes, (std::vector<CellId>{0, 6, 9}));
    auto r = e->mem_read_pack(keys[2], 1, std::nullopt);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].pack_id, 3u);
    EXPECT_EQ(r[0].owner, 3u);
    // The saved graph matches the served cells, so the next open loads it as it is.
    auto again = open({.segment_size = DEFAULT_SEGMENT_SIZE, .vamana_threshold = 3});
    EXPECT_TRUE(again->has_vamana());
    EXPECT_EQ(again->mem_read_pack(keys[0], 1, std::nullopt).at(0).pack_id, 1u);
}

TEST_F(EngineTest, OpenFillsTheHotKeyCacheWithTheNewestCellsOnlyAndFlatReadsStillSeeEveryCell) {
    // Four cells more than the cache holds: with a capacity of 4096 there are 4100 cells, ids 0 to
    // 4099.
    const std::size_t n = SLB_CAPACITY + 4;
    std::vector<std::vector<float>> keys;
    {
        auto e = open();
        std::vector<CellWrite> writes;
        for (std::size_t i = 0; i < n; ++i) {
            keys.push_back(random_vec(rng, 64));
            writes.push_back({1, 0, keys.back(), {float(i)}, 10, std::nullopt});
        }
        e->mem_write_batch(std::move(writes));  // cells 0 .. n-1
    }
    // The reopen is what fills the cache from the stored cells; in the first engine the writes
    // themselves did so.
    auto e = open();
    EXPECT_EQ(e->status().slb_occupancy, SLB_CAPACITY);
    // The cache holds fewer cells than the corpus, so a flat read searches the corpus too: the
    // oldest cell it still holds and the ones before it each answer for themselves.
    const CellId first_kept = n - SLB_CAPACITY;
    // With the numbers above these are cells 4, 3 and 0: the oldest one in the cache, the newest
    // one outside it and the very first.
    for (CellId id : {first_kept, first_kept - 1, CellId{0}}) {
        auto r = e->mem_read(keys[id], 1, std::nullopt);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].cell.id, id);
    }
}

// Both handles are open before the write, so b starts from an empty state and sees neither the new
// pack nor, later, its deletion until it refreshes.
TEST_F(EngineTest, SecondHandleSeesWritesAfterRefresh) {
    auto a = open();
    auto b = open();
    auto key = token_key(rng, 4, 16);
    a->mem_write_pack(pack(1, key, 10, 2, "hello"));
    EXPECT_EQ(b->pack_count(), 0u);
    b->refresh();
    EXPECT_EQ(b->pack_count(), 1u);
    EXPECT_EQ(b->mem_read_pack(key, 1, std::nullopt).at(0).text, "hello");
    a->delete_pack(1);
    b->refresh();
    EXPECT_EQ(b->pack_count(), 0u);
    EXPECT_TRUE(b->mem_read_pack(key, 1, std::nullopt).empty());
}

// Unlike input refused before the write is numbered, a write that fails at the sync has already
// taken its id: the next pack gets 2, while the count shows a single pack.
TEST_F(EngineTest, FailedSyncLeavesNoPackAndTheNextWriteWorks) {
    auto e = open();
    // Armed after open, so the first sync to come is one made by the pack write.
    env.arm(IoOp::Sync, 1);
    EXPECT_THROW(e->mem_write_pack(pack(1, token_key(rng, 4, 16), 10)), Error);
    env.disarm();
    EXPECT_EQ(e->pack_count(), 0u);
    EXPECT_EQ(e->mem_write_pack(pack(1, token_key(rng, 4, 16), 10)), 2u);
    EXPECT_EQ(e->pack_count(), 1u);
}

// A pack and its text are synced together: a failed sync (the cells' or the text's, whichever
// comes first) leaves no pack and no text, and the pack never shows a text after a reopen.
TEST_F(EngineTest, FailedSyncOfAPackWithTextLeavesNeitherAndNoTextAfterReopen) {
    {
        auto e = open();
        env.arm(IoOp::Sync, 1);
        EXPECT_THROW(e->mem_write_pack(pack(1, token_key(rng, 4, 16), 10, 2, "text")), Error);
        env.disarm();
        EXPECT_EQ(e->pack_count(), 0u);
        // Checked in the running engine and again after the reopen, because the text might be
        // missing from memory and still have reached the file.
        EXPECT_FALSE(e->text_store()->get(1).has_value());
        EXPECT_EQ(e->mem_write_pack(pack(1, token_key(rng, 4, 16), 10, 2, "second")), 2u);
    }
    auto e = open();
    EXPECT_FALSE(e->text_store()->get(1).has_value());
    EXPECT_EQ(e->text_store()->get(2), "second");
}

// A crash can leave a text on disk whose pack's cells never got there: it is not served, and its
// pack id is not handed to the next pack (which would otherwise show a text it was not given).
TEST_F(EngineTest, TextWhosePackNeverReachedTheDiskIsNotServedAndItsIdNotReused) {
    // The engine is a temporary, released at the end of this statement, so the text store opened
    // next works on a directory that no engine holds.
    open()->mem_write_pack(pack(1, token_key(rng, 4, 16), 10, 2, "one"));
    // Writes a text for pack 2 directly into the store, with no cells for it, which is the state
    // such a crash leaves.
    TextStore::open(Env::posix(), dir.path() / "e")->put(2, "never acknowledged");
    auto e = open();
    EXPECT_FALSE(e->text_store()->get(2).has_value());
    // Pack 3 and not 2: ids found in the text store count as taken, too.
    EXPECT_EQ(e->mem_write_pack(pack(1, token_key(rng, 4, 16), 10)), 3u);
    EXPECT_EQ(e->text_store()->get(1), "one");
    EXPECT_FALSE(e->text_store()->get(3).has_value());
}

TEST_F(EngineTest, MultiLayerFusesByReciprocalRank) {
    auto e = open();
    std::vector<std::vector<float>> keys;
    for (int i = 0; i < 4; ++i) {
        keys.push_back(token_key(rng, 4, 16));
        e->mem_write_pack(pack(1, keys.back(), 10));
    }
    auto one = e->mem_read_pack(keys[0], 2, std::nullopt);
    auto two = e->mem_read_pack(keys[1], 2, std::nullopt);
    // A pack at rank r in one list gets 1 / (60 + r) from it, and the lists add up. Packs 1 and 2
    // each lead one list and so get at least 1/61, about 0.0164; the two best fused scores cannot
    // be lower. The small margin in the check allows for rounding.
    auto fused = e->mem_read_multi_layer({keys[0], keys[1]}, 2, std::nullopt, 60);
    ASSERT_EQ(fused.size(), 2u);
    // Each key ranks its own pack first.
    EXPECT_EQ(one[0].pack_id, 1u);
    EXPECT_EQ(two[0].pack_id, 2u);
    for (const auto& f : fused) EXPECT_GE(f.rrf_score, 1.0 / 61 - 1e-12);
    EXPECT_TRUE(e->mem_read_multi_layer({}, 2, std::nullopt, 60).empty());
}

TEST_F(EngineTest, TraceBoostFollowAndAutoLink) {
    auto e = open();
    std::vector<std::vector<float>> keys;
    for (int i = 0; i < 3; ++i) {
        keys.push_back(token_key(rng, 4, 16));
        e->mem_write_pack(pack(1, keys.back(), 10));
    }
    e->add_pack_edge(1, 3, EdgeType::Follows);
    // One result is asked for and two come back: pack 1 from the search and pack 3 through its
    // link. A pack that was only followed has no score of its own and reports 0.
    auto followed = e->mem_read_pack_with_trace_boost_and_follow(keys[0], 1, std::nullopt, 0.5f);
    ASSERT_EQ(followed.size(), 2u);
    EXPECT_EQ(followed[0].pack_id, 1u);
    EXPECT_EQ(followed[1].pack_id, 3u);
    EXPECT_EQ(followed[1].score, 0.0f);
    // A very low threshold links the new pack to its nearest neighbour of the same owner.
    AutoLinkResult r = e->mem_write_pack_with_auto_link(pack(1, keys[1], 10), -1e30f);
    EXPECT_EQ(r.pack_id, 4u);
    EXPECT_EQ(r.linked, std::vector<PackId>{2});
    EXPECT_EQ(e->pack_links_by_type(4, static_cast<std::uint8_t>(EdgeType::Follows)), std::vector<PackId>{2});
    // The key is the same as pack 2's, so the search would find a neighbour at once if it were not
    // limited to the new pack's owner.
    AutoLinkResult none = e->mem_write_pack_with_auto_link(pack(2, keys[1], 10), -1e30f);
    EXPECT_TRUE(none.linked.empty());  // owner 2 has no other pack
}

// A view cell just added has no governance entry, so a hit on it reports Draft although the pack
// is Core. The boost goes to the cell that matched: the pack stays at 80 + 5 = 85 and does not
// reach 88.
TEST_F(EngineTest, ViewKeyHitUsesTheViewCellsMissingGovernanceEntry) {
    auto e = open();
    PackId p = e->mem_write_pack(pack(1, token_key(rng, 4, 16), 80));  // Core
    auto view = token_key(rng, 4, 16);
    e->add_view_keys(p, {view});
    auto r = e->mem_read_pack(view, 1, std::nullopt);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].tier, Tier::Draft);
    EXPECT_FLOAT_EQ(*e->pack_importance(p), 85.0f);  // the key cell was not touched
}

TEST_F(EngineTest, LoadByIdAndDeletedPacks) {
    auto e = open();
    PackId p = e->mem_write_pack(pack(1, token_key(rng, 4, 16), 10, 3, "t"));
    // Loading by id involves no query, hence the score of 0, but it counts as a read: 10 + 5 for
    // the write + 3 for the load makes 18.
    PackReadResult r = e->load_pack_by_id(p);
    EXPECT_EQ(r.score, 0.0f);
    EXPECT_EQ(r.layers.size(), 3u);
    EXPECT_EQ(r.text, "t");
    EXPECT_FLOAT_EQ(*e->pack_importance(p), 18.0f);
    e->delete_pack(p);
    try {
        e->load_pack_by_id(p);
        FAIL();
    } catch (const Error& err) {
        EXPECT_STREQ(err.what(), "pack not found: 1");
    }
    // Deleting a pack takes its text along, and a new text cannot be attached to the id
    // afterwards.
    EXPECT_FALSE(e->text_store()->get(p).has_value());
    EXPECT_THROW(e->set_pack_text(p, "x"), Error);
}

// Pack 2 leads with 55; the other three tie at 15 and follow by id, whatever their owner.
TEST_F(EngineTest, ListingOrdersByImportanceThenPackId) {
    auto e = open();
    e->mem_write_pack(pack(9, token_key(rng, 4, 16), 10));
    e->mem_write_pack(pack(2, token_key(rng, 4, 16), 50));
    e->mem_write_pack(pack(9, token_key(rng, 4, 16), 10));
    e->mem_write_pack(pack(5, token_key(rng, 4, 16), 10));
    auto rows = e->list_packs(std::nullopt);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].pack_id, 2u);
    EXPECT_EQ(rows[1].pack_id, 1u);
    EXPECT_EQ(rows[2].pack_id, 3u);
    EXPECT_EQ(rows[3].pack_id, 4u);
    EXPECT_EQ(e->list_owners(), (std::vector<OwnerId>{2, 5, 9}));
    // The result is the number of packs deleted, here 1 and 3. An owner without packs gives 0 and
    // no error, unlike deleting an absent pack.
    EXPECT_EQ(e->delete_owner(9), 2u);
    EXPECT_FALSE(e->owner_exists(9));
    EXPECT_EQ(e->delete_owner(9), 0u);
}

// All ids are checked before the first text is written; otherwise pack 1 would have kept \"a\"
// when pack 7 turned out to be missing.
TEST_F(EngineTest, SetPackTextsWritesNothingWhenOnePackIsMissing) {
    auto e = open();
    e->mem_write_pack(pack(1, token_key(rng, 4, 16), 10));
    EXPECT_THROW(e->set_pack_texts({{1, "a"}, {7, "b"}}), Error);
    EXPECT_FALSE(e->text_store()->get(1).has_value());
    e->set_pack_texts({{1, "a"}});
    // The first engine is still open, so the text must have reached the disk with the call itself
    // and not at release.
    auto again = open();
    EXPECT_EQ(again->text_store()->get(1), "a");
}

TEST_F(EngineTest, DurabilityGaugesFollowWrites) {
    auto e = open();
    e->mem_write_pack(pack(1, token_key(rng, 4, 16), 10));
    std::string text = render_metrics_text();
    auto value_of = [&](const std::string& name) {
        // The newline and the space around the name make it match a whole name at the start of a
        // line, not a comment line or a longer name. Both are skipped again by the + 2 before the
        // number is parsed.
        auto at = text.find("\n" + name + " ");
        EXPECT_NE(at, std::string::npos) << name;
        return std::stod(text.substr(at + name.size() + 2));
    };
    EXPECT_EQ(value_of("kvl_issued_offset"), value_of("kvl_durable_offset"));
}

// `batched` answers the batch in one call, `separate` (holding the same packs) one query at a time.
void expect_batch_equals_separate_reads(Engine& batched, Engine& separate, const std::vector<Engine::BatchQuery>& batch) {
    auto together = batched.mem_read_pack_batch(batch);
    ASSERT_EQ(together.size(), batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
        // Runs the queries in batch order, because each read boosts what it returns and so changes
        // what later queries see. The batch has to show the same effects, query by query.
        auto alone = separate.mem_read_pack(batch[i].query, batch[i].k, batch[i].owner);
        ASSERT_EQ(together[i].size(), alone.size()) << i;
        for (std::size_t j = 0; j < alone.size(); ++j) {
            EXPECT_EQ(together[i][j].pack_id, alone[j].pack_id) << i;
            // Compared for equality and not within a tolerance: sharing work in a batch must not
            // change a score by a single bit.
            EXPECT_EQ(together[i][j].score, alone[j].score) << i;
            EXPECT_EQ(together[i][j].tier, alone[j].tier) << i;
            EXPECT_EQ(together[i][j].owner, alone[j].owner) << i;
        }
    }
}

// Two engines with equal packs are needed because reads change governance; reading one engine
// twice would compare a state with its own boosted successor.
TEST_F(EngineTest, BatchReadMatchesSeparateReadsIncludingGovernance) {
    ScratchDir other;
    auto a = Engine::open(dir.path() / "a");
    auto b = Engine::open(other.path() / "b");
    std::vector<std::vector<float>> keys;
    for (int i = 0; i < 30; ++i) {
        keys.push_back(token_key(rng, 4, 16));
        a->mem_write_pack(pack(i % 3, keys.back(), 55));  // 60 Draft: boosts cross into Validated
        b->mem_write_pack(pack(i % 3, keys.back(), 55));
    }
    std::vector<Engine::BatchQuery> batch;
    // The 24 queries go round four keys, so each key comes up six times and a pack at 60 can
    // become Validated partway through the batch. The result sizes and the owner filter vary along
    // the way.
    for (int i = 0; i < 24; ++i)
        batch.push_back({keys[i % 4], static_cast<std::size_t>(1 + i % 3),
                         i % 5 == 0 ? std::optional<OwnerId>(1) : std::nullopt});
    expect_batch_equals_separate_reads(*a, *b, batch);
    EXPECT_TRUE(a->mem_read_pack_batch({}).empty());
}

// Above the prefilter's threshold each query scores its own shortlist; a batch shares the cells
// the shortlists have in common and must still answer every query as a separate read would.
TEST_F(EngineTest, BatchReadOverShortlistsMatchesSeparateReads) {
    ScratchDir other;
    auto a = Engine::open(dir.path() / "a");
    auto b = Engine::open(other.path() / "b");
    std::vector<PackWrite> writes;
    std::vector<std::vector<float>> keys;
    // Keys of one to four tokens give records of different lengths, and two owners let the filter
    // cut into the shortlists.
    for (int i = 0; i < 700; ++i) {
        keys.push_back(token_key(rng, 1 + i % 4, 16));
        writes.push_back(pack(i % 2, keys.back(), 40, 1));
    }
    a->mem_write_batch_packs(writes);
    b->mem_write_batch_packs(writes);
    std::vector<Engine::BatchQuery> batch;
    // Steps of 37 through 700 keys pick a different key for each of the 90 queries, since 37 and
    // 700 share no factor. The result size runs from 0 to 5, so empty answers are part of the
    // batch.
    for (int i = 0; i < 90; ++i)
        batch.push_back({keys[(i * 37) % keys.size()], static_cast<std::size_t>(i % 6),
                         i % 3 == 0 ? std::optional<OwnerId>(1) : std::nullopt});
    batch.push_back({std::vector<float>(16, 0.5f), 3, std::nullopt});  // a plain key: hot-key cache first
    expect_batch_equals_separate_reads(*a, *b, batch);
}

// A candidate whose stored key cannot be read fails the read with a text naming the cell, rather
// than dropping out of the ranking unseen.
TEST_F(EngineTest, ReadFailsWhenACandidatesKeyCannotBeLoaded) {
    ::setenv(ENV_INT8_TIER_CAPACITY, "1", 1);  // only the newest key's tokens stay in memory
    // Opened while the variable is set; it is cleared right after, so that engines opened by later
    // tests in this process get the normal capacity.
    auto e = open();
    ::unsetenv(ENV_INT8_TIER_CAPACITY);
    std::vector<std::vector<float>> keys;
    for (int i = 0; i < 3; ++i) {
        keys.push_back(token_key(rng, 4, 16));
        e->mem_write_pack(pack(1, keys.back(), 10));
    }
    // (No read before the damage: it would keep cell 0's tokens in the decoded cache.)

    // Damage pack 1's key record (cell 0, the segment's first record) behind the engine's back.
    const fs::path seg = segment_path(dir.path() / "e", 0);
    std::vector<std::byte> bytes = read_whole_file(Env::posix(), seg);
    // Changes one byte and leaves the length as it was, so the record is still found and the
    // failure comes from decoding it. Codec id 2 is one the reader does not know.
    bytes[8 + cell_record::OFF_CODEC] = std::byte{2};
    File::open(Env::posix(), seg, File::Mode::ReadWrite).write_all(bytes);
    try {
        // Asking for three results of three packs makes cell 0 a candidate that cannot be passed
        // over.
        e->mem_read_pack(keys[0], 3, std::nullopt);
        ADD_FAILURE() << "the read went on without cell 0";
    } catch (const Error& err) {
        EXPECT_EQ(err.kind(), ErrorKind::Io);
        // Unlike what(), the text compared in the other tests, display() is expected here with the
        // kind's prefix in front of the message.
        EXPECT_EQ(err.display(), "storage I/O error: cannot load the key of cell 0: unknown compression codec id 2");
    }
}

}  // namespace
}  // namespace kvl
