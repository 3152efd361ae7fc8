/*
 * Checks how a retrieval pipeline gathers hits from its stages in order, and how the mean-pool
 * stage and the environment parsers behave on their own. Fake stages with fixed answers sit behind
 * the empty built-in ones and record how they were asked, so the gathering rules show without real
 * scoring. The real stages then go through insert, retrieve and remove with computed scores. The
 * last test sets process-wide environment variables and unsets them at its end, so that later
 * tests do not inherit them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "support/map_loader.hpp"
#include "retrieval/key_view.hpp"
#include "retrieval/pipeline.hpp"

namespace kvl {
namespace {

using Rows = std::vector<std::vector<float>>;

// A stage with canned answers that records how it was asked.
struct FakeStage : RetrievalStage {
    std::vector<Hit> answer;
    // Mutable because the retrieve calls that record into these fields are const.
    mutable int calls = 0;
    mutable std::size_t asked_k = 0;
    mutable bool had_restriction = false;
    // Reported by len(). A stage that reports 0 is skipped, so the default of 1 keeps a fake in
    // play.
    std::size_t entries = 1;
    std::vector<Hit> retrieve(std::span<const float>, std::size_t k, std::optional<OwnerId>) const override {
        ++calls;
        asked_k = k;
        // The whole answer goes back whatever k is, so cutting the result to k is left to the
        // pipeline.
        return answer;
    }
    void insert(CellId, OwnerId, std::span<const float>) override {}
    void remove(CellId) override {}
    std::size_t len() const override { return entries; }
    std::vector<Hit> retrieve_with(std::span<const float> key, std::size_t k, std::optional<OwnerId> owner,
                                   const CellSet* restriction, const KeyLoader*) const override {
        had_restriction = restriction != nullptr;
        // Forwards to retrieve so that calls and asked_k are recorded on both routes.
        return retrieve(key, k, owner);
    }
};

using testutil::MapLoader;

// A pipeline of fake stages only (the real ones are tested with their own suites).
struct FakePipeline {
    RetrievalPipeline pipeline{PerTokenConfig{}};
    FakeStage* first;
    FakeStage* second;
    FakePipeline() {
        // The built-in stages stay empty, so the query skips them.
        auto a = std::make_unique<FakeStage>();
        auto b = std::make_unique<FakeStage>();
        // Taken before the moves below empty a and b. Moving a unique_ptr leaves its object in
        // place, so the pointers hold for as long as the pipeline keeps the stages.
        first = a.get();
        second = b.get();
        pipeline.push_stage(std::move(a));
        pipeline.push_stage(std::move(b));
    }
    std::vector<Hit> query(std::size_t k) { return pipeline.retrieve(std::vector<float>{1, 2}, k, std::nullopt, nullptr); }
};

TEST(RetrievalPipeline, LaterStagesAreSkippedOnceKHitsAreFound) {
    FakePipeline p;
    p.first->answer = {{1, 0, 0.9f}, {2, 0, 0.8f}, {3, 0, 0.7f}};
    // This score would lead the result if the stage were asked, so a needless call would show in
    // the hits too.
    p.second->answer = {{4, 0, 5.0f}};
    const auto hits = p.query(3);
    EXPECT_EQ(hits.size(), 3u);
    // The stage is asked for more than the caller wants: 6 hits for k = 3.
    EXPECT_EQ(p.first->asked_k, 6u);
    EXPECT_FALSE(p.first->had_restriction);
    EXPECT_EQ(p.second->calls, 0);
}

TEST(RetrievalPipeline, GapsAreFilledAndResortedAcrossStages) {
    FakePipeline p;
    p.first->answer = {{1, 0, 0.5f}, {2, 0, 0.3f}};
    p.second->answer = {{2, 0, 9.0f}, {3, 0, 0.5f}, {4, 0, 0.4f}};
    // The first stage leaves one place open, so the second is asked. Gathered: 1 (0.5), 2 (0.3), 3
    // (0.5), 4 (0.4); sorted: 1, 3, 4, 2; the cut at 3 drops cell 2. Had its later 9.0 counted,
    // cell 2 would lead.
    const auto hits = p.query(3);
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(p.second->calls, 1);
    EXPECT_TRUE(p.second->had_restriction);
    // Cell 2 keeps the first stage's score; equal scores keep gathering order (1 before 3).
    EXPECT_EQ(hits[0], (Hit{1, 0, 0.5f}));
    EXPECT_EQ(hits[1], (Hit{3, 0, 0.5f}));
    EXPECT_EQ(hits[2], (Hit{4, 0, 0.4f}));
    EXPECT_TRUE(p.query(0).empty());
}

TEST(RetrievalPipeline, EmptyStagesAreNotAsked) {
    FakePipeline p;
    p.first->entries = 0;
    // The answer is there although len() is 0, which shows that the skip depends on len() alone.
    p.first->answer = {{1, 0, 1.0f}};
    p.second->answer = {{2, 0, 1.0f}};
    const auto hits = p.query(5);
    EXPECT_EQ(p.first->calls, 0);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].cell_id, 2u);
}

TEST(RetrievalPipeline, RealStagesEndToEnd) {
    RetrievalPipeline p{PerTokenConfig{}};
    EXPECT_EQ(p.stage_count(), 2u);
    ASSERT_NE(p.per_token(), nullptr);
    EXPECT_EQ(p.stage(1).as_per_token(), nullptr);
    MapLoader loader;
    const std::vector<std::pair<CellId, std::vector<float>>> keys = {
        {1, build_per_token_key(Rows{{1, 0, 0, 0}, {0, 1, 0, 0}})},
        {2, build_per_token_key(Rows{{0, 0, 1, 0}})},
        {3, std::vector<float>{0, 0, 0, 1}},
        {4, std::vector<float>{1, 1}},  // another dimension: only the mean-pool stage matches it
    };
    for (const auto& [id, key] : keys) {
        p.insert(id, 7, key);
        loader.keys[id] = key;
    }
    // The query equals cell 1's first token and is orthogonal to cells 2 and 3, yet the second
    // place is still filled.
    const auto hits = p.retrieve(build_per_token_key(Rows{{1, 0, 0, 0}}), 2, std::nullopt, &loader);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].cell_id, 1u);
    const auto other = p.retrieve(std::vector<float>{1, 1}, 5, std::nullopt, &loader);
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0].cell_id, 4u);
    // The dot product of (1, 1) with itself is 2, divided by the square root of the width 2.
    EXPECT_FLOAT_EQ(other[0].score, 2.0f / std::sqrt(2.0f));
    p.remove(1);
    // The removal has to reach both stages: one that still held cell 1 could bring it back while
    // filling places up to k.
    for (const Hit& h : p.retrieve(build_per_token_key(Rows{{1, 0, 0, 0}}), 5, std::nullopt, &loader))
        EXPECT_NE(h.cell_id, 1u);
    EXPECT_TRUE(p.retrieve(std::vector<float>{}, 5, std::nullopt, &loader).empty());
}

TEST(MeanPoolRetriever, ScoresPooledVectorsWithOwnerFilter) {
    MeanPoolRetriever m;
    m.insert(1, 1, build_per_token_key(Rows{{1, 2}, {3, 4}}));  // pooled (2, 3)
    m.insert(2, 2, std::vector<float>{1, 0});
    m.insert(2, 2, std::vector<float>{0, 1});  // a second entry for the same cell
    m.insert(3, 1, std::vector<float>{1, 0, 0});
    std::vector<float> invalid(66, 0.0f);
    invalid[0] = -1e9f;
    // This key is not stored: five inserts leave len() at 4. As a query it finds nothing.
    m.insert(4, 1, invalid);
    EXPECT_EQ(m.len(), 4u);
    // Cell 3 has another width and drops out. Cell 1 scores 2/sqrt(2), and the two entries of cell
    // 2 score 1/sqrt(2) and 0; they are not merged, hence three hits.
    const auto hits = m.retrieve(std::vector<float>{1, 0}, 10, std::nullopt);
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits[0], (Hit{1, 1, 2.0f / std::sqrt(2.0f)}));
    EXPECT_EQ(hits[1].cell_id, 2u);
    EXPECT_EQ(m.retrieve(std::vector<float>{1, 0}, 10, OwnerId{2}).size(), 2u);
    EXPECT_TRUE(m.retrieve(invalid, 10, std::nullopt).empty());
    // Removes both entries of the cell, so 4 becomes 2.
    m.remove(2);
    EXPECT_EQ(m.len(), 2u);
}

TEST(MeanPoolRetriever, ASmallKKeepsTheOrderOfTheFullRanking) {
    // Scores with ties (repeated vectors), a NaN and an owner filter: the best k kept while
    // scoring must be the first k of the stable ranking of every hit (what k past the bound
    // gives).
    MeanPoolRetriever m;
    std::mt19937 rng(2);
    std::uniform_int_distribution<int> level(-3, 3);
    for (CellId id = 0; id < 300; ++id) {
        // Only 7 * 7 = 49 different vectors can arise for 300 ids, so ties are certain.
        std::vector<float> v{float(level(rng)), float(level(rng)), 1.0f};
        // Id 17 is odd and so belongs to owner 1, which puts the NaN in both passes of the owner
        // loop.
        if (id == 17) v[0] = std::nanf("");
        m.insert(id, id % 2, v);
    }
    const std::vector<float> q{1.0f, 0.5f, 0.25f};
    for (std::optional<OwnerId> owner : {std::optional<OwnerId>{}, std::optional<OwnerId>{1}}) {
        const auto all = m.retrieve(q, 1000, owner);
        for (std::size_t k : {1u, 5u, 63u, 64u}) {
            const auto few = m.retrieve(q, k, owner);
            ASSERT_EQ(few.size(), k);
            EXPECT_TRUE(std::equal(few.begin(), few.end(), all.begin())) << k;
        }
    }
}

TEST(PipelineEnvironment, TierCapacityParsing) {
    EXPECT_EQ(parse_int8_tier_capacity("+100"), std::optional<std::size_t>(100));
    EXPECT_EQ(parse_int8_tier_capacity("42"), std::optional<std::size_t>(42));
    // Refused are zero, a minus sign, exponents, hex, spaces, a lone plus and 2^64, which is one
    // past the largest 64-bit value.
    for (const char* bad : {"0", "-5", "1e3", "", "+", " 5", "5 ", "18446744073709551616", "0x10"}) {
        EXPECT_FALSE(parse_int8_tier_capacity(bad).has_value()) << bad;
    }
    EXPECT_FALSE(parse_int8_tier_capacity(nullptr).has_value());
    EXPECT_EQ(parse_int8_tier_capacity("18446744073709551615"), std::optional<std::size_t>(18446744073709551615ull));
}

TEST(PipelineEnvironment, EagerOnlyForTrueOrOne) {
    EXPECT_TRUE(parse_per_token_eager("true"));
    EXPECT_TRUE(parse_per_token_eager("1"));
    for (const char* bad : {"TRUE", "yes", "2", "", " 1", "true "}) EXPECT_FALSE(parse_per_token_eager(bad)) << bad;
    EXPECT_FALSE(parse_per_token_eager(nullptr));
}

TEST(PipelineEnvironment, VariablesAreReadAtEveryBuild) {
    ::setenv(ENV_INT8_TIER_CAPACITY, "+100", 1);
    ::unsetenv(ENV_PER_TOKEN_EAGER);
    auto a = RetrievalPipeline::build();
    EXPECT_EQ(a.per_token()->config().int8_tier_capacity, 100u);
    EXPECT_EQ(a.per_token()->token_store().tier_capacity(), 100u);
    EXPECT_FALSE(a.per_token()->is_eager());
    ::setenv(ENV_INT8_TIER_CAPACITY, "1e3", 1);
    ::setenv(ENV_PER_TOKEN_EAGER, "1", 1);
    // The capacity "1e3" does not parse, so the build falls back to 32768 instead of failing.
    auto b = RetrievalPipeline::build();
    EXPECT_EQ(b.per_token()->config().int8_tier_capacity, 32768u);
    EXPECT_TRUE(b.per_token()->is_eager());
    ::setenv(ENV_INT8_TIER_CAPACITY, "7", 1);
    // The eager variable is still set from the step before, so even the valid capacity 7 is not
    // applied.
    auto c = RetrievalPipeline::build();
    EXPECT_EQ(c.per_token()->config().int8_tier_capacity, 32768u);  // eager leaves the default
    ::unsetenv(ENV_INT8_TIER_CAPACITY);
    ::unsetenv(ENV_PER_TOKEN_EAGER);
}

}  // namespace
}  // namespace kvl
