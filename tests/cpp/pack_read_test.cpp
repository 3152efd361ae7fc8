// Pack reads by meaning: find_packs (no layers, no change to governance), k distinct packs however
// many keys of one pack match, and the read ranking (governed, or by similarity alone).
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <tuple>

#include "engine/engine.hpp"
#include "retrieval/key_view.hpp"
#include "support/scratch.hpp"

namespace kvl {
namespace {

using scratch::ScratchDir;

std::vector<float> random_vec(std::mt19937& rng, std::size_t n) {
    std::normal_distribution<float> d;
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

// The two kinds of query take different roads through the candidate machinery: encoded
// per-token keys go to the pipeline first, plain keys to the hot-key cache first (which has no
// owner filter).
enum class KeyKind { PerToken, Plain };

struct KeyMaker {
    KeyKind kind;
    std::mt19937 rng{11};
    std::vector<float> values() { return random_vec(rng, kind == KeyKind::PerToken ? 4 * 16 : 16); }
    std::vector<float> key(const std::vector<float>& v) const {
        return kind == KeyKind::PerToken ? build_per_token_key(v, 16) : v;
    }
    std::vector<float> fresh() { return key(values()); }
    std::vector<float> scaled(std::vector<float> v, float f) const {
        for (float& x : v) x *= f;
        return key(v);
    }
    // Three times v, plus a little noise: for a query of v it outscores the keys of random
    // values of v's scale (a dot with v is at most |v| times their norm).
    std::vector<float> near(const std::vector<float>& v) {
        std::vector<float> n = random_vec(rng, v.size());
        for (std::size_t i = 0; i < v.size(); ++i) n[i] = 3.0f * v[i] + 0.05f * n[i];
        return key(n);
    }
};

PackWrite pack(OwnerId owner, std::vector<float> key, float salience, std::optional<std::string> text = {}) {
    PackWrite w;
    w.owner = owner;
    w.retrieval_key = std::move(key);
    w.layer_payloads.push_back({0, std::vector<float>(8, 1.0f)});
    w.layer_payloads.push_back({1, std::vector<float>(8, 2.0f)});
    w.salience = salience;
    w.text = std::move(text);
    return w;
}

template <typename R>
std::vector<PackId> ids_of(const std::vector<R>& results) {
    std::vector<PackId> out;
    for (const auto& r : results) out.push_back(r.pack_id);
    return out;
}

std::vector<std::tuple<PackId, Tier, float>> governance_rows(const Engine& e) {
    std::vector<std::tuple<PackId, Tier, float>> out;
    for (const PackRow& r : e.list_packs(std::nullopt)) out.emplace_back(r.pack_id, r.tier, r.importance);
    return out;
}

class PackReadTest : public ::testing::TestWithParam<KeyKind> {
protected:
    ScratchDir dir;
    std::unique_ptr<Engine> e = Engine::open(dir.path() / "e");
    KeyMaker keys{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(KeyKinds, PackReadTest, ::testing::Values(KeyKind::PerToken, KeyKind::Plain),
                         [](const auto& info) { return info.param == KeyKind::PerToken ? "PerToken" : "Plain"; });

TEST_P(PackReadTest, FindPacksChangesNoGovernanceAndAnswersTheSameEveryTime) {
    std::vector<PackId> ids;
    std::vector<std::vector<float>> written;
    for (int i = 0; i < 8; ++i) {
        written.push_back(keys.fresh());
        // 58 + 5 = 63: one read's boost would take it to Validated.
        ids.push_back(e->mem_write_pack(pack(1 + i % 2, written.back(), i % 2 ? 58.0f : 90.0f, "t" + std::to_string(i))));
    }
    const auto before = governance_rows(*e);
    const std::vector<PackMatch> first = e->find_packs(written[3], 4, std::nullopt);
    ASSERT_EQ(first.size(), 4u);
    EXPECT_EQ(first[0].pack_id, ids[3]);
    EXPECT_EQ(first[0].owner, 2u);
    EXPECT_EQ(first[0].text, "t3");
    EXPECT_EQ(first[0].tier, Tier::Draft);  // the tier now, not the one a read would give
    for (std::size_t i = 1; i < first.size(); ++i) EXPECT_GE(first[i - 1].score, first[i].score);
    for (int round = 0; round < 20; ++round) {
        const std::vector<PackMatch> again = e->find_packs(written[3], 4, std::nullopt);
        ASSERT_EQ(ids_of(again), ids_of(first));
        for (std::size_t i = 0; i < again.size(); ++i) {
            EXPECT_EQ(again[i].score, first[i].score);
            EXPECT_EQ(again[i].weighted_score, first[i].weighted_score);
            EXPECT_EQ(again[i].tier, first[i].tier);
            EXPECT_EQ(again[i].matched_cell, first[i].matched_cell);
        }
    }
    EXPECT_EQ(governance_rows(*e), before);
}

TEST_P(PackReadTest, WeightedScoreIsWhatAGovernedReadReportsAtThatMoment) {
    std::vector<std::vector<float>> written;
    for (float salience : {58.0f, 90.0f, 20.0f}) {
        written.push_back(keys.fresh());
        e->mem_write_pack(pack(1, written.back(), salience));
    }
    e->advance_days(12.0f);  // recency below 1
    // Reading the first pack takes it from 63 over 65 (Validated) and on: each find_packs answer
    // must already carry the multiplier of the read that follows it.
    for (const auto& q : {written[0], written[0], written[0], written[1], written[2]}) {
        const std::vector<PackMatch> m = e->find_packs(q, 3, std::nullopt);
        const std::vector<PackReadResult> r = e->mem_read_pack(q, 1, std::nullopt);
        ASSERT_EQ(r.size(), 1u);
        ASSERT_EQ(m[0].pack_id, r[0].pack_id);
        EXPECT_EQ(m[0].weighted_score, r[0].score);
    }
    EXPECT_EQ(e->find_packs(written[0], 1, std::nullopt)[0].tier, Tier::Validated);
}

TEST_P(PackReadTest, KDistinctPacksHoweverManyViewKeysOfOnePackMatch) {
    const std::vector<float> q = keys.values();
    const PackId crowded = e->mem_write_pack(pack(1, keys.near(q), 10));
    std::vector<PackId> others;
    for (int i = 0; i < 6; ++i) others.push_back(e->mem_write_pack(pack(i < 3 ? 1 : 2, keys.fresh(), 10)));
    // Forty keys of one pack outscore every other pack: every first answer holds that pack only.
    std::vector<std::vector<float>> views;
    for (int i = 0; i < 40; ++i) views.push_back(keys.near(q));
    e->add_view_keys(crowded, views);
    const std::vector<float> query = keys.key(q);

    const std::vector<PackMatch> found = e->find_packs(query, 5, std::nullopt);
    ASSERT_EQ(found.size(), 5u);
    EXPECT_EQ(found[0].pack_id, crowded);
    EXPECT_NE(found[0].matched_cell, 0u);  // a view key, not the key cell
    // A view key has no governance entry before the next refresh: weighted as 1 x 1, Draft.
    EXPECT_EQ(found[0].weighted_score, found[0].score);
    EXPECT_EQ(found[0].tier, Tier::Draft);
    const std::vector<PackId> found_ids = ids_of(found);
    EXPECT_EQ(std::set<PackId>(found_ids.begin(), found_ids.end()).size(), 5u);

    EXPECT_EQ(e->mem_read_pack(query, 5, std::nullopt).size(), 5u);
    EXPECT_EQ(e->mem_read_pack_batch({{query, 5, std::nullopt}, {query, 7, std::nullopt}})[1].size(), 7u);
    EXPECT_EQ(e->mem_read_pack_with_trace_boost(query, 5, std::nullopt, 1.0f).size(), 5u);
    // The owner filter: owner 2's three packs, although owner 1's keys fill the first answers.
    const std::vector<PackMatch> of_two = e->find_packs(query, 3, OwnerId{2});
    EXPECT_EQ(ids_of(of_two).size(), 3u);
    for (const auto& m : of_two) EXPECT_EQ(m.owner, 2u);
    EXPECT_EQ(e->mem_read_pack(query, 3, OwnerId{2}).size(), 3u);
    // More packs asked for than exist: all of them, once each, and the read ends.
    EXPECT_EQ(e->find_packs(query, 50, std::nullopt).size(), 7u);
    EXPECT_EQ(e->mem_read_pack(query, 50, std::nullopt).size(), 7u);
    EXPECT_EQ(e->find_packs(query, 50, OwnerId{2}).size(), 3u);
}

TEST_P(PackReadTest, SimilarityRankingOrdersByRawScoreAndStillBoostsImportance) {
    const std::vector<float> q = keys.values();
    const PackId core = e->mem_write_pack(pack(1, keys.scaled(q, 0.9f), 90));  // 95, x1.25
    const PackId draft = e->mem_write_pack(pack(1, keys.key(q), 10));          // 15, x1
    for (int i = 0; i < 3; ++i) e->mem_write_pack(pack(1, keys.fresh(), 10));
    const std::vector<float> query = keys.key(q);

    const std::vector<PackMatch> raw = e->find_packs(query, 2, std::nullopt);
    ASSERT_EQ(ids_of(raw), (std::vector<PackId>{draft, core}));
    EXPECT_EQ(ids_of(e->mem_read_pack(query, 2, std::nullopt)), (std::vector<PackId>{core, draft}));

    e->set_read_ranking(ReadRanking::Similarity);
    EXPECT_EQ(e->read_ranking(), ReadRanking::Similarity);
    const float core_importance = *e->pack_importance(core);
    const std::vector<PackReadResult> r = e->mem_read_pack(query, 2, std::nullopt);
    ASSERT_EQ(ids_of(r), (std::vector<PackId>{draft, core}));
    EXPECT_EQ(r[0].score, raw[0].score);
    EXPECT_EQ(r[1].score, raw[1].score);
    EXPECT_EQ(r[1].tier, Tier::Core);
    EXPECT_FLOAT_EQ(*e->pack_importance(core), std::min(core_importance + 3.0f, 100.0f));
    EXPECT_EQ(ids_of(e->mem_read_pack_batch({{query, 2, std::nullopt}})[0]), (std::vector<PackId>{draft, core}));
    const std::vector<FusedPackResult> fused = e->mem_read_multi_layer({query}, 2, std::nullopt, 60);
    ASSERT_EQ(fused.size(), 2u);
    EXPECT_EQ(fused[0].result.pack_id, draft);
    // The trace boost keeps its link factor: with no links (or a factor of 0) the raw scores.
    const std::vector<PackReadResult> boosted = e->mem_read_pack_with_trace_boost(query, 2, std::nullopt, 0.0f);
    ASSERT_EQ(ids_of(boosted), (std::vector<PackId>{draft, core}));
    EXPECT_EQ(boosted[1].score, raw[1].score);
    e->add_pack_edge(core, 3, EdgeType::Supports);
    e->add_pack_edge(core, 4, EdgeType::Supports);
    EXPECT_EQ(e->mem_read_pack_with_trace_boost(query, 1, std::nullopt, 1.0f)[0].pack_id, core);

    // Auto-linking compares the governed score with its threshold, whatever the ranking: a Core
    // pack read back with its own key passes a threshold of 1.2 x its raw score.
    const std::vector<float> own_key = keys.fresh();
    const PackId own = e->mem_write_pack(pack(3, own_key, 90));
    const float own_raw = e->find_packs(own_key, 1, OwnerId{3})[0].score;
    EXPECT_EQ(e->mem_write_pack_with_auto_link(pack(3, own_key, 10), own_raw * 1.2f).linked,
              (std::vector<PackId>{own}));

    e->set_read_ranking(ReadRanking::Governed);
    EXPECT_EQ(ids_of(e->mem_read_pack(query, 2, std::nullopt)), (std::vector<PackId>{core, draft}));
}

TEST(PackRead, EmptyAnswersAndARankingThatIsNotPersisted) {
    ScratchDir dir;
    auto e = Engine::open(dir.path() / "e");
    std::mt19937 rng{3};
    const std::vector<float> key = build_per_token_key(random_vec(rng, 4 * 16), 16);
    EXPECT_TRUE(e->find_packs(key, 3, std::nullopt).empty());
    e->mem_write_pack(pack(1, key, 10));
    EXPECT_TRUE(e->find_packs(key, 0, std::nullopt).empty());
    EXPECT_TRUE(e->find_packs(key, 3, OwnerId{9}).empty());
    EXPECT_EQ(e->find_packs(key, SIZE_MAX, std::nullopt).size(), 1u);
    EXPECT_EQ(e->mem_read_pack(key, SIZE_MAX, std::nullopt).size(), 1u);
    // A key of another dimension, and a malformed encoding, match nothing and raise nothing.
    EXPECT_TRUE(e->find_packs(build_per_token_key(random_vec(rng, 4 * 8), 8), 3, std::nullopt).empty());
    std::vector<float> broken = key;
    broken[ENCODING_DIM_IDX] = 1e9f;
    EXPECT_NO_THROW(e->find_packs(broken, 3, std::nullopt));

    EXPECT_EQ(e->read_ranking(), ReadRanking::Governed);
    e->set_read_ranking(ReadRanking::Similarity);
    e->refresh();
    EXPECT_EQ(e->read_ranking(), ReadRanking::Similarity);
    e.reset();
    EXPECT_EQ(Engine::open(dir.path() / "e")->read_ranking(), ReadRanking::Governed);
}

TEST(PackRead, RankingNames) {
    EXPECT_EQ(parse_read_ranking("governed"), ReadRanking::Governed);
    EXPECT_EQ(parse_read_ranking("similarity"), ReadRanking::Similarity);
    EXPECT_EQ(parse_read_ranking("Similarity"), std::nullopt);
    EXPECT_STREQ(read_ranking_name(ReadRanking::Similarity), "similarity");
    EXPECT_STREQ(read_ranking_name(ReadRanking::Governed), "governed");
}

}  // namespace
}  // namespace kvl
