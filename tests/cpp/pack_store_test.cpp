// The pack store alone: what one handle writes, a second handle's reload() must serve exactly
// (whole, undeleted packs; loose cells), and compaction must keep what is served and nothing else.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/pack_store.hpp"
#include "support/storage_util.hpp"

namespace kvl {
namespace {

using testutil::TempDir;
using Served = std::vector<std::pair<CellId, OwnerId>>;

std::vector<float> payload_of(CellId id) { return {static_cast<float>(id), 0.5f, -1.0f * static_cast<float>(id)}; }

// A pack's batch as the engine writes it: the key cell (announcing the batch's cell count), then
// one cell per entry of `layers`, ids from `first_id` on. Values are float32 so they read back
// exactly.
std::vector<Cell> pack_batch(PackId pack, OwnerId owner, CellId first_id, const std::vector<LayerIndex>& layers) {
    std::vector<Cell> cells;
    Cell key;
    key.id = first_id;
    key.owner = owner;
    key.layer = KEY_ONLY_LAYER;
    key.key = std::vector<float>(16, 0.25f * static_cast<float>(pack));
    key.pack_id = pack;
    key.reserved = static_cast<std::uint32_t>(layers.size() + 1);
    cells.push_back(key);
    for (std::size_t i = 0; i < layers.size(); ++i) {
        Cell c;
        c.id = first_id + 1 + i;
        c.owner = owner;
        c.layer = layers[i];
        c.key = key.key;
        c.value = payload_of(c.id);
        c.value_precision = ValuePrecision::F32;
        c.pack_id = pack;
        cells.push_back(std::move(c));
    }
    return cells;
}

std::vector<CellId> ids_of(const std::vector<Cell>& cells) {
    std::vector<CellId> ids;
    for (const Cell& c : cells) ids.push_back(c.id);
    return ids;
}

// Writes and registers the pack the way the engine front does.
std::vector<CellId> write_pack(PackStore& s, PackId pack, OwnerId owner, CellId first_id,
                               const std::vector<LayerIndex>& layers) {
    const auto cells = pack_batch(pack, owner, first_id, layers);
    s.append_batch(cells);
    s.add_pack(pack, owner, ids_of(cells));
    return ids_of(cells);
}

Cell loose_cell(CellId id, OwnerId owner) {
    Cell c;
    c.id = id;
    c.owner = owner;
    c.key = std::vector<float>(16, 1.0f);
    c.value = payload_of(id);
    return c;
}

std::unique_ptr<PackStore> reopen(const TempDir& d, std::uint64_t segment_size = DEFAULT_SEGMENT_SIZE) {
    auto s = PackStore::open(Env::posix(), d.path(), segment_size);
    s->reload();
    return s;
}

TEST(PackStore, WrittenPackIsServedAfterReloadWithItsViewKeyTextAndLooseCells) {
    TempDir d;
    {
        auto s = PackStore::open(Env::posix(), d.path(), DEFAULT_SEGMENT_SIZE);
        write_pack(*s, 1, 7, 1, {0, 1});
        s->put_texts({{1, "the pack's text"}});
        // A view key written later is not part of the batch the key cell counted.
        Cell view = pack_batch(1, 7, 4, {}).front();
        view.view_marker = VIEW_MARKER;
        view.reserved = 0;
        s->append(view);
        s->add_view_cell(1, 4);
        s->append(loose_cell(5, 9));
        s->add_loose_cell(5);
    }
    auto s = PackStore::open(Env::posix(), d.path(), DEFAULT_SEGMENT_SIZE);
    EXPECT_EQ(s->packs().size(), 0u) << "the directory fills on reload only";
    EXPECT_EQ(s->reload().size(), 5u);
    ASSERT_NE(s->packs().cells(1), nullptr);
    EXPECT_EQ(*s->packs().cells(1), (std::vector<CellId>{1, 2, 3, 4}));
    EXPECT_EQ(s->packs().owner_of(1), OwnerId{7});
    EXPECT_EQ(s->text(1), "the pack's text");
    EXPECT_EQ(s->served_indexable(), (Served{{1, 7}, {4, 7}, {5, 9}}));
}

struct CutShortCase {
    const char* name;
    std::size_t omit;         // index in the batch of the cell that never reached disk; 0 for none
    std::uint32_t announced;  // the key cell's count; 0 (older files) means unknown
    bool view_key;            // a view key written later, which must not make up for a lost cell
    bool served;
};

class PackStoreCutShort : public ::testing::TestWithParam<CutShortCase> {};

TEST_P(PackStoreCutShort, PackMissingABatchCellIsNotServedAfterReload) {
    const CutShortCase& c = GetParam();
    TempDir d;
    {
        auto s = PackStore::open(Env::posix(), d.path(), DEFAULT_SEGMENT_SIZE);
        write_pack(*s, 1, 7, 1, {0, 1, 2});
        std::vector<Cell> cells = pack_batch(2, 8, 10, {0, 1, 2});
        cells.front().reserved = c.announced;
        if (c.omit != 0) cells.erase(cells.begin() + static_cast<std::ptrdiff_t>(c.omit));
        s->append_batch(cells);
        if (c.view_key) {
            Cell view = pack_batch(2, 8, 20, {}).front();
            view.view_marker = VIEW_MARKER;
            view.reserved = 0;
            s->append(view);
        }
        s->put_texts({{1, "one"}, {2, "two"}});
    }
    auto s = reopen(d);
    EXPECT_TRUE(s->packs().contains(1));
    EXPECT_EQ(s->packs().contains(2), c.served);
    EXPECT_EQ(s->text(2).has_value(), c.served);
    EXPECT_EQ(s->serves(s->cell_meta(std::vector<CellId>{10}, false).front()), c.served);
    EXPECT_EQ(s->served_indexable(), c.served ? (Served{{1, 7}, {10, 8}}) : (Served{{1, 7}}));
    EXPECT_EQ(s->delete_pack(2).has_value(), c.served);
}

INSTANTIATE_TEST_SUITE_P(PackStore, PackStoreCutShort,
                         ::testing::Values(CutShortCase{"Whole", 0, 4, false, true},
                                           CutShortCase{"LastLayerMissing", 3, 4, false, false},
                                           CutShortCase{"MiddleLayerMissing", 2, 4, false, false},
                                           CutShortCase{"ViewKeyDoesNotMakeUpALostCell", 3, 4, true, false},
                                           CutShortCase{"CountUnknown", 3, 0, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PackStore, DeletedPackStaysGoneAfterReloadAndUnknownPackGivesNothing) {
    TempDir d;
    {
        auto s = PackStore::open(Env::posix(), d.path(), DEFAULT_SEGMENT_SIZE);
        const auto cells = write_pack(*s, 1, 7, 1, {0});
        write_pack(*s, 2, 7, 3, {0});
        s->put_texts({{1, "one"}, {2, "two"}});
        EXPECT_EQ(s->delete_pack(1), cells);
        EXPECT_FALSE(s->packs().contains(1));
        EXPECT_EQ(s->text(1), std::nullopt);
        EXPECT_EQ(s->delete_pack(1), std::nullopt);
        EXPECT_EQ(s->delete_pack(77), std::nullopt);
    }
    auto s = reopen(d);
    EXPECT_FALSE(s->packs().contains(1));
    EXPECT_EQ(s->text(1), std::nullopt);
    EXPECT_EQ(s->text(2), "two");
    EXPECT_EQ(s->served_indexable(), (Served{{3, 7}}));
    EXPECT_EQ(s->delete_pack(1), std::nullopt);
}

TEST(PackStore, LoadLayersOrdersByLayerEqualLayersInCellOrder) {
    TempDir d;
    auto s = PackStore::open(Env::posix(), d.path(), DEFAULT_SEGMENT_SIZE);
    // Cells 2..5 carry layers 3, 0, 2, 0.
    std::vector<CellId> cells = write_pack(*s, 1, 7, 1, {3, 0, 2, 0});
    cells.push_back(999);  // a cell the store does not hold is skipped
    const auto layers = s->load_layers(cells);
    ASSERT_EQ(layers.size(), 4u);
    const std::vector<std::pair<LayerIndex, CellId>> expected{{0, 3}, {0, 5}, {2, 4}, {3, 2}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(layers[i].layer_idx, expected[i].first) << i;
        EXPECT_EQ(layers[i].data, payload_of(expected[i].second)) << i;
    }
}

// Compaction works with the served set either as the writing handle keeps it or as a second
// handle's reload rebuilds it.
class PackStoreCompaction : public ::testing::TestWithParam<bool> {};

TEST_P(PackStoreCompaction, KeepsServedPacksAndLooseCellsDropsDeletedOnes) {
    const bool reload_first = GetParam();
    TempDir d;
    // Segment size 0: every batch gets a segment of its own.
    auto s = PackStore::open(Env::posix(), d.path(), 0);
    // One segment: pack 1 (2 cells), a loose cell, pack 2 (4 cells, to be deleted); 3 of 7 live,
    // so compaction selects it. Pack 3 follows in the next segment, which stays active.
    std::vector<Cell> first = pack_batch(1, 7, 1, {0});
    first.push_back(loose_cell(3, 9));
    const std::vector<Cell> doomed = pack_batch(2, 8, 4, {0, 1, 2});
    first.insert(first.end(), doomed.begin(), doomed.end());
    s->append_batch(first);
    s->add_pack(1, 7, {1, 2});
    s->add_loose_cell(3);
    s->add_pack(2, 8, ids_of(doomed));
    write_pack(*s, 3, 7, 8, {0});
    ASSERT_TRUE(s->delete_pack(2).has_value());
    if (reload_first) s = reopen(d, 0);

    const CompactionStats stats = s->compact();
    EXPECT_EQ(stats.segments_compacted, 1u);
    EXPECT_EQ(stats.cells_moved, 3u);

    auto after = reopen(d, 0);
    EXPECT_EQ(after->cell_count(), 5u);
    for (CellId id : {1, 2, 3, 8, 9}) EXPECT_EQ(after->cell(id).id, id);
    for (CellId id : {4, 5, 6, 7})
        EXPECT_EQ(testutil::expect_error([&] { after->cell(id); }).kind(), ErrorKind::CellNotFound) << id;
    EXPECT_EQ(after->load_layers({1, 2}).front().data, payload_of(2));
    EXPECT_EQ(after->served_indexable(), (Served{{1, 7}, {3, 9}, {8, 7}}));
}

INSTANTIATE_TEST_SUITE_P(PackStore, PackStoreCompaction, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AfterReload" : "SameHandle"; });

}  // namespace
}  // namespace kvl
