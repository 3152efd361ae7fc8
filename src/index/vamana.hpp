// VamanaIndex: a nearest-neighbour graph over one pooled key vector per cell, the retrieval
// stage that joins the pipeline once a corpus is large. Similarity is the plain dot product.
// The graph is the exact max_degree-nearest-neighbour graph (ties broken by node order), built
// once over the inserted nodes; search is a best-first walk bounded by L from a few seeds.
//
// Each node also carries the owner of its cell, so that hits report the real owner and the
// stage's owner filter can apply. The owner is not stored in the file: the engine supplies it
// beside each vector when it loads the index, exactly like the vector itself.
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
//              CellId (8) | neighbour count M (u32, 4) | M neighbour CellIds (8 each), best first
//
// VamanaStage wraps an index as a retrieval stage: keys go in as their pooled vectors, hits carry
// each node's owner, and the owner filter applies.
//
// Threads: mutated (insert, build) only under the engine's exclusive guard; search, save and the
// accessors are const and safe to run concurrently with each other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/env.hpp"
#include "core/ids.hpp"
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

// What the engine supplies for one cell when it loads the index.
struct VamanaSource {
    OwnerId owner = 0;
    std::vector<float> vector;  // the cell's pooled key
};
using VamanaSources = std::unordered_map<CellId, VamanaSource>;

class VamanaIndex {
public:
    using NodeIndex = std::size_t;

    enum class InsertOutcome {
        Inserted,
        DuplicateCell,  // the cell already has a node; nothing changed
        WrongLength,    // the vector's length is not dim; nothing changed
    };

    // An empty index with no entry.
    VamanaIndex(std::size_t dim, std::size_t max_degree);

    // Appends a node without edges. A repeated cell or a vector of another length is skipped
    // (see InsertOutcome), so one cell never has two nodes. Inserting does not connect the node.
    InsertOutcome insert(CellId cell_id, std::span<const float> vector, OwnerId owner = 0);
    // Text for a skipped insert, for callers that report it.
    static std::string duplicate_message(CellId cell_id);
    std::string wrong_length_message(std::size_t got) const;

    // Builds every node's edges once (the exact max_degree-nearest graph under dot product);
    // when any node already has edges it only recomputes the entry point.
    void build();

    // At most L (node, score) pairs, highest score first. Scores are dot products over the
    // common length of the query and the node's vector.
    std::vector<std::pair<NodeIndex, float>> search(std::span<const float> query, std::size_t L) const;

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
    static std::optional<VamanaIndex> load(Env& env, const std::filesystem::path& dir, const VamanaSources& sources);

    std::size_t size() const { return cells_.size(); }
    bool empty() const { return cells_.empty(); }
    std::size_t dim() const { return dim_; }
    std::size_t max_degree() const { return max_degree_; }
    std::optional<NodeIndex> entry() const { return entry_; }
    CellId cell_id(NodeIndex node) const { return cells_[node]; }
    OwnerId owner(NodeIndex node) const { return owners_[node]; }
    const std::vector<NodeIndex>& neighbors(NodeIndex node) const { return neighbors_[node]; }
    std::optional<NodeIndex> node_of(CellId cell_id) const;
    // The node's vector; empty for a node loaded without one (it behaves as zeros).
    std::span<const float> vector(NodeIndex node) const;

private:
    static constexpr std::size_t kNoRow = ~std::size_t{0};

    void compute_entry();
    float score(std::span<const float> query, NodeIndex node) const;
    NodeIndex append_node(CellId cell_id, OwnerId owner, std::size_t row);

    std::size_t dim_;
    std::size_t max_degree_;
    std::optional<NodeIndex> entry_;
    // Parallel per-node arrays, in insertion order; a node's position is its index.
    std::vector<CellId> cells_;
    std::vector<OwnerId> owners_;
    std::vector<std::size_t> rows_;  // row in vectors_, or kNoRow for a node without a vector
    std::vector<std::vector<NodeIndex>> neighbors_;
    std::vector<float> vectors_;     // rows of dim floats back to back
    std::unordered_map<CellId, NodeIndex> node_of_;
};

// The index as a pipeline stage. Owns the index; the engine keeps using index() to save it.
class VamanaStage final : public RetrievalStage {
public:
    explicit VamanaStage(VamanaIndex index) : index_(std::move(index)) {}

    // Searches with L = 2 * max(k, max_degree) for the key's pooled vector (an Invalid key
    // searches with an empty vector: every score 0), keeps the hits of the owner when one is
    // given, and returns the first k as (cell, the node's owner, score).
    std::vector<Hit> retrieve(std::span<const float> key, std::size_t k, std::optional<OwnerId> owner) const override;
    // Inserts the key's pooled vector with its owner; an Invalid key, a repeated cell or a
    // pooled vector of another length is skipped.
    void insert(CellId cell_id, OwnerId owner, std::span<const float> key) override;
    // Nodes are never removed: the cell stays searchable until the index is rebuilt.
    void remove(CellId) override {}
    std::size_t len() const override { return index_.size(); }
    // The restriction set and loader have no use here.
    std::vector<Hit> retrieve_with(std::span<const float> key, std::size_t k, std::optional<OwnerId> owner,
                                   const CellSet*, const KeyLoader*) const override {
        return retrieve(key, k, owner);
    }

    const VamanaIndex& index() const { return index_; }
    VamanaIndex& index() { return index_; }

private:
    VamanaIndex index_;
};

}  // namespace kvl
