// Retrieval configuration and the fingerprint cache.
#include "engine/engine.hpp"

namespace kvl {

void Engine::set_refinement_mode(std::string_view mode, std::optional<float> alpha, std::optional<float> beta,
                                 std::optional<std::size_t> k_prime) {
    std::unique_ptr<RefinementStrategy> strategy = parse_refinement_mode(mode, alpha, beta, k_prime);
    // Refused before anything changes: an unknown name leaves the installed strategy alone.
    if (!strategy) throw Error::refused(unknown_refinement_mode_message(mode));
    // Ownership passes to the index, which destroys the previous strategy at once; a read still
    // using that one would be left with a dangling pointer, hence the exclusive access.
    index_.set_refinement(std::move(strategy));
}

std::string Engine::refinement_mode() const { return index_.refinement_name(); }

void Engine::set_token_reweighting(bool enabled) { index_.set_token_reweighting(enabled); }

void Engine::set_scoring_rule(ScoringRule rule) { index_.set_scoring_rule(rule); }

// Capacity 0 destroys the cache with its entries, and a later nonzero capacity starts a new one.
// An existing cache is resized in place, and asking for its current capacity changes nothing.
void Engine::set_fingerprint_capacity(std::size_t capacity) {
    if (capacity == 0) {
        fingerprints_.reset();
    } else if (!fingerprints_) {
        fingerprints_.emplace(capacity);
    } else if (fingerprints_->capacity() != capacity) {
        fingerprints_->set_capacity(capacity);
    }
}

// With the cache off, a lookup is an ordinary miss and put and release do nothing, so callers need
// not check whether it is enabled.
std::optional<PackId> Engine::fingerprint_get(std::uint64_t fp) {
    if (!fingerprints_) return std::nullopt;
    return fingerprints_->get(fp);
}

void Engine::fingerprint_put(std::uint64_t fp, PackId pack) {
    if (fingerprints_) fingerprints_->put(fp, pack);
}

void Engine::fingerprint_release(std::uint64_t fp) {
    if (fingerprints_) fingerprints_->release(fp);
}

}  // namespace kvl
