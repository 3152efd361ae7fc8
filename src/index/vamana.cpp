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

// Orders scores with NaN below everything, so that sorts keep a strict weak ordering whatever
// the vectors hold.
inline float rank(float s) { return std::isnan(s) ? -std::numeric_limits<float>::infinity() : s; }

// Whether (s1, i1) goes before (s2, i2) in a neighbour list: higher similarity first, and on
// equal similarity the lower node index first (what a stable sort in node order gives).
inline bool better(float s1, std::size_t i1, float s2, std::size_t i2) {
    const float r1 = rank(s1), r2 = rank(s2);
    return r1 > r2 || (r1 == r2 && i1 < i2);
}

// The best R (similarity, node) pairs offered to each node, each list kept sorted best first.
// R is small (16 in the engine), so insertion into a sorted array beats a heap and needs no
// final sort. `floor` holds, per node, the similarity of its current worst entry once the list
// is full (minus infinity before): almost every offer is rejected by one compare against it.
class NeighbourLists {
public:
    NeighbourLists(std::size_t n, std::size_t r)
        : r_(r), sims_(n * r), ids_(n * r), counts_(n, 0), floor_(n, -std::numeric_limits<float>::infinity()) {}

    void offer(NodeIndex node, float s, NodeIndex id) {
        if (s < floor_[node]) return;  // strictly worse than a full list's worst
        float* sims = &sims_[node * r_];
        NodeIndex* ids = &ids_[node * r_];
        std::size_t& count = counts_[node];
        if (count == r_) {
            if (!better(s, id, sims[r_ - 1], ids[r_ - 1])) return;
            --count;  // the worst falls off the end
        }
        std::size_t at = count;
        while (at > 0 && better(s, id, sims[at - 1], ids[at - 1])) {
            sims[at] = sims[at - 1];
            ids[at] = ids[at - 1];
            --at;
        }
        sims[at] = s;
        ids[at] = id;
        if (++count == r_) floor_[node] = rank(sims[r_ - 1]);
    }

    std::span<const NodeIndex> best(NodeIndex node) const {
        return std::span<const NodeIndex>(ids_).subspan(node * r_, counts_[node]);
    }

private:
    std::size_t r_;
    std::vector<float> sims_;
    std::vector<NodeIndex> ids_;
    std::vector<std::size_t> counts_;
    std::vector<float> floor_;
};

// Visited set of one search: open addressing over node indices, grown by doubling. A search
// touches a few hundred nodes, so this stays far smaller than a bitmap over the whole index.
class VisitedSet {
public:
    VisitedSet() : slots_(256, kEmpty) {}

    // True when the node was not yet in the set (and is now).
    bool insert(NodeIndex node) {
        if ((size_ + 1) * 2 > slots_.size()) grow();
        if (!place(slots_, node)) return false;
        ++size_;
        return true;
    }

private:
    static constexpr NodeIndex kEmpty = ~NodeIndex{0};

    static bool place(std::vector<NodeIndex>& slots, NodeIndex node) {
        const std::size_t mask = slots.size() - 1;
        std::size_t at = (node * 0x9E3779B97F4A7C15ull) >> 17 & mask;
        while (slots[at] != kEmpty) {
            if (slots[at] == node) return false;
            at = (at + 1) & mask;
        }
        slots[at] = node;
        return true;
    }
    void grow() {
        std::vector<NodeIndex> bigger(slots_.size() * 2, kEmpty);
        for (NodeIndex n : slots_)
            if (n != kEmpty) place(bigger, n);
        slots_.swap(bigger);
    }

    std::vector<NodeIndex> slots_;
    std::size_t size_ = 0;
};

// Rows are compared in tiles of this many nodes, so both tiles (64 rows of a typical 128-float
// key each) stay in the first cache levels while every pair between them is scored.
constexpr std::size_t kTile = 64;

}  // namespace

VamanaIndex::VamanaIndex(std::size_t dim, std::size_t max_degree) : dim_(dim), max_degree_(max_degree) {}

std::string VamanaIndex::duplicate_message(CellId cell_id) {
    return "duplicate CellId " + std::to_string(cell_id) + " in VamanaIndex";
}

std::string VamanaIndex::wrong_length_message(std::size_t got) const {
    return "vector length " + std::to_string(got) + " does not match VamanaIndex dim " + std::to_string(dim_);
}

VamanaIndex::NodeIndex VamanaIndex::append_node(CellId cell_id, OwnerId owner, std::size_t row) {
    const NodeIndex node = cells_.size();
    cells_.push_back(cell_id);
    owners_.push_back(owner);
    rows_.push_back(row);
    neighbors_.emplace_back();
    node_of_[cell_id] = node;
    return node;
}

VamanaIndex::InsertOutcome VamanaIndex::insert(CellId cell_id, std::span<const float> vector, OwnerId owner) {
    if (vector.size() != dim_) return InsertOutcome::WrongLength;
    if (node_of_.contains(cell_id)) return InsertOutcome::DuplicateCell;
    // Reserve every array first so that a failed allocation leaves the index as it was.
    // Geometric growth: reserving one more each time would copy every array on every insert.
    auto grow = [](auto& v) {
        if (v.size() == v.capacity()) v.reserve(std::max<std::size_t>(16, 2 * v.capacity()));
    };
    grow(cells_);
    grow(owners_);
    grow(rows_);
    grow(neighbors_);
    if (node_of_.size() + 1 > node_of_.bucket_count() * node_of_.max_load_factor())
        node_of_.reserve(std::max<std::size_t>(16, 2 * node_of_.size()));
    if (vectors_.capacity() < vectors_.size() + dim_) vectors_.reserve(std::max(vectors_.size() + dim_, 2 * vectors_.capacity()));
    const std::size_t row = dim_ == 0 ? 0 : vectors_.size() / dim_;
    vectors_.insert(vectors_.end(), vector.begin(), vector.end());
    append_node(cell_id, owner, row);
    return InsertOutcome::Inserted;
}

std::optional<VamanaIndex::NodeIndex> VamanaIndex::node_of(CellId cell_id) const {
    auto it = node_of_.find(cell_id);
    if (it == node_of_.end()) return std::nullopt;
    return it->second;
}

std::span<const float> VamanaIndex::vector(NodeIndex node) const {
    if (rows_[node] == kNoRow) return {};
    return std::span<const float>(vectors_).subspan(rows_[node] * dim_, dim_);
}

float VamanaIndex::score(std::span<const float> query, NodeIndex node) const {
    // A node without a vector stands for zeros: its dot product with anything is 0.
    if (rows_[node] == kNoRow) return 0.0f;
    return dot_f32(query, vector(node));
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

void VamanaIndex::build() {
    const std::size_t n = size();
    const bool built = std::any_of(neighbors_.begin(), neighbors_.end(), [](const auto& v) { return !v.empty(); });
    compute_entry();
    if (built || n < 2) return;
    const std::size_t r = std::min(max_degree_, n - 1);
    if (r == 0) return;

    // Each pair is scored once and offered to both ends (the dot product is symmetric bit for
    // bit: a*b == b*a, also when fused).
    NeighbourLists lists(n, r);
    const auto& kernels = simd::active();
    const float* base = vectors_.data();
    auto row = [&](NodeIndex i) { return rows_[i] == kNoRow ? nullptr : base + rows_[i] * dim_; };
    // Nodes inserted in order have their rows in node order: a run of nodes is then a run of
    // rows, scored against one row by the multi-row kernel (bit for bit the single dot product).
    bool dense = true;
    for (NodeIndex i = 0; i < n && dense; ++i) dense = rows_[i] == i;
    std::vector<float> sims(kTile);

    for (NodeIndex i0 = 0; i0 < n; i0 += kTile) {
        const NodeIndex i1 = std::min(n, i0 + kTile);
        for (NodeIndex j0 = i0; j0 < n; j0 += kTile) {
            const NodeIndex j1 = std::min(n, j0 + kTile);
            for (NodeIndex i = i0; i < i1; ++i) {
                const NodeIndex from = std::max(j0, i + 1);
                if (from >= j1) continue;
                const float* a = row(i);
                if (dense) {
                    kernels.dot_f32_rows(a, base + from * dim_, j1 - from, dim_, sims.data());
                } else {
                    for (NodeIndex j = from; j < j1; ++j) {
                        const float* b = row(j);
                        sims[j - from] = (a && b) ? kernels.dot_f32(a, b, dim_) : 0.0f;
                    }
                }
                for (NodeIndex j = from; j < j1; ++j) {
                    lists.offer(i, sims[j - from], j);
                    lists.offer(j, sims[j - from], i);
                }
            }
        }
    }
    for (NodeIndex i = 0; i < n; ++i) {
        auto best = lists.best(i);
        neighbors_[i].assign(best.begin(), best.end());
    }
}

std::vector<std::pair<VamanaIndex::NodeIndex, float>> VamanaIndex::search(std::span<const float> query,
                                                                          std::size_t L) const {
    struct Candidate {
        NodeIndex node;
        float score;
        bool expanded;
    };
    const std::size_t n = size();
    if (n == 0) return {};

    const std::size_t seeds = n < 100 ? 1 : std::min<std::size_t>(n / 100, 10);
    const std::size_t stride = n / seeds;
    std::vector<Candidate> cand;
    // Sized by the node count, not by max_degree alone: a loaded file may declare any degree.
    cand.reserve(std::min(L, n) + std::min(max_degree_, n) + seeds);
    VisitedSet visited;
    for (std::size_t i = 0; i < seeds; ++i) {
        const NodeIndex node = i == 0 ? entry_.value_or(0) : i * stride;
        if (visited.insert(node)) cand.push_back({node, score(query, node), false});
    }
    auto by_score = [](const Candidate& a, const Candidate& b) { return rank(a.score) > rank(b.score); };
    // Sorting the seeds up front keeps the list sorted throughout; it changes nothing else,
    // because the pick below already looks at every unexpanded candidate.
    std::stable_sort(cand.begin(), cand.end(), by_score);

    for (;;) {
        // Highest unexpanded score; on equal scores the later candidate wins.
        std::size_t pick = cand.size();
        for (std::size_t c = 0; c < cand.size(); ++c) {
            if (!cand[c].expanded && (pick == cand.size() || rank(cand[c].score) >= rank(cand[pick].score))) pick = c;
        }
        if (pick == cand.size()) break;
        cand[pick].expanded = true;
        const NodeIndex from = cand[pick].node;
        for (NodeIndex nb : neighbors_[from]) {
            if (!visited.insert(nb)) continue;
            // Inserting each new candidate after every candidate of equal score, in neighbour
            // order, gives the order of a stable sort of the list with the new ones appended.
            // One that lands at position L or later would only be cut off at the end.
            const Candidate c{nb, score(query, nb), false};
            auto at = std::upper_bound(cand.begin(), cand.end(), c, by_score);
            if (static_cast<std::size_t>(at - cand.begin()) >= L) continue;
            cand.insert(at, c);
            if (cand.size() > L) cand.pop_back();
        }
        if (cand.size() > L) cand.resize(L);  // the seeds alone may exceed a tiny L
    }

    std::vector<std::pair<NodeIndex, float>> out;
    out.reserve(cand.size());
    for (const Candidate& c : cand) out.emplace_back(c.node, c.score);
    return out;
}

void VamanaIndex::save(Env& env, const std::filesystem::path& dir) const {
    if (dim_ > VAMANA_MAX_DIM || max_degree_ > std::numeric_limits<std::uint32_t>::max())
        throw Error::io(IoKind::InvalidInput, "vamana dim or max_degree does not fit the file format");
    std::size_t total = VAMANA_HEADER_SIZE;
    for (const auto& nb : neighbors_) total += VAMANA_NODE_FIXED_SIZE + nb.size() * sizeof(CellId);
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
        w.put<std::uint32_t>(static_cast<std::uint32_t>(neighbors_[node].size()));
        for (NodeIndex nb : neighbors_[node]) w.put<std::uint64_t>(cells_[nb]);
    }

    const std::filesystem::path tmp = dir / (std::string(VAMANA_FILE_NAME) + ".tmp");
    try {
        {
            File f = File::open(env, tmp, File::Mode::CreateTrunc);
            f.write_all(bytes);
            f.sync();
        }
        rename_file(env, tmp, dir / VAMANA_FILE_NAME);
    } catch (...) {
        try {
            remove_file(env, tmp);
        } catch (...) {
            // The original error is the one worth reporting; a stale temporary file is
            // overwritten by the next save.
        }
        throw;
    }
    sync_dir(env, dir);
}

std::optional<VamanaIndex> VamanaIndex::load(Env& env, const std::filesystem::path& dir, const VamanaSources& sources) {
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

    VamanaIndex index(dim, max_degree);
    // Every record takes at least 12 bytes, so the file's own length bounds what is sized up
    // front; a count beyond it runs into the end of the file below.
    const std::size_t fit = std::min<std::uint64_t>(count, r.remaining() / VAMANA_NODE_FIXED_SIZE);
    index.cells_.reserve(fit);
    index.owners_.reserve(fit);
    index.rows_.reserve(fit);
    index.neighbors_.reserve(fit);
    index.node_of_.reserve(fit);
    std::vector<std::vector<CellId>> neighbor_cells;
    neighbor_cells.reserve(fit);

    for (std::uint64_t i = 0; i < count; ++i) {
        const auto cell = r.get<std::uint64_t>();
        const auto m = r.get<std::uint32_t>();
        if (!r.ok() || r.remaining() / sizeof(CellId) < m) throw Error::unexpected_eof();
        std::vector<CellId> nbs(m);
        for (auto& nb : nbs) nb = r.get<std::uint64_t>();
        if (index.node_of_.contains(cell)) throw Error::invalid_data(duplicate_message(cell));

        std::size_t row = kNoRow;
        OwnerId owner = 0;
        if (auto it = sources.find(cell); it != sources.end()) {
            owner = it->second.owner;
            // A vector of another length is treated like a missing one, as insert would have
            // refused it; the node then scores 0.
            if (it->second.vector.size() == index.dim_ && index.dim_ > 0) {
                row = index.vectors_.size() / index.dim_;
                index.vectors_.insert(index.vectors_.end(), it->second.vector.begin(), it->second.vector.end());
            }
        }
        index.append_node(cell, owner, row);
        neighbor_cells.push_back(std::move(nbs));
    }

    for (NodeIndex node = 0; node < index.size(); ++node) {
        auto& out = index.neighbors_[node];
        out.reserve(neighbor_cells[node].size());
        for (CellId nb : neighbor_cells[node]) {
            if (auto it = index.node_of_.find(nb); it != index.node_of_.end()) out.push_back(it->second);
        }
    }
    if (entry_cell != VAMANA_NO_ENTRY) {
        if (auto it = index.node_of_.find(entry_cell); it != index.node_of_.end()) index.entry_ = it->second;
    }
    return index;
}

std::vector<Hit> VamanaStage::retrieve(std::span<const float> key, std::size_t k, std::optional<OwnerId> owner) const {
    if (index_.empty() || k == 0) return {};
    const std::vector<float> q = pooled_vector(key).value_or(std::vector<float>{});
    const std::size_t L = 2 * std::max(k, index_.max_degree());
    std::vector<Hit> hits;
    for (const auto& [node, score] : index_.search(q, L)) {
        const OwnerId node_owner = index_.owner(node);
        if (owner && *owner != node_owner) continue;
        hits.push_back({index_.cell_id(node), node_owner, score});
        if (hits.size() == k) break;
    }
    return hits;
}

void VamanaStage::insert(CellId cell_id, OwnerId owner, std::span<const float> key) {
    if (auto pooled = pooled_vector(key)) index_.insert(cell_id, *pooled, owner);
}

}  // namespace kvl
