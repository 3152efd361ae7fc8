// Retrieval keys: one flat f32 vector that is either a plain key (one embedding, used as is) or
// an encoded per-token key (a 64-float header marked by a sentinel, then n_tokens rows of dim
// floats). This header holds the one classification rule every component applies, the two
// derived views (pooled vector, token sequence) and the builders of encoded keys.
//
// Encoded per-token key, as f32 values:
//
//   index 0        ENCODING_SENTINEL (-1e9); any value <= -1e8 (or NaN) marks a key as encoded
//   index 1..31    reserved, 0.0
//   index 32       ENCODING_N_TOKENS_IDX: written 0.0 by our builders, never read
//   index 33       ENCODING_DIM_IDX: dim, floats per token, stored as a float
//   index 34..63   reserved, 0.0
//   index 64..     token rows, row-major: n_tokens * dim floats (n_tokens derived from length)
//
// Parsing never fails and never allocates: a malformed encoded key is Invalid, which every
// consumer treats as the absence of a key.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace kvl {

inline constexpr std::size_t ENCODING_HEADER_SIZE = 64;
inline constexpr float ENCODING_SENTINEL = -1.0e9f;
inline constexpr std::size_t ENCODING_N_TOKENS_IDX = 32;
inline constexpr std::size_t ENCODING_DIM_IDX = 33;

// A first value at or below this (or NaN) is read as the sentinel. The test is deliberately
// looser than the sentinel itself so that a sentinel that went through a lossy path still counts.
inline constexpr float ENCODING_SENTINEL_THRESHOLD = -1.0e8f;

// A parsed key, borrowed from the caller's buffer (which must outlive the view).
class KeyView {
public:
    enum class Kind { PerToken, Flat, Invalid };

    // The one classification rule; see the file comment. O(1), no allocation.
    static KeyView parse(std::span<const float> key);
    // The same rule for a key of `len` floats whose first min(len, 64) floats are `head` (the
    // rule reads nothing else): kind, n_tokens and token_dim as parse gives them, with no
    // tokens to view. For a header that is about to change, as storage rounds it.
    static KeyView classify(std::span<const float> head, std::size_t len);

    Kind kind() const { return kind_; }
    bool is_valid() const { return kind_ != Kind::Invalid; }
    bool is_per_token() const { return kind_ == Kind::PerToken; }
    bool is_flat() const { return kind_ == Kind::Flat; }

    // Token sequence: PerToken gives n_tokens rows of dim; Flat gives exactly one token, the
    // whole vector (possibly empty); Invalid gives none.
    std::size_t n_tokens() const { return n_tokens_; }
    // Length of every token: dim for PerToken, the key length for Flat, 0 for Invalid.
    std::size_t token_dim() const { return dim_; }
    // Token i (i < n_tokens()), a slice of the borrowed buffer.
    std::span<const float> token(std::size_t i) const { return data_.subspan(i * dim_, dim_); }
    // All token rows back to back (the whole vector for Flat, empty for Invalid).
    std::span<const float> tokens() const { return data_; }

private:
    KeyView(Kind kind, std::span<const float> data, std::size_t n_tokens, std::size_t dim)
        : kind_(kind), data_(data), n_tokens_(n_tokens), dim_(dim) {}

    Kind kind_;
    std::span<const float> data_;
    std::size_t n_tokens_;
    std::size_t dim_;
};

// Reads the dim slot: nearest integer, halves away from zero; negative and NaN give 0, values
// beyond the range of size_t saturate.
std::size_t decode_dim_slot(float value);

// Pooled vector (mean of the tokens): PerToken sums the rows in order and multiplies by the f32
// reciprocal of n_tokens; Flat is a copy; Invalid has none.
std::optional<std::vector<float>> pooled_vector(const KeyView& view);
std::optional<std::vector<float>> pooled_vector(std::span<const float> key);

// Builds an encoded key from token rows; dim is the first row's length and every row must have
// it (callers check). Zero rows give the empty vector. One allocation.
std::vector<float> build_per_token_key(std::span<const std::vector<float>> rows);
// Builds an encoded key from rows stored back to back in `tokens` (length a multiple of dim,
// checked by callers). One allocation.
std::vector<float> build_per_token_key(std::span<const float> tokens, std::size_t dim);

}  // namespace kvl
