/*
 * Indexes each key as one pooled vector in a reference-counted store and ranks cells against a
 * query by running it through the stages in order. On insert, the pipeline adds the vector once,
 * each stage is offered it as a `PooledKey`, and the pipeline then drops its own reference, so a
 * slot lives on only through the stages' references. On retrieval, every stage is asked for more
 * hits than wanted; the answers are merged by cell id, sorted by score and cut to k. The mean-pool
 * stage here scores the whole store in one kernel call and then picks the best entries. The
 * helpers at the top turn environment text into a `PerTokenConfig`.
 */
#include "retrieval/pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "retrieval/key_view.hpp"
#include "retrieval/simd_distance.hpp"

namespace kvl {

std::optional<std::size_t> parse_int8_tier_capacity(const char* text) {
    if (text == nullptr) return std::nullopt;
    const char* p = text;
    // Only one sign is skipped: a lone "+" then fails the empty check below, and "++5" fails the
    // digit test.
    if (*p == '+') ++p;
    if (*p == '\0') return std::nullopt;
    std::size_t value = 0;
    for (; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return std::nullopt;
        const std::size_t digit = static_cast<std::size_t>(*p - '0');
        // Tested before multiplying, since unsigned overflow would wrap silently. With a 64-bit
        // size_t, value 1844674407370955161 accepts digit 5, which gives exactly the maximum, but
        // digit 6 lowers the bound to 1844674407370955160 and is refused.
        if (value > (std::numeric_limits<std::size_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    // Catches "0" and "000" alike; leading zeros are otherwise harmless, so "007" gives 7.
    if (value == 0) return std::nullopt;
    return value;
}

bool parse_per_token_eager(const char* text) {
    return text != nullptr && (std::strcmp(text, "true") == 0 || std::strcmp(text, "1") == 0);
}

PerTokenConfig per_token_config_from_env() {
    PerTokenConfig cfg;
    // Unset and malformed text both end in the default, with no error reported.
    cfg.int8_tier_capacity = parse_int8_tier_capacity(std::getenv(ENV_INT8_TIER_CAPACITY)).value_or(DEFAULT_INT8_TIER_CAPACITY);
    cfg.eager = parse_per_token_eager(std::getenv(ENV_PER_TOKEN_EAGER));
    // In eager mode the int8 tier is unused and keeps its default capacity.
    if (cfg.eager) cfg.int8_tier_capacity = DEFAULT_INT8_TIER_CAPACITY;
    return cfg;
}

// --- mean-pool stage -------------------------------------------------------------------------

MeanPoolRetriever::MeanPoolRetriever(std::shared_ptr<PooledStore> pooled)
    : pooled_(pooled ? std::move(pooled) : std::make_shared<PooledStore>()) {}

// The odd copy and the growth of the table, the steps that allocate, come before push_back. A
// throw from them leaves entries_ without the new entry, and the slot reference still belongs to
// the caller, which must release it.
void MeanPoolRetriever::append(CellId cell_id, OwnerId owner, std::span<const float> pooled, PooledStore::Slot slot) {
    std::unique_ptr<std::vector<float>> odd;
    if (slot == PooledStore::NO_SLOT) odd = std::make_unique<std::vector<float>>(pooled.begin(), pooled.end());
    if (entries_.size() == entries_.capacity()) entries_.reserve(std::max<std::size_t>(64, 2 * entries_.capacity()));
    entries_.push_back({cell_id, owner, slot, std::move(odd)});
}

void MeanPoolRetriever::insert(CellId cell_id, OwnerId owner, std::span<const float> key) {
    const std::optional<std::vector<float>> pooled = pooled_vector(key);
    // A key that yields no pooled vector gets no entry here, so this stage can never return that
    // cell for it.
    if (!pooled) return;
    const PooledStore::Slot slot = pooled_->add(*pooled);
    try {
        append(cell_id, owner, *pooled, slot);
    } catch (...) {
        // The slot may be NO_SLOT here, as it may in remove, so release has to accept that value.
        pooled_->release(slot);
        throw;
    }
}

void MeanPoolRetriever::insert_pooled(CellId cell_id, OwnerId owner, std::span<const float> key,
                                      const std::optional<PooledKey>& pooled) {
    if (!pooled) return;
    // A slot number means something only in the store that issued it. For a key pooled into
    // another store, insert pools the key again and adds it to this one.
    if (pooled->store != pooled_.get()) return insert(cell_id, owner, key);
    // The entry's own reference, taken only once the entry is sure to be appended.
    if (entries_.size() == entries_.capacity()) entries_.reserve(std::max<std::size_t>(64, 2 * entries_.capacity()));
    if (pooled->slot != PooledStore::NO_SLOT) pooled_->acquire(pooled->slot);
    try {
        append(cell_id, owner, pooled->vector, pooled->slot);
    } catch (...) {
        pooled_->release(pooled->slot);
        throw;
    }
}

// Compacts in place in one pass over the table. Removing A from A B A C moves B to 0 and C to 1,
// leaves out at 2, and the resize cuts the tail.
void MeanPoolRetriever::remove(CellId cell_id) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].cell_id == cell_id) {
            // Entry has no destructor that gives its reference back, so it must be released by
            // hand before the entry is overwritten or cut off.
            pooled_->release(entries_[i].slot);
            continue;
        }
        if (out != i) entries_[out] = std::move(entries_[i]);
        ++out;
    }
    entries_.resize(out);
}

std::vector<Hit> MeanPoolRetriever::retrieve(std::span<const float> key, std::size_t k,
                                             std::optional<OwnerId> owner) const {
    const std::optional<std::vector<float>> q = pooled_vector(key);
    // An empty query would score every empty entry -0 * infinity: treat it as no query.
    if (!q || q->empty() || k == 0) return {};
    const std::size_t d = q->size();
    // One factor for slot and odd vectors alike, so their scores can be ranked together; d = 64
    // gives 0.125. The check above rules out d = 0 and a division by zero.
    const float r = 1.0f / std::sqrt(static_cast<float>(d));
    const auto dot = simd::active().dot_f32;
    // Every row of the store in one pass of the rows kernel, bit for bit dot_f32 per row.
    std::vector<float> slot_dots;
    // If the query's width is not the store's, slot_dots stays empty and the loop below skips
    // every entry that has a slot; only odd vectors of the query's width can then match.
    if (pooled_->width() == d && pooled_->slot_count() > 0) {
        slot_dots.resize(pooled_->slot_count());
        simd::active().dot_f32_rows(q->data(), pooled_->data(), pooled_->slot_count(), d, slot_dots.data());
    }
    // A small k keeps its best while scoring, by insertion into a short sorted list (an equal
    // score never passes an earlier entry: the order of a stable sort), instead of every hit.
    constexpr std::size_t SMALL_K = 64;
    const bool bounded = k <= SMALL_K;
    std::vector<Hit> hits;
    if (bounded) hits.reserve(k);
    auto offer = [&](const Hit& h) {
        if (!bounded) {
            hits.push_back(h);
            return;
        }
        // back() is valid because k is at least 1 here. With k = 2 and scores 0.9, 0.5, a new 0.5
        // is dropped as a tie, while 0.7 goes on to overwrite the 0.5.
        if (hits.size() == k && !score_before(h.score, hits.back().score)) return;
        // Opens a place at the end only while the list is short; once it is full, the last hit is
        // the one overwritten, so the size never passes the reserved k.
        if (hits.size() < k) hits.push_back(h);
        std::size_t at = hits.size() - 1;
        while (at > 0 && score_before(h.score, hits[at - 1].score)) {
            hits[at] = hits[at - 1];
            --at;
        }
        hits[at] = h;
    };
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const Entry& e = entries_[i];
        if (owner && e.owner != *owner) continue;
        if (e.slot != PooledStore::NO_SLOT) {
            if (!slot_dots.empty()) offer({e.cell_id, e.owner, slot_dots[e.slot] * r});
        } else if (e.odd && e.odd->size() == d) {
            offer({e.cell_id, e.owner, dot(q->data(), e.odd->data(), d) * r});
        }
    }
    if (bounded) return hits;
    // Only the best k are needed: select them, then sort those (sort_hits is stable, and the
    // selection breaks ties by table order, so the result is that of sorting everything).
    if (hits.size() > k) {
        std::vector<std::size_t> order(hits.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end(),
                         [&](std::size_t a, std::size_t b) {
                             if (score_before(hits[a].score, hits[b].score)) return true;
                             if (score_before(hits[b].score, hits[a].score)) return false;
                             return a < b;
                         });
        order.resize(k);
        // nth_element leaves the chosen indices in no useful order. Sorting them restores table
        // order, which the stable sort_hits needs to keep equal scores in insertion order.
        std::sort(order.begin(), order.end());
        std::vector<Hit> best;
        best.reserve(k);
        for (std::size_t i : order) best.push_back(hits[i]);
        hits = std::move(best);
    }
    sort_hits(hits);
    if (hits.size() > k) hits.resize(k);
    return hits;
}

// Cells that an earlier stage already answered may come back from here; retrieve_from drops them
// by id.
std::vector<Hit> MeanPoolRetriever::retrieve_with(std::span<const float> key, std::size_t k,
                                                  std::optional<OwnerId> owner, const CellSet*,
                                                  const KeyLoader*) const {
    return retrieve(key, k, owner);
}

// --- pipeline --------------------------------------------------------------------------------

RetrievalPipeline::RetrievalPipeline(const PerTokenConfig& config) : pooled_(std::make_shared<PooledStore>()) {
    stages_.push_back(std::make_unique<PerTokenRetriever>(config, pooled_));
    auto mean_pool = std::make_unique<MeanPoolRetriever>(pooled_);
    // Taken before the move. Moving the unique_ptr, or growing stages_ later, does not move the
    // retriever itself, so the pointer stays valid as long as the stage is kept.
    mean_pool_ = mean_pool.get();
    stages_.push_back(std::move(mean_pool));
}

namespace {

// Saturates instead of wrapping: k = 10 asks for 20, and a k above half the maximum asks for the
// maximum.
std::size_t overfetched(std::size_t k) {
    return k > std::numeric_limits<std::size_t>::max() / RetrievalPipeline::OVERFETCH
               ? std::numeric_limits<std::size_t>::max()
               : k * RetrievalPipeline::OVERFETCH;
}

}  // namespace

std::vector<Hit> RetrievalPipeline::retrieve(std::span<const float> key, std::size_t k,
                                             std::optional<OwnerId> owner, const KeyLoader* loader) const {
    if (k == 0) return {};
    return retrieve_from(key, k, owner, loader, nullptr);
}

std::vector<Hit> RetrievalPipeline::retrieve_from(std::span<const float> key, std::size_t k,
                                                  std::optional<OwnerId> owner, const KeyLoader* loader,
                                                  std::vector<Hit>* first_answer) const {
    std::vector<Hit> hits;
    const std::size_t ask = overfetched(k);
    CellSet seen;
    bool first = true;
    for (const auto& stage : stages_) {
        if (stage->is_empty()) continue;
        // A given first_answer must come from the first non-empty stage, asked for overfetched(k)
        // hits without a restriction, because it stands in for exactly that call. It is moved
        // from, so the caller's vector is used up.
        const std::vector<Hit> answer = first && first_answer != nullptr
                                            ? std::move(*first_answer)
                                            : stage->retrieve_with(key, ask, owner, seen.empty() ? nullptr : &seen, loader);
        first = false;
        for (const Hit& h : answer) {
            // Drops repeats within one answer as well as across stages, which matters because a
            // cell inserted twice has two mean-pool entries. The first hit seen wins, so an
            // earlier stage's score stands even if a later stage scores the cell higher.
            if (seen.insert(h.cell_id).second) hits.push_back(h);
        }
        // Counts distinct cells, not raw hits: for k = 5, ten hits over four cells still send the
        // query to the next stage.
        if (hits.size() >= k) break;
    }
    // Stages are appended one after another, so a later stage's hit can outrank an earlier one;
    // sorting must come before the cut to k.
    sort_hits(hits);
    if (hits.size() > k) hits.resize(k);
    return hits;
}

std::vector<std::vector<Hit>> RetrievalPipeline::retrieve_batch(std::span<const StageQuery> queries,
                                                                const KeyLoader* loader) const {
    std::vector<std::vector<Hit>> out(queries.size());
    // Must pick the same stage that retrieve_from treats as first, since that stage's answers are
    // handed to it.
    auto first = std::find_if(stages_.begin(), stages_.end(), [](const auto& s) { return !s->is_empty(); });
    if (first == stages_.end()) return out;
    std::vector<StageQuery> asked;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < queries.size(); ++i) {
        if (queries[i].k == 0) continue;
        asked.push_back({queries[i].key, overfetched(queries[i].k), queries[i].owner});
        // Maps the compacted batch back to the caller's positions. For k values 3, 0, 5 the stage
        // is asked for 6 and 10, index is {0, 2}, and answers[1] ends up in out[2]; out[1] stays
        // empty.
        index.push_back(i);
    }
    std::vector<std::vector<Hit>> answers = (*first)->retrieve_batch(asked, loader);
    for (std::size_t j = 0; j < index.size(); ++j) {
        const StageQuery& q = queries[index[j]];
        out[index[j]] = retrieve_from(q.key, q.k, q.owner, loader, &answers[j]);
    }
    return out;
}

void RetrievalPipeline::insert(CellId cell_id, OwnerId owner, std::span<const float> key) {
    insert(cell_id, owner, key, pooled_vector(key));
}

void RetrievalPipeline::insert(CellId cell_id, OwnerId owner, std::span<const float> key,
                               const std::optional<std::vector<float>>& pooled) {
    std::optional<PooledKey> pk;
    if (pooled) pk = PooledKey{*pooled, pooled_->add(*pooled), pooled_.get()};
    // The add's reference is the pipeline's while the stages take theirs; it is dropped after,
    // so a vector no stage kept frees its slot again.
    struct Drop {
        // As a destructor this runs after the loop over the stages, and also when one of them
        // throws.
        PooledStore& store;
        PooledStore::Slot slot;
        ~Drop() { store.release(slot); }
    } drop{*pooled_, pk ? pk->slot : PooledStore::NO_SLOT};
    // Stages are called even when pk is empty: the mean-pool stage then returns at once, and the
    // others decide for themselves what to do with the raw key.
    for (auto& s : stages_) s->insert_pooled(cell_id, owner, key, pk);
}

void RetrievalPipeline::remove(CellId cell_id) {
    for (auto& s : stages_) s->remove(cell_id);
}

// Asks each stage rather than assuming a position in the list. The pointer is borrowed from
// stages_.
PerTokenRetriever* RetrievalPipeline::per_token() {
    for (auto& s : stages_) {
        if (PerTokenRetriever* p = s->as_per_token()) return p;
    }
    return nullptr;
}

const PerTokenRetriever* RetrievalPipeline::per_token() const {
    for (const auto& s : stages_) {
        if (const PerTokenRetriever* p = s->as_per_token()) return p;
    }
    return nullptr;
}

}  // namespace kvl
