// The pooled store and the stages that share it: each indexed key's pooled vector is held once,
// and sharing changes no score.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "index/vamana.hpp"
#include "retrieval/key_view.hpp"
#include "retrieval/pipeline.hpp"
#include "retrieval/pooled_store.hpp"
#include "support/map_loader.hpp"

namespace kvl {
namespace {

using Rows = std::vector<std::vector<float>>;

TEST(PooledStore, SlotsAreCountedFreedZeroedAndReused) {
    PooledStore s;
    EXPECT_EQ(s.add(std::vector<float>{}), PooledStore::NO_SLOT);  // an empty vector fixes nothing
    EXPECT_FALSE(s.width().has_value());
    const auto a = s.add(std::vector<float>{1, 2, 3});
    ASSERT_EQ(s.width(), 3u);
    EXPECT_EQ(s.add(std::vector<float>{1, 2}), PooledStore::NO_SLOT);  // another width
    const auto b = s.add(std::vector<float>{4, 5, 6});
    EXPECT_EQ(s.live_count(), 2u);
    s.acquire(a);
    s.release(a);
    EXPECT_EQ(s.references(a), 1u);
    s.release(a);  // the last reference: freed and zeroed
    EXPECT_EQ(s.live_count(), 1u);
    EXPECT_EQ(s.vector(a)[0], 0.0f);
    EXPECT_EQ(s.vector(b)[2], 6.0f);
    const auto c = s.add(std::vector<float>{7, 8, 9});
    EXPECT_EQ(c, a);  // reused
    EXPECT_EQ(s.slot_count(), 2u);
    EXPECT_EQ(s.vector(c)[1], 8.0f);
    s.release(PooledStore::NO_SLOT);  // ignored

    PooledStore zero(0);  // a width fixed at 0 takes empty vectors
    EXPECT_NE(zero.add(std::vector<float>{}), PooledStore::NO_SLOT);
}

std::vector<float> random_key(std::mt19937& rng, std::size_t tokens, std::size_t dim) {
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<float> flat(tokens * dim);
    for (float& v : flat) v = nd(rng);
    return build_per_token_key(flat, dim);
}

// The per-token stage, the mean-pool stage and a graph built over the pipeline's store hold one
// row per cell between them; a deleted cell's row stays for its graph node (routing) until the
// node is gone, and is never handed to a new cell meanwhile.
TEST(PooledStore, PipelineAndGraphHoldEachPooledVectorOnce) {
    RetrievalPipeline p{PerTokenConfig{}};
    const auto& store = p.pooled_store();
    auto graph = std::make_unique<VamanaStage>(VamanaIndex(8, 4, {}, store));
    const VamanaStage* g = graph.get();
    p.push_stage(std::move(graph));
    std::mt19937 rng(3);
    for (CellId id = 1; id <= 40; ++id) p.insert(id, 1, random_key(rng, 3, 8));
    EXPECT_EQ(store->live_count(), 40u);
    EXPECT_EQ(g->index().store(), store.get());
    const std::vector<float> before(g->index().vector(*g->index().node_of(5)).begin(),
                                    g->index().vector(*g->index().node_of(5)).end());
    p.remove(5);
    EXPECT_EQ(store->live_count(), 40u);  // the graph node still routes through it
    p.insert(41, 1, random_key(rng, 3, 8));
    EXPECT_EQ(store->live_count(), 41u);
    const auto after = g->index().vector(*g->index().node_of(5));
    EXPECT_TRUE(std::equal(after.begin(), after.end(), before.begin(), before.end()));
    // Keys of another width are kept by each stage itself and still found.
    p.insert(50, 1, std::vector<float>{1, 1});
    EXPECT_EQ(store->live_count(), 41u);
    const auto odd = p.retrieve(std::vector<float>{1, 1}, 1, std::nullopt, nullptr);
    ASSERT_FALSE(odd.empty());
    EXPECT_EQ(odd[0].cell_id, 50u);
}

// Sharing the store changes no score: the shortlist and the mean-pool scan over the shared rows
// (with rows of other holders and freed rows among them) equal stages that keep their own.
TEST(PooledStore, SharedRowsGiveTheScoresOfPrivateOnes) {
    PerTokenConfig cfg;
    cfg.prefilter_threshold = 8;
    cfg.prefilter_min_candidates = 4;
    cfg.prefilter_candidates_per_k = 4;
    RetrievalPipeline p{cfg};
    PerTokenRetriever own_pt(cfg);
    MeanPoolRetriever own_mp;
    testutil::MapLoader loader;
    std::mt19937 rng(11);
    for (CellId id = 1; id <= 60; ++id) {
        const auto key = random_key(rng, 1 + id % 4, 16);
        p.insert(id, id % 3, key);
        own_pt.insert(id, id % 3, key);
        own_mp.insert(id, id % 3, key);
        loader.keys[id] = key;
    }
    for (CellId id = 2; id <= 60; id += 7) {  // freed rows among the live ones
        p.remove(id);
        own_pt.remove(id);
        own_mp.remove(id);
    }
    p.insert(7, 2, loader.keys[7]);  // a re-inserted cell: a new row, the old one kept by mean-pool
    own_pt.insert(7, 2, loader.keys[7]);
    own_mp.insert(7, 2, loader.keys[7]);
    const PerTokenRetriever& pt = *p.per_token();
    for (int q = 0; q < 5; ++q) {
        const auto query = random_key(rng, 2, 16);
        for (std::optional<OwnerId> owner : {std::optional<OwnerId>{}, std::optional<OwnerId>{1}}) {
            EXPECT_EQ(pt.shortlist(query, 1, owner), own_pt.shortlist(query, 1, owner));
            EXPECT_EQ(pt.candidate_path(query, 5, owner, nullptr, loader),
                      own_pt.candidate_path(query, 5, owner, nullptr, loader));
            EXPECT_EQ(p.stage(1).retrieve(query, 100, owner), own_mp.retrieve(query, 100, owner));
        }
    }
    EXPECT_EQ(pt.centroid(7), own_pt.centroid(7));
}

}  // namespace
}  // namespace kvl
