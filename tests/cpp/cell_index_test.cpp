/*
 * Random inserts, assigns and a conditional erase run on a CellIndex and a std::map side by side,
 * and both must end up with the same entries. A second test changes a copy and expects the
 * original to read as before. Both compare contents through as_map, which collects what for_each
 * visits.
 */
#include "storage/cell_index.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace kvl {
namespace {

std::map<CellId, CellLocation> as_map(const CellIndex& index) {
    std::map<CellId, CellLocation> m;
    index.for_each([&](const CellIndex::Entry& e) { m.emplace(e.first, e.second); });
    return m;
}

TEST(CellIndex, BehavesLikeAnOrderedMapAcrossChunkSplits) {
    std::mt19937_64 rng(11);
    CellIndex index;
    std::map<CellId, CellLocation> model;
    for (int i = 0; i < 20000; ++i) {
        const CellId id = rng() % 8000;
        const CellLocation loc{static_cast<std::uint32_t>(rng() % 5), rng() % 100000};
        // An insert leaves an existing entry alone and returns false, as emplace does, while
        // assign overwrites it.
        if (rng() % 3 == 0) {
            EXPECT_EQ(index.insert(id, loc), model.emplace(id, loc).second);
        } else {
            index.assign(id, loc);
            model[id] = loc;
        }
    }
    // Emplacing into a map would hide an id visited twice, so the index's own count is compared
    // too.
    EXPECT_EQ(index.size(), model.size());
    EXPECT_EQ(as_map(index), model);
    for (CellId id = 0; id < 8100; ++id) {
        auto it = model.find(id);
        EXPECT_EQ(index.find(id), it == model.end() ? std::nullopt : std::optional(it->second)) << id;
    }
    index.erase_if([](const CellIndex::Entry& e) { return e.second.segment_id == 2; });
    std::erase_if(model, [](const auto& e) { return e.second.segment_id == 2; });
    EXPECT_EQ(index.size(), model.size());
    EXPECT_EQ(as_map(index), model);
}

TEST(CellIndex, ChangingACopyLeavesTheOriginalAsItWas) {
    CellIndex a;
    for (CellId id = 0; id < 3000; ++id) a.assign(id, {0, id});
    const auto before = as_map(a);
    CellIndex b = a;
    b.assign(5, {9, 9});
    b.insert(5000, {1, 1});
    // The new id 5000 is even and goes again, leaving 1500.
    b.erase_if([](const CellIndex::Entry& e) { return e.first % 2 == 0; });
    EXPECT_EQ(as_map(a), before);
    EXPECT_EQ(b.find(5), (CellLocation{9, 9}));
    EXPECT_EQ(b.size(), 1500u);  // the odd ids below 3000
}

}  // namespace
}  // namespace kvl
