/*
 * Returns a text describing the problem when a key, query or token matrix holds a non-finite
 * value, or when a key's header would not survive storage. Whatever is to be stored passes the
 * finite scan first and then a trial round trip: its header is quantized, dequantized and
 * classified again, and a change of shape is the problem reported.
 */
#include "engine/key_checks.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "retrieval/key_view.hpp"
#include "storage/cell_record.hpp"
#include "storage/quantization.hpp"

namespace kvl {

namespace {

std::string number(float x) {
    char text[32];
    // to_chars writes no terminator, so the returned end pointer is what bounds the string.
    const auto end = std::to_chars(text, text + sizeof text, x).ptr;
    return std::string(text, end);
}

std::optional<std::string> non_finite_problem(std::span<const float> values) {
    const std::size_t at = cell_record::first_non_finite(values);
    // An index equal to the size means nothing was found, so an empty span passes.
    if (at == values.size()) return std::nullopt;
    return "value " + number(values[at]) + " at index " + std::to_string(at) + " is not finite";
}

std::string describe(const KeyView& v) {
    switch (v.kind()) {
        case KeyView::Kind::PerToken:
            return "a per-token key of dim " + std::to_string(v.token_dim()) + " (" + std::to_string(v.n_tokens()) +
                   " tokens)";
        case KeyView::Kind::Flat: return "a plain key of " + std::to_string(v.token_dim()) + " floats";
        case KeyView::Kind::Invalid: break;
    }
    return "an invalid key (a sentinel whose header does not add up)";
}

// Kind alone would miss a rounded dim, since both keys could still classify as per-token.
bool same_shape(const KeyView& a, const KeyView& b) {
    return a.kind() == b.kind() && a.token_dim() == b.token_dim() && a.n_tokens() == b.n_tokens();
}

// The key of `len` floats whose first floats are `head`, against the same key as storage gives
// its first two groups back.
std::optional<std::string> header_problem(std::span<const float> head, std::size_t len) {
    const KeyView given = KeyView::classify(head, len);
    // The head is enough here: each group is scaled by its own largest value, so later floats
    // cannot change how these read back.
    const std::vector<float> stored = dequantize(quantize(head));
    const KeyView back = KeyView::classify(stored, len);
    if (same_shape(given, back)) return std::nullopt;
    std::string text = "it would read back from storage as " + describe(back) + " instead of " + describe(given) +
                       ": keys are kept in 4-bit groups of 32 floats, which round each value to a step of the "
                       "group's largest one";
    if (given.is_per_token())
        text += "; write 0 in the header slots other than " + std::to_string(0) + " (the sentinel) and " +
                std::to_string(ENCODING_DIM_IDX) + " (dim)";
    return text;
}

}  // namespace

std::optional<std::string> stored_key_problem(std::span<const float> key) {
    if (auto p = non_finite_problem(key)) return p;
    // first() must not be asked for more floats than exist, so a key shorter than the header is
    // passed whole.
    return header_problem(key.first(std::min(key.size(), ENCODING_HEADER_SIZE)), key.size());
}

std::optional<std::string> query_problem(std::span<const float> query) { return non_finite_problem(query); }

std::optional<std::string> token_matrix_problem(std::span<const float> tokens, std::uint64_t rows,
                                                std::uint64_t cols, bool stored) {
    if (stored && (rows == 0 || cols == 0))
        return "empty or malformed token matrix: n_tokens=" + std::to_string(rows) + ", dim=" + std::to_string(cols) +
               ", buffer_len=" + std::to_string(tokens.size());
    // The flat index is turned into a position by row-major order: index 300 with 128 columns is
    // row 2, column 44.
    const std::size_t at = cell_record::first_non_finite(tokens);
    if (at != tokens.size())
        return "value " + number(tokens[at]) + " at row " + std::to_string(at / cols) + ", column " +
               std::to_string(at % cols) + " is not finite";
    if (!stored) return std::nullopt;
    // The header the engine builds: the sentinel and dim, zeros elsewhere.
    std::array<float, ENCODING_HEADER_SIZE> head{};
    head[0] = ENCODING_SENTINEL;
    head[ENCODING_DIM_IDX] = static_cast<float>(cols);
    // The length counts header and matrix, so 10 rows of 128 columns are classified as a key of 64
    // + 1280 = 1344 floats without building it.
    return header_problem(head, ENCODING_HEADER_SIZE + tokens.size());
}

}  // namespace kvl
