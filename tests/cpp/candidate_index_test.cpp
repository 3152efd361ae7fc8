// The candidate index alone, fed through an in-memory key loader: which source answers a pack
// read first, plain reads past the hot-key cache against brute force, what survives reset(), the
// hot-key cache's dimension, the graph index file, and what rebuild_from leaves hot.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/map_loader.hpp"
#include "engine/candidate_index.hpp"
#include "retrieval/key_view.hpp"
#include "support/storage_util.hpp"

namespace kvl {
namespace {

using testutil::TempDir;

using testutil::MapLoader;

constexpr std::size_t DIM = 8;

// Unit-length token rows, so that a key scores highest against itself under either scoring rule.
std::vector<float> per_token_key(std::mt19937& rng, std::size_t tokens) {
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<std::vector<float>> rows(tokens, std::vector<float>(DIM));
    for (auto& r : rows) {
        float norm = 0.0f;
        for (float& v : r) {
            v = nd(rng);
            norm += v * v;
        }
        for (float& v : r) v /= std::sqrt(norm);
    }
    return build_per_token_key(rows);
}

std::vector<CellId> ids_of(const std::vector<Hit>& hits) {
    std::vector<CellId> ids;
    for (const Hit& h : hits) ids.push_back(h.cell_id);
    return ids;
}

bool has(const std::vector<Hit>& hits, CellId id) {
    return std::any_of(hits.begin(), hits.end(), [&](const Hit& h) { return h.cell_id == id; });
}

// Cells 1..6 indexed everywhere, and cell 99 that only the hot-key cache knows, so a hit on 99
// shows the cache answered.
struct Corpus {
    CandidateIndex index;
    MapLoader loader;
    std::vector<float> hot_only;

    Corpus() {
        std::mt19937 rng(5);
        for (CellId id = 1; id <= 6; ++id) {
            auto key = per_token_key(rng, 3);
            if (id == 1) index.adopt_hot_dim(key);
            index.insert(id, 7, key);
            loader.keys[id] = std::move(key);
        }
        hot_only = per_token_key(rng, 3);
        index.promote(99, 7, hot_only);
    }
};

TEST(CandidateIndex, PerTokenQueriesAskThePipelineAndTheHotKeyCacheTopsUp) {
    Corpus c;
    const std::vector<float> plain = *pooled_vector(c.hot_only);

    // The pipeline answers; the cache only tops up a short answer, after it.
    const auto own = c.index.pack_candidates(c.loader.keys[3], 1, std::nullopt, c.loader);
    ASSERT_FALSE(own.empty());
    EXPECT_EQ(own.front().cell_id, 3u);
    EXPECT_FALSE(has(own, 99));
    const auto topped = c.index.pack_candidates(c.hot_only, 20, std::nullopt, c.loader);
    ASSERT_TRUE(has(topped, 99));
    EXPECT_EQ(topped.back().cell_id, 99u) << "pipeline hits come first";
    for (CellId id = 1; id <= 6; ++id) EXPECT_TRUE(has(topped, id)) << id;
    const auto ids = ids_of(topped);
    EXPECT_EQ(std::set<CellId>(ids.begin(), ids.end()).size(), ids.size()) << "each cell once";

    // A batch's pipeline answer stands in for the pipeline.
    std::vector<Hit> answer{{42, 7, 1.0f}};
    EXPECT_EQ(c.index.pack_candidates(c.loader.keys[3], 1, std::nullopt, c.loader, &answer).front().cell_id, 42u);
    EXPECT_TRUE(c.index.pack_candidates(plain, 0, std::nullopt, c.loader).empty());
}

TEST(CandidateIndex, RemovedCellIsNoLongerACandidate) {
    Corpus c;
    c.index.remove(3);
    c.index.remove(99);
    EXPECT_FALSE(has(c.index.pack_candidates(c.loader.keys[3], 20, std::nullopt, c.loader), 3));
    const auto plain = c.index.pack_candidates(*pooled_vector(c.loader.keys[3]), 20, std::nullopt, c.loader);
    EXPECT_FALSE(has(plain, 3));
    EXPECT_FALSE(has(plain, 99));
    EXPECT_TRUE(has(plain, 4));
}

TEST(CandidateIndex, SettingsAndHotKeysSurviveResetTheGraphDoesNot) {
    TempDir d;
    Corpus c;
    c.index.set_scoring_rule(ScoringRule::MaxSim);
    c.index.set_token_reweighting(true);
    const std::size_t base_stages = c.index.stage_count();
    VamanaSources sources;
    for (CellId id = 1; id <= 6; ++id) sources.emplace(id, VamanaSource{7, *pooled_vector(c.loader.keys[id])});
    c.index.activate_graph(Env::posix(), d.path(), sources, false);
    ASSERT_EQ(c.index.stage_count(), base_stages + 1);

    c.index.reset();
    EXPECT_FALSE(c.index.graph_active());
    EXPECT_EQ(c.index.stage_count(), base_stages);
    const PerTokenRetriever* pt = c.index.pipeline().per_token();
    ASSERT_NE(pt, nullptr);
    EXPECT_EQ(pt->scoring_rule(), ScoringRule::MaxSim);
    EXPECT_TRUE(pt->token_reweighting());
    EXPECT_EQ(c.index.scoring_rule(), ScoringRule::MaxSim);
    EXPECT_TRUE(c.index.token_reweighting());
    EXPECT_EQ(c.index.hot_keys().occupancy(), 7u);
    EXPECT_TRUE(c.index.hot_keys().contains(99));
    // The emptied stages no longer know cell 3.
    EXPECT_TRUE(c.index.pipeline().retrieve(c.loader.keys[3], 20, std::nullopt, &c.loader).empty());
}

// Plain keys of 16 floats for cells 0 .. n-1 (owners id % 3, but the last three cells of owner
// 7), inserted in order into an index whose hot-key cache holds `capacity`: the newest cells.
constexpr std::size_t PLAIN_DIM = 16;
constexpr OwnerId FEW = 7;

struct PlainCorpus {
    CandidateIndex index;
    MapLoader loader;
    std::vector<std::vector<float>> keys;

    PlainCorpus(std::size_t n, std::size_t capacity) : index(capacity), n_(n) {
        std::mt19937 rng(21);
        std::normal_distribution<float> nd(0.0f, 1.0f);
        for (CellId id = 0; id < n; ++id) {
            std::vector<float> key(PLAIN_DIM);
            for (float& v : key) v = nd(rng);
            if (id == 0) index.adopt_hot_dim(key);
            index.insert(id, owner_of(id), key);
            loader.keys[id] = key;
            keys.push_back(std::move(key));
        }
    }
    OwnerId owner_of(CellId id) const { return id + 3 >= n_ ? FEW : id % 3; }
    std::size_t n() const { return n_; }
    std::size_t n_;

    // The k best cells (of the owner) by dot / sqrt(d) in double precision, then by cell id.
    std::vector<CellId> brute_force(const std::vector<float>& q, std::size_t k, std::optional<OwnerId> owner) const {
        std::vector<std::pair<double, CellId>> scored;
        for (CellId id = 0; id < n(); ++id) {
            if (owner && owner_of(id) != *owner) continue;
            double dot = 0;
            for (std::size_t j = 0; j < PLAIN_DIM; ++j) dot += double(q[j]) * keys[id][j];
            scored.push_back({-dot, id});
        }
        std::sort(scored.begin(), scored.end());
        std::vector<CellId> out;
        for (std::size_t i = 0; i < std::min(k, scored.size()); ++i) out.push_back(scored[i].second);
        return out;
    }
    double exact_score(const std::vector<float>& q, CellId id) const {
        double dot = 0;
        for (std::size_t j = 0; j < PLAIN_DIM; ++j) dot += double(q[j]) * keys[id][j];
        return dot / std::sqrt(double(PLAIN_DIM));
    }
};

std::vector<CellId> first_ids(const std::vector<Hit>& hits, std::size_t k) {
    std::vector<CellId> ids = ids_of(hits);
    if (ids.size() > k) ids.resize(k);
    return ids;
}

struct PastTheCacheCase {
    const char* name;
    bool graph;
    std::optional<OwnerId> owner;
    bool exact_reads = false;
};

class PlainReadPastTheCache : public ::testing::TestWithParam<PastTheCacheCase> {};

// 300 cells, 16 of them hot: the cache alone would answer every query with its own best, which
// are mostly not the corpus's. Both reads return the corpus's exact best instead, scored on the
// floats, from the exact scan or (when active) the graph.
TEST_P(PlainReadPastTheCache, ReturnsTheExactBestOfTheCorpus) {
    const PastTheCacheCase& pc = GetParam();
    TempDir d;
    PlainCorpus c(300, 16);
    if (pc.graph) {
        std::vector<std::pair<CellId, OwnerId>> cells;
        for (CellId id = 0; id < c.n(); ++id) cells.push_back({id, c.owner_of(id)});
        c.index.activate_graph(Env::posix(), d.path(), *c.index.held_graph_sources(cells), false);
        ASSERT_TRUE(c.index.graph_active());
    }
    c.index.set_exact_reads(pc.exact_reads);
    std::mt19937 rng(4);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    const std::size_t k = 5;
    std::size_t cache_would_miss = 0;
    for (int round = 0; round < 20; ++round) {
        std::vector<float> q(PLAIN_DIM);
        for (float& v : q) v = nd(rng);
        const std::vector<CellId> truth = c.brute_force(q, 2 * k, pc.owner);
        // What the cache alone gave: enough hits to stop at, of every owner (then filtered).
        std::vector<Hit> hot = c.index.hot_keys().search(q, 2 * k);
        ASSERT_GE(hot.size(), k);
        if (pc.owner) std::erase_if(hot, [&](const Hit& h) { return h.owner != *pc.owner; });
        if (first_ids(hot, k) != std::vector<CellId>(truth.begin(), truth.begin() + k)) ++cache_would_miss;

        const std::vector<Hit> pack = c.index.pack_candidates(q, k, pc.owner, c.loader);
        EXPECT_EQ(ids_of(pack), truth) << round;  // 2k, all of them the best
        for (const Hit& h : pack) EXPECT_NEAR(h.score, c.exact_score(q, h.cell_id), 1e-5) << round;
        const std::vector<Hit> cell = c.index.cell_candidates(q, k, pc.owner, c.loader);
        EXPECT_EQ(ids_of(cell), truth) << round;
        for (const Hit& h : cell) {
            if (pc.owner) EXPECT_EQ(h.owner, *pc.owner);
        }
    }
    EXPECT_GE(cache_would_miss, 15u);
}

INSTANTIATE_TEST_SUITE_P(CandidateIndex, PlainReadPastTheCache,
                         ::testing::Values(PastTheCacheCase{"ExactScan", false, std::nullopt},
                                           PastTheCacheCase{"ExactScanOfAnOwner", false, OwnerId{1}},
                                           PastTheCacheCase{"Graph", true, std::nullopt},
                                           PastTheCacheCase{"GraphOfAnOwner", true, OwnerId{1}},
                                           PastTheCacheCase{"GraphWithExactReads", true, OwnerId{2}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CandidateIndex, ACacheThatHoldsTheWholeCorpusOrOwnerAnswersAlone) {
    std::mt19937 rng(8);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    auto query = [&] {
        std::vector<float> q(PLAIN_DIM);
        for (float& v : q) v = nd(rng);
        return q;
    };
    auto same = [](const std::vector<Hit>& a, const std::vector<Hit>& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (a[i].cell_id != b[i].cell_id || a[i].owner != b[i].owner || a[i].score != b[i].score) return false;
        return true;
    };

    // 12 cells, a cache of 16: its int8 scan is the answer, score for score (also after a
    // removal, and for an owner).
    PlainCorpus small(12, 16);
    for (int round = 0; round < 5; ++round) {
        const auto q = query();
        EXPECT_TRUE(same(small.index.pack_candidates(q, 3, std::nullopt, small.loader), small.index.hot_keys().search(q, 6)));
        EXPECT_TRUE(same(small.index.cell_candidates(q, 3, std::nullopt, small.loader), small.index.hot_keys().search(q, 6)));
        EXPECT_TRUE(same(small.index.cell_candidates(q, 3, OwnerId{1}, small.loader),
                         small.index.hot_keys().search(q, 6, OwnerId{1})));
    }
    small.index.remove(4);
    const auto q = query();
    const auto after_removal = small.index.pack_candidates(q, 3, std::nullopt, small.loader);
    EXPECT_TRUE(same(after_removal, small.index.hot_keys().search(q, 6)));
    EXPECT_FALSE(has(after_removal, 4));

    // One cell more than the cache holds: the corpus answers, on the floats.
    PlainCorpus over(17, 16);
    const auto q2 = query();
    const auto hits = over.index.pack_candidates(q2, 3, std::nullopt, over.loader);
    EXPECT_EQ(ids_of(hits), over.brute_force(q2, 6, std::nullopt));
    for (const Hit& h : hits) EXPECT_NEAR(h.score, over.exact_score(q2, h.cell_id), 1e-5);

    // Past the cache, an owner whose cells are all hot still gets the cache's own answer (the
    // others the corpus's).
    PlainCorpus big(300, 16);
    for (int round = 0; round < 5; ++round) {
        const auto q3 = query();
        const auto few = big.index.pack_candidates(q3, 1, FEW, big.loader);
        EXPECT_EQ(few.size(), 2u);
        EXPECT_TRUE(same(few, big.index.hot_keys().search(q3, 2, FEW)));
        EXPECT_EQ(ids_of(big.index.pack_candidates(q3, 1, OwnerId{2}, big.loader)), big.brute_force(q3, 2, OwnerId{2}));
    }
}

TEST(CandidateIndex, FirstAdoptedKeyFixesTheHotKeyDimension) {
    std::mt19937 rng(1);
    CandidateIndex per_token;
    EXPECT_EQ(per_token.hot_keys().dim(), SLB_DEFAULT_DIM);
    per_token.adopt_hot_dim(per_token_key(rng, 4));  // pooled: DIM floats
    EXPECT_EQ(per_token.hot_keys().dim(), DIM);
    per_token.adopt_hot_dim(std::vector<float>(5, 1.0f));  // later keys change nothing
    EXPECT_EQ(per_token.hot_keys().dim(), DIM);

    CandidateIndex plain;
    plain.adopt_hot_dim(std::vector<float>(5, 1.0f));
    EXPECT_EQ(plain.hot_keys().dim(), 5u);
}

ino_t inode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_ino;
}

TEST(CandidateIndex, GraphIsBuiltAndSavedThenLoadedWhenItCoversTheSameCells) {
    TempDir d;
    std::mt19937 rng(9);
    MapLoader loader;
    std::vector<CellId> ids;
    for (CellId id = 1; id <= 40; ++id) {
        ids.push_back(id);
        loader.keys[id] = per_token_key(rng, 2);
    }
    const std::vector<OwnerId> owners(ids.size(), 7);
    const CandidateIndex::KeySource keys = [&](std::span<const CellId> want,
                                               const std::function<void(std::size_t, std::vector<float>&&)>& fn) {
        for (std::size_t i = 0; i < want.size(); ++i) fn(i, std::vector<float>(loader.keys.at(want[i])));
    };
    const fs::path file = d / VAMANA_FILE_NAME;

    VamanaSources sources;
    CandidateIndex built;
    built.rebuild_from(ids, owners, ids.size(), keys, &sources);
    ASSERT_EQ(sources.size(), ids.size());
    built.activate_graph(Env::posix(), d.path(), sources, true);  // nothing to load yet: built and saved
    EXPECT_TRUE(built.graph_active());
    ASSERT_TRUE(fs::exists(file));
    const ino_t saved = inode_of(file);

    VamanaSources again;
    CandidateIndex loaded;
    loaded.rebuild_from(ids, owners, ids.size(), keys, &again);
    loaded.activate_graph(Env::posix(), d.path(), again, true);
    EXPECT_TRUE(loaded.graph_active());
    EXPECT_EQ(loaded.stage_count(), built.stage_count());
    EXPECT_EQ(inode_of(file), saved) << "a loaded index is not saved again";
    // The loaded graph answers as the one it was saved from.
    for (CellId q : {CellId{3}, CellId{17}, CellId{40}})
        EXPECT_EQ(loaded.pack_candidates(loader.keys[q], 5, std::nullopt, loader),
                  built.pack_candidates(loader.keys[q], 5, std::nullopt, loader))
            << q;

    // A file that lacks a few cells is extended (and saved); one that holds a few cells no
    // longer served keeps them as nodes that are never returned (nothing to save).
    VamanaSources more = again;
    more.emplace(41, VamanaSource{7, *pooled_vector(loader.keys[3])});
    CandidateIndex extended;
    extended.activate_graph(Env::posix(), d.path(), more, true);
    EXPECT_EQ(extended.graph()->size(), 41u);
    EXPECT_NE(inode_of(file), saved);
    const ino_t resaved = inode_of(file);

    more.erase(40);
    CandidateIndex fewer;
    fewer.activate_graph(Env::posix(), d.path(), more, true);
    EXPECT_EQ(inode_of(file), resaved);
    ASSERT_EQ(fewer.graph()->size(), 41u);
    EXPECT_TRUE(fewer.graph()->dead(*fewer.graph()->node_of(40)));
    EXPECT_EQ(fewer.graph()->dead_count(), 1u);

    // One that mostly holds other cells is rebuilt over these.
    VamanaSources few{{1, again.at(1)}, {2, again.at(2)}};
    CandidateIndex rebuilt;
    rebuilt.activate_graph(Env::posix(), d.path(), few, true);
    EXPECT_EQ(rebuilt.graph()->size(), 2u);
    EXPECT_NE(inode_of(file), resaved);
}

struct RebuildCase {
    std::size_t cells;
    std::size_t first_hot;  // ids from here on are hot
};

class CandidateIndexRebuild : public ::testing::TestWithParam<RebuildCase> {};

TEST_P(CandidateIndexRebuild, IndexesInOrderAndKeepsTheLastCapacityCellsHot) {
    const RebuildCase& rc = GetParam();
    MapLoader loader;
    std::vector<CellId> ids;
    std::vector<OwnerId> owners;
    std::vector<CellId> handed;
    // Ids 1..n with one-token keys; the fresh first key moves the cache off its default
    // dimension.
    std::mt19937 rng(3);
    for (CellId id = 1; id <= rc.cells; ++id) {
        ids.push_back(id);
        owners.push_back(id % 3);
        loader.keys[id] = per_token_key(rng, 1);
    }
    const CandidateIndex::KeySource keys = [&](std::span<const CellId> want,
                                               const std::function<void(std::size_t, std::vector<float>&&)>& fn) {
        for (std::size_t i = 0; i < want.size(); ++i) {
            handed.push_back(want[i]);
            fn(i, std::vector<float>(loader.keys.at(want[i])));
        }
    };
    CandidateIndex index;
    VamanaSources sources;
    index.rebuild_from(ids, owners, ids.size(), keys, &sources);

    EXPECT_EQ(handed, ids);
    EXPECT_EQ(index.hot_keys().dim(), DIM);
    EXPECT_EQ(index.hot_keys().occupancy(), rc.cells - rc.first_hot + 1);
    for (CellId id : {CellId{1}, rc.first_hot - 1, rc.first_hot, CellId{rc.cells}}) {
        if (id >= 1) {
            EXPECT_EQ(index.hot_keys().contains(id), id >= rc.first_hot) << id;
        }
    }
    // Every cell is in the stages and the graph's sources, hot or not.
    ASSERT_EQ(sources.size(), rc.cells);
    EXPECT_EQ(sources.at(2).owner, OwnerId{2});
    // The sources name the pipeline's rows instead of carrying copies.
    const VamanaSource& two = sources.at(2);
    EXPECT_NE(two.slot, PooledStore::NO_SLOT);
    EXPECT_EQ(two.store, index.pipeline().pooled_store().get());
    EXPECT_EQ(std::vector<float>(two.values().begin(), two.values().end()), *pooled_vector(loader.keys[2]));
    for (CellId id : {CellId{1}, CellId{rc.cells}})
        EXPECT_TRUE(has(index.pipeline().retrieve(loader.keys[id], 5, std::nullopt, &loader), id)) << id;
}

INSTANTIATE_TEST_SUITE_P(CandidateIndex, CandidateIndexRebuild,
                         ::testing::Values(RebuildCase{10, 1}, RebuildCase{SLB_CAPACITY, 1},
                                           RebuildCase{SLB_CAPACITY + 5, 6}),
                         [](const auto& info) { return "Cells" + std::to_string(info.param.cells); });

}  // namespace
}  // namespace kvl
