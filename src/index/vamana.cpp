#include "index/vamana.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/file.hpp"
#include "retrieval/key_view.hpp"
#include "retrieval/simd_distance.hpp"

namespace kvl {

namespace {

using NodeIndex = VamanaIndex::NodeIndex;

// Orders scores with NaN below everything, so that heaps and sorts keep a strict weak ordering
// whatever the vectors hold.
inline float rank(float s) { return std::isnan(s) ? -std::numeric_limits<float>::infinity() : s; }

// Whether (s1, n1) ranks before (s2, n2): higher score first, on equal scores the lower node.
inline bool before(float s1, std::uint32_t n1, float s2, std::uint32_t n2) {
    const float r1 = rank(s1), r2 = rank(s2);
    return r1 > r2 || (r1 == r2 && n1 < n2);
}

// The visited set of one search: a stamp per node, equal to the search's epoch once visited. A
// new search only bumps the epoch, so nothing is cleared between searches. One per thread:
// searches run concurrently under the engine's shared guard.
struct Visited {
    std::vector<std::uint32_t> stamp;
    std::uint32_t epoch = 0;

    void start(std::size_t n) {
        if (stamp.size() < n) stamp.resize(n, 0);
        if (++epoch == 0) {  // wrapped: old stamps could match again
            std::fill(stamp.begin(), stamp.end(), 0);
            epoch = 1;
        }
    }
    // True when the node was not visited yet in this search (and now is).
    bool visit(std::size_t node) {
        if (stamp[node] == epoch) return false;
        stamp[node] = epoch;
        return true;
    }
};

// A search's beam: the L best nodes found so far, and which one to expand next (the best not
// expanded yet). Two forms that expand the same nodes in the same order and keep the same L:
// one sorted array for the beams reads use, where an insertion moves a few KiB at most, and a
// pair of heaps whose insertions stay logarithmic for very wide beams.
constexpr std::size_t kSortedBeamMax = 512;

struct Beamed {
    float score;
    std::uint32_t node;
    bool expanded;
};

// Best first, each marked once expanded. A node pushed out of the L best would only come up for
// expansion after all of them, when the search is over, so it is simply dropped. (Both forms
// take the index's scored-node type, which is private to it.)
template <class Scored>
class SortedBeam {
public:
    SortedBeam(std::vector<Beamed>& slots, std::size_t L) : slots_(slots), L_(L) {
        slots_.clear();
        slots_.reserve(L + 1);
    }
    bool takes(float s, std::uint32_t node) const {
        return slots_.size() < L_ || before(s, node, slots_.back().score, slots_.back().node);
    }
    void insert(float s, std::uint32_t node) {
        const auto at = std::lower_bound(slots_.begin(), slots_.end(), Beamed{s, node, false},
                                         [](const Beamed& a, const Beamed& b) { return before(a.score, a.node, b.score, b.node); });
        next_ = std::min(next_, static_cast<std::size_t>(at - slots_.begin()));
        slots_.insert(at, Beamed{s, node, false});
        if (slots_.size() > L_) slots_.pop_back();
    }
    bool pop_next(Scored& c) {
        while (next_ < slots_.size() && slots_[next_].expanded) ++next_;
        if (next_ == slots_.size()) return false;
        slots_[next_].expanded = true;
        c = {slots_[next_].score, slots_[next_].node};
        return true;
    }
    void results(std::vector<Scored>& best) const {
        best.reserve(slots_.size());
        for (const Beamed& b : slots_) best.push_back({b.score, b.node});
    }

private:
    std::vector<Beamed>& slots_;
    std::size_t L_;
    std::size_t next_ = 0;  // no unexpanded node before this position
};

// frontier: max-heap of the nodes not expanded yet; best: min-heap (worst on top) of the L best.
template <class Scored>
class HeapBeam {
    static bool worse(const Scored& a, const Scored& b) { return before(a.score, a.node, b.score, b.node); }
    static bool better(const Scored& a, const Scored& b) { return before(b.score, b.node, a.score, a.node); }

public:
    explicit HeapBeam(std::size_t L) : L_(L) { best_.reserve(L + 1); }
    bool takes(float s, std::uint32_t node) const {
        return best_.size() < L_ || before(s, node, best_.front().score, best_.front().node);
    }
    void insert(float s, std::uint32_t node) {
        frontier_.push_back({s, node});
        std::push_heap(frontier_.begin(), frontier_.end(), better);
        best_.push_back({s, node});
        std::push_heap(best_.begin(), best_.end(), worse);
        if (best_.size() > L_) {
            std::pop_heap(best_.begin(), best_.end(), worse);
            best_.pop_back();
        }
    }
    bool pop_next(Scored& c) {
        if (frontier_.empty()) return false;
        std::pop_heap(frontier_.begin(), frontier_.end(), better);
        c = frontier_.back();
        frontier_.pop_back();
        // Nothing left in the frontier can improve a full list of the L best.
        return !(best_.size() == L_ && before(best_.front().score, best_.front().node, c.score, c.node));
    }
    void results(std::vector<Scored>& best) {
        std::sort(best_.begin(), best_.end(), worse);
        best = std::move(best_);
    }

private:
    std::size_t L_;
    std::vector<Scored> frontier_, best_;
};

struct SearchScratch {
    Visited visited;
    std::vector<Beamed> beam;
    std::vector<std::uint32_t> fresh;  // the unvisited neighbours of the node being expanded
    std::vector<std::int8_t> query_codes;
    std::vector<std::pair<float, std::uint32_t>> seed_pick;
    std::vector<std::int32_t> seed_dots;  // the query's dot with each seed
    // A prune's candidate vectors side by side, and one row's dot products with them.
    std::vector<float> prune_rows;
    std::vector<float> prune_dots;
};

// Seeds a search starts from, at most.
constexpr std::size_t kSeedStarts = 8;
// The seed sample is thinned (every other one dropped) once it holds more than this.
constexpr std::size_t kSeedSampleMax = 1024;

SearchScratch& scratch() {
    thread_local SearchScratch s;
    return s;
}

inline void prefetch_bytes(const void* at, std::size_t bytes) {
    const char* p = static_cast<const char*>(at);
    for (std::size_t off = 0; off < bytes; off += 64) __builtin_prefetch(p + off);
}

}  // namespace

VamanaIndex::VamanaIndex(std::size_t dim, std::size_t max_degree, VamanaBuildParams params,
                         std::shared_ptr<PooledStore> store)
    : dim_(dim), max_degree_(max_degree), params_(params) {
    // A shared store whose width is not fixed yet would only fix it at a non-empty vector, so
    // an index of dim 0 keeps its own.
    const bool shareable = store && dim > 0 && store->width().value_or(dim) == dim;
    store_ = shareable ? std::move(store) : std::make_shared<PooledStore>(dim);
}

std::string VamanaIndex::duplicate_message(CellId cell_id) {
    return "duplicate CellId " + std::to_string(cell_id) + " in VamanaIndex";
}

std::string VamanaIndex::wrong_length_message(std::size_t got) const {
    return "vector length " + std::to_string(got) + " does not match VamanaIndex dim " + std::to_string(dim_);
}

VamanaIndex::NodeIndex VamanaIndex::append_node(CellId cell_id, OwnerId owner, PooledStore::Slot row) {
    const NodeIndex node = cells_.size();
    cells_.push_back(cell_id);
    owners_.push_back(owner);
    rows_.push_back(row);
    float norm = 0.0f;
    if (row != kNoRow) {
        const float* v = store_->row(row);
        norm = simd::active().dot_f32(v, v, dim_);
    }
    norms_.push_back(norm);
    dead_.push_back(0);
    // One code row per node (vector slots are shared and reused, so they cannot index it).
    codes_.resize((node + 1) * code_stride(), 0);
    if (row != kNoRow) {
        std::int8_t* code_row = codes_.data() + node * code_stride();
        const float scale = simd::active().quantize_i8(store_->row(row), dim_, code_row);
        std::memcpy(code_row + code_stride() - sizeof(float), &scale, sizeof scale);
    }
    edges_.resize(edges_.size() + edge_stride(), 0);
    if (row != kNoRow && node % seed_stride_ == 0) add_seed(node);
    node_of_[cell_id] = node;
    return node;
}

void VamanaIndex::reserve_node() {
    // Geometric growth: reserving one more each time would copy every array on every insert.
    auto grow = [](auto& v) {
        if (v.size() == v.capacity()) v.reserve(std::max<std::size_t>(16, 2 * v.capacity()));
    };
    grow(cells_);
    grow(owners_);
    grow(rows_);
    grow(norms_);
    grow(dead_);
    if (edges_.capacity() < edges_.size() + edge_stride())
        edges_.reserve(std::max(edges_.size() + edge_stride(), 2 * edges_.capacity()));
    if (node_of_.size() + 1 > node_of_.bucket_count() * node_of_.max_load_factor())
        node_of_.reserve(std::max<std::size_t>(16, 2 * node_of_.size()));
    if (codes_.capacity() < codes_.size() + code_stride())
        codes_.reserve(std::max(codes_.size() + code_stride(), 2 * codes_.capacity()));
    if (size() % seed_stride_ == 0) {
        grow(seed_nodes_);
        grow(seed_scales_);
        if (seed_codes_.capacity() < seed_codes_.size() + dim_)
            seed_codes_.reserve(std::max(seed_codes_.size() + dim_, 2 * seed_codes_.capacity()));
    }
}

VamanaIndex::InsertOutcome VamanaIndex::insert(CellId cell_id, std::span<const float> vector, OwnerId owner) {
    if (vector.size() != dim_ || size() >= std::numeric_limits<std::uint32_t>::max()) return InsertOutcome::WrongLength;
    if (node_of_.contains(cell_id)) return InsertOutcome::DuplicateCell;
    // Reserve every array first so that a failed allocation leaves the index as it was.
    reserve_node();
    const PooledStore::Slot row = store_->add(vector);
    if (row == kNoRow) return InsertOutcome::WrongLength;  // the store is full
    const NodeIndex node = append_node(cell_id, owner, row);
    if (live_) link_or_queue(node);
    return InsertOutcome::Inserted;
}

VamanaIndex::InsertOutcome VamanaIndex::insert_slot(CellId cell_id, PooledStore::Slot slot, OwnerId owner) {
    if (slot == kNoRow || store_->width() != dim_ || size() >= std::numeric_limits<std::uint32_t>::max())
        return InsertOutcome::WrongLength;
    if (node_of_.contains(cell_id)) return InsertOutcome::DuplicateCell;
    reserve_node();
    store_->acquire(slot);
    const NodeIndex node = append_node(cell_id, owner, slot);
    if (live_) link_or_queue(node);
    return InsertOutcome::Inserted;
}

void VamanaIndex::link_or_queue(NodeIndex node) {
    if (defer_links_ && entry_) {
        unlinked_.push_back(node);
    } else {
        link(node);
    }
}

std::vector<VamanaIndex::LinkPlan> VamanaIndex::plan_links(std::size_t first, std::size_t n) const {
    std::vector<LinkPlan> plans;
    first = std::min(first, unlinked_.size());
    n = std::min(n, unlinked_.size() - first);
    plans.reserve(n);
    for (std::size_t i = first; i < first + n; ++i) plans.push_back({unlinked_[i], choose_edges(unlinked_[i])});
    return plans;
}

void VamanaIndex::apply_links(std::span<const LinkPlan> plans) {
    for (const LinkPlan& plan : plans) {
        // Plans come in queue order; one for another node (the queue changed since) is left to
        // the next planning.
        if (unlinked_.empty() || unlinked_.front() != plan.node) continue;
        write_edges(plan.node, plan.out);
        unlinked_.pop_front();
    }
}

void VamanaIndex::link_unlinked() {
    while (!unlinked_.empty()) {
        link(unlinked_.front());
        unlinked_.pop_front();
    }
}

void VamanaIndex::merge_scored(std::span<const float> query, std::size_t n, std::span<const NodeIndex> nodes,
                               std::vector<std::pair<NodeIndex, float>>& out) const {
    for (NodeIndex node : nodes) {
        const float s = score(query, node);
        const auto at = std::find_if(out.begin(), out.end(), [&](const auto& o) {
            return before(s, static_cast<std::uint32_t>(node), o.second, static_cast<std::uint32_t>(o.first));
        });
        if (at == out.end() && out.size() >= n) continue;
        // Only a node that would enter is looked for among those the search found (as a seed).
        if (std::any_of(out.begin(), out.end(), [&](const auto& o) { return o.first == node; })) continue;
        out.insert(at, {node, s});
        if (out.size() > n) out.pop_back();
    }
}

std::optional<VamanaIndex::NodeIndex> VamanaIndex::node_of(CellId cell_id) const {
    auto it = node_of_.find(cell_id);
    if (it == node_of_.end()) return std::nullopt;
    return it->second;
}

std::span<const float> VamanaIndex::vector(NodeIndex node) const {
    if (rows_[node] == kNoRow) return {};
    return {row(node), dim_};
}

float VamanaIndex::score(std::span<const float> query, NodeIndex node) const {
    // A node without a vector stands for zeros: its dot product with anything is 0.
    if (rows_[node] == kNoRow) return 0.0f;
    return dot_f32(query, vector(node));
}

float VamanaIndex::dot_nodes(NodeIndex a, NodeIndex b) const {
    if (rows_[a] == kNoRow || rows_[b] == kNoRow) return 0.0f;
    return simd::active().dot_f32(row(a), row(b), dim_);
}

bool VamanaIndex::codable(const float* query, std::size_t len) const {
    return len > 0 && len <= simd::kDotI8ChunkMax && std::all_of(query, query + len, [](float v) { return std::isfinite(v); });
}

void VamanaIndex::add_seed(NodeIndex node) {
    const std::int8_t* row = codes_.data() + node * code_stride();
    float scale;
    std::memcpy(&scale, row + code_stride() - sizeof(float), sizeof scale);
    seed_nodes_.push_back(static_cast<std::uint32_t>(node));
    seed_codes_.insert(seed_codes_.end(), row, row + dim_);
    seed_scales_.push_back(scale);
    if (seed_nodes_.size() <= kSeedSampleMax) return;
    // Every node whose index is a multiple of the stride, with the stride doubled.
    seed_stride_ *= 2;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < seed_nodes_.size(); ++i) {
        if (seed_nodes_[i] % seed_stride_ != 0) continue;
        seed_nodes_[kept] = seed_nodes_[i];
        seed_scales_[kept] = seed_scales_[i];
        std::copy_n(seed_codes_.begin() + static_cast<std::ptrdiff_t>(i * dim_), dim_,
                    seed_codes_.begin() + static_cast<std::ptrdiff_t>(kept * dim_));
        ++kept;
    }
    seed_nodes_.resize(kept);
    seed_scales_.resize(kept);
    seed_codes_.resize(kept * dim_);
}

void VamanaIndex::nearest_seeds(const std::int8_t* query_codes, std::vector<std::pair<float, std::uint32_t>>& pick) const {
    // Ranked by the integer dot product times the seed's scale (the query's scale is common),
    // every seed's dot in one pass of the row kernel.
    pick.clear();
    std::vector<std::int32_t>& dots = scratch().seed_dots;
    dots.resize(seed_nodes_.size());
    simd::active().dot_i8_rows(query_codes, seed_codes_.data(), seed_nodes_.size(), dim_, dots.data());
    for (std::size_t i = 0; i < seed_nodes_.size(); ++i) {
        const float s = static_cast<float>(dots[i]) * seed_scales_[i];
        if (pick.size() == kSeedStarts && !(s > pick.back().first)) continue;
        auto at = std::upper_bound(pick.begin(), pick.end(), s, [](float v, const auto& p) { return v > p.first; });
        pick.insert(at, {s, seed_nodes_[i]});
        if (pick.size() > kSeedStarts) pick.pop_back();
    }
}

void VamanaIndex::set_neighbors(NodeIndex node, std::span<const std::uint32_t> list) {
    std::uint32_t* block = edges_.data() + node * edge_stride();
    block[0] = static_cast<std::uint32_t>(list.size());
    std::copy(list.begin(), list.end(), block + 1);
}

bool VamanaIndex::mark_dead(CellId cell_id) {
    auto node = node_of(cell_id);
    if (!node) return false;
    if (!dead_[*node]) {
        dead_[*node] = 1;
        ++dead_count_;
    }
    return true;
}

void VamanaIndex::compute_entry() {
    const std::size_t n = size();
    if (n == 0) return;
    const float nf = static_cast<float>(n);
    std::vector<float> mean(dim_, 0.0f);
    for (NodeIndex node = 0; node < n; ++node) {
        std::span<const float> v = vector(node);
        for (std::size_t j = 0; j < v.size(); ++j) mean[j] += v[j] / nf;
    }
    // Running maximum from minus infinity, replaced only by a strictly larger score, so the
    // first of equal best nodes wins; node 0 stands in when no score beats minus infinity.
    float best = -std::numeric_limits<float>::infinity();
    NodeIndex best_node = 0;
    for (NodeIndex node = 0; node < n; ++node) {
        const float s = score(mean, node);
        if (s > best) {
            best = s;
            best_node = node;
        }
    }
    entry_ = best_node;
}

void VamanaIndex::beam_search(const float* query, std::size_t qlen, std::size_t L, std::vector<Scored>& best,
                              std::vector<Scored>* expanded, bool coarse) const {
    best.clear();
    if (expanded) expanded->clear();
    const std::size_t n = size();
    if (n == 0 || L == 0) return;
    L = std::min(L, n);  // a loaded file may declare any degree, and callers ask for 2x it
    SearchScratch& sc = scratch();
    sc.visited.start(n);
    const auto dot = simd::active().dot_f32;
    const std::size_t len = std::min(qlen, dim_);
    // Coarse: scored on the int8 codes (a quarter of the bytes to fetch per node), for a query
    // of the full length with finite values; the caller rescores what it keeps.
    coarse = coarse && qlen == dim_ && codable(query, qlen);
    float query_scale = 0.0f;
    if (coarse) {
        sc.query_codes.resize(dim_);
        query_scale = simd::active().quantize_i8(query, dim_, sc.query_codes.data());
    }
    const auto dot_i8 = simd::active().dot_i8;
    const std::int8_t* qc = sc.query_codes.data();
    const float* base = store_->data();
    auto score_of = [&](std::uint32_t node) {
        const std::size_t row = rows_[node];
        if (row == kNoRow) return 0.0f;
        if (coarse) {
            const std::int8_t* code_row = codes_.data() + std::size_t{node} * code_stride();
            float scale;
            std::memcpy(&scale, code_row + code_stride() - sizeof(float), sizeof scale);
            return static_cast<float>(dot_i8(qc, code_row, dim_)) * (query_scale * scale);
        }
        return dot(query, base + row * dim_, len);
    };
    auto walk = [&](auto& beam) {
        auto offer = [&](std::uint32_t node, float s) {
            if (!beam.takes(s, node)) return;
            // Most nodes kept here are expanded later: their edges start on their way now.
            __builtin_prefetch(edges_.data() + node * edge_stride());
            beam.insert(s, node);
        };
        // Seeds: the entry, and the seed sample's nodes nearest the query (scored on their codes
        // in one pass over a small contiguous table), so that a search starts in the query's
        // region rather than walking there from the entry; for inserts they also offer the prune
        // far candidates (edges between clusters). A query that has no codes starts from the
        // entry (node 0 without one) and a few nodes spread over the index.
        if (entry_ && sc.visited.visit(static_cast<std::uint32_t>(*entry_)))
            offer(static_cast<std::uint32_t>(*entry_), score_of(static_cast<std::uint32_t>(*entry_)));
        if (coarse || (qlen == dim_ && codable(query, qlen))) {
            if (!coarse) {
                sc.query_codes.resize(dim_);
                simd::active().quantize_i8(query, dim_, sc.query_codes.data());
            }
            nearest_seeds(sc.query_codes.data(), sc.seed_pick);
            for (const auto& [_, node] : sc.seed_pick)
                if (sc.visited.visit(node)) offer(node, score_of(node));
        } else {
            const std::size_t seeds = n < 100 ? 1 : std::min<std::size_t>(n / 100, 10);
            const std::size_t stride = n / seeds;
            for (std::size_t i = entry_ ? 1 : 0; i < seeds; ++i) {
                const auto node = static_cast<std::uint32_t>(i * stride);
                if (sc.visited.visit(node)) offer(node, score_of(node));
            }
        }
        Scored c;
        while (beam.pop_next(c)) {
            if (expanded) expanded->push_back(c);
            sc.fresh.clear();
            for (std::uint32_t nb : neighbors(c.node)) {
                if (!sc.visited.visit(nb)) continue;
                sc.fresh.push_back(nb);
                const std::size_t row = rows_[nb];
                if (row == kNoRow) continue;
                if (coarse)
                    prefetch_bytes(codes_.data() + std::size_t{nb} * code_stride(), code_stride());
                else
                    prefetch_bytes(base + row * dim_, dim_ * sizeof(float));
            }
            for (std::uint32_t nb : sc.fresh) offer(nb, score_of(nb));
        }
        beam.results(best);
    };
    if (L <= kSortedBeamMax) {
        SortedBeam<Scored> beam(sc.beam, L);
        walk(beam);
    } else {
        HeapBeam<Scored> beam(L);
        walk(beam);
    }
}

std::vector<std::pair<VamanaIndex::NodeIndex, float>> VamanaIndex::search(std::span<const float> query,
                                                                          std::size_t L, bool exact) const {
    std::vector<Scored> best;
    beam_search(query.data(), query.size(), L, best, nullptr, /*coarse=*/true);
    // Found on the codes; ranked and scored exactly.
    if (exact) {
        for (Scored& b : best) b.score = score(query, static_cast<NodeIndex>(b.node));
        std::sort(best.begin(), best.end(),
                  [](const Scored& a, const Scored& b) { return before(a.score, a.node, b.score, b.node); });
    }
    std::vector<std::pair<NodeIndex, float>> out;
    out.reserve(best.size());
    for (const Scored& s : best) out.emplace_back(s.node, s.score);
    return out;
}

void VamanaIndex::robust_prune(NodeIndex p, std::vector<Scored>& cands, std::vector<std::uint32_t>& out) const {
    out.clear();
    // p itself, nodes without a vector and repeats (which carry the same score, so they meet in
    // the sort) go; the rest in the order a search from p would rank them (dot product, highest
    // first).
    std::erase_if(cands, [&](const Scored& c) { return c.node == p || rows_[c.node] == kNoRow; });
    std::sort(cands.begin(), cands.end(),
              [](const Scored& a, const Scored& b) { return before(a.score, a.node, b.score, b.node); });
    cands.erase(std::unique(cands.begin(), cands.end(), [](const Scored& a, const Scored& b) { return a.node == b.node; }),
                cands.end());
    const std::size_t n = cands.size();
    if (n == 0) return;
    // Their vectors side by side, in that order, so that a kept candidate's dot products with all
    // those after it are one pass over contiguous memory (dot_f32_rows: the same values as one
    // dot at a time) rather than a fetch from the store per pair.
    SearchScratch& sc = scratch();
    sc.prune_rows.resize(n * dim_);
    sc.prune_dots.resize(n);
    float* const ranked = sc.prune_rows.data();
    constexpr std::size_t kAhead = 4;
    for (std::size_t i = 0; i < std::min(n, kAhead); ++i) prefetch_bytes(row(cands[i].node), dim_ * sizeof(float));
    for (std::size_t i = 0; i < n; ++i) {
        if (i + kAhead < n) prefetch_bytes(row(cands[i + kAhead].node), dim_ * sizeof(float));
        std::memcpy(ranked + i * dim_, row(cands[i].node), dim_ * sizeof(float));
    }
    const auto dot_rows = simd::active().dot_f32_rows;
    struct Cand {
        float dist;  // from p, as seen from the candidate
        float norm;  // the candidate's squared norm
    };
    std::vector<Cand> cs(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float norm = norms_[cands[i].node];
        cs[i] = {norm - cands[i].score, norm};
    }
    // occlusion[j]: the largest d(p -> c) / d(n -> c) over the kept neighbours n so far. A first
    // round keeps what no kept neighbour occludes at all (factor <= 1): the diverse edges, long
    // ones included. While edges are left, a second round adds those occluded by less than the
    // slack alpha.
    std::vector<float> occlusion(n, 0.0f);
    constexpr float kTaken = std::numeric_limits<float>::infinity();
    const float alpha = std::max(1.0f, params_.alpha);
    for (float bound = 1.0f;; bound = alpha) {
        for (std::size_t i = 0; i < n && out.size() < max_degree_; ++i) {
            if (occlusion[i] > bound) continue;
            occlusion[i] = kTaken;
            out.push_back(cands[i].node);
            if (i + 1 == n) break;
            dot_rows(ranked + i * dim_, ranked + (i + 1) * dim_, n - i - 1, dim_, sc.prune_dots.data());
            for (std::size_t j = i + 1; j < n; ++j) {
                if (occlusion[j] > alpha) continue;  // taken, or out of reach of either round
                const float d = cs[j].norm - sc.prune_dots[j - i - 1];
                // Nearer to the kept neighbour than to p by the ratio; d <= 0: as near as can be.
                const float f = d > 0.0f ? cs[j].dist / d : kTaken;
                if (f > occlusion[j] || std::isnan(f)) occlusion[j] = std::isnan(f) ? kTaken : f;
            }
        }
        if (bound >= alpha || out.size() >= max_degree_) break;
    }
}

void VamanaIndex::link(NodeIndex node) {
    if (!entry_) {
        entry_ = node;  // the first node of a graph is where every search starts
        return;
    }
    write_edges(node, choose_edges(node));
}

std::vector<std::uint32_t> VamanaIndex::choose_edges(NodeIndex node) const {
    std::vector<std::uint32_t> out;
    if (rows_[node] == kNoRow || max_degree_ == 0) return out;
    const float* q = row(node);
    std::vector<Scored> best, expanded;
    // Walked on the floats: a walk on the codes (as queries take) linked a million keys in about
    // three quarters of the time, but into a graph whose reads had 1 to 3 points less recall@10
    // at beams up to 64.
    beam_search(q, dim_, std::max<std::size_t>(params_.beam, max_degree_), best, &expanded, /*coarse=*/false);
    // The candidates: what the search expanded (the path, which gives the long edges), the best
    // it found, and the edges the node already has (back-edges from nodes linked before it in a
    // build): replaced by the prune's choice alone, those could leave their source without any
    // way in.
    expanded.insert(expanded.end(), best.begin(), best.end());
    for (std::uint32_t x : neighbors(node)) expanded.push_back({dot_nodes(node, x), x});
    robust_prune(node, expanded, out);
    return out;
}

void VamanaIndex::write_edges(NodeIndex node, std::span<const std::uint32_t> out) {
    if (rows_[node] == kNoRow || max_degree_ == 0) return;
    set_neighbors(node, out);

    const auto self = static_cast<std::uint32_t>(node);
    std::vector<Scored> cands;
    std::vector<std::uint32_t> pruned;
    for (std::uint32_t nb : out) {
        const std::span<const std::uint32_t> list = neighbors(nb);
        if (std::find(list.begin(), list.end(), self) != list.end()) continue;
        if (list.size() < max_degree_) {
            std::uint32_t* block = edges_.data() + nb * edge_stride();
            block[1 + block[0]] = self;
            ++block[0];
            continue;
        }
        // Full: the neighbour's edges and the new one, pruned again.
        cands.clear();
        for (std::uint32_t x : list) cands.push_back({dot_nodes(nb, x), x});
        cands.push_back({dot_nodes(nb, self), self});
        robust_prune(nb, cands, pruned);
        set_neighbors(nb, pruned);
    }
}

void VamanaIndex::build() {
    compute_entry();
    const std::size_t n = size();
    live_ = true;
    if (n < 2 || max_degree_ == 0) return;
    // The entry point goes first, so that every later node is searched for from it; nodes that
    // already have edges (a loaded graph) stay as they are.
    const NodeIndex entry = *entry_;
    std::vector<std::uint8_t> linked(n, 0);
    bool any_edges = false;
    for (NodeIndex i = 0; i < n; ++i) {
        linked[i] = neighbors(i).empty() ? 0 : 1;
        any_edges = any_edges || linked[i];
    }
    if (!any_edges) {
        // A graph of nodes without edges: the entry alone is the graph the first insert searches.
        linked[entry] = 1;
    } else if (!linked[entry]) {
        link(entry);
        linked[entry] = 1;
    }
    for (NodeIndex i = 0; i < n; ++i)
        if (!linked[i]) link(i);
}

void VamanaIndex::save(Env& env, const std::filesystem::path& dir) const {
    if (dim_ > VAMANA_MAX_DIM || max_degree_ > std::numeric_limits<std::uint32_t>::max())
        throw Error::io(IoKind::InvalidInput, "vamana dim or max_degree does not fit the file format");
    std::size_t total = VAMANA_HEADER_SIZE;
    for (NodeIndex node = 0; node < size(); ++node) total += VAMANA_NODE_FIXED_SIZE + neighbors(node).size() * sizeof(CellId);
    std::vector<std::byte> bytes;
    bytes.reserve(total);
    ByteWriter w(bytes);
    w.put_bytes(VAMANA_MAGIC, sizeof(VAMANA_MAGIC));
    w.put<std::uint32_t>(VAMANA_VERSION);
    w.put<std::uint32_t>(static_cast<std::uint32_t>(dim_));
    w.put<std::uint32_t>(static_cast<std::uint32_t>(max_degree_));
    w.put<std::uint64_t>(entry_ ? cells_[*entry_] : VAMANA_NO_ENTRY);
    w.put<std::uint64_t>(size());
    for (NodeIndex node = 0; node < size(); ++node) {
        w.put<std::uint64_t>(cells_[node]);
        w.put<std::uint32_t>(static_cast<std::uint32_t>(neighbors(node).size()));
        for (NodeIndex nb : neighbors(node)) w.put<std::uint64_t>(cells_[nb]);
    }

    replace_file(env, dir / VAMANA_FILE_NAME, bytes);
}

std::optional<VamanaIndex> VamanaIndex::load(Env& env, const std::filesystem::path& dir, const VamanaSources& sources,
                                             VamanaBuildParams params, std::shared_ptr<PooledStore> store) {
    const std::filesystem::path path = dir / VAMANA_FILE_NAME;
    try {
        if (!file_size_if_exists(env, path)) return std::nullopt;
    } catch (const Error&) {
        return std::nullopt;  // cannot be examined: the engine runs without the index
    }
    const std::vector<std::byte> bytes = read_whole_file(env, path);
    ByteReader r(bytes);

    auto magic = r.take(sizeof(VAMANA_MAGIC));
    if (!r.ok()) throw Error::unexpected_eof();
    if (std::memcmp(magic.data(), VAMANA_MAGIC, sizeof(VAMANA_MAGIC)) != 0) throw Error::invalid_data("bad vamana magic");
    const auto version = r.get<std::uint32_t>();
    if (!r.ok()) throw Error::unexpected_eof();
    if (version != VAMANA_VERSION) throw Error::invalid_data("unsupported vamana version");
    const auto dim = r.get<std::uint32_t>();
    const auto max_degree = r.get<std::uint32_t>();
    const auto entry_cell = r.get<std::uint64_t>();
    const auto count = r.get<std::uint64_t>();
    if (!r.ok()) throw Error::unexpected_eof();
    if (dim > VAMANA_MAX_DIM) throw Error::invalid_data("vamana dim " + std::to_string(dim) + " out of range");

    // Every node gets room for its degree's edges: an absurd degree is held to a bound, and a
    // list longer than the degree keeps its first edges (routing edges only; nothing is lost).
    VamanaIndex index(dim, std::min(max_degree, VAMANA_MAX_LOADED_DEGREE), params, std::move(store));
    // Every record takes at least 12 bytes, so the file's own length bounds what is sized up
    // front; a count beyond it runs into the end of the file below.
    const std::size_t fit = std::min<std::uint64_t>(count, r.remaining() / VAMANA_NODE_FIXED_SIZE);
    if (fit >= std::numeric_limits<std::uint32_t>::max()) throw Error::invalid_data("vamana node count out of range");
    index.cells_.reserve(fit);
    index.owners_.reserve(fit);
    index.rows_.reserve(fit);
    index.norms_.reserve(fit);
    index.dead_.reserve(fit);
    index.edges_.reserve(fit * index.edge_stride());
    index.node_of_.reserve(fit);
    index.codes_.reserve(fit * index.code_stride());
    // Where each record's neighbour list starts: translated once every node is known.
    std::vector<std::size_t> lists;
    lists.reserve(fit);

    for (std::uint64_t i = 0; i < count; ++i) {
        const auto cell = r.get<std::uint64_t>();
        const auto m = r.get<std::uint32_t>();
        if (!r.ok() || r.remaining() / sizeof(CellId) < m) throw Error::unexpected_eof();

        lists.push_back(bytes.size() - r.remaining());
        r.take(std::size_t{m} * sizeof(CellId));
        if (index.node_of_.contains(cell)) throw Error::invalid_data(duplicate_message(cell));

        PooledStore::Slot row = kNoRow;
        OwnerId owner = 0;
        if (auto it = sources.find(cell); it != sources.end()) {
            const VamanaSource& src = it->second;
            owner = src.owner;
            // A vector of another length is treated like a missing one, as insert would have
            // refused it; the node then scores 0.
            if (src.slot != kNoRow && src.store == index.store_.get()) {
                index.store_->acquire(src.slot);
                row = src.slot;
            } else if (src.values().size() == index.dim_ && index.dim_ > 0) {
                row = index.store_->add(src.values());
            }
        }
        index.append_node(cell, owner, row);
    }

    for (NodeIndex node = 0; node < index.size(); ++node) {
        // The count sits just before the list; both were bounds-checked above.
        const std::byte* at = bytes.data() + lists[node];
        const auto m = load_le<std::uint32_t>(at - sizeof(std::uint32_t));
        std::uint32_t* block = index.edges_.data() + node * index.edge_stride();
        for (std::uint32_t j = 0; j < m && block[0] < index.max_degree_; ++j) {
            const CellId nb = load_le<std::uint64_t>(at + j * sizeof(CellId));
            if (auto it = index.node_of_.find(nb); it != index.node_of_.end())
                block[1 + block[0]++] = static_cast<std::uint32_t>(it->second);
        }
    }
    if (entry_cell != VAMANA_NO_ENTRY) {
        if (auto it = index.node_of_.find(entry_cell); it != index.node_of_.end()) index.entry_ = it->second;
    }
    index.live_ = true;
    return index;
}

std::vector<Hit> VamanaStage::retrieve(std::span<const float> key, std::size_t k, std::optional<OwnerId> owner) const {
    if (index_.empty() || k == 0) return {};
    const std::vector<float> q = pooled_vector(key).value_or(std::vector<float>{});
    return search(q, k, 2 * std::max(k, index_.max_degree()), owner);
}

std::vector<Hit> VamanaStage::search(std::span<const float> q, std::size_t k, std::size_t L,
                                     std::optional<OwnerId> owner) const {
    if (index_.empty() || k == 0) return {};
    auto keep = [&](NodeIndex node) { return !owner || *owner == index_.owner(node); };
    auto found = index_.search_live(q, k, L, keep);
    if (!found) {
        // The owner's few cells: scored one by one.
        found.emplace();
        for (NodeIndex node = 0; node < index_.size(); ++node)
            if (!index_.dead(node) && keep(node)) found->emplace_back(node, dot_f32(q, index_.vector(node)));
        std::stable_sort(found->begin(), found->end(), [](const auto& a, const auto& b) { return rank(a.second) > rank(b.second); });
        if (found->size() > k) found->resize(k);
    }
    std::vector<Hit> hits;
    hits.reserve(found->size());
    for (const auto& [node, score] : *found) hits.push_back({index_.cell_id(node), index_.owner(node), score});
    return hits;
}

std::optional<std::vector<CellId>> VamanaStage::candidates(std::span<const float> pooled, std::size_t n,
                                                           std::optional<OwnerId> owner) const {
    if (pooled.size() != index_.dim()) return std::nullopt;
    auto keep = [&](NodeIndex node) { return !owner || *owner == index_.owner(node); };
    // A shortlist: the set matters, not its order.
    auto found = index_.search_live(pooled, n, n, keep, /*exact=*/false);
    if (!found) return std::nullopt;
    std::vector<CellId> out;
    out.reserve(found->size());
    for (const auto& [node, _] : *found) out.push_back(index_.cell_id(node));
    return out;
}

void VamanaStage::insert(CellId cell_id, OwnerId owner, std::span<const float> key) {
    if (auto pooled = pooled_vector(key)) index_.insert(cell_id, *pooled, owner);
}

void VamanaStage::insert_pooled(CellId cell_id, OwnerId owner, std::span<const float>,
                                const std::optional<PooledKey>& pooled) {
    if (!pooled) return;
    if (pooled->slot != PooledStore::NO_SLOT && pooled->store == index_.store()) {
        index_.insert_slot(cell_id, pooled->slot, owner);
    } else {
        index_.insert(cell_id, pooled->vector, owner);
    }
}

}  // namespace kvl
