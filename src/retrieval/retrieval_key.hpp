// Retrieval keys from token ids. A caller with token ids but no model activations can still
// get a plain retrieval key: the engine keeps a copy of the model's token-embedding table and,
// optionally, a projection to the KV dimension, and maps ids to a key by one of three
// strategies ("last_token", "mean_pool", "projected"). Ids outside [0, vocab_size) are skipped.
//
// Errors are kvl::Error of kind InvalidArgument whose detail (text(0)) is the exact message
// below; the binding raises them as ValueError with the display text "invalid argument: ...".
// Every check runs before anything changes, so a refused call leaves the state as it was.
//
// Threads: not synchronised; the engine loads tables and projections under its exclusive guard
// and computes keys under the shared guard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kvl {

// weights: vocab_size rows of hidden_size floats, row-major (row i is token i's embedding).
struct EmbeddingTable {
    std::vector<float> weights;
    std::size_t vocab_size = 0;
    std::size_t hidden_size = 0;
};

// matrix: kv_dim rows of hidden_size floats, row-major.
struct Projection {
    std::vector<float> matrix;
    std::size_t kv_dim = 0;
    std::size_t hidden_size = 0;
};

enum class RetrievalKeyStrategy { LastToken, MeanPool, Projected };

// Exact, case-sensitive names; anything else is nothing.
std::optional<RetrievalKeyStrategy> parse_retrieval_key_strategy(std::string_view name);

// Messages, also for tests and the binding.
inline constexpr char RK_WEIGHTS_LENGTH[] = "weights buffer length must equal vocab_size * hidden_size";
inline constexpr char RK_MATRIX_LENGTH[] = "matrix buffer length must equal kv_dim * hidden_size";
inline constexpr char RK_NEEDS_PROJECTION[] = "projected strategy requires set_projection_matrix() first";
inline constexpr char RK_HIDDEN_MISMATCH[] = "projection hidden_size must match embedding table hidden_size";

class RetrievalKeyState {
public:
    // Takes ownership of the flat table, replaces any previous one and counts the load.
    // InvalidArgument RK_WEIGHTS_LENGTH when weights.size() != vocab_size * hidden_size.
    void load_embedding_table(std::vector<float> weights, std::size_t vocab_size, std::size_t hidden_size);
    std::uint64_t embedding_table_load_count() const { return load_count_; }
    // Replaces any previous projection. InvalidArgument RK_MATRIX_LENGTH on a length mismatch.
    // Its hidden_size is compared with the table's only when a "projected" key is computed,
    // since either may be replaced later.
    void set_projection_matrix(std::vector<float> matrix, std::size_t kv_dim, std::size_t hidden_size);

    // A plain key, or nothing when no table is loaded (checked before the name) or no id is in
    // range. InvalidArgument "unknown retrieval-key strategy: ..." for another name, and for
    // "projected" RK_NEEDS_PROJECTION or RK_HIDDEN_MISMATCH.
    std::optional<std::vector<float>> compute_retrieval_key(std::span<const std::int64_t> token_ids,
                                                            std::string_view strategy) const;

    const std::optional<EmbeddingTable>& table() const { return table_; }
    const std::optional<Projection>& projection() const { return projection_; }

private:
    std::optional<EmbeddingTable> table_;
    std::optional<Projection> projection_;
    std::uint64_t load_count_ = 0;
};

}  // namespace kvl
