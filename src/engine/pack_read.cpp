// Pack reads: candidates from the retrieval stages and the hot-key cache, grouped into packs,
// weighted by governance (or ranked by raw score alone, see ReadRanking), with their layers
// loaded; the fused, trace-boosted and by-id variants, the write with automatic linking, and
// find_packs, the read by meaning that loads no layer and changes nothing.
#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>

#include "engine/engine.hpp"
#include "engine/segment_key_loader.hpp"
#include "retrieval/key_view.hpp"

namespace kvl {

namespace {

// The sort is stable, so results with equal scores keep the order in which they were built.
void sort_by_score(std::vector<PackReadResult>& results) {
    std::stable_sort(results.begin(), results.end(),
                     [](const PackReadResult& a, const PackReadResult& b) { return score_before(a.score, b.score); });
}

}  // namespace

std::vector<Hit> Engine::candidate_cells(std::span<const float> query, std::size_t n,
                                         std::optional<OwnerId> owner, std::vector<Hit>* pipeline_answer) const {
    const SegmentKeyLoader loader(store_->segments());
    return index_.pack_candidates(query, n, owner, loader, pipeline_answer);
}

// Walks the sorted hits and keeps the first one of each pack, so a pack appears once, with that
// hit as its matched cell and raw score. With k = 2 and sorted hits A1, A2, B1, C1 the answer is A
// by A1 and B by B1, and C1 is never looked at. Hits without a pack are skipped and use up none of
// k.
std::vector<Engine::PackCandidate> Engine::group_into_packs(std::vector<Hit> hits, std::size_t k,
                                                            std::optional<OwnerId> owner) const {
    sort_hits(hits);
    std::vector<PackCandidate> out;
    const PackDirectory& packs = store_->packs();
    std::unordered_set<PackId> taken;
    for (const Hit& h : hits) {
        if (out.size() >= k) break;
        auto pack = packs.pack_of(h.cell_id);
        if (!pack) continue;
        // The pack's own owner, whichever stage produced the hit.
        const OwnerId pack_owner = packs.owner_of(*pack).value_or(h.owner);
        // Filtering comes before the pack is counted, so packs of other owners take no place among
        // the k.
        if (owner && pack_owner != *owner) continue;
        if (!taken.insert(*pack).second) continue;
        out.push_back({*pack, h.cell_id, pack_owner, h.score, *packs.cells(*pack)});
    }
    return out;
}

std::vector<Engine::PackCandidate> Engine::candidate_packs(std::span<const float> query, std::size_t want,
                                                           std::optional<OwnerId> owner,
                                                           std::vector<Hit>* pipeline_answer) const {
    const std::size_t cells = store_->cell_count();
    std::size_t n = want;
    for (;;) {
        std::vector<Hit> hits = candidate_cells(query, n, owner, pipeline_answer);
        pipeline_answer = nullptr;  // a batch's answer is for the first ask only
        const std::size_t got = hits.size();
        std::vector<PackCandidate> packs = group_into_packs(std::move(hits), want, owner);
        if (packs.size() >= want || got < n || n >= cells) return packs;
        n = sat_mul(n, 2);
    }
}

std::vector<PackReadResult> Engine::mem_read_pack(std::span<const float> query, std::size_t k,
                                                  std::optional<OwnerId> owner) const {
    return read_packs(query, k, owner, nullptr, read_ranking_);
}

std::vector<PackReadResult> Engine::read_packs(std::span<const float> query, std::size_t k,
                                               std::optional<OwnerId> owner, std::vector<Hit>* pipeline_answer,
                                               ReadRanking ranking) const {
    std::vector<PackReadResult> results;
    for (PackCandidate& c : candidate_packs(query, k, owner, pipeline_answer)) {
        PackReadResult r;
        r.pack_id = c.pack_id;
        r.owner = c.owner;
        r.layers = store_->load_layers(c.cells);
        AccessOutcome a = governance_.access(c.matched);
        r.score = ranking == ReadRanking::Similarity ? c.raw_score : (a.multiplier * a.recency) * c.raw_score;
        r.tier = a.tier;
        r.text = store_->text(c.pack_id);
        results.push_back(std::move(r));
    }
    sort_by_score(results);
    return results;
}

std::vector<std::vector<PackReadResult>> Engine::mem_read_pack_batch(const std::vector<BatchQuery>& queries) const {
    // The pipeline answers every per-token query of the batch in one pass (retrieval reads no
    // state that the reads change); then each query is finished in order, exactly as
    // mem_read_pack would, so governance sees the accesses in the same sequence.
    std::vector<StageQuery> asked;
    std::vector<std::size_t> slot(queries.size(), SIZE_MAX);
    for (std::size_t i = 0; i < queries.size(); ++i) {
        const BatchQuery& q = queries[i];
        if (q.k == 0 || !KeyView::parse(q.query).is_per_token()) continue;
        slot[i] = asked.size();
        asked.push_back({q.query, sat_mul(q.k, 4), q.owner});
    }
    const SegmentKeyLoader loader(store_->segments());
    std::vector<std::vector<Hit>> answers = index_.retrieve_batch(asked, loader);
    std::vector<std::vector<PackReadResult>> out;
    out.reserve(queries.size());
    for (std::size_t i = 0; i < queries.size(); ++i) {
        const BatchQuery& q = queries[i];
        out.push_back(read_packs(q.query, q.k, q.owner, slot[i] == SIZE_MAX ? nullptr : &answers[slot[i]],
                                 read_ranking_));
    }
    return out;
}

// Reciprocal rank fusion: runs one full pack read per query and ranks packs by the sum of 1 /
// (rrf_k + rank), so only positions count and not scores. Each of those reads records its own
// governance accesses, so a pack found by three queries is accessed three times.
std::vector<FusedPackResult> Engine::mem_read_multi_layer(const std::vector<std::vector<float>>& queries,
                                                          std::size_t k, std::optional<OwnerId> owner,
                                                          std::uint32_t rrf_k) const {
    if (queries.empty()) return {};
    // Reads twice as deep as k, so a pack that sits just below k in several lists can still win on
    // its sum.
    const std::size_t n = std::max<std::size_t>(sat_mul(k, 2), 1);
    std::map<PackId, FusedPackResult> fused;
    for (const auto& q : queries) {
        std::vector<PackReadResult> list = mem_read_pack(q, n, owner);
        for (std::size_t r = 0; r < list.size(); ++r) {
            // Ranks start at 1. With rrf_k = 60, a pack placed first in one list and third in
            // another gets 1/61 + 1/63, about 0.0323.
            double add = 1.0 / (static_cast<double>(rrf_k) + static_cast<double>(r + 1));
            auto [it, inserted] = fused.try_emplace(list[r].pack_id);
            // Layers, text and score come from the first list that holds the pack; later lists add
            // only to the sum. The id was read before this move, and a pack occurs once per list.
            if (inserted) it->second.result = std::move(list[r]);
            it->second.rrf_score += add;
        }
    }
    std::vector<FusedPackResult> out;
    out.reserve(fused.size());
    // Going through the map in id order before a stable sort means that equal sums are settled by
    // the lower pack id.
    for (auto& [_, f] : fused) out.push_back(std::move(f));  // ascending pack id
    std::stable_sort(out.begin(), out.end(),
                     [](const FusedPackResult& a, const FusedPackResult& b) { return a.rrf_score > b.rrf_score; });
    if (out.size() > k) out.resize(k);
    return out;
}

std::vector<PackReadResult> Engine::mem_read_pack_with_trace_boost(std::span<const float> query, std::size_t k,
                                                                   std::optional<OwnerId> owner,
                                                                   float boost_factor) const {
    const std::size_t n = std::max<std::size_t>(sat_mul(k, 5), 10);
    std::vector<PackReadResult> results;
    for (PackCandidate& c : candidate_packs(query, n, owner)) {
        const float links = static_cast<float>(pack_links(c.pack_id).size());
        PackReadResult r;
        r.pack_id = c.pack_id;
        r.owner = c.owner;
        r.layers = store_->load_layers(c.cells);
        AccessOutcome a = governance_.access(c.matched);
        const float boosted = c.raw_score * (boost_factor * links + 1.0f);
        r.score = read_ranking_ == ReadRanking::Similarity ? boosted : (boosted * a.recency) * a.multiplier;
        r.tier = a.tier;
        r.text = store_->text(c.pack_id);
        results.push_back(std::move(r));
    }
    sort_by_score(results);
    if (results.size() > k) results.resize(k);
    return results;
}

std::vector<PackReadResult> Engine::mem_read_pack_with_trace_boost_and_follow(std::span<const float> query,
                                                                              std::size_t k,
                                                                              std::optional<OwnerId> owner,
                                                                              float boost_factor) const {
    // Follows links one step only, from the packs in this list. The linked ones are appended after
    // them without another sort, so the output may be longer than k.
    std::vector<PackReadResult> results = mem_read_pack_with_trace_boost(query, k, owner, boost_factor);
    std::unordered_set<PackId> in_results;
    for (const auto& r : results) in_results.insert(r.pack_id);
    // Gathered apart from results, because appending while looping over that vector would
    // invalidate the loop. The set also merges a pack linked from several results.
    std::set<PackId> linked;  // appended in ascending pack id
    for (const auto& r : results)
        for (PackId p : pack_links(r.pack_id))
            if (!in_results.count(p)) linked.insert(p);
    for (PackId p : linked) {
        try {
            results.push_back(load_pack_by_id(p));
        } catch (const Error&) {
            // A linked pack that cannot be loaded is simply missing from the output.
        }
    }
    return results;
}

std::vector<PackMatch> Engine::find_packs(std::span<const float> query, std::size_t k,
                                          std::optional<OwnerId> owner) const {
    std::vector<PackMatch> out;
    // candidate_packs gives them best raw score first, which is this read's order.
    for (const PackCandidate& c : candidate_packs(query, k, owner)) {
        PackMatch m;
        m.pack_id = c.pack_id;
        m.owner = c.owner;
        m.score = c.raw_score;
        // The weighting mem_read_pack's own access would give, so that the two agree at the
        // same moment; the tier reported is the one the entry holds now. One look at the entry
        // for both, since concurrent reads may boost it.
        const std::optional<GovernanceValues> now = governance_.get(c.matched);
        const AccessOutcome a = now ? access_preview(*now) : AccessOutcome{};
        m.weighted_score = (a.multiplier * a.recency) * c.raw_score;
        m.tier = now ? now->tier : Tier::Draft;
        m.text = store_->text(c.pack_id);
        m.matched_cell = c.matched;
        out.push_back(std::move(m));
    }
    return out;
}

// An unknown pack throws before governance is touched. Otherwise the access is recorded on the key
// cell, as there is no matched cell here.
PackReadResult Engine::load_pack_by_id(PackId pack) const {
    const PackDirectory& packs = store_->packs();
    auto key = packs.key_cell(pack);
    if (!key) throw Error::pack_not_found(pack);
    PackReadResult r;
    r.pack_id = pack;
    r.owner = packs.owner_of(pack).value_or(0);
    r.layers = store_->load_layers(*packs.cells(pack));
    AccessOutcome a = governance_.access(*key);
    // Without a query there is no similarity, so the raw score is 0 and the product is 0 for
    // finite weights.
    r.score = a.recency * 0.0f * a.multiplier;
    r.tier = a.tier;
    r.text = store_->text(pack);
    return r;
}

PackRowsResult Engine::load_pack_rows(PackId pack, const CutRequest& req) const {
    const PackDirectory& packs = store_->packs();
    auto key = packs.key_cell(pack);
    if (!key) throw Error::pack_not_found(pack);
    PackRowsResult r;
    r.pack_id = pack;
    r.owner = packs.owner_of(pack).value_or(0);
    r.layers = store_->load_value_cuts(*packs.cells(pack), req);
    r.tier = governance_.access(*key).tier;
    return r;
}

AutoLinkResult Engine::mem_write_pack_with_auto_link(PackWrite w, float threshold) {
    claim_writer();
    std::vector<PackId> targets;
    if (store_->packs().size() > 0) {
        // The threshold is a governed score whatever the read ranking.
        for (const auto& r : read_packs(w.retrieval_key, 1, w.owner, nullptr, ReadRanking::Governed))
            if (r.score >= threshold) targets.push_back(r.pack_id);
    }
    AutoLinkResult out;
    out.pack_id = mem_write_pack(std::move(w));
    // A byte budget may have evicted a target to make room for the new pack.
    std::erase_if(targets, [&](PackId t) { return !pack_exists(t); });
    for (PackId t : targets) add_pack_edge(out.pack_id, t, EdgeType::Follows);
    out.linked = std::move(targets);
    return out;
}

}  // namespace kvl
