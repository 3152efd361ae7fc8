#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "retrieval/simd_distance.hpp"
#include "retrieval/slb.hpp"

namespace kvl {
namespace {

// Unit vectors along one axis each, so a query along an axis hits exactly one cell.
std::vector<float> axis(std::size_t i, float v = 1.0f) {
    std::vector<float> x(4, 0.0f);
    x[i] = v;
    return x;
}

std::vector<CellId> cells(const std::vector<Hit>& hits) {
    std::vector<CellId> out;
    for (const Hit& h : hits) out.push_back(h.cell_id);
    return out;
}

constexpr CellId A = 10, B = 11, C = 12, D = 13;

TEST(Slb, OldestCellIsEvictedAtCapacity) {
    Slb slb(2, 4);
    slb.insert(A, 1, axis(0));
    slb.insert(B, 1, axis(1));
    slb.insert(C, 1, axis(2));
    EXPECT_EQ(slb.occupancy(), 2u);
    EXPECT_FALSE(slb.contains(A));
    for (const Hit& h : slb.search(axis(0), 10)) EXPECT_NE(h.cell_id, A);
}

TEST(Slb, SearchDoesNotMoveTheVictim) {
    Slb slb(2, 4);
    slb.insert(A, 1, axis(0));
    slb.insert(B, 1, axis(1));
    const auto hit = slb.search(axis(0), 1);
    ASSERT_EQ(cells(hit), std::vector<CellId>{A});
    slb.insert(C, 1, axis(2));
    EXPECT_FALSE(slb.contains(A));  // chosen as victim at B's insertion and kept
    EXPECT_TRUE(slb.contains(B));
}

TEST(Slb, RemovedVictimIsReplacedByTheOldestActiveSlot) {
    Slb slb(2, 4);
    slb.insert(A, 1, axis(0));
    slb.insert(B, 1, axis(1));
    slb.remove(A);
    slb.insert(C, 1, axis(2));
    slb.insert(D, 1, axis(3));
    EXPECT_FALSE(slb.contains(B));
    EXPECT_TRUE(slb.contains(C));
    EXPECT_TRUE(slb.contains(D));
    EXPECT_EQ(slb.occupancy(), 2u);
    EXPECT_EQ(slb.slot_count(), 4u);  // slots are never reused
}

TEST(Slb, ReinsertReplacesVectorKeepsOwnerAndOccupancy) {
    Slb slb(4, 4);
    slb.insert(A, 1, axis(0));
    slb.insert(B, 2, axis(1));
    slb.insert(A, 99, axis(2, 3.0f));
    EXPECT_EQ(slb.occupancy(), 2u);
    const auto hits = slb.search(axis(2), 1);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].cell_id, A);
    EXPECT_EQ(hits[0].owner, 1u);
    EXPECT_FLOAT_EQ(hits[0].score, 3.0f * 0.5f);
    // A was the victim; refreshing it moves the victim to B.
    EXPECT_EQ(slb.victim(), std::optional<std::size_t>(1));
}

TEST(Slb, RemoveOfUnknownChangesNothingAndOfCachedLowersOccupancy) {
    Slb slb(4, 4);
    slb.insert(A, 1, axis(0));
    slb.insert(B, 1, axis(1));
    slb.remove(C);
    EXPECT_EQ(slb.occupancy(), 2u);
    slb.remove(A);
    EXPECT_EQ(slb.occupancy(), 1u);
    EXPECT_EQ(cells(slb.search(axis(0), 10)), std::vector<CellId>{B});
    slb.remove(A);
    EXPECT_EQ(slb.occupancy(), 1u);
}

TEST(Slb, SearchOfOneOwnerAndSearchableCountsFollowEveryChange) {
    Slb slb(3, 4);
    // The count a caller compares with its corpus: cached cells of the search length, by owner.
    auto counts = [&] { return std::vector<std::size_t>{slb.searchable(), slb.searchable(1), slb.searchable(2)}; };
    slb.insert(A, 1, axis(0));
    slb.insert(B, 2, axis(0, 2.0f));
    slb.insert(C, 1, std::vector<float>(3, 1.0f));  // another length: cached, never scored
    EXPECT_EQ(counts(), (std::vector<std::size_t>{2, 1, 1}));
    EXPECT_EQ(cells(slb.search(axis(0), 10)), (std::vector<CellId>{B, A}));
    EXPECT_EQ(cells(slb.search(axis(0), 10, OwnerId{1})), std::vector<CellId>{A});
    EXPECT_TRUE(slb.search(axis(0), 10, OwnerId{3}).empty());

    slb.insert(C, 1, axis(1));  // now of the search length
    EXPECT_EQ(counts(), (std::vector<std::size_t>{3, 2, 1}));
    slb.insert(A, 1, std::vector<float>(5, 1.0f));  // and back to another
    EXPECT_EQ(counts(), (std::vector<std::size_t>{2, 1, 1}));
    slb.insert(D, 2, axis(2));  // evicts B, touched least recently (by the searches)
    EXPECT_FALSE(slb.contains(B));
    EXPECT_EQ(counts(), (std::vector<std::size_t>{2, 1, 1}));
    slb.remove(C);
    slb.remove(C);
    EXPECT_EQ(counts(), (std::vector<std::size_t>{1, 0, 1}));

    // Many evictions (and the slot compactions they cause) keep the counts and the owners:
    // 397 and 399 of owner 2 and 398 of owner 1 stay.
    for (CellId id = 100; id < 400; ++id) slb.insert(id, id % 2 + 1, axis(id % 4, float(id)));
    EXPECT_EQ(counts(), (std::vector<std::size_t>{3, 1, 2}));
    EXPECT_EQ(cells(slb.search(axis(3), 10, OwnerId{2})), (std::vector<CellId>{399, 397}));
    EXPECT_EQ(cells(slb.search(axis(3), 10, OwnerId{1})), std::vector<CellId>{398});
}

TEST(Slb, TouchStampsCachedHitsLikeASearch) {
    Slb slb(2, 4);
    slb.insert(A, 1, axis(0));
    slb.insert(B, 1, axis(1));
    const std::uint64_t before = slb.clock();
    const std::vector<Hit> hits{{A, 1, 0.5f}, {C, 1, 0.4f}};  // C is not cached
    slb.touch(hits);
    EXPECT_EQ(slb.clock(), before + 1);
    // As after a search: the victim stays A until it is evicted (then B, untouched since).
    slb.insert(C, 1, axis(2));
    slb.insert(D, 1, axis(3));
    EXPECT_FALSE(slb.contains(B));
}

TEST(Slb, LargeKReturnsAllHighestFirstAndTiesKeepSlotOrder) {
    Slb slb(8, 4);
    slb.insert(A, 1, axis(1));
    slb.insert(B, 1, axis(0));
    slb.insert(C, 1, axis(1));
    slb.insert(D, 1, axis(0, 2.0f));
    const std::vector<float> q = {1, 1, 0, 0};
    EXPECT_EQ(cells(slb.search(q, 100)), (std::vector<CellId>{D, A, B, C}));
    EXPECT_EQ(cells(slb.search(q, 3)), (std::vector<CellId>{D, A, B}));
    EXPECT_EQ(cells(slb.search(q, 2)), (std::vector<CellId>{D, A}));
    EXPECT_EQ(cells(slb.search(std::vector<float>{0, 1, 0, 0}, 1)), std::vector<CellId>{A});
}

TEST(Slb, ZeroVectorHasScaleOneAndScoresZero) {
    Slb slb(4, 4);
    slb.insert(A, 1, std::vector<float>(4, 0.0f));
    EXPECT_EQ(slb.slot(0).scale, 1.0f);
    const auto hits = slb.search(axis(0), 1);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].score, 0.0f);
}

TEST(Slb, EverySearchAdvancesTheClock) {
    Slb slb(4, 4);
    EXPECT_EQ(slb.clock(), 0u);
    EXPECT_TRUE(slb.search(axis(0), 5).empty());
    EXPECT_EQ(slb.clock(), 1u);
    slb.insert(A, 1, axis(0));
    EXPECT_TRUE(slb.search(axis(0), 0).empty());
    EXPECT_EQ(slb.clock(), 3u);
    // Another length than dim: no hits, and no error.
    EXPECT_TRUE(slb.search(std::vector<float>{1, 0, 0}, 5).empty());
    EXPECT_EQ(slb.clock(), 4u);
    // Vectors of another length are cached but never scored.
    slb.insert(B, 1, std::vector<float>{1, 0});
    EXPECT_EQ(cells(slb.search(axis(0), 5)), std::vector<CellId>{A});
}

TEST(Slb, CapacityZeroBehavesLikeOne) {
    Slb slb(0, 4);
    slb.insert(A, 1, axis(0));
    EXPECT_EQ(slb.occupancy(), 1u);
    slb.insert(B, 1, axis(1));
    EXPECT_EQ(slb.occupancy(), 1u);
    EXPECT_TRUE(slb.contains(B));
}

TEST(Slb, NonFiniteVectorsGiveOrderedResults) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    Slb slb(8, 4);
    slb.insert(A, 1, std::vector<float>{inf, 1, 0, 0});
    slb.insert(B, 1, std::vector<float>{nan, 1, 0, 0});
    slb.insert(C, 1, axis(1));
    for (const auto& q : {axis(1), std::vector<float>{nan, nan, nan, nan}, std::vector<float>{-inf, 0, 0, 0}}) {
        const auto hits = slb.search(q, 2);
        for (std::size_t i = 1; i < hits.size(); ++i) EXPECT_FALSE(score_before(hits[i].score, hits[i - 1].score));
    }
}

TEST(Slb, ConcurrentSearchesStampTheirHits) {
    Slb slb(64, 4);
    for (CellId c = 0; c < 32; ++c) slb.insert(c, 0, axis(c % 4, static_cast<float>(c + 1)));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) EXPECT_EQ(slb.search(axis((i + t) % 4), 3).size(), 3u);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(slb.clock(), 32u + 4 * 500);
}

}  // namespace
}  // namespace kvl

namespace kvl {
namespace {

// Long use evicts far more cells than the cache holds: the slot list stays bounded and the
// cache keeps exactly the most recently used cells.
TEST(Slb, ManyEvictionsKeepTheSlotListBoundedAndTheNewestCells) {
    Slb slb(8, 2);
    for (CellId c = 0; c < 1000; ++c) slb.insert(c, c % 3, std::vector<float>{1.0f, static_cast<float>(c % 5)});
    EXPECT_EQ(slb.occupancy(), 8u);
    EXPECT_LE(slb.slot_count(), 2 * 8 + 64 + 1u);
    for (CellId c = 992; c < 1000; ++c) EXPECT_TRUE(slb.contains(c)) << c;
    EXPECT_FALSE(slb.contains(991));
    auto hits = slb.search(std::vector<float>{1.0f, 4.0f}, 3);
    ASSERT_EQ(hits.size(), 3u);
    for (const Hit& h : hits) EXPECT_GE(h.cell_id, 992u);
    // A removed victim is still skipped correctly after compaction.
    slb.remove(992);
    slb.insert(5000, 0, std::vector<float>{1.0f, 1.0f});  // takes the freed place
    slb.insert(5001, 0, std::vector<float>{1.0f, 1.0f});  // evicts one cell
    EXPECT_EQ(slb.occupancy(), 8u);
    EXPECT_TRUE(slb.contains(5000));
    EXPECT_TRUE(slb.contains(5001));
}

// The scan scores every slot at once; each score must be the one a single int8 dot gives, for
// dims with and without whole 32-code groups, with updated and evicted slots and after the slot
// list was compacted.
TEST(Slb, ScanScoresEqualSingleDotsForEveryDim) {
    for (std::size_t dim : {1u, 5u, 32u, 100u, 128u}) {
        SCOPED_TRACE(dim);
        std::mt19937 rng(static_cast<unsigned>(dim));
        std::normal_distribution<float> nd(0.0f, 1.0f);
        auto vec = [&] {
            std::vector<float> v(dim);
            for (float& x : v) x = nd(rng);
            return v;
        };
        Slb slb(50, dim);
        std::map<CellId, std::vector<float>> live;
        for (CellId c = 0; c < 300; ++c) {
            const CellId id = c % 70;  // re-inserts update a slot in place
            live[id] = vec();
            slb.insert(id, 0, live[id]);
        }
        const std::vector<float> q = vec();
        const QuantizedVector qq = quantize_i8(q);
        const auto hits = slb.search(q, 1000);
        ASSERT_EQ(hits.size(), 50u);
        for (const Hit& h : hits) {
            const QuantizedVector v = quantize_i8(live.at(h.cell_id));
            const float want = (1.0f / std::sqrt(static_cast<float>(dim))) * (v.scale * (qq.scale * dot_i8(qq.codes, v.codes)));
            EXPECT_EQ(h.score, want) << h.cell_id;
        }
    }
}

// Small k keep their best while scanning, blocks of rows at a time; large k select at the end.
// Both must give the first k of the full ranking (score, then slot order), ties included, for
// dims with and without whole groups and more slots than one block.
TEST(Slb, BoundedSelectionEqualsTheFullRanking) {
    for (std::size_t dim : {1u, 7u, 32u, 128u, 160u}) {
        SCOPED_TRACE(dim);
        std::mt19937 rng(static_cast<unsigned>(dim) + 1);
        std::uniform_int_distribution<int> small(-2, 2);  // few distinct vectors: many equal scores
        Slb slb(400, dim);
        for (CellId c = 0; c < 450; ++c) {
            std::vector<float> v(dim);
            for (float& x : v) x = static_cast<float>(small(rng));
            if (c % 50 == 0) v.assign(dim, 127.0f);  // extreme codes
            slb.insert(c, 0, v);
        }
        std::vector<float> q(dim);
        for (float& x : q) x = static_cast<float>(small(rng)) + 0.5f;
        const auto all = slb.search(q, 10000);
        ASSERT_EQ(all.size(), 400u);
        for (std::size_t k : {1u, 2u, 17u, 64u, 65u, 399u}) {
            const auto some = slb.search(q, k);
            ASSERT_EQ(some.size(), k);
            for (std::size_t i = 0; i < k; ++i) EXPECT_EQ(some[i], all[i]) << "k " << k << " at " << i;
        }
    }
}

// The eviction order against a model that rescans every slot at each choice of the victim (the
// first active slot with the smallest last-access stamp), over random inserts, refreshes,
// searches (which touch their hits) and removals, through many compactions: the cache holds the
// model's cells and the same victim after every step.
TEST(Slb, EvictionFollowsTheFullScanModelThroughRandomOperations) {
    struct Model {
        struct Slot {
            CellId cell;
            std::uint64_t stamp;
            bool active;
        };
        std::size_t capacity = 0;
        std::vector<Slot> slots;
        std::uint64_t clock = 0;
        std::optional<std::size_t> victim;
        std::size_t occupancy = 0;

        std::optional<std::size_t> find(CellId c) const {
            for (std::size_t i = 0; i < slots.size(); ++i)
                if (slots[i].active && slots[i].cell == c) return i;
            return std::nullopt;
        }
        void recompute() {
            victim.reset();
            for (std::size_t i = 0; i < slots.size(); ++i)
                if (slots[i].active && (!victim || slots[i].stamp < slots[*victim].stamp)) victim = i;
        }
        void insert(CellId c) {
            const std::uint64_t stamp = ++clock;
            if (auto v = find(c)) {
                slots[*v].stamp = stamp;
                if (victim == v) recompute();
                return;
            }
            if (occupancy >= capacity) {
                if (victim && !slots[*victim].active) recompute();
                if (victim) {
                    slots[*victim].active = false;
                    --occupancy;
                    recompute();
                }
            }
            slots.push_back({c, stamp, true});
            ++occupancy;
            if (!victim) victim = slots.size() - 1;
            if (slots.size() > capacity + capacity / 8 + 64) {
                std::vector<Slot> kept;
                std::optional<std::size_t> v;
                for (std::size_t i = 0; i < slots.size(); ++i) {
                    if (!slots[i].active && victim != i) continue;
                    if (victim == i) v = kept.size();
                    kept.push_back(slots[i]);
                }
                slots = std::move(kept);
                victim = v;
            }
        }
        void touch(const std::vector<Hit>& hits) {
            const std::uint64_t stamp = ++clock;
            for (const Hit& h : hits) slots[*find(h.cell_id)].stamp = stamp;
        }
        void remove(CellId c) {
            if (auto v = find(c)) {
                slots[*v].active = false;
                --occupancy;
            }
        }
    };

    constexpr std::size_t kCapacity = 16, kDim = 8;
    Slb slb(kCapacity, kDim);
    Model model;
    model.capacity = kCapacity;
    std::mt19937 rng(3);
    std::normal_distribution<float> normal;
    auto vec = [&] {
        std::vector<float> v(kDim);
        for (float& x : v) x = normal(rng);
        return v;
    };
    // Each cell's latest vector: a hit's score must be its own vector's (a row moved to the wrong
    // slot by a compaction would score as another cell's).
    std::map<CellId, std::vector<float>> vectors;
    auto insert = [&](CellId c) {
        vectors[c] = vec();
        slb.insert(c, 1, vectors[c]);
        model.insert(c);
    };
    CellId next = 1;
    for (int step = 0; step < 5000; ++step) {
        const int op = static_cast<int>(rng() % 10);
        if (op < 5 || next < 4) {
            insert(next++);
        } else if (op < 7) {
            insert(next - 1 - rng() % std::min<CellId>(next - 1, 24));
        } else if (op < 9) {
            const std::vector<float> q = vec();
            const auto hits = slb.search(q, 1 + rng() % 4);
            for (const Hit& h : hits) {
                const std::vector<float>& v = vectors.at(h.cell_id);
                float dot = 0.0f, max_q = 0.0f, max_v = 0.0f;
                for (std::size_t i = 0; i < kDim; ++i) {
                    dot += q[i] * v[i];
                    max_q = std::max(max_q, std::abs(q[i]));
                    max_v = std::max(max_v, std::abs(v[i]));
                }
                // int8 codes of both sides, each element off by at most half a step (its vector's
                // largest magnitude / 127): 2 x kDim such errors times the other side's largest,
                // and their products.
                const float r = 1.0f / std::sqrt(static_cast<float>(kDim));
                ASSERT_NEAR(h.score, r * dot, r * 2.01f * kDim * max_q * max_v / 254.0f + 1e-4f)
                    << "step " << step << " cell " << h.cell_id;
            }
            model.touch(hits);
        } else {
            const CellId c = next - 1 - rng() % std::min<CellId>(next - 1, 24);
            slb.remove(c);
            model.remove(c);
        }
        ASSERT_EQ(slb.occupancy(), model.occupancy) << "step " << step;
        ASSERT_EQ(slb.slot_count(), model.slots.size()) << "step " << step;
        for (std::size_t i = 0; i < model.slots.size(); ++i) {
            const auto& s = model.slots[i];
            if (!s.active) continue;
            ASSERT_TRUE(slb.contains(s.cell)) << "step " << step << " cell " << s.cell;
            ASSERT_EQ(slb.slot(i).cell_id, s.cell) << "step " << step << " slot " << i;
        }
        ASSERT_EQ(slb.victim().has_value(), model.victim.has_value()) << "step " << step;
        if (model.victim) {
            ASSERT_EQ(slb.slot(*slb.victim()).cell_id, model.slots[*model.victim].cell) << "step " << step;
        }
    }
}

}  // namespace
}  // namespace kvl
