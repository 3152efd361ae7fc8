#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "support/map_loader.hpp"
#include "retrieval/key_view.hpp"
#include "retrieval/per_token.hpp"
#include "retrieval/simd_distance.hpp"

namespace kvl {
namespace {

using Rows = std::vector<std::vector<float>>;

struct StoredCell {
    CellId id;
    OwnerId owner;
    std::vector<float> key;
};

// The engine's storage, as far as retrieval sees it.
using testutil::MapLoader;

Rows random_rows(std::mt19937& rng, std::size_t n, std::size_t dim) {
    std::normal_distribution<float> d(0.0f, 1.0f);
    Rows rows(n, std::vector<float>(dim));
    for (auto& r : rows)
        for (float& v : r) v = d(rng);
    return rows;
}

std::vector<StoredCell> random_corpus(std::mt19937& rng, std::size_t cells, std::size_t dim, std::size_t owners) {
    std::vector<StoredCell> out;
    std::uniform_int_distribution<std::size_t> nt(1, 6);
    for (std::size_t c = 0; c < cells; ++c) {
        // Ids out of order, so the retriever's own ordering is exercised.
        const CellId id = (c * 7919) % (cells * 3) + 1;
        out.push_back({id, c % owners, build_per_token_key(random_rows(rng, nt(rng), dim))});
    }
    return out;
}

// --- a plain implementation of the candidate path, written from the definition -------------
// Float dot products go through the library's dispatched kernel: vector variants may sum in a
// different order than a loop here, and the definition permits that, so the reference uses the
// same kernel to be comparable bit for bit. Everything else (token codec, pooling, prefilter,
// top-k mean, ordering) is written out plainly.

float ref_dot(const std::vector<float>& a, const std::vector<float>& b) {
    return simd::active().dot_f32(a.data(), b.data(), std::min(a.size(), b.size()));
}

// The same codec as codes and scales: a token scored on the int8 tier is compared on these.
struct RefCoded {
    std::vector<int> codes;
    std::vector<float> scales;
};

RefCoded ref_group_codes(const std::vector<float>& x) {
    RefCoded out;
    for (std::size_t g = 0; g < x.size(); g += 32) {
        const std::size_t end = std::min(x.size(), g + 32);
        float a = 0.0f;
        for (std::size_t i = g; i < end; ++i) a = std::max(a, std::fabs(x[i]));
        const float scale = std::max(1e-12f, a) / 127.0f;
        out.scales.push_back(scale);
        for (std::size_t i = g; i < end; ++i) out.codes.push_back(static_cast<int>(std::clamp(std::round(x[i] / scale), -127.0f, 127.0f)));
    }
    return out;
}

// A pair on the int8 tier: both tokens in the codec, an exact integer dot per group of 32, the
// groups' products of scales summed in group order.
float ref_coded_pair(const std::vector<float>& q, const std::vector<float>& t, float s) {
    const RefCoded a = ref_group_codes(q), b = ref_group_codes(t);
    float acc = 0.0f;
    for (std::size_t g = 0; g < a.scales.size(); ++g) {
        std::int32_t dot = 0;
        for (std::size_t i = g * 32; i < std::min(a.codes.size(), g * 32 + 32); ++i) dot += a.codes[i] * b.codes[i];
        acc += static_cast<float>(dot) * (a.scales[g] * b.scales[g]);
    }
    return s * acc;
}

Rows ref_tokens(const std::vector<float>& key) {
    const auto dim = static_cast<std::size_t>(key[ENCODING_DIM_IDX]);
    Rows rows;
    for (std::size_t i = ENCODING_HEADER_SIZE; i < key.size(); i += dim) rows.emplace_back(key.begin() + i, key.begin() + i + dim);
    return rows;
}

std::vector<float> ref_pooled(const Rows& rows) {
    std::vector<float> s(rows[0].size(), 0.0f);
    for (const auto& r : rows)
        for (std::size_t i = 0; i < s.size(); ++i) s[i] += r[i];
    const float inv = 1.0f / static_cast<float>(rows.size());
    for (float& v : s) v *= inv;
    return s;
}

std::vector<Hit> ref_candidate_path(std::vector<StoredCell> corpus, const Rows& query, std::size_t k,
                                    std::optional<OwnerId> owner, bool int8_tier,
                                    ScoringRule rule = ScoringRule::TopKMean) {
    std::sort(corpus.begin(), corpus.end(), [](auto& a, auto& b) { return a.id < b.id; });
    const std::size_t dim = query[0].size();
    std::vector<const StoredCell*> candidates;
    if (corpus.size() > 512) {
        const auto q = ref_pooled(query);
        const float r = 1.0f / std::sqrt(static_cast<float>(dim));
        std::vector<std::pair<float, const StoredCell*>> scored;
        for (const auto& c : corpus) {
            if (owner && c.owner != *owner) continue;
            scored.push_back({ref_dot(q, ref_pooled(ref_tokens(c.key))) * r, &c});
        }
        std::stable_sort(scored.begin(), scored.end(), [](auto& a, auto& b) { return a.first > b.first; });
        const std::size_t n = std::min({std::max<std::size_t>(256, 64 * k), corpus.size(), scored.size()});
        for (std::size_t i = 0; i < n; ++i) candidates.push_back(scored[i].second);
        std::sort(candidates.begin(), candidates.end(), [](auto* a, auto* b) { return a->id < b->id; });
    } else {
        for (const auto& c : corpus)
            if (!owner || c.owner == *owner) candidates.push_back(&c);
    }
    const float s = 1.0f / std::sqrt(static_cast<float>(dim));
    std::vector<Hit> hits;
    for (const StoredCell* c : candidates) {
        std::vector<float> pairs;
        float max_sim_sum = 0.0f;
        for (const auto& qt : query) {
            float best = -std::numeric_limits<float>::infinity();
            for (const auto& t : ref_tokens(c->key)) {
                pairs.push_back(int8_tier ? ref_coded_pair(qt, t, s) : s * ref_dot(qt, t));
                best = std::max(best, pairs.back());
            }
            max_sim_sum += best;
        }
        if (rule == ScoringRule::MaxSim) {
            hits.push_back({c->id, c->owner, max_sim_sum / static_cast<float>(query.size())});
            continue;
        }
        std::sort(pairs.begin(), pairs.end(), std::greater<>());
        const std::size_t m = std::min<std::size_t>(5, pairs.size());
        float sum = 0.0f;
        for (std::size_t i = 0; i < m; ++i) sum += pairs[i];
        hits.push_back({c->id, c->owner, sum / static_cast<float>(m)});
    }
    std::stable_sort(hits.begin(), hits.end(), [](auto& a, auto& b) { return a.score > b.score; });
    if (hits.size() > k) hits.resize(k);
    return hits;
}

struct Fixture {
    PerTokenRetriever retriever;
    MapLoader loader;
    explicit Fixture(PerTokenConfig cfg = {}) : retriever(cfg) {}
    void add(const std::vector<StoredCell>& corpus) {
        for (const auto& c : corpus) {
            retriever.insert(c.id, c.owner, c.key);
            loader.keys[c.id] = c.key;
        }
    }
};

class CandidatePathMatchesReference : public ::testing::TestWithParam<std::tuple<std::size_t, bool>> {};

TEST_P(CandidatePathMatchesReference, CellsOrderAndScoresAreExact) {
    const auto [cells, eager] = GetParam();
    std::mt19937 rng(static_cast<unsigned>(cells) + (eager ? 1000 : 0));
    PerTokenConfig cfg;
    cfg.eager = eager;
    Fixture f(cfg);
    const auto corpus = random_corpus(rng, cells, 40, 3);
    f.add(corpus);
    for (std::size_t trial = 0; trial < 6; ++trial) {
        const Rows query = random_rows(rng, 1 + trial % 4, 40);
        const std::size_t k = trial % 3 == 0 ? 10 : (trial % 3 == 1 ? 1 : 5);
        const std::optional<OwnerId> owner = trial % 2 ? std::optional<OwnerId>(trial % 3) : std::nullopt;
        SCOPED_TRACE(testing::Message() << "trial " << trial << " k " << k);
        const auto got = f.retriever.retrieve_with(build_per_token_key(query), k, owner, nullptr, &f.loader);
        // Eager mode keeps no int8 tier: tokens come from storage, unquantized.
        const auto want = ref_candidate_path(corpus, query, k, owner, !eager);
        EXPECT_EQ(got, want);
        EXPECT_EQ(got.size(), std::min<std::size_t>(k, cells));
    }
}

// Token widths of whole groups in fours (the combination of group sums runs four groups and four
// pairs at a time), of one group, and of a partial last group, all bit for bit the reference.
TEST(PerTokenRetriever, CodedScoresMatchTheReferenceForEveryWidth) {
    for (std::size_t dim : {1u, 32u, 96u, 128u, 130u, 256u}) {
        SCOPED_TRACE(dim);
        std::mt19937 rng(static_cast<unsigned>(dim) + 7);
        Fixture f;
        const auto corpus = random_corpus(rng, 30, dim, 1);
        f.add(corpus);
        for (std::size_t nq : {1u, 3u, 8u}) {
            const Rows query = random_rows(rng, nq, dim);
            EXPECT_EQ(f.retriever.retrieve_with(build_per_token_key(query), 30, std::nullopt, nullptr, &f.loader),
                      ref_candidate_path(corpus, query, 30, std::nullopt, true));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Corpora, CandidatePathMatchesReference,
                         ::testing::Combine(::testing::Values(std::size_t{40}, std::size_t{600}), ::testing::Bool()));

// MaxSim through the candidate path and the batch path, against the
// plain definition on the same tokens.
TEST(PerTokenRetriever, MaxSimMatchesItsDefinitionOnEveryPath) {
    for (std::size_t cells : {40u, 600u}) {
        SCOPED_TRACE(testing::Message() << cells << " cells");
        std::mt19937 rng(static_cast<unsigned>(cells) + 99);
        Fixture f;
        const auto corpus = random_corpus(rng, cells, 40, 3);
        f.add(corpus);
        f.retriever.set_scoring_rule(ScoringRule::MaxSim);
        EXPECT_EQ(f.retriever.scoring_rule(), ScoringRule::MaxSim);
        std::vector<std::vector<float>> keys;
        std::vector<StageQuery> batch;
        for (std::size_t trial = 0; trial < 6; ++trial) {
            const Rows query = random_rows(rng, 1 + trial % 4, 40);
            const std::size_t k = trial % 2 ? 10 : 3;
            const std::optional<OwnerId> owner = trial % 3 == 2 ? std::optional<OwnerId>(1) : std::nullopt;
            keys.push_back(build_per_token_key(query));
            batch.push_back({keys.back(), k, owner});
            const auto got = f.retriever.retrieve_with(keys.back(), k, owner, nullptr, &f.loader);
            EXPECT_EQ(got, ref_candidate_path(corpus, query, k, owner, true, ScoringRule::MaxSim)) << trial;
        }
        const auto together = f.retriever.retrieve_batch(batch, &f.loader);
        for (std::size_t i = 0; i < batch.size(); ++i)
            EXPECT_EQ(together[i], f.retriever.retrieve_with(batch[i].key, batch[i].k, batch[i].owner, nullptr, &f.loader));
    }
}

TEST(PerTokenRetriever, MaxSimTakesEachQueryTokensBestInEitherLayout) {
    // Two query tokens over three stored tokens: bests 3 and 5, mean 4, whatever the layout.
    const std::vector<float> query_major = {1, 3, 2, 5, -1, 0};
    const std::vector<float> stored_major = {1, 5, 3, -1, 2, 0};
    EXPECT_EQ(max_sim(query_major, 2, true), 4.0f);
    EXPECT_EQ(max_sim(stored_major, 2, false), 4.0f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(max_sim(std::vector<float>{nan, 2, 1, nan}, 2, true), 1.5f);  // NaN ranks last
    EXPECT_TRUE(std::isnan(max_sim(std::vector<float>{nan, nan}, 1, true)));
    EXPECT_EQ(max_sim(std::vector<float>{}, 2, true), -std::numeric_limits<float>::infinity());
    EXPECT_EQ(max_sim(std::vector<float>{1, 2}, 0, true), -std::numeric_limits<float>::infinity());
}

// A batch answers each query exactly as the query alone would: same cells, order and scores,
// across groups of queries, owners, shortlists and full scans, degenerate queries, with and
// without reweighting.
TEST(PerTokenRetriever, BatchEqualsEachQueryAlone) {
    for (std::size_t cells : {40u, 600u}) {
        for (bool eager : {false, true}) {
            SCOPED_TRACE(testing::Message() << cells << " cells, eager " << eager);
            std::mt19937 rng(static_cast<unsigned>(cells) + 17);
            PerTokenConfig cfg;
            cfg.eager = eager;
            Fixture f(cfg);
            f.add(random_corpus(rng, cells, 24, 3));
            std::vector<std::vector<float>> keys;
            std::vector<StageQuery> batch;
            for (std::size_t i = 0; i < 70; ++i) {  // more than one group
                if (i == 5) keys.push_back({});
                else if (i == 6) keys.push_back(build_per_token_key(random_rows(rng, 2, 8)));  // another width
                else if (i == 7) keys.push_back({1.0f, 2.0f, 3.0f});                          // a plain key
                else keys.push_back(build_per_token_key(random_rows(rng, 1 + i % 4, 24)));
            }
            for (std::size_t i = 0; i < keys.size(); ++i)
                batch.push_back({keys[i], i % 9 == 0 ? 0 : 1 + i % 7,
                                 i % 4 == 1 ? std::optional<OwnerId>(i % 3) : std::nullopt});
            for (bool reweight : {false, true}) {
                f.retriever.set_token_reweighting(reweight);
                const auto together = f.retriever.retrieve_batch(batch, &f.loader);
                ASSERT_EQ(together.size(), batch.size());
                for (std::size_t i = 0; i < batch.size(); ++i)
                    EXPECT_EQ(together[i], f.retriever.retrieve_with(batch[i].key, batch[i].k, batch[i].owner,
                                                                     nullptr, &f.loader))
                        << "query " << i << " reweight " << reweight;
            }
        }
    }
}

TEST(PerTokenRetriever, TopKMeanOfFewerOrMoreThanFive) {
    std::vector<float> three = {0.1f, 0.9f, 0.5f};
    EXPECT_FLOAT_EQ(top_k_mean(three, 5), 0.5f);
    std::vector<float> seven = {1, 7, 3, 6, 2, 5, 4};
    EXPECT_FLOAT_EQ(top_k_mean(seven, 5), 5.0f);  // (7 + 6 + 5 + 4 + 3) / 5
    std::vector<float> none;
    EXPECT_EQ(top_k_mean(none, 5), -std::numeric_limits<float>::infinity());
    std::vector<float> with_nan = {std::nanf(""), 2.0f, 4.0f};
    EXPECT_FLOAT_EQ(top_k_mean(with_nan, 2), 3.0f);  // NaN ranks last
}

// The mean of the best K is the sum of the K largest in descending order, to the bit: across K,
// sizes, ties, signed zeros and infinities.
TEST(PerTokenRetriever, TopKMeanEqualsTheSortedDefinitionBitForBit) {
    std::mt19937 rng(5);
    const float pool[] = {0.0f, -0.0f, 1.5f, 1.5f, -2.25f, 1e-3f, 3.0f, std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity()};
    std::normal_distribution<float> nd;
    for (std::size_t n : {1u, 4u, 16u, 17u, 256u}) {
        for (std::size_t k : {1u, 2u, 5u, 16u, 17u, 40u}) {
            for (int round = 0; round < 20; ++round) {
                std::vector<float> v(n);
                for (float& x : v) x = rng() % 3 == 0 ? pool[rng() % std::size(pool)] : nd(rng);
                std::vector<float> sorted = v;
                std::stable_sort(sorted.begin(), sorted.end(), std::greater<float>());
                const std::size_t m = std::min(k, n);
                float sum = 0.0f;
                for (std::size_t i = 0; i < m; ++i) sum += sorted[i];
                const float want = sum / static_cast<float>(m), got = top_k_mean(v, k);
                ASSERT_TRUE(std::memcmp(&want, &got, sizeof want) == 0 || (std::isnan(want) && std::isnan(got)))
                    << "n " << n << " k " << k << " want " << want << " got " << got;
            }
        }
    }
}

std::vector<StoredCell> one_token_corpus(std::size_t cells, std::size_t dim) {
    std::mt19937 rng(5);
    std::vector<StoredCell> out;
    for (std::size_t c = 0; c < cells; ++c) out.push_back({c, 0, build_per_token_key(random_rows(rng, 1, dim))});
    return out;
}

TEST(PerTokenRetriever, ShortlistAppearsAbove512CellsAndScalesWithK) {
    Fixture f;
    const auto corpus = one_token_corpus(10000, 8);
    const std::vector<float> q = build_per_token_key(Rows{{1, 0, 0, 0, 0, 0, 0, 0}});
    for (std::size_t c = 0; c < 512; ++c) f.retriever.insert(corpus[c].id, 0, corpus[c].key);
    EXPECT_FALSE(f.retriever.shortlist(q, 1, std::nullopt).has_value());
    f.retriever.insert(corpus[512].id, 0, corpus[512].key);
    auto s = f.retriever.shortlist(q, 1, std::nullopt);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->size(), 256u);
    for (std::size_t c = 513; c < corpus.size(); ++c) f.retriever.insert(corpus[c].id, 0, corpus[c].key);
    EXPECT_EQ(f.retriever.shortlist(q, 10, std::nullopt)->size(), 640u);
    EXPECT_EQ(f.retriever.shortlist(q, 1, std::nullopt)->size(), 256u);
    EXPECT_EQ(f.retriever.shortlist(q, 1000, std::nullopt)->size(), 10000u);
    EXPECT_EQ(f.retriever.shortlist(q, 10, OwnerId{9})->size(), 0u);  // nobody scored
}

// A candidate source that answers with fixed cells (or not at all) and records what it was asked.
struct FixedSource final : CandidateSource {
    std::optional<std::vector<CellId>> answer;
    mutable std::vector<std::size_t> asked;
    std::optional<std::vector<CellId>> candidates(std::span<const float>, std::size_t n,
                                                  std::optional<OwnerId>) const override {
        asked.push_back(n);
        return answer;
    }
};

TEST(PerTokenRetriever, ShortlistComesFromTheCandidateSourceWhenItAnswers) {
    Fixture f;
    const auto corpus = one_token_corpus(1000, 8);
    f.add(corpus);
    const std::vector<float> q = build_per_token_key(Rows{{1, 0, 0, 0, 0, 0, 0, 0}});
    const auto scanned = f.retriever.shortlist(q, 1, std::nullopt);
    FixedSource source;
    f.retriever.set_candidate_source(&source);
    // The source's cells, ascending; a cell the stage does not hold (5000) is left out.
    source.answer = std::vector<CellId>{900, 3, 5000, 41, 3};
    EXPECT_EQ(f.retriever.shortlist(q, 1, std::nullopt), (std::vector<CellId>{3, 41, 900}));
    EXPECT_EQ(source.asked, std::vector<std::size_t>{256});
    auto hits = f.retriever.candidate_path(q, 5, std::nullopt, nullptr, f.loader);
    std::set<CellId> got;
    for (const Hit& h : hits) got.insert(h.cell_id);
    EXPECT_EQ(got, (std::set<CellId>{3, 41, 900}));
    // No answer: the scan's shortlist. A shortlist as long as the table: not asked at all.
    source.answer.reset();
    EXPECT_EQ(f.retriever.shortlist(q, 1, std::nullopt), scanned);
    source.asked.clear();
    EXPECT_EQ(f.retriever.shortlist(q, 200, std::nullopt)->size(), 1000u);
    EXPECT_TRUE(source.asked.empty());
    f.retriever.set_candidate_source(nullptr);
    EXPECT_EQ(f.retriever.shortlist(q, 1, std::nullopt), scanned);
}

TEST(PerTokenRetriever, PlainQueryIsAOneTokenQuery) {
    std::mt19937 rng(3);
    Fixture f;
    f.add(random_corpus(rng, 30, 16, 1));
    const Rows q = random_rows(rng, 1, 16);
    const auto plain = f.retriever.retrieve_with(q[0], 5, std::nullopt, nullptr, &f.loader);
    const auto encoded = f.retriever.retrieve_with(build_per_token_key(q), 5, std::nullopt, nullptr, &f.loader);
    ASSERT_EQ(plain.size(), 5u);
    EXPECT_EQ(plain, encoded);
}

TEST(PerTokenRetriever, RemovedCellIsNeverReturnedEvenFromTheDecodedCache) {
    std::mt19937 rng(4);
    Fixture f;
    const auto corpus = random_corpus(rng, 10, 8, 1);
    f.add(corpus);
    const auto key = corpus[3].key;
    const auto before = f.retriever.retrieve_with(key, 10, std::nullopt, nullptr, &f.loader);
    ASSERT_EQ(before.size(), 10u);
    // Reads score the tier's codes in place; asking for the tokens decodes them into the cache.
    ASSERT_FALSE(f.retriever.cell_tokens(corpus[3].id, &f.loader).empty());
    ASSERT_TRUE(f.retriever.token_store().decoded_contains(corpus[3].id));
    f.retriever.remove(corpus[3].id);
    const auto after = f.retriever.retrieve_with(key, 10, std::nullopt, nullptr, &f.loader);
    EXPECT_EQ(after.size(), 9u);
    for (const Hit& h : after) EXPECT_NE(h.cell_id, corpus[3].id);
    EXPECT_FALSE(f.retriever.cell_token_count(corpus[3].id).has_value());
    f.retriever.remove(12345);  // unknown: no-op
}

TEST(PerTokenRetriever, LazyModeWithoutLoaderFindsNothing) {
    std::mt19937 rng(6);
    Fixture f;
    const auto corpus = random_corpus(rng, 5, 8, 1);
    f.add(corpus);
    EXPECT_TRUE(f.retriever.retrieve(corpus[0].key, 3, std::nullopt).empty());
    EXPECT_TRUE(f.retriever.retrieve_with(corpus[0].key, 3, std::nullopt, nullptr, nullptr).empty());
    EXPECT_GT(f.retriever.len(), 0u);
}

TEST(PerTokenRetriever, RestrictionSetAndOwnerFilterNarrowCandidates) {
    std::mt19937 rng(8);
    Fixture f;
    const auto corpus = random_corpus(rng, 12, 8, 2);
    f.add(corpus);
    const CellSet only = {corpus[0].id, corpus[1].id, corpus[2].id};
    const auto hits = f.retriever.retrieve_with(corpus[0].key, 10, std::nullopt, &only, &f.loader);
    EXPECT_EQ(hits.size(), 3u);
    for (const Hit& h : f.retriever.retrieve_with(corpus[0].key, 10, OwnerId{1}, nullptr, &f.loader)) EXPECT_EQ(h.owner, 1u);
}

TEST(PerTokenRetriever, EagerScanScoresQuantizedRows) {
    PerTokenConfig cfg;
    cfg.eager = true;
    PerTokenRetriever r(cfg);
    const Rows a = {{1, 0, 0, 0}, {0, 1, 0, 0}};
    const Rows b = {{0, 0, 1, 0}};
    r.insert(1, 7, build_per_token_key(a));
    r.insert(2, 8, build_per_token_key(b));
    EXPECT_EQ(r.len(), 3u);
    EXPECT_EQ(r.row_width(), 4u);
    const auto hits = r.retrieve(build_per_token_key(Rows{{2, 0, 0, 0}}), 5, std::nullopt);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].cell_id, 1u);
    EXPECT_EQ(hits[0].owner, 7u);
    // Query scale 2/127, code 127; row scale 1/127, code 127: pairs 2*0.5 = 1 and 0; mean 0.5.
    const float s = 0.5f;
    const float pair = s * ((1.0f / 127.0f) * ((2.0f / 127.0f) * (127.0f * 127.0f)));
    EXPECT_EQ(hits[0].score, (pair + s * 0.0f) / 2.0f);
    EXPECT_EQ(r.retrieve(build_per_token_key(Rows{{2, 0, 0, 0}}), 5, OwnerId{8}).size(), 1u);
    EXPECT_TRUE(r.retrieve(std::vector<float>{1, 2, 3}, 5, std::nullopt).empty());  // width differs
    r.remove(1);
    EXPECT_EQ(r.len(), 1u);
    const auto toks = r.cell_tokens(2, nullptr);
    ASSERT_EQ(toks.size(), 1u);
    EXPECT_EQ(toks[0], (std::vector<float>{0, 0, 1, 0}));
}

TEST(PerTokenRetriever, EagerScanScoresMaxSimPerQueryToken) {
    PerTokenConfig cfg;
    cfg.eager = true;
    PerTokenRetriever r(cfg);
    r.insert(1, 7, build_per_token_key(Rows{{1, 0, 0, 0}, {0, 1, 0, 0}}));
    r.set_scoring_rule(ScoringRule::MaxSim);
    // Query tokens e0 and e1 each find their own stored token: both bests are one pair, mean
    // equal to it; the top-5 mean would average in the two zero pairs.
    const auto hits = r.retrieve(build_per_token_key(Rows{{2, 0, 0, 0}, {0, 2, 0, 0}}), 5, std::nullopt);
    ASSERT_EQ(hits.size(), 1u);
    const float pair = 0.5f * ((1.0f / 127.0f) * ((2.0f / 127.0f) * (127.0f * 127.0f)));
    EXPECT_EQ(hits[0].score, (pair + pair) / 2.0f);
    r.set_scoring_rule(ScoringRule::TopKMean);
    EXPECT_EQ(r.retrieve(build_per_token_key(Rows{{2, 0, 0, 0}, {0, 2, 0, 0}}), 5, std::nullopt)[0].score,
              (pair + pair + 0.0f + 0.0f) / 4.0f);
}

TEST(PerTokenRetriever, KeysOfAnotherTokenLengthAreStoredButNeverMatched) {
    for (bool eager : {false, true}) {
        SCOPED_TRACE(eager ? "eager" : "lazy");
        PerTokenConfig cfg;
        cfg.eager = eager;
        Fixture f(cfg);
        f.add({{1, 0, build_per_token_key(Rows{{1, 2, 3, 4}})},
               {2, 0, build_per_token_key(Rows{{1, 2}, {3, 4}})},
               {3, 0, std::vector<float>{5, 6}}});
        EXPECT_EQ(f.retriever.token_dim(), std::optional<std::size_t>(4));
        EXPECT_EQ(f.retriever.cell_count(), 3u);
        EXPECT_EQ(f.retriever.cell_token_count(2), std::optional<std::size_t>(2));
        EXPECT_EQ(f.retriever.len(), eager ? 1u : 4u);
        const auto q4 = build_per_token_key(Rows{{1, 1, 1, 1}});
        const auto hits = f.retriever.retrieve_with(q4, 5, std::nullopt, nullptr, &f.loader);
        ASSERT_EQ(hits.size(), 1u);
        EXPECT_EQ(hits[0].cell_id, 1u);
        EXPECT_TRUE(f.retriever.retrieve_with(std::vector<float>{5, 6}, 5, std::nullopt, nullptr, &f.loader).empty());
        EXPECT_TRUE(f.retriever.retrieve(std::vector<float>{5, 6}, 5, std::nullopt).empty());
        // Statistics follow the latest token length: restarted by cell 2, then cell 3 added.
        EXPECT_EQ(f.retriever.stats_dim(), 2u);
        EXPECT_EQ(f.retriever.token_count(), 3u);
        EXPECT_EQ(f.retriever.corpus_mean(), (std::vector<float>{3, 4}));
    }
}

TEST(PerTokenRetriever, MalformedAndNonFiniteInputsAreHarmless) {
    Fixture f;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> invalid(70, 0.0f);
    invalid[0] = -1e9f;
    invalid[ENCODING_DIM_IDX] = 4;  // 6 floats of body: not a multiple of 4
    f.retriever.insert(1, 0, invalid);
    f.retriever.insert(2, 0, std::vector<float>{});
    EXPECT_EQ(f.retriever.cell_count(), 0u);
    EXPECT_FALSE(f.retriever.token_dim().has_value());  // the empty key fixes no dimension

    f.add({{3, 0, build_per_token_key(Rows{{1, 2, 3, 4}})},
           {4, 0, build_per_token_key(Rows{{nan, 1, 1, 1}})},
           {5, 0, build_per_token_key(Rows{{inf, -inf, 1, 1}})}});
    for (const auto& q : {build_per_token_key(Rows{{1, 1, 1, 1}}), build_per_token_key(Rows{{nan, nan, nan, nan}}),
                          build_per_token_key(Rows{{inf, 0, 0, 0}}), invalid, std::vector<float>{}}) {
        const auto hits = f.retriever.retrieve_with(q, 5, std::nullopt, nullptr, &f.loader);
        for (std::size_t i = 1; i < hits.size(); ++i) EXPECT_FALSE(score_before(hits[i].score, hits[i - 1].score));
    }
    EXPECT_TRUE(f.retriever.retrieve_with(invalid, 5, std::nullopt, nullptr, &f.loader).empty());
    // A cell whose stored key is unusable is left out, not reported.
    f.retriever.insert(6, 0, std::vector<float>{9, 9, 9, 9});  // plain key: only the tier can serve it
    f.loader.keys[6] = {9, 9, 9, 9};
    auto hits = f.retriever.retrieve_with(build_per_token_key(Rows{{1, 1, 1, 1}}), 10, std::nullopt, nullptr, &f.loader);
    EXPECT_EQ(hits.size(), 4u);  // served from the int8 tier
    PerTokenConfig tiny;
    tiny.int8_tier_capacity = 1;
    Fixture g(tiny);
    g.add({{1, 0, std::vector<float>{9, 9, 9, 9}}, {2, 0, build_per_token_key(Rows{{1, 1, 1, 1}})}});
    hits = g.retriever.retrieve_with(std::vector<float>{1, 1, 1, 1}, 10, std::nullopt, nullptr, &g.loader);
    ASSERT_EQ(hits.size(), 1u);  // cell 1 left the tier and storage holds only a plain key
    EXPECT_EQ(hits[0].cell_id, 2u);
}

TEST(PerTokenRetriever, ReinsertReplacesTheScoredTokens) {
    Fixture f;
    f.add({{1, 0, build_per_token_key(Rows{{1, 0}})}});
    const auto q = build_per_token_key(Rows{{1, 0}});
    const float before = f.retriever.retrieve_with(q, 1, std::nullopt, nullptr, &f.loader)[0].score;
    f.add({{1, 0, build_per_token_key(Rows{{-1, 0}})}});
    const float after = f.retriever.retrieve_with(q, 1, std::nullopt, nullptr, &f.loader)[0].score;
    EXPECT_GT(before, 0.0f);
    EXPECT_LT(after, 0.0f);
    EXPECT_EQ(f.retriever.cell_token_count(1), std::optional<std::size_t>(2));  // counts accumulate
}

TEST(PerTokenRetriever, StatisticsMeanAndCovariance) {
    PerTokenConfig cfg;
    cfg.eager = true;
    PerTokenRetriever r(cfg);
    EXPECT_FALSE(r.corpus_mean().has_value());
    EXPECT_FALSE(r.covariance().has_value());
    // Values whose int8 rows are exact (each row's largest element is code 127).
    r.insert(1, 0, build_per_token_key(Rows{{1, 0}, {3, 3}}));
    EXPECT_EQ(r.corpus_mean(), (std::vector<float>{2, 1.5f}));
    EXPECT_FALSE(r.second_moment_enabled());
    r.set_whitening_cache({{1, 0, 0, 1}, 2});
    // Backfill from the eager rows: codes reproduce these tokens exactly.
    const auto c = r.covariance();
    ASSERT_TRUE(c.has_value());
    EXPECT_TRUE(r.second_moment_enabled());
    EXPECT_FALSE(r.whitening_cache().has_value());
    // E[x x^T] = [[5, 4.5], [4.5, 4.5]]; mu = (2, 1.5): C = [[1, 1.5], [1.5, 2.25]].
    EXPECT_EQ(*c, (std::vector<float>{1, 1.5f, 1.5f, 2.25f}));
    r.insert(2, 0, build_per_token_key(Rows{{2, 2}}));
    EXPECT_EQ(*r.second_moment(), (std::vector<float>{14, 13, 13, 13}));
    // Lazy mode: the matrix only covers tokens inserted after collection began.
    PerTokenRetriever lazy;
    lazy.insert(1, 0, build_per_token_key(Rows{{1, 0}, {3, 2}}));
    lazy.enable_second_moment();
    EXPECT_EQ(*lazy.second_moment(), (std::vector<float>{0, 0, 0, 0}));
    lazy.insert(2, 0, build_per_token_key(Rows{{1, 1}}));
    EXPECT_EQ(*lazy.second_moment(), (std::vector<float>{1, 1, 1, 1}));
    EXPECT_EQ(lazy.token_count(), 3u);
}

TEST(PerTokenRetriever, SecondMomentIsNotAllocatedForHugeDimensions) {
    PerTokenRetriever r;
    r.insert(1, 0, std::vector<float>(MAX_SECOND_MOMENT_DIM + 1, 1.0f));
    r.insert(2, 0, std::vector<float>(MAX_SECOND_MOMENT_DIM + 1, 3.0f));
    EXPECT_FALSE(r.covariance().has_value());
    EXPECT_TRUE(r.second_moment_enabled());
    EXPECT_FALSE(r.second_moment().has_value());
    r.insert(3, 0, std::vector<float>(MAX_SECOND_MOMENT_DIM + 1, 2.0f));  // collection on: still nothing
    EXPECT_FALSE(r.second_moment().has_value());
    EXPECT_EQ(r.corpus_mean()->at(0), 2.0f);
    r.insert(4, 0, build_per_token_key(Rows{{1, 0}, {0, 1}}));  // a small dimension collects again
    ASSERT_TRUE(r.covariance().has_value());
}

TEST(PerTokenRetriever, TokenReweightingScalesPairsByDistanceFromTheCorpusMean) {
    // Both query paths: the candidate path, and the eager scan over int8 rows (exact here).
    for (bool eager : {false, true}) {
        SCOPED_TRACE(eager ? "eager scan" : "candidate path");
        PerTokenConfig cfg;
        cfg.eager = eager;
        Fixture f(cfg);
        // Corpus mean (2/3, 0). Cell 1's token points along the mean (factor 0); the tokens of
        // cells 2 and 3 are orthogonal to it (factor 1, scores unchanged).
        f.add({{1, 0, build_per_token_key(Rows{{2, 0}})},
               {2, 0, build_per_token_key(Rows{{0, 1}})},
               {3, 0, build_per_token_key(Rows{{0, -1}})}});
        const auto q = build_per_token_key(Rows{{1, 1}});
        auto query = [&] { return f.retriever.retrieve_with(q, 3, std::nullopt, nullptr, eager ? nullptr : &f.loader); };
        const auto plain = query();
        ASSERT_EQ(plain.size(), 3u);
        EXPECT_EQ(plain[0].cell_id, 1u);
        EXPECT_FALSE(f.retriever.token_reweighting());
        f.retriever.set_token_reweighting(true);
        const auto weighted = query();
        ASSERT_EQ(weighted.size(), 3u);
        EXPECT_EQ(weighted[0], plain[1]);
        EXPECT_EQ(weighted[1].cell_id, 1u);
        EXPECT_NEAR(weighted[1].score, 0.0f, 1e-6f);
        EXPECT_EQ(weighted[2], plain[2]);
        f.retriever.set_token_reweighting(false);
        EXPECT_EQ(query(), plain);
    }
}

}  // namespace
}  // namespace kvl

namespace kvl {
namespace {

// In lazy mode the moment matrix only sees tokens inserted after collection starts; the
// covariance must then use the mean and count of those same tokens, not of the whole corpus.
TEST(PerTokenRetriever, LazyCovarianceDescribesTheTokensItWasBuiltFrom) {
    PerTokenRetriever r;
    const std::size_t d = 2;
    std::vector<float> early = {10, 10, 10, 10, 10, 10};  // three tokens before collection
    r.insert(1, 0, build_per_token_key(early, d));
    EXPECT_FALSE(r.covariance().has_value());  // starts collection; nothing collected yet
    r.insert(2, 0, build_per_token_key(std::vector<float>{1, 0, -1, 0}, d));
    auto c = r.covariance();
    ASSERT_TRUE(c.has_value());
    // Two collected tokens (1,0) and (-1,0): variance 1 along x, nothing along y.
    EXPECT_FLOAT_EQ((*c)[0], 1.0f);
    EXPECT_FLOAT_EQ((*c)[1], 0.0f);
    EXPECT_FLOAT_EQ((*c)[3], 0.0f);
    EXPECT_EQ(r.moment_token_count(), 2u);
}

}  // namespace
}  // namespace kvl
