/*
 * Turns token ids into one float vector by looking rows up in an embedding table, and optionally
 * multiplying a row by a projection matrix. Loading either buffer checks its shape first, and the
 * row arithmetic during key computation relies on that check for its bounds. The key computation
 * only reads this state, so the table must be loaded before it yields a key, and the projection
 * before a projected one.
 */
#include "retrieval/retrieval_key.hpp"

#include <string>

#include "core/error.hpp"
#include "retrieval/simd_distance.hpp"

namespace kvl {

namespace {

// rows * cols == len, without the product wrapping around.
bool shape_matches(std::size_t len, std::size_t rows, std::size_t cols) {
    std::size_t product = 0;
    // A wrapped product could match by accident: 2^33 rows of 2^31 columns wrap to 0 in 64 bits
    // and would accept an empty buffer.
    return !__builtin_mul_overflow(rows, cols, &product) && product == len;
}

bool in_range(std::int64_t id, std::size_t vocab_size) {
    return id >= 0 && static_cast<std::uint64_t>(id) < vocab_size;
}

// The id must have passed in_range. With hidden_size 4, id 2 views floats 8 to 11; the view points
// into the table, so results are copied out of it.
std::span<const float> row_of(const EmbeddingTable& t, std::int64_t id) {
    return std::span<const float>(t.weights).subspan(static_cast<std::size_t>(id) * t.hidden_size, t.hidden_size);
}

// The last in-range id, scanning from the end.
std::optional<std::int64_t> last_in_range(std::span<const std::int64_t> ids, std::size_t vocab_size) {
    // With vocab_size 10, the ids 3, 7, 12, -1 give 7.
    for (auto it = ids.rbegin(); it != ids.rend(); ++it)
        if (in_range(*it, vocab_size)) return *it;
    return std::nullopt;
}

}  // namespace

std::optional<RetrievalKeyStrategy> parse_retrieval_key_strategy(std::string_view name) {
    if (name == "last_token") return RetrievalKeyStrategy::LastToken;
    if (name == "mean_pool") return RetrievalKeyStrategy::MeanPool;
    if (name == "projected") return RetrievalKeyStrategy::Projected;
    return std::nullopt;
}

void RetrievalKeyState::load_embedding_table(std::vector<float> weights, std::size_t vocab_size,
                                             std::size_t hidden_size) {
    if (!shape_matches(weights.size(), vocab_size, hidden_size)) throw Error::invalid_argument(RK_WEIGHTS_LENGTH);
    table_ = EmbeddingTable{std::move(weights), vocab_size, hidden_size};
    ++load_count_;
}

void RetrievalKeyState::set_projection_matrix(std::vector<float> matrix, std::size_t kv_dim,
                                              std::size_t hidden_size) {
    if (!shape_matches(matrix.size(), kv_dim, hidden_size)) throw Error::invalid_argument(RK_MATRIX_LENGTH);
    projection_ = Projection{std::move(matrix), kv_dim, hidden_size};
}

std::optional<std::vector<float>> RetrievalKeyState::compute_retrieval_key(std::span<const std::int64_t> token_ids,
                                                                           std::string_view strategy) const {
    if (!table_) return std::nullopt;
    const EmbeddingTable& t = *table_;
    const auto which = parse_retrieval_key_strategy(strategy);
    if (!which) {
        throw Error::invalid_argument("unknown retrieval-key strategy: " + std::string(strategy) +
                                      " (expected last_token | mean_pool | projected)");
    }
    switch (*which) {
        case RetrievalKeyStrategy::LastToken: {
            const auto id = last_in_range(token_ids, t.vocab_size);
            if (!id) return std::nullopt;
            const auto row = row_of(t, *id);
            return std::vector<float>(row.begin(), row.end());
        }
        case RetrievalKeyStrategy::MeanPool: {
            std::vector<float> sum(t.hidden_size, 0.0f);
            std::size_t count = 0;
            // A repeated id counts each time and a skipped one does not enter the divisor: with
            // vocab_size 10, ids 1, 99, 1, 2 weigh row 1 by 2/3 and row 2 by 1/3.
            for (std::int64_t id : token_ids) {
                if (!in_range(id, t.vocab_size)) continue;
                const auto row = row_of(t, id);
                for (std::size_t j = 0; j < row.size(); ++j) sum[j] += row[j];
                ++count;
            }
            if (count == 0) return std::nullopt;
            const float inv = 1.0f / static_cast<float>(count);
            for (float& x : sum) x *= inv;
            return sum;
        }
        case RetrievalKeyStrategy::Projected: {
            // Both projection checks precede the id scan, so they throw even when no id is usable.
            if (!projection_) throw Error::invalid_argument(RK_NEEDS_PROJECTION);
            const Projection& p = *projection_;
            // dot_f32 stops at the shorter input, so unequal widths would silently give a
            // truncated product.
            if (p.hidden_size != t.hidden_size) throw Error::invalid_argument(RK_HIDDEN_MISMATCH);
            const auto id = last_in_range(token_ids, t.vocab_size);
            if (!id) return std::nullopt;
            const auto h = row_of(t, *id);
            std::vector<float> out(p.kv_dim);
            for (std::size_t i = 0; i < p.kv_dim; ++i) {
                // Matrix-vector product, one matrix row per output element.
                out[i] = dot_f32(std::span<const float>(p.matrix).subspan(i * p.hidden_size, p.hidden_size), h);
            }
            return out;
        }
    }
    return std::nullopt;
}

}  // namespace kvl
