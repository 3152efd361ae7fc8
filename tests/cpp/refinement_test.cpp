/*
 * Checks the strategies that refine a first list of hits: centering and whitening re-score the
 * given cells in a transformed token space, while feedback refinement builds a new query from the
 * top hits and retrieves again. A small seeded corpus supplies a retriever and the loader that
 * holds its keys, and both must contain a cell for its tokens to be scored. Expected results come
 * from a slow re-scoring routine that takes the transform as a function, or from an expanded query
 * built by hand. The remaining tests cover mode names, queries that cannot be refined, and reuse
 * of the whitening matrix.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "support/map_loader.hpp"
#include "retrieval/key_view.hpp"
#include "retrieval/per_token.hpp"
#include "retrieval/refinement.hpp"
#include "retrieval/simd_distance.hpp"

namespace kvl {
namespace {

using Rows = std::vector<std::vector<float>>;

using testutil::MapLoader;

// The reference scorer writes its 1 / sqrt(d) factor as the constant 0.5, which holds only while
// this is 4.
constexpr std::size_t kDim = 4;

Rows random_rows(std::mt19937& rng, std::size_t n, std::size_t dim) {
    // Correlated, off-centre coordinates, so centering and whitening both matter.
    std::normal_distribution<float> g(0.0f, 1.0f);
    Rows rows(n, std::vector<float>(dim));
    for (auto& r : rows) {
        const float shared = g(rng);
        // The shared term grows with j, so the variances differ widely: 1 for coordinate 0 against
        // 3 * 3 + 1 = 10 for coordinate 3. Coordinates 1 and 3 have covariance 1 * 3 = 3.
        for (std::size_t j = 0; j < dim; ++j) r[j] = 2.0f + shared * static_cast<float>(j) + g(rng);
    }
    return rows;
}

// A lazy retriever over 40 cells of 1 to 5 tokens, owners 1 and 2, and its storage.
struct Corpus {
    PerTokenRetriever retriever;
    MapLoader loader;

    explicit Corpus(unsigned seed = 5) {
        // Lazy mode adds to the second moment only tokens inserted while collection is on, so
        // it starts before the corpus does, as it would in an engine that whitened early.
        retriever.enable_second_moment();
        std::mt19937 rng(seed);
        // Cell 1 gets owner 2 and two tokens, cell 4 owner 1 and five tokens, cell 5 owner 2 and
        // one token. The fixed seed makes each Corpus with the same seed identical.
        for (CellId c = 1; c <= 40; ++c) add(c, 1 + c % 2, build_per_token_key(random_rows(rng, 1 + c % 5, kDim)));
    }
    // Keeps retriever and loader in step. The insert comes first because the move empties the key.
    void add(CellId c, OwnerId owner, std::vector<float> key) {
        retriever.insert(c, owner, key);
        loader.keys[c] = std::move(key);
    }
    std::vector<Hit> hits(const std::vector<float>& query, std::size_t k) {
        return retriever.retrieve_with(query, k, std::nullopt, nullptr, &loader);
    }
};

std::vector<float> query_key(unsigned seed, std::size_t n_tokens = 3, std::size_t dim = kDim) {
    std::mt19937 rng(seed);
    return build_per_token_key(random_rows(rng, n_tokens, dim));
}

// The re-scoring written out from its definition: pair score (1/sqrt(d)) * dot of transformed
// tokens, mean of the best five (summed best first), minus infinity without pairs.
std::vector<Hit> reference_rescore(Corpus& corpus, const std::vector<float>& query, const std::vector<Hit>& hits,
                                   std::size_t k, const std::function<std::vector<float>(std::span<const float>)>& f) {
    const KeyView q = KeyView::parse(query);
    std::vector<Hit> out = hits;
    for (Hit& h : out) {
        std::vector<float> pairs;
        for (const auto& s : corpus.retriever.cell_tokens(h.cell_id, &corpus.loader)) {
            // Tokens of another dimension form no pairs, so a cell holding nothing else ends at
            // minus infinity.
            if (s.size() != kDim) continue;
            // Every query token meets every cell token: 3 query tokens and 2 cell tokens give 6
            // pairs, of which the best five are averaged. A cell with fewer than five pairs is
            // averaged over what it has.
            for (std::size_t t = 0; t < q.n_tokens(); ++t) pairs.push_back(0.5f * dot_f32(f(q.token(t)), f(s)));
        }
        std::sort(pairs.begin(), pairs.end(), std::greater<>());
        const std::size_t m = std::min<std::size_t>(5, pairs.size());
        float sum = 0.0f;
        for (std::size_t i = 0; i < m; ++i) sum += pairs[i];
        h.score = m == 0 ? -std::numeric_limits<float>::infinity() : sum / static_cast<float>(m);
    }
    // A stable sort keeps tied hits in their incoming order. The cut to k follows, so a hit that
    // started low can still rise into the result.
    std::stable_sort(out.begin(), out.end(), [](const Hit& a, const Hit& b) { return a.score > b.score; });
    if (out.size() > k) out.resize(k);
    return out;
}

// Order, cells and owners must match exactly; only scores get a tolerance, which grows with their
// size. A size mismatch ends this helper before it indexes past the shorter list, but does not end
// the calling test.
void expect_hits_near(const std::vector<Hit>& got, const std::vector<Hit>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].cell_id, want[i].cell_id) << i;
        EXPECT_EQ(got[i].owner, want[i].owner) << i;
        // Infinite scores need plain equality: the difference of two equal infinities is NaN,
        // which no tolerance accepts.
        if (std::isinf(want[i].score)) {
            EXPECT_EQ(got[i].score, want[i].score) << i;
        } else {
            EXPECT_NEAR(got[i].score, want[i].score, 1e-4f * (1.0f + std::fabs(want[i].score))) << i;
        }
    }
}

TEST(Refinement, ModesParseExactlyToTheirCanonicalNames) {
    // Each pair is an accepted spelling and the name it reports, so aliases such as "zca" and
    // "whitened" yield the same name.
    const std::pair<const char*, const char*> accepted[] = {
        {"none", "none"},         {"centered", "centered"}, {"mean_centered", "centered"},
        {"whitened", "whitened"}, {"zca", "whitened"},      {"prf", "prf"},
        {"latent_prf", "prf"},
    };
    for (auto [mode, name] : accepted) {
        auto s = parse_refinement_mode(mode);
        ASSERT_TRUE(s) << mode;
        EXPECT_EQ(s->name(), name);
        EXPECT_EQ(s->is_noop(), std::string_view(name) == "none");
    }
    for (const char* mode : {"Whitened", "ZCA", "None", " none", "none ", "", "prf2"}) EXPECT_FALSE(parse_refinement_mode(mode)) << mode;
    EXPECT_EQ(unknown_refinement_mode_message("Whitened"),
              "unknown refinement mode 'Whitened' (expected 'none', 'centered', 'prf', or 'whitened')");

    auto prf = parse_refinement_mode("latent_prf");
    // Parsing without numbers must give the defaults 0.7, 0.3 and 3; the next case shows that
    // given numbers replace them.
    EXPECT_EQ(prf->debug_text(), "LatentPrfStrategy { alpha: 0.7, beta: 0.3, k_prime: 3 }");
    auto custom = parse_refinement_mode("prf", 0.5f, 0.25f, 7);
    EXPECT_EQ(custom->debug_text(), "LatentPrfStrategy { alpha: 0.5, beta: 0.25, k_prime: 7 }");
    EXPECT_EQ(parse_refinement_mode("zca")->debug_text(), "WhiteningStrategy");
}

TEST(Refinement, PlainInvalidOrForeignQueriesLeaveHitsUnchanged) {
    Corpus corpus;
    const auto hits = corpus.hits(query_key(1), 8);
    ASSERT_EQ(hits.size(), 8u);
    const std::vector<float> queries[] = {
        {1, 2, 3, 4},                 // plain key of the right length
        std::vector<float>(10, -5e8f),  // Invalid
        query_key(2, 2, kDim + 1),    // another token dimension
    };
    for (const char* mode : {"none", "centered", "whitened", "prf"}) {
        auto s = parse_refinement_mode(mode);
        // The whole list of 8 hits is expected although k is 3: a query that cannot be refined
        // skips the cut as well as the re-scoring.
        for (const auto& q : queries) EXPECT_EQ(s->refine(corpus.retriever, q, hits, 3, std::nullopt, &corpus.loader), hits) << mode;
    }
}

TEST(Refinement, CenteredRescoresAroundTheCorpusMean) {
    Corpus corpus;
    const auto query = query_key(3);
    auto hits = corpus.hits(query, 10);
    // Its incoming score of 9 must be discarded, not carried over. With k at 11, the ten real hits
    // and this one all survive the cut, so its place at the end can be checked.
    hits.push_back({999, 4, 9.0f});  // a cell without tokens: minus infinity, last
    const auto mu = *corpus.retriever.corpus_mean();
    auto center = [&](std::span<const float> x) {
        std::vector<float> y(kDim);
        for (std::size_t j = 0; j < kDim; ++j) y[j] = x[j] - mu[j];
        return y;
    };
    auto got = MeanCenteredStrategy().refine(corpus.retriever, query, hits, 11, std::nullopt, &corpus.loader);
    expect_hits_near(got, reference_rescore(corpus, query, hits, 11, center));
    EXPECT_EQ(got.back().cell_id, 999u);
    EXPECT_EQ(got.back().score, -std::numeric_limits<float>::infinity());
    EXPECT_EQ(MeanCenteredStrategy().refine(corpus.retriever, query, hits, 4, std::nullopt, &corpus.loader).size(), 4u);
}

TEST(Refinement, WhiteningMatrixWhitensTheCovarianceAndIsComputedOncePerTokenCount) {
    Corpus corpus;
    // The counter is not tied to a retriever, so the test measures increases from this point
    // instead of absolute values.
    const auto before = whitening_decomposition_count();
    const auto w = whitening_matrix(corpus.retriever);
    ASSERT_TRUE(w);
    EXPECT_EQ(whitening_decomposition_count(), before + 1);
    // W C W = I for the covariance it was built from, and W is symmetric.
    const auto c = *corpus.retriever.covariance();
    for (std::size_t i = 0; i < kDim; ++i) {
        for (std::size_t j = 0; j < kDim; ++j) {
            double v = 0;
            for (std::size_t a = 0; a < kDim; ++a)
                for (std::size_t b = 0; b < kDim; ++b) v += double((*w)[i * kDim + a]) * c[a * kDim + b] * (*w)[b * kDim + j];
            EXPECT_NEAR(v, i == j ? 1.0 : 0.0, 1e-3) << i << "," << j;
            EXPECT_FLOAT_EQ((*w)[i * kDim + j], (*w)[j * kDim + i]);
        }
    }

    const auto query = query_key(4);
    const auto hits = corpus.hits(query, 10);
    WhiteningStrategy whiten;
    whiten.refine(corpus.retriever, query, hits, 5, std::nullopt, &corpus.loader);
    whiten.refine(corpus.retriever, query, hits, 5, std::nullopt, &corpus.loader);
    // Both calls reused the matrix computed above by whitening_matrix, before this strategy object
    // existed, so reuse does not depend on the strategy instance.
    EXPECT_EQ(whitening_decomposition_count(), before + 1);
    corpus.add(41, 1, query_key(5));  // token_count changes
    whiten.refine(corpus.retriever, query, hits, 5, std::nullopt, &corpus.loader);
    whiten.refine(corpus.retriever, query, hits, 5, std::nullopt, &corpus.loader);
    // The first call after the insert recomputes the matrix for the new token count and the second
    // reuses it, so two calls add one decomposition.
    EXPECT_EQ(whitening_decomposition_count(), before + 2);
}

TEST(Refinement, WhitenedRescoresInTheWhitenedSpace) {
    Corpus corpus;
    const auto query = query_key(6);
    const auto hits = corpus.hits(query, 12);
    auto got = WhiteningStrategy().refine(corpus.retriever, query, hits, 6, std::nullopt, &corpus.loader);
    const auto w = *whitening_matrix(corpus.retriever);
    const auto mu = *corpus.retriever.corpus_mean();
    // The mean is subtracted before the matrix is applied, because the covariance describes spread
    // around that mean.
    auto whiten = [&](std::span<const float> x) {
        std::vector<float> y(kDim, 0.0f);
        for (std::size_t i = 0; i < kDim; ++i)
            for (std::size_t j = 0; j < kDim; ++j) y[i] += w[i * kDim + j] * (x[j] - mu[j]);
        return y;
    };
    expect_hits_near(got, reference_rescore(corpus, query, hits, 6, whiten));
    // Whitening reorders the hits here; a strategy that only re-sorted would not.
    std::vector<CellId> a, b;
    for (const Hit& h : got) a.push_back(h.cell_id);
    for (const Hit& h : MeanCenteredStrategy().refine(corpus.retriever, query, hits, 6, std::nullopt, &corpus.loader))
        b.push_back(h.cell_id);
    EXPECT_NE(a, b);
}

TEST(Refinement, WhiteningWithoutACovarianceIsCentering) {
    PerTokenRetriever retriever;
    MapLoader loader;
    loader.keys[1] = {1, 2, 3, 4};  // one plain key: a single token, no covariance
    retriever.insert(1, 1, loader.keys[1]);
    const auto query = query_key(7, 2);
    // Cell 2 was never inserted, so the fallback must also agree with centering on a hit that has
    // no tokens.
    const std::vector<Hit> hits{{1, 1, 0.5f}, {2, 1, 0.4f}};
    EXPECT_FALSE(whitening_matrix(retriever));
    EXPECT_EQ(WhiteningStrategy().refine(retriever, query, hits, 5, std::nullopt, &loader),
              MeanCenteredStrategy().refine(retriever, query, hits, 5, std::nullopt, &loader));
}

TEST(Refinement, PrfRequeriesWithTheFeedbackCentroid) {
    Corpus corpus;
    const auto query = query_key(8);
    const auto hits = corpus.hits(query, 10);

    // With no feedback hits there is nothing to expand the query with, so the hits return whole,
    // not cut to 3.
    EXPECT_EQ(LatentPrfStrategy(0.7f, 0.3f, 0).refine(corpus.retriever, query, hits, 3, std::nullopt, &corpus.loader), hits);
    // alpha 1, beta 0: the incoming query again.
    EXPECT_EQ(LatentPrfStrategy(1.0f, 0.0f, 3).refine(corpus.retriever, query, hits, 4, std::nullopt, &corpus.loader),
              corpus.hits(query, 4));

    // The expanded query, built by hand from the first two hits' tokens.
    std::vector<float> c(kDim, 0.0f);
    std::size_t n = 0;
    for (std::size_t i = 0; i < 2; ++i) {
        for (const auto& t : corpus.retriever.cell_tokens(hits[i].cell_id, &corpus.loader)) {
            // The centroid averages tokens, not cells: a feedback cell with four tokens weighs
            // four times as much as one with a single token.
            for (std::size_t j = 0; j < kDim; ++j) c[j] += t[j];
            ++n;
        }
    }
    // Scaling by the reciprocal can differ in the last bit from dividing by n. The comparison
    // below is exact, so the form of this step matters.
    for (float& x : c) x *= 1.0f / static_cast<float>(n);
    const KeyView q = KeyView::parse(query);
    Rows rows;
    for (std::size_t t = 0; t < q.n_tokens(); ++t) {
        std::vector<float> r(kDim);
        // Each query token is blended with the same centroid, so the expanded query keeps its
        // token count and its tokens stay distinct.
        for (std::size_t j = 0; j < kDim; ++j) r[j] = 0.5f * q.token(t)[j] + 0.5f * c[j];
        rows.push_back(r);
    }
    EXPECT_EQ(LatentPrfStrategy(0.5f, 0.5f, 2).refine(corpus.retriever, query, hits, 5, std::nullopt, &corpus.loader),
              corpus.hits(build_per_token_key(rows), 5));
    // Owner filter kept: the re-query for an owner with no cells finds nothing, so the
    // incoming hits come back cut to k.
    const std::vector<Hit> expected(hits.begin(), hits.begin() + 3);
    EXPECT_EQ(LatentPrfStrategy().refine(corpus.retriever, query, hits, 3, OwnerId{77}, &corpus.loader), expected);
}

}  // namespace
}  // namespace kvl
