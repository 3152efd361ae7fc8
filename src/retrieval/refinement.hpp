// Refinement: an optional step after retrieval that rescues vague queries. It either re-scores
// the pipeline's hits against the query in a space built from corpus statistics (centered by
// the corpus mean, or ZCA-whitened), or expands the query with the tokens of the best hits and
// asks the per-token retriever again (pseudo-relevance feedback). One strategy is active per
// engine; all of them work on the PerTokenRetriever, whose statistics and tokens they use.
//
// Refinement never fails a read: when a precondition is not met (plain or Invalid query, a
// query of another token dimension, no statistics, ...) the hits come back unchanged, except
// that whitening falls back to centering when no whitening matrix can be built.
//
// Threads: refine runs under the engine's exclusive guard, because whitening turns on the
// retriever's second-moment collection and updates its whitening cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "retrieval/key_loader.hpp"
#include "retrieval/stage.hpp"

namespace kvl {

class PerTokenRetriever;

class RefinementStrategy {
public:
    virtual ~RefinementStrategy() = default;
    // The type name and, for PRF, its fields.
    virtual std::string debug_text() const = 0;
    // New hits for the query: at most k, highest score first (except where the hits come back
    // unchanged). Hits keep their cell and owner; only scores and order change.
    virtual std::vector<Hit> refine(PerTokenRetriever& retriever, std::span<const float> query,
                                    const std::vector<Hit>& hits, std::size_t k, std::optional<OwnerId> owner,
                                    const KeyLoader* loader) const = 0;
    // The canonical mode name: "none", "centered", "whitened" or "prf".
    virtual std::string_view name() const = 0;
    virtual bool is_noop() const { return false; }
};

class NoOpStrategy final : public RefinementStrategy {
public:
    std::string debug_text() const override { return "NoOpStrategy"; }
    std::vector<Hit> refine(PerTokenRetriever&, std::span<const float>, const std::vector<Hit>& hits, std::size_t,
                            std::optional<OwnerId>, const KeyLoader*) const override {
        return hits;
    }
    std::string_view name() const override { return "none"; }
    bool is_noop() const override { return true; }
};

// Query and stored tokens minus the corpus mean; a hit scores the top-k mean of its pair scores.
class MeanCenteredStrategy final : public RefinementStrategy {
public:
    std::string debug_text() const override { return "MeanCenteredStrategy"; }
    std::vector<Hit> refine(PerTokenRetriever& retriever, std::span<const float> query, const std::vector<Hit>& hits,
                            std::size_t k, std::optional<OwnerId> owner, const KeyLoader* loader) const override;
    std::string_view name() const override { return "centered"; }
};

// As centering, then multiplied by the ZCA whitening matrix W = C^(-1/2) of the corpus.
class WhiteningStrategy final : public RefinementStrategy {
public:
    std::string debug_text() const override { return "WhiteningStrategy"; }
    std::vector<Hit> refine(PerTokenRetriever& retriever, std::span<const float> query, const std::vector<Hit>& hits,
                            std::size_t k, std::optional<OwnerId> owner, const KeyLoader* loader) const override;
    std::string_view name() const override { return "whitened"; }
};

// Rocchio-style feedback: q' = alpha * q + beta * (mean token of the first k_prime hits), then
// one more retrieval with q'.
class LatentPrfStrategy final : public RefinementStrategy {
public:
    static constexpr float kDefaultAlpha = 0.7f;
    static constexpr float kDefaultBeta = 0.3f;
    static constexpr std::size_t kDefaultKPrime = 3;

    LatentPrfStrategy(float alpha = kDefaultAlpha, float beta = kDefaultBeta, std::size_t k_prime = kDefaultKPrime)
        : alpha_(alpha), beta_(beta), k_prime_(k_prime) {}

    std::string debug_text() const override;
    std::vector<Hit> refine(PerTokenRetriever& retriever, std::span<const float> query, const std::vector<Hit>& hits,
                            std::size_t k, std::optional<OwnerId> owner, const KeyLoader* loader) const override;
    std::string_view name() const override { return "prf"; }

    float alpha() const { return alpha_; }
    float beta() const { return beta_; }
    std::size_t k_prime() const { return k_prime_; }

private:
    float alpha_;
    float beta_;
    std::size_t k_prime_;
};

// The strategy named by `mode` (exact, case-sensitive: "none"; "centered", "mean_centered";
// "whitened", "zca"; "prf", "latent_prf"), or null for any other text. alpha, beta and k_prime
// apply to the PRF modes only; absent ones take the defaults.
std::unique_ptr<RefinementStrategy> parse_refinement_mode(std::string_view mode, std::optional<float> alpha = {},
                                                          std::optional<float> beta = {},
                                                          std::optional<std::size_t> k_prime = {});
// What the caller reports for a mode that parses to nothing.
std::string unknown_refinement_mode_message(std::string_view mode);

// The ZCA whitening matrix of the retriever's corpus (stats_dim x stats_dim, row-major), from
// the retriever's cache when it was computed at the current token_count, else computed (one
// symmetric eigendecomposition in double precision) and cached. Nothing when the covariance is
// unavailable or the decomposition fails. Turns second-moment collection on.
std::optional<std::vector<float>> whitening_matrix(PerTokenRetriever& retriever);
// Eigendecompositions run by whitening_matrix in this process (tests show the cache works).
std::uint64_t whitening_decomposition_count();

}  // namespace kvl
