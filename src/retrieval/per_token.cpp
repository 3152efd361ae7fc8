/*
 * Ranks stored cells by comparing query tokens with the cell's tokens and reducing the pair scores
 * to one number. An insert files the tokens as int8 rows in parallel arrays (eager mode) or as one
 * coded list per cell in store_ (lazy mode), and records owner, token count and centroid in
 * cells_, which stays sorted by id. A query may first be narrowed by centroid; then eager_scan
 * walks the rows, or the candidate paths score coded lists and turn to floats from store_.fetch
 * where codes cannot serve. The methods take no lock on cells_, the rows or the statistics, so
 * inserts and removes must not overlap queries.
 */
#include "retrieval/per_token.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

#include "core/parallel.hpp"
#include "retrieval/simd_distance.hpp"

namespace kvl {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Without a filter every owner passes, so the scans can use this one test whether or not an owner
// was given.
bool owner_matches(std::optional<OwnerId> filter, OwnerId owner) { return !filter || *filter == owner; }

// Scales dot products by 1/sqrt(dim), so 64 dimensions give 0.125. A dim of 0 would give infinity,
// which is why callers rule it out first.
float inv_sqrt_dim(std::size_t dim) { return 1.0f / std::sqrt(static_cast<float>(dim)); }

// Candidate counts are products of a setting and the caller's k, so a huge k must not wrap round
// to a small count: 2^62 times 8 would wrap to 0, but gives the largest size_t here.
std::size_t saturating_mul(std::size_t a, std::size_t b) {
    if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) return std::numeric_limits<std::size_t>::max();
    return a * b;
}

// Expects hits already sorted best first, since it simply cuts off the tail.
void keep_first(std::vector<Hit>& hits, std::size_t k) {
    if (hits.size() > k) hits.resize(k);
}

}  // namespace

namespace {

// The usual K is small: the best K found by insertion into a short sorted list, which rejects
// most values with one comparison, instead of a partial sort of every value.
constexpr std::size_t SMALL_TOP_K = 16;

// top_k_mean with the NaN scan already done by the caller.
float top_k_mean_known(std::vector<float>& scores, std::size_t K, bool has_nan) {
    // A cell without scores ranks behind every finite score.
    if (scores.empty()) return -std::numeric_limits<float>::infinity();
    // K is clamped to 1..scores.size(), so K = 0 averages the single best score, and a cell with
    // fewer pairs than K averages all it has.
    const std::size_t m = std::min(std::max<std::size_t>(K, 1), scores.size());
    if (!has_nan && m <= SMALL_TOP_K) {
        // best[0..m) descending; the same values the partial sort puts first, summed in the
        // same (descending) order.
        float best[SMALL_TOP_K];
        std::size_t have = 0;
        for (float v : scores) {
            // With m = 2 and scores 0.2, 0.9, 0.5, 0.7 the list goes [0.2], [0.9, 0.2], [0.9,
            // 0.5], [0.9, 0.7], and the mean is 0.8. Once the list is full a value must beat its
            // last entry to get in, so ties leave it unchanged. Comparisons with NaN are false, so
            // the list could not be kept in order with one present.
            if (have == m && !(v > best[m - 1])) continue;
            // A list still filling grows by one slot; a full one gives up its last slot, which
            // holds the smallest value.
            std::size_t at = have < m ? have++ : m - 1;
            while (at > 0 && best[at - 1] < v) {
                best[at] = best[at - 1];
                --at;
            }
            best[at] = v;
        }
        float sum = 0.0f;
        for (std::size_t i = 0; i < m; ++i) sum += best[i];
        return sum / static_cast<float>(m);
    }
    const auto mid = scores.begin() + static_cast<std::ptrdiff_t>(m);
    // NaN only arises from non-finite keys; without it a plain comparison is a valid ordering
    // and much cheaper than the NaN-aware one.
    if (has_nan) {
        std::partial_sort(scores.begin(), mid, scores.end(), [](float a, float b) { return score_before(a, b); });
    } else {
        std::partial_sort(scores.begin(), mid, scores.end(), std::greater<float>());
    }
    // Only the first m places are in order after the partial sort and the rest is shuffled, so the
    // pair layout of scores is lost to the caller.
    float sum = 0.0f;
    for (std::size_t i = 0; i < m; ++i) sum += scores[i];
    return sum / static_cast<float>(m);
}

}  // namespace

// Takes the best pair score of each query token and averages these over the query tokens.
// query_major tells the layout: for pairs 1, 4, 2, 3 and n_q = 2, true reads the rows (1, 4) and
// (2, 3) and gives (4 + 3) / 2 = 3.5, while false reads the columns (1, 2) and (4, 3) and gives (2
// + 4) / 2 = 3. A wrong flag therefore changes the score without any error.
float max_sim(std::span<const float> pairs, std::size_t n_q, bool query_major) {
    if (n_q == 0 || pairs.empty()) return -std::numeric_limits<float>::infinity();
    const std::size_t n_t = pairs.size() / n_q;
    if (n_t == 0) return -std::numeric_limits<float>::infinity();
    float sum = 0.0f;
    for (std::size_t q = 0; q < n_q; ++q) {
        // Starting from a real pair instead of a fixed minimum lets score_before alone decide
        // between values, NaN included.
        float best = query_major ? pairs[q * n_t] : pairs[q];
        for (std::size_t t = 1; t < n_t; ++t) {
            const float v = query_major ? pairs[q * n_t + t] : pairs[t * n_q + q];
            if (score_before(v, best)) best = v;
        }
        sum += best;
    }
    return sum / static_cast<float>(n_q);
}

// Turns gathered pair scores into the cell's score by the configured rule. The layout flag matters
// to MaxSim alone, as the top-K mean ignores which token a score came from; the top-K mean may
// also reorder pairs.
float PerTokenRetriever::cell_score(std::vector<float>& pairs, std::size_t n_q, bool query_major) const {
    if (scoring_rule() == ScoringRule::MaxSim) return max_sim(pairs, n_q, query_major);
    return top_k_mean(pairs, config_.top_k_mean);
}

// Scans for NaN, the one value unequal to itself, because the insertion route in top_k_mean_known
// is open only to lists without it.
float top_k_mean(std::vector<float>& scores, std::size_t K) {
    bool has_nan = false;
    for (float v : scores) has_nan |= v != v;
    return top_k_mean_known(scores, K, has_nan);
}

// Scores one cell on floats. scratch is resized and overwritten with n_q * n_t pair scores, query
// token by query token, so a caller can pass the same buffer for cell after cell: 2 query tokens
// and 3 stored ones fill 6 places, those of the second query token from index 3. dim must not be
// 0, and an empty weights span means no reweighting.
float score_cell(std::span<const float> query_tokens, std::span<const float> stored, std::size_t dim, float s,
                 std::span<const float> weights, std::size_t top_k, std::vector<float>& scratch, ScoringRule rule) {
    const std::size_t n_q = query_tokens.size() / dim;
    const std::size_t n_t = stored.size() / dim;
    const auto dot_rows = simd::active().dot_f32_rows;
    scratch.resize(n_q * n_t);
    bool has_nan = false;
    for (std::size_t i = 0; i < n_q; ++i) {
        float* out = scratch.data() + i * n_t;
        // One query token against all stored tokens: the rows kernel shares the query's loads
        // across tokens and equals dot_f32 per token bit for bit.
        dot_rows(query_tokens.data() + i * dim, stored.data(), n_t, dim, out);
        if (!weights.empty()) {
            for (std::size_t j = 0; j < n_t; ++j) out[j] = out[j] * s * weights[j];
        } else {
            for (std::size_t j = 0; j < n_t; ++j) out[j] *= s;
        }
        // Checked after scaling and weighting, so that a NaN created by either step, such as
        // infinity times a zero weight, is seen too.
        for (std::size_t j = 0; j < n_t; ++j) has_nan |= out[j] != out[j];
    }
    if (rule == ScoringRule::MaxSim) return max_sim(scratch, n_q, /*query_major=*/true);
    return top_k_mean_known(scratch, top_k, has_nan);
}

// A missing pooled store is replaced by a private one, so pooled_ starts out non-null. Eager mode
// overrides the configured tier capacity with the default, once for store_ and once in config_, so
// that the two agree.
PerTokenRetriever::PerTokenRetriever(PerTokenConfig config, std::shared_ptr<PooledStore> pooled)
    : config_(config), pooled_(pooled ? std::move(pooled) : std::make_shared<PooledStore>()),
      store_(config.eager ? DEFAULT_INT8_TIER_CAPACITY : config.int8_tier_capacity, config.decoded_cache_capacity) {
    if (config_.eager) config_.int8_tier_capacity = DEFAULT_INT8_TIER_CAPACITY;
}

// Binary search over cells_, which insert_view keeps sorted by id. The pointer refers into the
// vector and is good only until the next insert or remove; shortlist_indices also turns it into an
// index by subtracting cells_.data().
const PerTokenRetriever::CellEntry* PerTokenRetriever::find_cell(CellId cell_id) const {
    auto it = std::lower_bound(cells_.begin(), cells_.end(), cell_id,
                               [](const CellEntry& e, CellId id) { return e.cell_id < id; });
    return it != cells_.end() && it->cell_id == cell_id ? &*it : nullptr;
}

std::optional<std::size_t> PerTokenRetriever::cell_token_count(CellId cell_id) const {
    const CellEntry* e = find_cell(cell_id);
    return e ? std::optional<std::size_t>(e->token_count) : std::nullopt;
}

// Tells two cases apart: nothing for an unknown cell, and an empty vector for a known cell that
// has neither a slot nor an odd centroid. The result is a copy, independent of later changes to
// the store.
std::optional<std::vector<float>> PerTokenRetriever::centroid(CellId cell_id) const {
    const CellEntry* e = find_cell(cell_id);
    if (e == nullptr) return std::nullopt;
    if (e->slot == PooledStore::NO_SLOT) {
        auto it = odd_pooled_.find(cell_id);
        return it != odd_pooled_.end() ? it->second : std::vector<float>();
    }
    const std::span<const float> v = pooled_->vector(e->slot);
    return std::vector<float>(v.begin(), v.end());
}

// NO_SLOT can mean an unknown cell or a known one whose centroid lives in odd_pooled_;
// cell_token_count tells which.
PooledStore::Slot PerTokenRetriever::centroid_slot(CellId cell_id) const {
    const CellEntry* e = find_cell(cell_id);
    return e ? e->slot : PooledStore::NO_SLOT;
}

// Slotted centroids share the store's width, so only the odd ones have to be measured one by one.
std::size_t PerTokenRetriever::centroid_width(const CellEntry& e) const {
    if (e.slot != PooledStore::NO_SLOT) return pooled_->width().value_or(0);
    auto it = odd_pooled_.find(e.cell_id);
    return it != odd_pooled_.end() ? it->second.size() : 0;
}

std::optional<PerTokenRetriever::CentroidInfo> PerTokenRetriever::centroid_info(CellId cell_id) const {
    const CellEntry* e = find_cell(cell_id);
    if (e == nullptr) return std::nullopt;
    return CentroidInfo{e->owner, centroid_width(*e)};
}

// Counts tokens, not cells: one row per token in eager mode, a running total kept by insert_view
// and remove in lazy mode.
std::size_t PerTokenRetriever::len() const { return config_.eager ? row_cells_.size() : lazy_token_total_; }

// Uses capacity, not size, so that memory held but not filled is included; the codes need no
// factor because each takes one byte.
std::size_t PerTokenRetriever::eager_row_bytes() const {
    return row_codes_.capacity() + row_scales_.capacity() * sizeof(float) + row_cells_.capacity() * sizeof(CellId) +
           row_owners_.capacity() * sizeof(OwnerId);
}

// --- insert and remove ---------------------------------------------------------------------

namespace {

// The matrix takes dim * dim floats, so memory grows with the square: a width of 1000 means
// 1,000,000 floats, about 4 MB. Above the limit there is no matrix, and covariance then returns
// nothing.
std::optional<std::vector<float>> zero_second_moment(std::size_t dim) {
    if (dim > MAX_SECOND_MOMENT_DIM) return std::nullopt;
    return std::vector<float>(dim * dim, 0.0f);
}

}  // namespace

// Makes the accumulators fit tokens of this width before any is added. A new width discards the
// sums, the count and the moments of the old one, since vectors of different lengths cannot be
// summed. The second branch creates a matrix that is wanted but absent or of the wrong size.
void PerTokenRetriever::prepare_statistics(std::size_t dim) {
    if (dim != stats_dim_) {
        stats_dim_ = dim;
        token_sum_.assign(dim, 0.0f);
        token_count_ = 0;
        if (collect_second_moment_) second_moment_ = zero_second_moment(dim);
        reset_moment_tokens();
        whitening_.reset();
    } else if (collect_second_moment_ && (!second_moment_ || second_moment_->size() != dim * dim)) {
        second_moment_ = zero_second_moment(dim);
        // A fresh matrix of zeros holds no tokens, so its own sum and count must start at zero
        // with it.
        reset_moment_tokens();
    }
}

// t must hold at least stats_dim_ values; insert_view compares the length before calling. The
// matrix gains the outer product of t with itself: for t = (1, 2) it adds the rows (1, 2) and (2,
// 4).
void PerTokenRetriever::add_to_statistics(std::span<const float> t) {
    for (std::size_t i = 0; i < stats_dim_; ++i) token_sum_[i] += t[i];
    ++token_count_;
    if (collect_second_moment_ && second_moment_ && second_moment_->size() == stats_dim_ * stats_dim_) {
        float* m = second_moment_->data();
        for (std::size_t i = 0; i < stats_dim_; ++i) {
            const float ti = t[i];
            float* row = m + i * stats_dim_;
            for (std::size_t j = 0; j < stats_dim_; ++j) row[j] += ti * t[j];
        }
        // Kept apart from token_sum_ because the matrix may have started later; covariance needs
        // the mean of just the tokens that the matrix has seen.
        for (std::size_t i = 0; i < stats_dim_; ++i) moment_sum_[i] += t[i];
        ++moment_count_;
    }
}

void PerTokenRetriever::reset_moment_tokens() {
    moment_sum_.assign(stats_dim_, 0.0f);
    moment_count_ = 0;
}

// Stores a key whose centroid still has to be worked out. Invalid and empty keys are ignored
// without any change. The slot from add is held by this call, insert_view acquires it again for
// the cell, and this call's hold is released on both the normal and the throwing route, so that a
// failed insert does not keep the slot occupied.
void PerTokenRetriever::insert(CellId cell_id, OwnerId owner, std::span<const float> key) {
    const KeyView view = KeyView::parse(key);
    if (!view.is_valid() || view.token_dim() == 0) return;
    const std::vector<float> pooled = *pooled_vector(view);
    const PooledStore::Slot slot = pooled_->add(pooled);
    try {
        insert_view(cell_id, owner, view, pooled, slot);
    } catch (...) {
        pooled_->release(slot);
        throw;
    }
    pooled_->release(slot);
}

// Reuses the caller's centroid and slot instead of computing them again. A slot number means
// something only in the store that issued it, so a centroid from another store goes through
// insert. The caller's own hold on the slot is left alone.
void PerTokenRetriever::insert_pooled(CellId cell_id, OwnerId owner, std::span<const float> key,
                                      const std::optional<PooledKey>& pooled) {
    if (!pooled || pooled->store != pooled_.get()) return insert(cell_id, owner, key);
    const KeyView view = KeyView::parse(key);
    if (!view.is_valid() || view.token_dim() == 0) return;
    insert_view(cell_id, owner, view, pooled->vector, pooled->slot);
}

// Does the common work of both inserts: statistics, token storage, then the cell table. view must
// be valid with a non-zero token width. slot must stay held by the caller until this returns, or
// be NO_SLOT, in which case the centroid is copied into odd_pooled_.
void PerTokenRetriever::insert_view(CellId cell_id, OwnerId owner, const KeyView& view,
                                    std::span<const float> pooled, PooledStore::Slot slot) {
    const std::size_t dim = view.token_dim();
    // The first key fixes this width; candidate_path answers queries of another width with no
    // hits.
    if (!token_dim_) token_dim_ = dim;

    // Has to precede the token loop, which adds to the statistics.
    prepare_statistics(dim);
    std::shared_ptr<Int8GroupTokenList> encoded;
    if (!config_.eager) {
        encoded = std::make_shared<Int8GroupTokenList>();
        encoded->reserve(view.n_tokens(), *token_dim_);
    } else if (row_cells_.empty() && row_width_ == 0) {
        // Taken from the first key and kept even when remove later empties the rows.
        row_width_ = dim;
    }
    for (std::size_t t = 0; t < view.n_tokens(); ++t) {
        const std::span<const float> token = view.token(t);
        if (token.size() == stats_dim_) add_to_statistics(token);
        if (config_.eager) {
            // Rows of another width would break the row-major layout; they are never matched
            // anyway, so none is kept.
            if (token.size() != row_width_) continue;
            // Each token appends to four parallel arrays: row r owns row_width_ codes starting at
            // r * row_width_, and entry r in each of the other three. remove and eager_scan rely
            // on all four staying in step.
            const QuantizedVector q = quantize_i8(token);
            row_codes_.insert(row_codes_.end(), q.codes.begin(), q.codes.end());
            row_scales_.push_back(q.scale);
            row_cells_.push_back(cell_id);
            row_owners_.push_back(owner);
        } else {
            encoded->append(token, *token_dim_);
        }
    }
    if (!config_.eager) {
        store_.tier_put(cell_id, std::move(encoded));
        lazy_token_total_ += view.n_tokens();
    }
    // Floats decoded from an earlier key of this cell would no longer match what was just stored.
    store_.decoded_remove(cell_id);

    auto it = std::lower_bound(cells_.begin(), cells_.end(), cell_id,
                               [](const CellEntry& e, CellId id) { return e.cell_id < id; });
    // A known cell keeps its place in the table and takes the new owner and centroid. A centroid
    // lives either in a slot or in odd_pooled_, never in both, so moving to one gives up the
    // other.
    if (it != cells_.end() && it->cell_id == cell_id) {
        it->token_count += view.n_tokens();
        it->owner = owner;
        if (slot == PooledStore::NO_SLOT) {
            odd_pooled_[cell_id].assign(pooled.begin(), pooled.end());
        } else {
            odd_pooled_.erase(cell_id);
            pooled_->acquire(slot);
        }
        // The old slot is released only after the new one is acquired; if both are the same slot,
        // it is never without a holder in between.
        pooled_->release(it->slot);
        it->slot = slot;
    } else {
        // Ids usually arrive ascending, so this is an append at the end. Room first, so that
        // nothing below can fail once the slot is taken.
        const auto at = it - cells_.begin();
        // at is an index because reserve moves the entries and invalidates the iterator. Capacity
        // goes from 0 to 64 and then doubles, so a long run of inserts reallocates rarely.
        if (cells_.size() == cells_.capacity()) cells_.reserve(std::max<std::size_t>(64, 2 * cells_.capacity()));
        if (slot == PooledStore::NO_SLOT) {
            odd_pooled_[cell_id].assign(pooled.begin(), pooled.end());
        } else {
            pooled_->acquire(slot);
        }
        cells_.insert(cells_.begin() + at, CellEntry{cell_id, owner, view.n_tokens(), slot});
    }
}

// Takes a cell out of the rows, the tier and the table. The token sum, count and moments are not
// reduced, so corpus_mean and covariance still reflect its tokens.
void PerTokenRetriever::remove(CellId cell_id) {
    if (config_.eager) {
        // Closes the gaps in place: out is the next free row and never passes r, so a copy cannot
        // overwrite a row not yet read. With rows of cells 5, 7, 5, 8 and cell 5 removed, rows 1
        // and 3 move to 0 and 1 and the arrays shrink to two rows.
        std::size_t out = 0;
        for (std::size_t r = 0; r < row_cells_.size(); ++r) {
            if (row_cells_[r] == cell_id) continue;
            if (out != r) {
                std::copy_n(row_codes_.begin() + static_cast<std::ptrdiff_t>(r * row_width_), row_width_,
                            row_codes_.begin() + static_cast<std::ptrdiff_t>(out * row_width_));
                row_scales_[out] = row_scales_[r];
                row_cells_[out] = row_cells_[r];
                row_owners_[out] = row_owners_[r];
            }
            ++out;
        }
        row_codes_.resize(out * row_width_);
        row_scales_.resize(out);
        row_cells_.resize(out);
        row_owners_.resize(out);
    }
    store_.tier_remove(cell_id);
    auto it = std::lower_bound(cells_.begin(), cells_.end(), cell_id,
                               [](const CellEntry& e, CellId id) { return e.cell_id < id; });
    if (it != cells_.end() && it->cell_id == cell_id) {
        // The minimum keeps the unsigned total from wrapping below zero.
        if (!config_.eager) lazy_token_total_ -= std::min(lazy_token_total_, it->token_count);
        if (it->slot == PooledStore::NO_SLOT) odd_pooled_.erase(cell_id);
        pooled_->release(it->slot);
        cells_.erase(it);
    }
}

// --- prefilter -----------------------------------------------------------------------------

std::optional<std::vector<std::size_t>> PerTokenRetriever::shortlist_indices(const KeyView& query, std::size_t k,
                                                                             std::optional<OwnerId> owner) const {
    // Returning nothing means that no shortlist was made and callers consider every cell, whereas
    // an empty list means that they visit none. Tables up to the threshold are scanned whole.
    if (cells_.size() <= config_.prefilter_threshold) return std::nullopt;
    const std::optional<std::vector<float>> q = pooled_vector(query);
    if (!q || q->empty()) return std::nullopt;
    const std::size_t d = q->size();
    // Both counts grow with k but do not fall below the configured minimum: with a minimum of 100
    // and 8 per k, k = 5 asks for 100 and k = 50 for 400.
    const std::size_t want = std::max(config_.prefilter_min_candidates, saturating_mul(config_.prefilter_candidates_per_k, k));
    const std::size_t graph_want = std::max(config_.prefilter_min_candidates,
                                            saturating_mul(config_.graph_candidates_per_k, k));
    // A shortlist as long as the table is the whole table: nothing for the source to save.
    if (source_ != nullptr && graph_want < cells_.size()) {
        // Once the source gives an answer it is final, even an empty list; only when it gives none
        // does the centroid scan below run. Ids that are not in the table are dropped, and the
        // rest is sorted and made unique, so that callers visit a cell once and in table order.
        if (auto ids = source_->candidates(*q, graph_want, owner)) {
            std::vector<std::size_t> out;
            out.reserve(ids->size());
            for (CellId id : *ids) {
                if (const CellEntry* e = find_cell(id)) out.push_back(static_cast<std::size_t>(e - cells_.data()));
            }
            std::sort(out.begin(), out.end());
            out.erase(std::unique(out.begin(), out.end()), out.end());
            return out;
        }
    }
    const float r = inv_sqrt_dim(d);
    const auto dot = simd::active().dot_f32;

    struct Scored {
        float score;
        std::size_t index;
    };
    std::vector<Scored> scored;
    scored.reserve(cells_.size());
    // Every centroid of the store's width in one pass of the rows kernel over the store (bit for
    // bit dot_f32 per row); the few odd ones one by one.
    std::vector<float> slot_dots;
    // If the store's width differs from the query's, slot_dots stays empty and slotted cells are
    // left out below. The products are indexed by slot, not by cell, so cells with the same slot
    // read the same one.
    if (pooled_->width() == d && pooled_->slot_count() > 0) {
        slot_dots.resize(pooled_->slot_count());
        simd::active().dot_f32_rows(q->data(), pooled_->data(), pooled_->slot_count(), d, slot_dots.data());
    }
    for (std::size_t i = 0; i < cells_.size(); ++i) {
        const CellEntry& e = cells_[i];
        if (!owner_matches(owner, e.owner)) continue;
        if (e.slot != PooledStore::NO_SLOT) {
            if (!slot_dots.empty()) scored.push_back({slot_dots[e.slot] * r, i});
        } else if (auto odd = odd_pooled_.find(e.cell_id); odd != odd_pooled_.end() && odd->second.size() == d) {
            scored.push_back({dot(q->data(), odd->second.data(), d) * r, i});
        }
    }
    // scored can be shorter than want, since cells of other owners or with centroids of another
    // width were not added.
    const std::size_t n = std::min({want, cells_.size(), scored.size()});
    // Selecting by (score, then table order) picks exactly the first n of a stable sort by score.
    if (n < scored.size()) {
        // nth_element leaves the best n in front in no particular order. The index as tie-breaker
        // makes the choice among equal scores definite, and the sort by index further down
        // restores table order.
        std::nth_element(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(n), scored.end(),
                         [](const Scored& a, const Scored& b) {
                             if (score_before(a.score, b.score)) return true;
                             if (score_before(b.score, a.score)) return false;
                             return a.index < b.index;
                         });
        scored.resize(n);
    }
    std::vector<std::size_t> out;
    out.reserve(scored.size());
    for (const Scored& s : scored) out.push_back(s.index);
    std::sort(out.begin(), out.end());
    return out;
}

// Gives the ids behind shortlist_indices and passes on its distinction between no shortlist and an
// empty one. An invalid key has no pooled vector and so yields no shortlist.
std::optional<std::vector<CellId>> PerTokenRetriever::shortlist(std::span<const float> key, std::size_t k,
                                                                std::optional<OwnerId> owner) const {
    auto idx = shortlist_indices(KeyView::parse(key), k, owner);
    if (!idx) return std::nullopt;
    std::vector<CellId> ids;
    ids.reserve(idx->size());
    for (std::size_t i : *idx) ids.push_back(cells_[i].cell_id);
    return ids;
}

// --- scoring -------------------------------------------------------------------------------

std::vector<float> PerTokenRetriever::reweight_factors(std::span<const float> tokens, std::size_t dim,
                                                       const std::optional<std::vector<float>>& mean) const {
    // An empty result tells the scorers to apply no weights; it is returned when there is no mean
    // or its width differs.
    if (!mean || mean->size() != dim || dim == 0) return {};
    const auto dot = simd::active().dot_f32;
    const float mean_norm = std::sqrt(dot(mean->data(), mean->data(), dim));
    const std::size_t n = tokens.size() / dim;
    std::vector<float> w(n, 1.0f);
    for (std::size_t t = 0; t < n; ++t) {
        const float* x = tokens.data() + t * dim;
        // Tokens near the corpus mean count less: one along the mean has cosine 1 and weight 0,
        // one at right angles to it weight 1, and one opposite to it weight 2.
        const float cosine = dot(x, mean->data(), dim) / (std::sqrt(dot(x, x, dim)) * mean_norm);
        // A zero or non-finite token or mean has no direction: leave its scores unweighted.
        if (std::isfinite(cosine)) w[t] = 1.0f - cosine;
    }
    return w;
}

std::vector<Hit> PerTokenRetriever::retrieve_with(std::span<const float> key, std::size_t k,
                                                  std::optional<OwnerId> owner, const CellSet* restriction,
                                                  const KeyLoader* loader) const {
    // The loader decides the path. Without one only eager rows can answer, so a lazy retriever
    // returns no hits.
    if (loader != nullptr) return candidate_path(key, k, owner, restriction, *loader);
    return eager_scan(key, k, owner);
}

std::vector<Hit> PerTokenRetriever::retrieve(std::span<const float> key, std::size_t k,
                                             std::optional<OwnerId> owner) const {
    return eager_scan(key, k, owner);
}

namespace {

// The query's tokens in the int8 tier's codec, so that cells are scored on their stored codes
// with integer group dot products instead of being decoded to floats first.
struct CodedQuery {
    Int8GroupTokenList list;
    std::size_t n_tokens = 0;
    // Scales are kept per group, not per token: the scale of token i and group g is at i * groups
    // + g.
    std::size_t groups = 0;
    simd::LaneQueryBuffer lanes;  // the same codes side by side, for the fused kernel
};

// Nothing when a query value is not finite: such a query keeps the float path, whose results
// on infinities and NaN the coded path would not reproduce.
std::optional<CodedQuery> code_query(const KeyView& query, std::size_t dim) {
    for (float v : query.tokens()) {
        if (!std::isfinite(v)) return std::nullopt;
    }
    CodedQuery c;
    c.n_tokens = query.n_tokens();
    // Rounds up, so a width that is not a multiple of the group size gets one more, partly filled
    // group.
    c.groups = (dim + INT8_GROUP_SIZE - 1) / INT8_GROUP_SIZE;
    c.list.reserve(c.n_tokens, dim);
    for (std::size_t t = 0; t < c.n_tokens; ++t) c.list.append(query.token(t), dim);
    // The kernels step through codes and scales with one fixed stride per token, so a list that is
    // not uniform in dim cannot be used.
    if (!c.list.uniform(dim)) return std::nullopt;
    c.lanes = simd::lay_out_lanes(c.list.codes(), c.list.scales(), c.n_tokens, c.groups);
    return c;
}

static_assert(INT8_GROUP_SIZE == simd::kDotGroup, "the group kernel's width is the tier's group size");

// Pair scores of a coded query against a cell's coded tokens, query-major as in score_cell:
// pairs[i * n_t + j] = s * sum over groups g, ascending, of
// float(exact group dot) * (query scale[i][g] * stored scale[j][g]).
void coded_pairs(const CodedQuery& q, const Int8GroupTokenList& cell, float s, std::vector<std::int32_t>& sums,
                 std::vector<float>& pairs) {
    const std::size_t n_t = cell.size(), groups = q.groups;
    // One integer per query token, stored token and group, with the group running fastest: for 3
    // stored tokens and 4 groups, the pair (1, 2) starts at (1 * 3 + 2) * 4 = 20.
    sums.resize(q.n_tokens * n_t * groups);
    simd::active().dot_i8_groups(q.list.codes(), q.n_tokens, cell.codes(), n_t, groups, sums.data());
    pairs.resize(q.n_tokens * n_t);
    const float* qs = q.list.scales();
    const float* ts = cell.scales();
    for (std::size_t i = 0; i < q.n_tokens; ++i) {
        std::size_t j = 0;
#if defined(__SSE2__)
        // Four pairs at a time, four groups at a time: the products are transposed so that each
        // lane adds its own pair's groups in ascending order, the same additions as the loop
        // below, so both give the same bits. SSE2 has no fused multiply-add to change that.
        if (groups % 4 == 0) {
            const __m128 sv = _mm_set1_ps(s);
            // j carries on into the scalar loop: of 10 stored tokens, 0 to 7 are handled here and
            // 8 and 9 below.
            for (; j + 4 <= n_t; j += 4) {
                __m128 acc = _mm_setzero_ps();
                for (std::size_t g = 0; g < groups; g += 4) {
                    const __m128 qv = _mm_loadu_ps(qs + i * groups + g);
                    // Before the transpose m[u] holds the products of pair j + u for groups g to g
                    // + 3. Afterwards m[0] holds group g of all four pairs, m[1] group g + 1, and
                    // so on.
                    __m128 m[4];
                    for (std::size_t u = 0; u < 4; ++u) {
                        const std::int32_t* d = sums.data() + (i * n_t + j + u) * groups + g;
                        const __m128 dv = _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d)));
                        m[u] = _mm_mul_ps(dv, _mm_mul_ps(qv, _mm_loadu_ps(ts + (j + u) * groups + g)));
                    }
                    _MM_TRANSPOSE4_PS(m[0], m[1], m[2], m[3]);
                    // The nesting fixes the order of the additions; regrouping them would change
                    // the rounding and break the match with the scalar loop.
                    acc = _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_add_ps(acc, m[0]), m[1]), m[2]), m[3]);
                }
                _mm_storeu_ps(pairs.data() + i * n_t + j, _mm_mul_ps(sv, acc));
            }
        }
#endif
        for (; j < n_t; ++j) {
            const std::int32_t* d = sums.data() + (i * n_t + j) * groups;
            float acc = 0.0f;
            // The two scales are multiplied with each other first, as in the vector branch;
            // another grouping could round differently.
            for (std::size_t g = 0; g < groups; ++g) acc += static_cast<float>(d[g]) * (qs[i * groups + g] * ts[j * groups + g]);
            pairs[i * n_t + j] = s * acc;
        }
    }
}

// A cell's score on its codes: the fused kernel where it applies, else the pair scores one by
// one and the rule over them (the same bits either way).
float coded_score(const PerTokenRetriever& r, const CodedQuery& q, const Int8GroupTokenList& cell, float s,
                  std::vector<std::int32_t>& sums, std::vector<float>& pairs) {
    const bool sim = r.scoring_rule() == ScoringRule::MaxSim;
    float score = 0.0f;
    // A true return means that score is set; on false the two scratch buffers come into use.
    if (simd::active().coded_cell_score(q.lanes.view(), cell.codes(), cell.scales(), cell.size(), s, sim,
                                        r.config().top_k_mean, &score))
        return score;
    coded_pairs(q, cell, s, sums, pairs);
    return r.cell_score(pairs, q.n_tokens, true);
}

// Starts loading a cell's codes and scales while the one before is scored: scoring them takes
// about as long as fetching them from memory, so the whole cell (up to 8 KiB) is asked for.
void prefetch_codes(const Int8TierEntry& e, std::size_t dim) {
    // Entries are null for cells that are not in the tier.
    if (!e || e->size() == 0) return;
    const std::size_t groups = (dim + INT8_GROUP_SIZE - 1) / INT8_GROUP_SIZE;
    const std::size_t bytes = std::min<std::size_t>(e->size() * groups * INT8_GROUP_SIZE, 8192);
    const char* p = reinterpret_cast<const char*>(e->codes());
    // Steps of 64 bytes, so a full request of 8192 bytes issues 128 prefetches.
    for (std::size_t at = 0; at < bytes; at += 64) __builtin_prefetch(p + at);
    __builtin_prefetch(e->scales());
}

}  // namespace

// Ranks cells for one query in four steps: shortlist by centroid, collect the cells that pass
// owner and restriction, score each, then sort and cut to k. A cell is scored on its codes if
// query and tier entry allow it, otherwise on floats from store_.fetch. profile may be null, and
// then no times or counts are taken. Queries that are empty, invalid or of another width give an
// empty result, not an error.
std::vector<Hit> PerTokenRetriever::candidate_path(std::span<const float> key, std::size_t k,
                                                   std::optional<OwnerId> owner, const CellSet* restriction,
                                                   const KeyLoader& loader, CandidateProfile* profile) const {
    if (key.empty() || cells_.empty() || k == 0) return {};
    const KeyView query = KeyView::parse(key);
    if (!query.is_valid() || !token_dim_ || *token_dim_ == 0) return {};
    const std::size_t dim = *token_dim_;
    if (query.token_dim() != dim) return {};
    const float s = inv_sqrt_dim(dim);

    Clock::time_point t0;
    if (profile) t0 = Clock::now();
    const std::optional<std::vector<std::size_t>> short_idx = shortlist_indices(query, k, owner);
    if (profile) profile->prefilter_seconds += seconds_since(t0);

    std::optional<std::vector<float>> mean;
    if (token_reweighting()) mean = corpus_mean();
    // Reweighting needs every stored token as floats; it keeps the decoding path.
    const std::optional<CodedQuery> coded = mean ? std::nullopt : code_query(query, dim);

    // The visited cells in table order, then their tier entries under one lock.
    std::vector<const CellEntry*> visit;
    // Both routes below filter through this. The restriction is applied after the shortlist was
    // chosen, so it can leave fewer than k cells. The pointers into cells_ hold because nothing in
    // this const method changes the table.
    auto want = [&](const CellEntry& e) {
        if (!owner_matches(owner, e.owner)) return;
        if (restriction && restriction->count(e.cell_id) == 0) return;
        visit.push_back(&e);
    };
    if (short_idx) {
        visit.reserve(short_idx->size());
        for (std::size_t i : *short_idx) want(cells_[i]);
    } else {
        for (const CellEntry& e : cells_) want(e);
    }
    Clock::time_point tf;
    if (profile) tf = Clock::now();
    std::vector<Int8TierEntry> entries;
    // entries runs parallel to visit, so entry v belongs to visit[v]. Without a coded query it
    // stays empty and each cell takes the float route.
    if (coded) {
        std::vector<CellId> ids;
        ids.reserve(visit.size());
        for (const CellEntry* e : visit) ids.push_back(e->cell_id);
        store_.tier_get_many(ids, entries);
    }
    if (profile) profile->fetch_seconds += seconds_since(tf);

    std::vector<Hit> hits;
    hits.reserve(visit.size());
    std::vector<float> pairs;
    std::vector<std::int32_t> sums;
    for (std::size_t v = 0; v < visit.size(); ++v) {
        const CellEntry& e = *visit[v];
        if (coded) {
            // Two steps: the list's header four cells ahead, so that its code pointers are at
            // hand when its codes are asked for two cells ahead.
            if (v + 4 < entries.size() && entries[v + 4]) __builtin_prefetch(entries[v + 4].get());
            if (v + 2 < entries.size()) prefetch_codes(entries[v + 2], dim);
            const Int8TierEntry& entry = entries[v];
            if (entry && entry->uniform(dim)) {
                Clock::time_point ts;
                if (profile) ts = Clock::now();
                hits.push_back(
                    {e.cell_id, e.owner, coded_score(*this, *coded, *entry, s, sums, pairs)});
                if (profile) {
                    profile->scoring_seconds += seconds_since(ts);
                    ++profile->candidates;
                    profile->pair_scores += coded->n_tokens * entry->size();
                }
                continue;
            }
        }
        // Not in the tier in this dimension (or a query the coded path does not take): the
        // decoded cache or storage, scored on floats.
        Clock::time_point tl;
        if (profile) tl = Clock::now();
        const TokenBuffer tokens = store_.fetch(e.cell_id, &loader, dim);
        Clock::time_point ts;
        if (profile) {
            ts = Clock::now();
            profile->fetch_seconds += std::chrono::duration<double>(ts - tl).count();
            ++profile->candidates;
        }
        // A cell whose tokens cannot be had is left out of the hits, though the profile has
        // already counted it as a candidate.
        if (!tokens) continue;
        const std::vector<float> w = reweight_factors(*tokens, dim, mean);
        const float score = score_cell(query.tokens(), *tokens, dim, s, w, config_.top_k_mean, pairs, scoring_rule());
        hits.push_back({e.cell_id, e.owner, score});
        if (profile) {
            profile->scoring_seconds += seconds_since(ts);
            profile->pair_scores += query.n_tokens() * (tokens->size() / dim);
        }
    }
    Clock::time_point tsort;
    if (profile) tsort = Clock::now();
    // The sort has to come before the cut; its time is booked as scoring.
    sort_hits(hits);
    keep_first(hits, k);
    if (profile) profile->scoring_seconds += seconds_since(tsort);
    return hits;
}

// Cells are shared between queries only on the loader route; without a loader the base class
// handles the batch.
std::vector<std::vector<Hit>> PerTokenRetriever::retrieve_batch(std::span<const StageQuery> queries,
                                                                 const KeyLoader* loader) const {
    if (loader != nullptr) return candidate_path_batch(queries, *loader);
    return RetrievalStage::retrieve_batch(queries, loader);
}

namespace {
// Batches with at least this many (cell, query) scorings are scored by two threads.
constexpr std::size_t PARALLEL_BATCH_SCORINGS = 4096;
}  // namespace

// Answers many queries with one walk over the cell table, so that a cell is fetched once per group
// of queries and not once per query. For each group it builds the visit lists, inverts them into a
// list of queries per cell, scans, and then sorts and cuts each query's hits. Results stand at the
// query's own position, and a query that is skipped keeps an empty list.
std::vector<std::vector<Hit>> PerTokenRetriever::candidate_path_batch(std::span<const StageQuery> queries,
                                                                      const KeyLoader& loader) const {
    std::vector<std::vector<Hit>> out(queries.size());
    if (cells_.empty() || !token_dim_ || *token_dim_ == 0) return out;
    const std::size_t dim = *token_dim_;
    const float s = inv_sqrt_dim(dim);
    std::optional<std::vector<float>> mean;
    if (token_reweighting()) mean = corpus_mean();

    // Queries go in groups so that the visit lists and the unsorted hits of a very large batch
    // are not all held at once.
    constexpr std::size_t GROUP = 64;
    std::vector<KeyView> views;
    std::vector<std::optional<CodedQuery>> coded;  // per member, as candidate_path codes it
    std::vector<std::size_t> members;             // query index of each group member
    std::vector<std::size_t> start;               // per cell: first slot in `wanting`
    std::vector<std::uint32_t> wanting;           // group members visiting each cell, ascending
    for (std::size_t g0 = 0; g0 < queries.size(); g0 += GROUP) {
        const std::size_t g1 = std::min(queries.size(), g0 + GROUP);
        views.clear();
        coded.clear();
        members.clear();
        // The cells each query visits, as candidate_path chooses them: its shortlist, or every
        // cell of its owner.
        std::vector<std::optional<std::vector<std::size_t>>> lists;
        // members, views, coded and lists grow in step, so index m means the same query in all
        // four; a skipped query gets no m.
        for (std::size_t q = g0; q < g1; ++q) {
            const StageQuery& sq = queries[q];
            if (sq.key.empty() || sq.k == 0) continue;
            const KeyView view = KeyView::parse(sq.key);
            if (!view.is_valid() || view.token_dim() != dim) continue;
            members.push_back(q);
            views.push_back(view);
            coded.push_back(mean ? std::nullopt : code_query(view, dim));
            lists.push_back(shortlist_indices(view, sq.k, sq.owner));
        }
        if (members.empty()) continue;
        // Turns visits per query into visits per cell by counting. If member 0 visits cells 0 and
        // 2 of three and member 1 visits cell 2, counting puts start at 0, 1, 0, 2, the running
        // sum makes it 0, 1, 1, 3, and wanting becomes 0, 0, 1. The visitors of cell i are then at
        // start[i] up to, but not including, start[i + 1].
        start.assign(cells_.size() + 1, 0);
        // Runs twice, to count and then to fill, and must report the same visits both times, or
        // the fill would write outside the room counted for a cell.
        auto for_each_visit = [&](auto&& f) {
            for (std::size_t m = 0; m < members.size(); ++m) {
                const std::optional<OwnerId> owner = queries[members[m]].owner;
                if (lists[m]) {
                    for (std::size_t i : *lists[m])
                        if (owner_matches(owner, cells_[i].owner)) f(i, m);
                } else {
                    for (std::size_t i = 0; i < cells_.size(); ++i)
                        if (owner_matches(owner, cells_[i].owner)) f(i, m);
                }
            }
        };
        for_each_visit([&](std::size_t i, std::size_t) { ++start[i + 1]; });
        for (std::size_t i = 0; i < cells_.size(); ++i) start[i + 1] += start[i];
        wanting.resize(start.back());
        {
            // The fill advances a copy of the start positions, because scan still needs start
            // itself.
            std::vector<std::size_t> fill(start.begin(), start.end() - 1);
            for_each_visit([&](std::size_t i, std::size_t m) { wanting[fill[i]++] = static_cast<std::uint32_t>(m); });
        }
        // Scores the cells of [begin, end) for the members visiting them, in table order, so that
        // every query gathers its hits in the order candidate_path does.
        auto scan = [&](std::size_t begin, std::size_t end, std::vector<std::vector<Hit>>& hits) {
            // These buffers belong to the call, so two scans can run at the same time; start and
            // wanting are only read.
            std::vector<float> pairs;
            std::vector<std::int32_t> sums;
            for (std::size_t i = begin; i < end; ++i) {
                if (start[i] == start[i + 1]) continue;
                const CellEntry& e = cells_[i];
                const Int8TierEntry entry = mean ? nullptr : store_.tier_get(e.cell_id);
                const bool on_codes = entry && entry->uniform(dim);
                TokenBuffer tokens;
                // Marks the attempt, not its success, so a cell that cannot be fetched is not
                // tried again for the next query in the group.
                bool fetched = false;
                std::vector<float> w;
                for (std::size_t slot = start[i]; slot < start[i + 1]; ++slot) {
                    const std::size_t m = wanting[slot];
                    if (on_codes && coded[m]) {
                        hits[m].push_back({e.cell_id, e.owner,
                                           coded_score(*this, *coded[m], *entry, s, sums, pairs)});
                        continue;
                    }
                    if (!fetched) {
                        fetched = true;
                        tokens = store_.fetch(e.cell_id, &loader, dim);
                        if (tokens) w = reweight_factors(*tokens, dim, mean);
                    }
                    if (!tokens) continue;
                    const float score = score_cell(views[m].tokens(), *tokens, dim, s, w, config_.top_k_mean, pairs, scoring_rule());
                    hits[m].push_back({e.cell_id, e.owner, score});
                }
            }
        };
        // With enough work, a helper thread takes the upper half of the table (by number of
        // scorings); its hits follow the lower half's, which keeps table order.
        std::vector<std::vector<Hit>> lower(members.size()), upper(members.size());
        const std::size_t total = wanting.size();
        std::size_t cut = cells_.size();
        // cut becomes the first cell whose start reaches half the scorings. For two cells with
        // start 0, 3000, 5000 the half is 2500 and cut is 1, which gives 3000 and 2000 scorings.
        // If no cell starts that late, cut is the end of the table and nothing is split.
        if (total >= PARALLEL_BATCH_SCORINGS && std::thread::hardware_concurrency() > 1)
            cut = static_cast<std::size_t>(std::lower_bound(start.begin(), start.end() - 1, total / 2) - start.begin());
        // The halves write to separate hit lists, so they need no lock between them. An unsplit
        // table leaves the second scan an empty range.
        run_pair(
            cut < cells_.size(), [&] { scan(0, cut, lower); }, [&] { scan(cut, cells_.size(), upper); });
        for (std::size_t m = 0; m < members.size(); ++m) {
            std::vector<Hit>& hits = out[members[m]];
            hits = std::move(lower[m]);
            hits.insert(hits.end(), upper[m].begin(), upper[m].end());
            sort_hits(hits);
            keep_first(hits, queries[members[m]].k);
        }
    }
    return out;
}

// Scores the eligible int8 rows against all query tokens and gathers the results per cell. It
// needs no loader, as the rows themselves hold the tokens. The query must have the row width, and
// its tokens go through the same quantize_i8 as the rows did.
std::vector<Hit> PerTokenRetriever::eager_scan(std::span<const float> key, std::size_t k,
                                               std::optional<OwnerId> owner) const {
    if (key.empty() || row_cells_.empty() || k == 0) return {};
    const KeyView query = KeyView::parse(key);
    if (!query.is_valid()) return {};
    if (query.token_dim() != row_width_) return {};
    std::vector<QuantizedVector> qs;
    qs.reserve(query.n_tokens());
    for (std::size_t i = 0; i < query.n_tokens(); ++i) qs.push_back(quantize_i8(query.token(i)));

    // Unset means that all cells are allowed, whereas an empty set allows none.
    std::optional<CellSet> allowed;
    if (auto idx = shortlist_indices(query, k, owner)) {
        allowed.emplace();
        for (std::size_t i : *idx) allowed->insert(cells_[i].cell_id);
    }
    const float s = token_dim_ && *token_dim_ != 0 ? inv_sqrt_dim(*token_dim_) : 1.0f;
    std::optional<std::vector<float>> mean;
    if (token_reweighting()) mean = corpus_mean();
    const auto dot = simd::active().dot_i8;
    const std::size_t width = row_width_;
    // Rows above the chunk limit go through dot_i8 on spans; the others call the kernel directly.
    const bool chunked = width > simd::kDotI8ChunkMax;

    struct Gathered {
        CellId cell_id;
        OwnerId owner;
        std::vector<float> scores;
    };
    std::vector<Gathered> gathered;
    // Rows of one cell need not be adjacent, for example after a second insert of the same id, so
    // this map finds the cell's place in gathered again.
    std::unordered_map<CellId, std::size_t> slot_of;
    std::vector<float> row_f32;
    CellId last_cell = 0;
    std::size_t last_slot = 0;
    // have_last is needed because 0, the starting value of last_cell, could be a real id.
    bool last_allowed = false, have_last = false;
    for (std::size_t r = 0; r < row_cells_.size(); ++r) {
        if (!owner_matches(owner, row_owners_[r])) continue;
        const CellId cell = row_cells_[r];
        // Rows of one cell are usually adjacent: look the cell up once per run.
        if (!have_last || cell != last_cell) {
            have_last = true;
            last_cell = cell;
            last_allowed = !allowed || allowed->count(cell) != 0;
            if (last_allowed) {
                auto [it, fresh] = slot_of.try_emplace(cell, gathered.size());
                if (fresh) {
                    gathered.push_back({cell, row_owners_[r], {}});
                    gathered.back().scores.reserve(8 * qs.size());
                }
                last_slot = it->second;
            }
        }
        if (!last_allowed) continue;
        const std::int8_t* codes = row_codes_.data() + r * width;
        const float row_scale = row_scales_[r];
        float w = 1.0f;
        // Rows are kept only as codes, so the weight is worked out from the approximate floats
        // that scale and codes give back.
        if (mean) {
            row_f32.resize(width);
            for (std::size_t i = 0; i < width; ++i) row_f32[i] = row_scale * static_cast<float>(codes[i]);
            const auto f = reweight_factors(row_f32, width, mean);
            if (!f.empty()) w = f[0];
        }
        auto& scores = gathered[last_slot].scores;
        // Appends one score per query token, so the scores run by stored token first, with the
        // pair (t, q) at t * n_q + q. The cell_score call below passes false for this layout, and
        // swapping the loops would break MaxSim.
        for (const QuantizedVector& qv : qs) {
            const float d = chunked ? dot_i8(qv.codes, std::span<const std::int8_t>(codes, width))
                                    : static_cast<float>(dot(qv.codes.data(), codes, width));
            float p = s * (row_scale * (qv.scale * d));
            if (mean) p *= w;
            scores.push_back(p);
        }
    }
    std::vector<Hit> hits;
    hits.reserve(gathered.size());
    // Scores were gathered row by row, every query token within a row.
    for (auto& g : gathered) hits.push_back({g.cell_id, g.owner, cell_score(g.scores, qs.size(), false)});
    sort_hits(hits);
    keep_first(hits, k);
    return hits;
}

// --- tokens and statistics -----------------------------------------------------------------

std::vector<std::vector<float>> PerTokenRetriever::cell_tokens(CellId cell_id, const KeyLoader* loader) const {
    std::vector<std::vector<float>> out;
    if (find_cell(cell_id) == nullptr || !token_dim_ || *token_dim_ == 0) return out;
    const std::size_t dim = *token_dim_;
    // With a loader the tokens come from store_.fetch. Without one only eager rows can supply
    // them, so lazy cells give an empty list.
    if (loader != nullptr) {
        const TokenBuffer buf = store_.fetch(cell_id, loader, dim);
        if (!buf) return out;
        // The bound on t + dim drops an incomplete last row: 10 floats with dim 4 give two tokens.
        for (std::size_t t = 0; t + dim <= buf->size(); t += dim) out.emplace_back(buf->begin() + t, buf->begin() + t + dim);
        return out;
    }
    for (std::size_t r = 0; r < row_cells_.size(); ++r) {
        if (row_cells_[r] != cell_id) continue;
        std::vector<float> row(row_width_);
        // Scale times code gives an approximation of the inserted float, not its exact value.
        for (std::size_t i = 0; i < row_width_; ++i) row[i] = row_scales_[r] * static_cast<float>(row_codes_[r * row_width_ + i]);
        out.push_back(std::move(row));
    }
    return out;
}

// Worked out from the running sum at each call. Before the first token there is no mean, and the
// scoring paths then apply no reweighting.
std::optional<std::vector<float>> PerTokenRetriever::corpus_mean() const {
    if (token_count_ == 0 || stats_dim_ == 0) return std::nullopt;
    const float inv = 1.0f / static_cast<float>(token_count_);
    std::vector<float> mean(token_sum_);
    for (float& v : mean) v *= inv;
    return mean;
}

// Starts the collection of second moments; further calls change nothing. Eager rows are replayed
// from their codes, so the matrix begins with the rows present, in quantised values. In lazy mode
// row_width_ stays 0, nothing is replayed, and collection begins with the next insert.
void PerTokenRetriever::enable_second_moment() {
    if (collect_second_moment_) return;
    collect_second_moment_ = true;
    const std::size_t d = stats_dim_;
    second_moment_ = zero_second_moment(d);
    reset_moment_tokens();
    if (second_moment_ && row_width_ == d) {
        std::vector<float> t(d);
        float* m = second_moment_->data();
        for (std::size_t r = 0; r < row_cells_.size(); ++r) {
            for (std::size_t i = 0; i < d; ++i) t[i] = row_scales_[r] * static_cast<float>(row_codes_[r * d + i]);
            for (std::size_t i = 0; i < d; ++i) {
                for (std::size_t j = 0; j < d; ++j) m[i * d + j] += t[i] * t[j];
            }
            for (std::size_t i = 0; i < d; ++i) moment_sum_[i] += t[i];
            ++moment_count_;
        }
    }
    whitening_.reset();
}

// Gives the d * d covariance of the tokens as a row-major matrix, or nothing for fewer than two
// tokens or a width above the matrix limit. Calling it turns collection on as a side effect, so
// later inserts also pay for the matrix update.
std::optional<std::vector<float>> PerTokenRetriever::covariance() {
    if (token_count_ <= 1 || stats_dim_ == 0) return std::nullopt;
    enable_second_moment();
    const std::size_t d = stats_dim_;
    if (!second_moment_ || second_moment_->size() != d * d) return std::nullopt;
    // The moment matrix covers only tokens seen while collection was on (in lazy mode, stored
    // tokens are not revisited when it starts). Mean and count must describe the same tokens,
    // or the result is not a covariance at all; when it covers every token this is the plain
    // corpus statistic.
    const bool covers_all = moment_count_ == token_count_;
    // A single covered token has no spread to measure.
    if (!covers_all && moment_count_ <= 1) return std::nullopt;
    const float n = static_cast<float>(covers_all ? token_count_ : moment_count_);
    const std::vector<float>& sum = covers_all ? token_sum_ : moment_sum_;
    std::vector<float> mu(d);
    for (std::size_t i = 0; i < d; ++i) mu[i] = sum[i] / n;
    std::vector<float> c(d * d);
    for (std::size_t i = 0; i < d; ++i) {
        // The mean of the products minus the product of the means, divided by n and not by n - 1.
        // In one dimension the tokens 1 and 3 give 10 / 2 - 2 * 2 = 1.
        for (std::size_t j = 0; j < d; ++j) c[i * d + j] = (*second_moment_)[i * d + j] / n - mu[i] * mu[j];
    }
    return c;
}

}  // namespace kvl
