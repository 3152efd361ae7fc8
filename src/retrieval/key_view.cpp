/*
 * Classifies retrieval keys by their first float and length, and converts between encoded keys and
 * token rows. classify decides from the head alone; parse reuses it and then attaches the data
 * span, so both give the same answer. The pooled_vector overloads work on such a view, while the
 * builders write a header that classify reads back as PerToken when at least one full row follows.
 */
#include "retrieval/key_view.hpp"

#include <cmath>
#include <limits>

namespace kvl {

namespace {

// True for a first value that marks an encoded key; NaN counts, as "not greater than -1e8".
bool is_sentinel(float v) { return !(v > ENCODING_SENTINEL_THRESHOLD); }

void write_header(std::vector<float>& out, std::size_t dim) {
    out.assign(ENCODING_HEADER_SIZE, 0.0f);
    out[0] = ENCODING_SENTINEL;
    out[ENCODING_DIM_IDX] = static_cast<float>(dim);
}

}  // namespace

std::size_t decode_dim_slot(float value) {
    if (!(value > 0.0f)) return 0;  // negative, zero and NaN
    // 2^64 as a float; every float below it rounds to a value that fits.
    constexpr float kLimit = 18446744073709551616.0f;
    // Converting a float outside the range of size_t is undefined behaviour, so such values stop
    // here; infinity does too.
    if (value >= kLimit) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(std::round(value));
}

KeyView KeyView::classify(std::span<const float> head, std::size_t len) {
    if (len >= ENCODING_HEADER_SIZE && is_sentinel(head[0])) {
        const std::size_t dim = decode_dim_slot(head[ENCODING_DIM_IDX]);
        const std::size_t body = len - ENCODING_HEADER_SIZE;
        // A key of 76 floats with dim 4 has a body of 12 and gives 3 tokens; with 74 floats the
        // body of 10 is no multiple of 4, so the key ends up Invalid below.
        if (dim >= 1 && body >= dim && body % dim == 0) return KeyView(Kind::PerToken, {}, body / dim, dim);
    }
    // Also catches keys shorter than the header, whose first value alone marks them as encoded.
    if (len >= 1 && is_sentinel(head[0])) return KeyView(Kind::Invalid, {}, 0, 0);
    return KeyView(Kind::Flat, {}, 1, len);
}

KeyView KeyView::parse(std::span<const float> key) {
    KeyView v = classify(key, key.size());
    if (v.kind_ == Kind::PerToken) v.data_ = key.subspan(ENCODING_HEADER_SIZE);
    if (v.kind_ == Kind::Flat) v.data_ = key;
    return v;
}

std::optional<std::vector<float>> pooled_vector(const KeyView& view) {
    switch (view.kind()) {
        case KeyView::Kind::Invalid:
            return std::nullopt;
        case KeyView::Kind::Flat:
            return std::vector<float>(view.tokens().begin(), view.tokens().end());
        case KeyView::Kind::PerToken:
            break;
    }
    const std::size_t dim = view.token_dim();
    std::vector<float> sum(dim, 0.0f);
    for (std::size_t t = 0; t < view.n_tokens(); ++t) {
        const std::span<const float> row = view.token(t);
        for (std::size_t i = 0; i < dim; ++i) sum[i] += row[i];
    }
    // n_tokens is at least 1 here, because classify accepts PerToken only when the body holds a
    // full row.
    const float inv = 1.0f / static_cast<float>(view.n_tokens());
    for (float& v : sum) v *= inv;
    return sum;
}

std::optional<std::vector<float>> pooled_vector(std::span<const float> key) {
    return pooled_vector(KeyView::parse(key));
}

std::vector<float> build_per_token_key(std::span<const std::vector<float>> rows) {
    if (rows.empty()) return {};
    const std::size_t dim = rows.front().size();
    std::vector<float> out;
    out.reserve(ENCODING_HEADER_SIZE + rows.size() * dim);
    write_header(out, dim);
    for (const auto& row : rows) out.insert(out.end(), row.begin(), row.end());
    return out;
}

std::vector<float> build_per_token_key(std::span<const float> tokens, std::size_t dim) {
    std::vector<float> out;
    out.reserve(ENCODING_HEADER_SIZE + tokens.size());
    write_header(out, dim);
    out.insert(out.end(), tokens.begin(), tokens.end());
    return out;
}

}  // namespace kvl
