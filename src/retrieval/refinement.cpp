#include "retrieval/refinement.hpp"

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <sstream>

#include "retrieval/key_view.hpp"
#include "retrieval/per_token.hpp"
#include "retrieval/simd_distance.hpp"

namespace kvl {

namespace {

std::atomic<std::uint64_t> g_decompositions{0};

// Eigenvalues below this (including negative ones from rounding) are raised to it, so that
// directions the corpus never varies in are not blown up without bound.
constexpr double kMinEigenvalue = 1e-5;

// Maps one token of length d to the refinement space (also of length d).
using Transform = std::function<std::vector<float>(std::span<const float>)>;

// The query's tokens when it is an encoded per-token key of dimension d; nothing otherwise.
std::optional<KeyView> split_query(std::span<const float> query, std::size_t d) {
    const KeyView view = KeyView::parse(query);
    if (!view.is_per_token() || view.token_dim() != d) return std::nullopt;
    return view;
}

// Re-scores every hit against the transformed query tokens: a hit's score is the retriever's
// scoring rule over (1/sqrt(d)) * dot of all (query token, stored token) pairs, its stored tokens of length d
// transformed alike (minus infinity when it has none). Sorted, cut to k.
std::vector<Hit> rescore(PerTokenRetriever& retriever, const KeyView& query, std::size_t d, const Transform& transform,
                         const std::vector<Hit>& hits, std::size_t k, const KeyLoader* loader) {
    std::vector<std::vector<float>> q;
    q.reserve(query.n_tokens());
    for (std::size_t t = 0; t < query.n_tokens(); ++t) q.push_back(transform(query.token(t)));
    const float scale = 1.0f / std::sqrt(static_cast<float>(d));

    std::vector<Hit> out = hits;
    std::vector<float> pairs;
    for (Hit& hit : out) {
        pairs.clear();
        for (const auto& stored : retriever.cell_tokens(hit.cell_id, loader)) {
            if (stored.size() != d) continue;
            const std::vector<float> s = transform(stored);
            for (const auto& qt : q) pairs.push_back(scale * dot_f32(qt, s));
        }
        hit.score = retriever.cell_score(pairs, q.size(), /*query_major=*/false);
    }
    sort_hits(out);
    if (out.size() > k) out.resize(k);
    return out;
}

// x - mu over the common length, as a vector of mu's length (d).
std::vector<float> centered(std::span<const float> x, const std::vector<float>& mu) {
    std::vector<float> out(mu.size(), 0.0f);
    const std::size_t n = std::min(x.size(), mu.size());
    for (std::size_t i = 0; i < n; ++i) out[i] = x[i] - mu[i];
    return out;
}

}  // namespace

std::vector<Hit> MeanCenteredStrategy::refine(PerTokenRetriever& retriever, std::span<const float> query,
                                              const std::vector<Hit>& hits, std::size_t k, std::optional<OwnerId>,
                                              const KeyLoader* loader) const {
    if (hits.empty()) return hits;
    const auto mu = retriever.corpus_mean();  // nothing when token_count or stats_dim is 0
    if (!mu) return hits;
    const std::size_t d = retriever.stats_dim();
    const auto view = split_query(query, d);
    if (!view) return hits;
    return rescore(retriever, *view, d, [&](std::span<const float> x) { return centered(x, *mu); }, hits, k, loader);
}

std::vector<Hit> WhiteningStrategy::refine(PerTokenRetriever& retriever, std::span<const float> query,
                                           const std::vector<Hit>& hits, std::size_t k, std::optional<OwnerId> owner,
                                           const KeyLoader* loader) const {
    if (hits.empty()) return hits;
    const auto w = whitening_matrix(retriever);
    if (!w) return MeanCenteredStrategy().refine(retriever, query, hits, k, owner, loader);
    const auto mu = retriever.corpus_mean();
    if (!mu) return hits;  // a matrix implies statistics; kept for safety
    const std::size_t d = retriever.stats_dim();
    const auto view = split_query(query, d);
    if (!view) return hits;
    auto transform = [&](std::span<const float> x) {
        const std::vector<float> c = centered(x, *mu);
        std::vector<float> y(d);
        for (std::size_t i = 0; i < d; ++i) y[i] = dot_f32(std::span<const float>(*w).subspan(i * d, d), c);
        return y;
    };
    return rescore(retriever, *view, d, transform, hits, k, loader);
}

std::string LatentPrfStrategy::debug_text() const {
    std::ostringstream s;
    s << "LatentPrfStrategy { alpha: " << alpha_ << ", beta: " << beta_ << ", k_prime: " << k_prime_ << " }";
    return s.str();
}

std::vector<Hit> LatentPrfStrategy::refine(PerTokenRetriever& retriever, std::span<const float> query,
                                           const std::vector<Hit>& hits, std::size_t k, std::optional<OwnerId> owner,
                                           const KeyLoader* loader) const {
    if (k_prime_ == 0 || hits.empty() || !retriever.token_dim()) return hits;
    const std::size_t d = *retriever.token_dim();
    const auto view = split_query(query, d);
    if (!view) return hits;

    // Feedback centroid: the mean of every token of the first k_prime hits.
    std::vector<float> c(d, 0.0f);
    std::size_t n = 0;
    for (std::size_t i = 0; i < std::min(k_prime_, hits.size()); ++i) {
        for (const auto& t : retriever.cell_tokens(hits[i].cell_id, loader)) {
            if (t.size() != d) continue;
            for (std::size_t j = 0; j < d; ++j) c[j] += t[j];
            ++n;
        }
    }
    if (n == 0) return hits;
    const float inv = 1.0f / static_cast<float>(n);
    for (float& x : c) x *= inv;

    std::vector<std::vector<float>> rows;
    rows.reserve(view->n_tokens());
    for (std::size_t t = 0; t < view->n_tokens(); ++t) {
        const auto q = view->token(t);
        std::vector<float> row(q.begin(), q.end());
        for (std::size_t j = 0; j < std::min(row.size(), d); ++j) row[j] = alpha_ * q[j] + beta_ * c[j];
        rows.push_back(std::move(row));
    }
    const std::vector<float> expanded = build_per_token_key(rows);
    std::vector<Hit> again = retriever.retrieve_with(expanded, k, owner, nullptr, loader);
    if (!again.empty()) return again;
    std::vector<Hit> out = hits;
    if (out.size() > k) out.resize(k);
    return out;
}

std::unique_ptr<RefinementStrategy> parse_refinement_mode(std::string_view mode, std::optional<float> alpha,
                                                          std::optional<float> beta,
                                                          std::optional<std::size_t> k_prime) {
    if (mode == "none") return std::make_unique<NoOpStrategy>();
    if (mode == "centered" || mode == "mean_centered") return std::make_unique<MeanCenteredStrategy>();
    if (mode == "whitened" || mode == "zca") return std::make_unique<WhiteningStrategy>();
    if (mode == "prf" || mode == "latent_prf") {
        return std::make_unique<LatentPrfStrategy>(alpha.value_or(LatentPrfStrategy::kDefaultAlpha),
                                                   beta.value_or(LatentPrfStrategy::kDefaultBeta),
                                                   k_prime.value_or(LatentPrfStrategy::kDefaultKPrime));
    }
    return nullptr;
}

std::string unknown_refinement_mode_message(std::string_view mode) {
    return "unknown refinement mode '" + std::string(mode) + "' (expected 'none', 'centered', 'prf', or 'whitened')";
}

std::optional<std::vector<float>> whitening_matrix(PerTokenRetriever& retriever) {
    retriever.enable_second_moment();
    const std::size_t d = retriever.stats_dim();
    // The cache holds the matrix computed at a token_count, or an empty matrix when the
    // decomposition failed there, so that a failure is not retried on every query either.
    if (const auto& cache = retriever.whitening_cache(); cache && cache->token_count == retriever.token_count()) {
        if (cache->matrix.size() == d * d && d > 0) return cache->matrix;
        if (cache->matrix.empty()) return std::nullopt;
    }
    const auto cov = retriever.covariance();
    if (!cov) return std::nullopt;

    Eigen::MatrixXd c(d, d);
    for (std::size_t i = 0; i < d; ++i)
        for (std::size_t j = 0; j < d; ++j)
            c(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = (*cov)[i * d + j];
    g_decompositions.fetch_add(1, std::memory_order_relaxed);
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(c);

    std::vector<float> w;
    if (eig.info() == Eigen::Success) {
        const Eigen::MatrixXd& u = eig.eigenvectors();
        const Eigen::VectorXd inv_sqrt =
            eig.eigenvalues().unaryExpr([](double l) { return 1.0 / std::sqrt(std::max(l, kMinEigenvalue)); });
        const Eigen::MatrixXd m = u * inv_sqrt.asDiagonal() * u.transpose();
        w.resize(d * d);
        bool finite = true;
        for (std::size_t i = 0; i < d; ++i) {
            for (std::size_t j = 0; j < d; ++j) {
                w[i * d + j] = static_cast<float>(m(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)));
                finite = finite && std::isfinite(w[i * d + j]);
            }
        }
        // Non-finite statistics (a NaN or infinite token) give no usable matrix either.
        if (!finite) w.clear();
    }
    retriever.set_whitening_cache(WhiteningCache{w, retriever.token_count()});
    if (w.empty()) return std::nullopt;
    return w;
}

std::uint64_t whitening_decomposition_count() { return g_decompositions.load(std::memory_order_relaxed); }

}  // namespace kvl
