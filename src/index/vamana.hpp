// VamanaIndex: a nearest-neighbour graph over one pooled key vector per cell, the index that
// serves the candidates of large corpora. Similarity is the plain dot product.
//
// The graph is built incrementally: inserting a node into a live graph runs a beam search for
// it (from the entry point and a few seeds spread over the index), robust-prunes what the search
// expanded and found down to max_degree out-edges,
// and adds the back-edges, re-pruning a neighbour whose list overflows. build() links every node
// not yet linked (a from-scratch build is N such inserts, the entry point, the node closest to
// the mean, first) and makes the graph live, so that later inserts link at once.
//
// Robust prune for inner product: candidates are taken in the order a search ranks them (dot
// product with the new node p, highest first). The distance is d(x -> c) = |c|^2 - x.c: how far
// x falls short of c itself, seen from c. It ranks as the dot product does from any one
// candidate, needs no constant shared by the whole index (a distance made from the dot product
// alone, C - x.c, has one, and inside a tight cluster of long vectors it makes every candidate
// look equally far, so R fills with one cluster), and on unit vectors it is half the squared
// Euclidean distance, the usual form. A first round keeps each candidate that no kept neighbour
// n occludes (d(n -> c) >= d(p -> c)): the diverse edges, the long ones between clusters among
// them, which make the greedy search converge in few hops. With a slack alpha > 1 a second round
// fills the edges left with candidates occluded by less than alpha (see VamanaBuildParams).
//
// Search is a best-first beam search bounded by L (a max-heap of unexpanded candidates and a
// min-heap of the L best), with a per-thread epoch array as the visited set and the neighbours'
// data prefetched before they are scored. Queries walk the graph on int8 codes of the vectors
// (a quarter of the bytes per step, which is what a step costs) and rescore the L nodes they
// keep on the floats, so scores and order are exact; inserts walk on the floats.
//
// Deleted cells stay in the graph as routing nodes (mark_dead) and are left out of what the
// filtered search and the stage return; a rebuild may drop them.
//
// Each node also carries the owner of its cell, so that hits report the real owner and the
// owner filter can apply. The owner is not stored in the file: the engine supplies it beside
// each vector when it loads the index, exactly like the vector itself.
//
// File vamana.idx (little-endian, graph only, never vectors or owners):
//
//   offset 0   4 bytes  magic "VAMG"
//   offset 4   4 bytes  version, u32, 1
//   offset 8   4 bytes  dim, u32
//   offset 12  4 bytes  max_degree, u32
//   offset 16  8 bytes  CellId of the entry node, or 2^64-1 when there is none
//   offset 24  8 bytes  node count N
//   offset 32  N node records in node order:
//              CellId (8) | neighbour count M (u32, 4) | M neighbour CellIds (8 each)
// A file's degree above VAMANA_MAX_LOADED_DEGREE is held to it when loaded, and a list longer
// than the degree keeps its first edges.
//
// VamanaStage wraps an index as a retrieval stage and as the per-token stage's candidate
// source: keys go in as their pooled vectors, hits carry each node's owner, the owner filter
// applies and deleted cells are never returned.
//
// Threads: mutated (insert, build, mark_dead) only under the engine's exclusive guard; search,
// save and the accessors are const and safe to run concurrently with each other (the visited
// set is per thread).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/env.hpp"
#include "core/ids.hpp"
#include "retrieval/per_token.hpp"
#include "retrieval/pooled_store.hpp"
#include "retrieval/stage.hpp"

namespace kvl {

inline constexpr char VAMANA_FILE_NAME[] = "vamana.idx";
inline constexpr char VAMANA_MAGIC[4] = {'V', 'A', 'M', 'G'};
inline constexpr std::uint32_t VAMANA_VERSION = 1;
inline constexpr std::size_t VAMANA_HEADER_SIZE = 32;
inline constexpr std::size_t VAMANA_NODE_FIXED_SIZE = 12;  // CellId + neighbour count
inline constexpr std::uint64_t VAMANA_NO_ENTRY = ~std::uint64_t{0};
// Largest dim a file may declare. Keys are far shorter; the cap keeps a damaged header from
// sizing the entry-point mean or a search scratch buffer.
inline constexpr std::uint32_t VAMANA_MAX_DIM = 1u << 24;
// A loaded file's degree is held to this (the engine writes 32): each node has room for that
// many edges in memory.
inline constexpr std::uint32_t VAMANA_MAX_LOADED_DEGREE = 256;

// What the engine supplies for one cell when it loads the index.
struct VamanaSource {
    OwnerId owner = 0;
    std::vector<float> vector;  // the cell's pooled key (may be empty when slot is set)
    // Or the pooled key's slot in `store`, when it is held there already: an index built over
    // that same store shares the row instead of adding a copy.
    PooledStore::Slot slot = PooledStore::NO_SLOT;
    const PooledStore* store = nullptr;
    // The vector, wherever it is.
    std::span<const float> values() const { return slot != PooledStore::NO_SLOT ? store->vector(slot) : vector; }
};
using VamanaSources = std::unordered_map<CellId, VamanaSource>;

// How inserts link a node. The defaults are what the engine uses.
//
// alpha: the prune's slack. Above 1, a second round fills the edges the first left free with
// candidates occluded by less than alpha. Measured on the scale benchmark's keys (clustered unit
// 128-d, 100,000, R = 32, one core): alpha 1.1 reaches recall@10 0.989 at L = 32 against 0.974
// at 1.0, but full neighbour lists make nearly every back-edge a re-prune and the build twice as
// long (about 49 s against 25 s), which the build time allowed at a million keys (that of the
// usual layered graph index) does not leave room for; 1.0 is the default.
struct VamanaBuildParams {
    std::size_t beam = 64;  // L_build: the beam of the search that finds a new node's neighbours
    float alpha = 1.0f;     // the prune's distance slack
};

class VamanaIndex {
public:
    using NodeIndex = std::size_t;

    enum class InsertOutcome {
        Inserted,
        DuplicateCell,  // the cell already has a node; nothing changed
        WrongLength,    // the vector's length is not dim, or the index is full; nothing changed
    };

    // An empty index with no entry, not live. Node vectors are kept in `store` (shared with the
    // retrieval pipeline, so that each pooled key is held once) when it is given and its width is
    // dim or not fixed yet; else in a store of the index's own.
    VamanaIndex(std::size_t dim, std::size_t max_degree, VamanaBuildParams params = {},
                std::shared_ptr<PooledStore> store = nullptr);

    // Appends a node; in a live graph it is linked at once (see the top of the file). A repeated
    // cell or a vector of another length is skipped (see InsertOutcome), so one cell never has
    // two nodes.
    InsertOutcome insert(CellId cell_id, std::span<const float> vector, OwnerId owner = 0);
    // insert for a vector already in store() at `slot`: the node takes a reference to that row.
    InsertOutcome insert_slot(CellId cell_id, PooledStore::Slot slot, OwnerId owner = 0);
    // Text for a skipped insert, for callers that report it.
    static std::string duplicate_message(CellId cell_id);
    std::string wrong_length_message(std::size_t got) const;

    // Recomputes the entry point (the first node with the largest dot product with the mean of
    // all vectors), links every node that has no out-edges yet, entry first, and makes the graph
    // live. On a linked graph it changes only the entry point.
    void build();
    bool live() const { return live_; }

    // Links in two steps, so that the searches and prunes that choose new nodes' edges (which
    // only read the graph) can run beside readers and only the edge writes need them out. While
    // deferred, a node inserted into a live graph is appended without edges and queued (a search
    // that meets it as a seed finds no way on from it). plan_links() chooses the out-edges of
    // queued nodes (n of them from position `first`, every one by default) against the graph as
    // it stands (const: readers may search meanwhile; before apply_links() writes them and the
    // back-edges, in queue order, nothing may change the graph but appended nodes).
    // Unlike linking at each insert, the queued nodes do not see each other's edges when they
    // choose theirs.
    struct LinkPlan {
        NodeIndex node = 0;
        std::vector<std::uint32_t> out;
    };
    void defer_links(bool on) { defer_links_ = on; }
    bool has_unlinked() const { return !unlinked_.empty(); }
    std::size_t unlinked_count() const { return unlinked_.size(); }
    std::vector<LinkPlan> plan_links(std::size_t first = 0, std::size_t n = SIZE_MAX) const;
    void apply_links(std::span<const LinkPlan> plans);
    // Links every queued node at once, each as its insert would have.
    void link_unlinked();

    // At most L (node, score) pairs, highest score first (equal scores: lower node first), dead
    // nodes included. Scores are dot products over the common length of the query and the
    // node's vector.
    std::vector<std::pair<NodeIndex, float>> search(std::span<const float> query, std::size_t L) const {
        return search(query, L, true);
    }
    // The best n live nodes that `keep` accepts, highest score first, searching with a beam of at
    // least max(L, n) that widens (four times at a step) while the filter leaves fewer than n.
    // Nothing when a beam of a quarter of the index still found fewer: a filter that keeps that
    // few nodes (or an n that large) is better served by a linear scan, which the caller runs.
    // Without `exact`, scores and order are the codes' (for callers that want only the set).
    // Nodes still waiting for their edges (see defer_links), which no search reaches, are scored
    // one by one on their vectors and take their places among the rest.
    template <class Keep>
    std::optional<std::vector<std::pair<NodeIndex, float>>> search_live(std::span<const float> query, std::size_t n,
                                                                        std::size_t L, Keep&& keep,
                                                                        bool exact = true) const;

    // A deleted cell: stays a routing node, never returned by search_live. False when unknown.
    bool mark_dead(CellId cell_id);
    bool dead(NodeIndex node) const { return dead_[node] != 0; }
    std::size_t dead_count() const { return dead_count_; }

    // Writes <dir>/vamana.idx as a whole: the bytes go to a temporary file in the same directory
    // with one write and one sync, which is then renamed over vamana.idx and the directory
    // synced. A crash leaves either the old file or the new one, never a torn one. Io on failure
    // (the old file is then untouched).
    void save(Env& env, const std::filesystem::path& dir) const;
    // Reads <dir>/vamana.idx; nothing when it does not exist. Vectors and owners come from
    // `sources`; a cell without a source (or whose vector is not `dim` long) gets a zero vector,
    // which scores 0 against every query, and owner 0. Neighbours naming no node are dropped.
    // Io InvalidData ("bad vamana magic", "unsupported vamana version", ...) or UnexpectedEof
    // for damaged files; counts are checked against the file's size before anything is sized.
    // The loaded graph is live.
    // Node vectors go into `store` as the constructor says; a source's slot is taken as its row
    // when the index uses that same store.
    static std::optional<VamanaIndex> load(Env& env, const std::filesystem::path& dir, const VamanaSources& sources,
                                           VamanaBuildParams params = {}, std::shared_ptr<PooledStore> store = nullptr);

    std::size_t size() const { return cells_.size(); }
    bool empty() const { return cells_.empty(); }
    std::size_t dim() const { return dim_; }
    std::size_t max_degree() const { return max_degree_; }
    std::optional<NodeIndex> entry() const { return entry_; }
    CellId cell_id(NodeIndex node) const { return cells_[node]; }
    OwnerId owner(NodeIndex node) const { return owners_[node]; }
    std::span<const std::uint32_t> neighbors(NodeIndex node) const {
        const std::uint32_t* block = edges_.data() + node * edge_stride();
        return {block + 1, block[0]};
    }
    std::optional<NodeIndex> node_of(CellId cell_id) const;
    // The node's vector; empty for a node loaded without one (it behaves as zeros).
    std::span<const float> vector(NodeIndex node) const;
    // Whether the node has a vector of its own (a node loaded without a source has none).
    bool has_vector(NodeIndex node) const { return rows_[node] != kNoRow; }
    // Where the node vectors are kept.
    const PooledStore* store() const { return store_.get(); }

private:
    static constexpr PooledStore::Slot kNoRow = PooledStore::NO_SLOT;
    struct Scored {
        float score;
        std::uint32_t node;
    };

    // search(), rescored on the floats when `exact`.
    std::vector<std::pair<NodeIndex, float>> search(std::span<const float> query, std::size_t L, bool exact) const;
    void compute_entry();
    float score(std::span<const float> query, NodeIndex node) const;
    NodeIndex append_node(CellId cell_id, OwnerId owner, PooledStore::Slot row);
    // Room in every per-node array for one more node, so that appending it cannot fail.
    void reserve_node();
    const float* row(NodeIndex node) const { return store_->row(rows_[node]); }
    // The beam search under both public searches and the inserts: fills `best` with the at most
    // L best visited nodes, highest first; `expanded` (when given) gets every node expanded.
    // `coarse`: scored on the int8 codes where the query allows (see the function).
    void beam_search(const float* query, std::size_t qlen, std::size_t L, std::vector<Scored>& best,
                     std::vector<Scored>* expanded, bool coarse) const;
    // Links one node into the live graph: its out-edges and the back-edges.
    void link(NodeIndex node);
    // link, or queued while links are deferred (see defer_links).
    void link_or_queue(NodeIndex node);
    // The out-edges link() gives the node (nothing when it has no vector or the degree is 0).
    std::vector<std::uint32_t> choose_edges(NodeIndex node) const;
    // Gives the node those out-edges and adds the back-edges.
    void write_edges(NodeIndex node, std::span<const std::uint32_t> out);
    // Prunes `cands` (node, dot product with p; in any order, repeats allowed, reordered here) to
    // at most max_degree out-edges of p.
    void robust_prune(NodeIndex p, std::vector<Scored>& cands, std::vector<std::uint32_t>& out) const;
    std::size_t edge_stride() const { return max_degree_ + 1; }
    std::size_t code_stride() const { return (dim_ + 3) / 4 * 4 + sizeof(float); }
    // Whether a query of `len` values can be coded (the int8 kernel's length, finite values).
    bool codable(const float* query, std::size_t len) const;
    // The seed sample: nodes whose index is a multiple of seed_stride_ (doubled whenever the
    // sample outgrows kSeedSampleMax), their codes side by side (dim each, for the row kernel)
    // and their scales.
    void add_seed(NodeIndex node);
    // The best seeds for a coded query, best first, into `pick` (score, node).
    void nearest_seeds(const std::int8_t* query_codes, std::vector<std::pair<float, std::uint32_t>>& pick) const;
    // search_live's pass over the nodes waiting for their edges: each that `keep` accepts and
    // `out` lacks takes its place by score in `out` (the best n, highest first).
    template <class Keep>
    void merge_unlinked(std::span<const float> query, std::size_t n, Keep&& keep,
                        std::vector<std::pair<NodeIndex, float>>& out) const;
    void merge_scored(std::span<const float> query, std::size_t n, std::span<const NodeIndex> nodes,
                      std::vector<std::pair<NodeIndex, float>>& out) const;
    // Replaces the node's out-edges (at most max_degree).
    void set_neighbors(NodeIndex node, std::span<const std::uint32_t> list);
    float dot_nodes(NodeIndex a, NodeIndex b) const;

    std::size_t dim_;
    std::size_t max_degree_;
    VamanaBuildParams params_;
    bool live_ = false;
    bool defer_links_ = false;
    std::deque<NodeIndex> unlinked_;  // inserted while links were deferred, in insert order
    std::optional<NodeIndex> entry_;
    // Parallel per-node arrays, in insertion order; a node's position is its index.
    std::vector<CellId> cells_;
    std::vector<OwnerId> owners_;
    // The node's slot in store_ (it holds a reference), or kNoRow for a node without a vector.
    std::vector<PooledStore::Slot> rows_;
    std::vector<float> norms_;       // squared norm of each node's vector (0 without one)
    std::vector<std::uint8_t> dead_;
    // Out-edges: one block of max_degree + 1 words per node, the count, then the neighbours. One
    // flat array, so that expanding a node is one memory access, not a list header and a list.
    std::vector<std::uint32_t> edges_;
    std::shared_ptr<PooledStore> store_;  // node vectors, rows of dim floats
    // Each node's vector quantized (simd quantize_i8), one row per node: its dim codes, padded
    // to a multiple of 4, then the scale, so that one fetch brings both (zeros for a node without
    // a vector). Queries walk the graph on these, a quarter of the bytes, and rescore only the
    // nodes they keep.
    std::vector<std::int8_t> codes_;
    std::vector<std::uint32_t> seed_nodes_;
    std::vector<std::int8_t> seed_codes_;
    std::vector<float> seed_scales_;
    std::size_t seed_stride_ = 1;
    std::unordered_map<CellId, NodeIndex> node_of_;
    std::size_t dead_count_ = 0;
};

template <class Keep>
std::optional<std::vector<std::pair<VamanaIndex::NodeIndex, float>>> VamanaIndex::search_live(
    std::span<const float> query, std::size_t n, std::size_t L, Keep&& keep, bool exact) const {
    std::vector<std::pair<NodeIndex, float>> out;
    if (n == 0 || empty()) return out;
    std::size_t beam = std::max(L, n);
    for (;;) {
        out.clear();
        const auto found = search(query, beam, exact);
        for (const auto& [node, s] : found) {
            if (dead_[node] || !keep(node)) continue;
            out.emplace_back(node, s);
            if (out.size() == n) break;
        }
        merge_unlinked(query, n, keep, out);
        if (out.size() == n) return out;
        // Nodes the graph does not reach from the seeds (a node whose in-edges were all pruned
        // away) may pass the filter too, so even a search that saw all it could reach cannot
        // say that what passed is all there is.
        if (beam >= size() / 4) return std::nullopt;
        beam = std::min(size(), beam * 4);
    }
}

template <class Keep>
void VamanaIndex::merge_unlinked(std::span<const float> query, std::size_t n, Keep&& keep,
                                 std::vector<std::pair<NodeIndex, float>>& out) const {
    if (unlinked_.empty()) return;
    std::vector<NodeIndex> waiting;
    for (NodeIndex node : unlinked_)
        if (!dead_[node] && keep(node)) waiting.push_back(node);
    merge_scored(query, n, waiting, out);
}

// The index as a pipeline stage, and as the per-token stage's candidate source. Owns the index;
// the engine keeps using index() to save it.
class VamanaStage final : public RetrievalStage, public CandidateSource {
public:
    explicit VamanaStage(VamanaIndex index) : index_(std::move(index)) {}

    // The best k live cells of the owner (when given) for the key's pooled vector, searched with
    // a beam of at least 2 * max(k, max_degree) (an Invalid key searches with an empty vector:
    // every score 0), as (cell, the node's owner, score).
    std::vector<Hit> retrieve(std::span<const float> key, std::size_t k, std::optional<OwnerId> owner) const override;
    // retrieve for a pooled vector, with a beam of at least L (the owner's few cells, when the
    // filter leaves too few for the graph to find them, scored one by one).
    std::vector<Hit> search(std::span<const float> pooled, std::size_t k, std::size_t L,
                            std::optional<OwnerId> owner) const;
    // Inserts (and, in a live graph, links) the key's pooled vector with its owner; an Invalid
    // key, a repeated cell or a pooled vector of another length is skipped.
    void insert(CellId cell_id, OwnerId owner, std::span<const float> key) override;
    // insert; a pooled vector already in the index's store is shared, not copied.
    void insert_pooled(CellId cell_id, OwnerId owner, std::span<const float> key,
                       const std::optional<PooledKey>& pooled) override;
    // The node stays as a routing node but is never returned again.
    void remove(CellId cell_id) override { index_.mark_dead(cell_id); }
    std::size_t len() const override { return index_.size(); }
    // The restriction set and loader have no use here.
    std::vector<Hit> retrieve_with(std::span<const float> key, std::size_t k, std::optional<OwnerId> owner,
                                   const CellSet*, const KeyLoader*) const override {
        return retrieve(key, k, owner);
    }
    // CandidateSource: up to n live cells by pooled-vector dot product, or nothing when the
    // owner filter leaves too few for the graph to find them (the caller scans instead).
    std::optional<std::vector<CellId>> candidates(std::span<const float> pooled, std::size_t n,
                                                  std::optional<OwnerId> owner) const override;

    const VamanaIndex& index() const { return index_; }
    VamanaIndex& index() { return index_; }

private:
    VamanaIndex index_;
};

}  // namespace kvl
