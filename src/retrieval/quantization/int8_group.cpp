#include "retrieval/quantization/int8_group.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kvl {

namespace {

std::size_t groups_for(std::size_t dim) { return (dim + INT8_GROUP_SIZE - 1) / INT8_GROUP_SIZE; }

std::int8_t group_code(float x, float scale) {
    const float t = x / scale;
    if (std::isnan(t)) return 0;  // NaN input, or an infinite element over an infinite scale
    float r = std::round(t);
    r = r < -127.0f ? -127.0f : (r > 127.0f ? 127.0f : r);
    return static_cast<std::int8_t>(r);
}

// Appends the codes and scales of x to the two arrays.
void encode_into(std::span<const float> x, std::vector<std::int8_t>& codes, std::vector<float>& scales) {
    for (std::size_t g = 0; g < x.size(); g += INT8_GROUP_SIZE) {
        const std::size_t end = std::min(x.size(), g + INT8_GROUP_SIZE);
        float a = 0.0f;
        for (std::size_t i = g; i < end; ++i) {
            const float ax = std::fabs(x[i]);
            if (ax > a) a = ax;  // NaN never compares greater
        }
        // The floor keeps the scale positive for an all-zero group, whose codes are then 0.
        const float scale = std::max(1e-12f, a) / 127.0f;
        scales.push_back(scale);
        for (std::size_t i = g; i < end; ++i) codes.push_back(group_code(x[i], scale));
        codes.insert(codes.end(), g + INT8_GROUP_SIZE - end, std::int8_t{0});
    }
}

// Group by group: whole groups have a fixed trip count and the pointers are declared unaliased
// (int8 codes could otherwise alias anything), so the compiler vectorizes the loop at -O2.
void decode_into(const std::int8_t* __restrict codes, const float* __restrict scales, std::size_t dim,
                 float* __restrict out) {
    const std::size_t whole = dim / INT8_GROUP_SIZE;
    for (std::size_t g = 0; g < whole; ++g) {
        const float scale = scales[g];
        const std::int8_t* c = codes + g * INT8_GROUP_SIZE;
        float* o = out + g * INT8_GROUP_SIZE;
        for (std::size_t i = 0; i < INT8_GROUP_SIZE; ++i) o[i] = scale * static_cast<float>(c[i]);
    }
    for (std::size_t i = whole * INT8_GROUP_SIZE; i < dim; ++i) out[i] = scales[whole] * static_cast<float>(codes[i]);
}

}  // namespace

Int8GroupToken int8_group_encode(std::span<const float> x, std::size_t expected_dim) {
    Int8GroupToken t;
    if (x.size() != expected_dim) return t;
    t.codes.reserve(groups_for(x.size()) * INT8_GROUP_SIZE);
    t.scales.reserve(groups_for(x.size()));
    encode_into(x, t.codes, t.scales);
    t.dim = x.size();
    return t;
}

std::vector<float> int8_group_decode(const Int8GroupToken& token, std::size_t expected_dim) {
    if (token.dim != expected_dim) return {};
    // A hand-built token may carry fewer codes or scales than its dim claims; never read past
    // them.
    if (token.codes.size() < token.dim || token.scales.size() < groups_for(token.dim)) return {};
    std::vector<float> out(token.dim);
    decode_into(token.codes.data(), token.scales.data(), token.dim, out.data());
    return out;
}

void Int8GroupTokenList::reserve(std::size_t n_tokens, std::size_t dim) {
    codes_.reserve(n_tokens * groups_for(dim) * INT8_GROUP_SIZE);
    scales_.reserve(n_tokens * groups_for(dim));
    dims_.reserve(n_tokens);
}

void Int8GroupTokenList::append(std::span<const float> x, std::size_t expected_dim) {
    if (x.size() != expected_dim || x.size() > std::numeric_limits<std::uint32_t>::max()) {
        dims_.push_back(0);
        return;
    }
    encode_into(x, codes_, scales_);
    dims_.push_back(static_cast<std::uint32_t>(x.size()));
}

Int8GroupToken Int8GroupTokenList::token(std::size_t i) const {
    std::size_t group = 0;
    for (std::size_t j = 0; j < i; ++j) group += groups_for(dims_[j]);
    Int8GroupToken t;
    t.dim = dims_[i];
    const std::size_t n = groups_for(t.dim);
    t.scales.assign(scales_.begin() + group, scales_.begin() + group + n);
    t.codes.assign(codes_.begin() + group * INT8_GROUP_SIZE, codes_.begin() + (group + n) * INT8_GROUP_SIZE);
    return t;
}

bool Int8GroupTokenList::decode_all(std::size_t expected_dim, std::vector<float>& out) const {
    for (std::uint32_t d : dims_) {
        if (d != expected_dim) return false;
    }
    out.resize(dims_.size() * expected_dim);
    const std::size_t groups = groups_for(expected_dim);
    for (std::size_t t = 0; t < dims_.size(); ++t) {
        decode_into(codes_.data() + t * groups * INT8_GROUP_SIZE, scales_.data() + t * groups, expected_dim,
                    out.data() + t * expected_dim);
    }
    return true;
}

std::size_t Int8GroupTokenList::heap_bytes() const {
    return codes_.capacity() + scales_.capacity() * sizeof(float) + dims_.capacity() * sizeof(std::uint32_t);
}

}  // namespace kvl
