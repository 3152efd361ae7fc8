/*
 * Checks how a plain float array is read as a retrieval key. The first value and the dimension
 * slot of a 64-float header decide whether it counts as per-token, flat or invalid, and the token
 * count, token width and pooled mean follow from that. Keys come from two sources: headers made by
 * hand, which may be malformed, and the real builders, whose output is parsed back. The tests
 * share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "retrieval/key_view.hpp"

namespace kvl {
namespace {

using Kind = KeyView::Kind;

// Writes the header by hand so that a test can use slot values such as NaN or a negative
// dimension. Each body float equals its own index, which lets a test tell from a value where a
// token starts.
std::vector<float> encoded(float first, float dim_slot, std::size_t body_len) {
    std::vector<float> key(ENCODING_HEADER_SIZE + body_len, 0.0f);
    key[0] = first;
    key[ENCODING_DIM_IDX] = dim_slot;
    for (std::size_t i = 0; i < body_len; ++i) key[ENCODING_HEADER_SIZE + i] = static_cast<float>(i);
    return key;
}

TEST(KeyView, ConstantsHaveTheirInterfaceValues) {
    EXPECT_EQ(ENCODING_HEADER_SIZE, 64u);
    EXPECT_EQ(ENCODING_SENTINEL, -1e9f);
    EXPECT_EQ(ENCODING_N_TOKENS_IDX, 32u);
    EXPECT_EQ(ENCODING_DIM_IDX, 33u);
}

// Invalid cases expect 0 tokens of dimension 0; flat ones expect 1 token as wide as the whole key.
struct ClassifyCase {
    const char* name;
    std::vector<float> key;
    Kind kind;
    std::size_t n_tokens;
    std::size_t dim;
};

// The body must be a non-empty whole multiple of the rounded dimension: 10 floats at 5 give 2
// tokens, while 10 at 4 are invalid. Floats near 1e8 are 8 apart, so -99999992 is the nearest
// value above the -1e8 limit; that key is flat and its 64 header floats count as data, giving 68.
TEST(KeyView, ClassificationRule) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const ClassifyCase cases[] = {
        {"header only with dim 4", encoded(-1e9f, 4, 0), Kind::Invalid, 0, 0},
        {"10 floats, dim 4", encoded(-1e9f, 4, 10), Kind::Invalid, 0, 0},
        {"10 floats, dim 5", encoded(-1e9f, 5, 10), Kind::PerToken, 2, 5},
        {"dim 3.5 reads 4", encoded(-1e9f, 3.5f, 8), Kind::PerToken, 2, 4},
        {"dim 2.5 reads 3", encoded(-1e9f, 2.5f, 9), Kind::PerToken, 3, 3},
        {"dim 4.49 reads 4", encoded(-1e9f, 4.49f, 8), Kind::PerToken, 2, 4},
        {"dim -3", encoded(-1e9f, -3.0f, 9), Kind::Invalid, 0, 0},
        {"dim NaN", encoded(-1e9f, nan, 9), Kind::Invalid, 0, 0},
        {"dim 0.4 reads 0", encoded(-1e9f, 0.4f, 9), Kind::Invalid, 0, 0},
        {"dim +inf saturates", encoded(-1e9f, inf, 9), Kind::Invalid, 0, 0},
        {"dim 1e30 saturates", encoded(-1e9f, 1e30f, 9), Kind::Invalid, 0, 0},
        {"sentinel exactly -1e8", encoded(-1e8f, 2, 4), Kind::PerToken, 2, 2},
        {"first value NaN is a sentinel", encoded(nan, 2, 4), Kind::PerToken, 2, 2},
        {"first value -inf is a sentinel", encoded(-inf, 2, 4), Kind::PerToken, 2, 2},
        {"just above -1e8 is flat", encoded(-99999992.0f, 2, 4), Kind::Flat, 1, 68},
        {"short key with sentinel", std::vector<float>(10, -5e8f), Kind::Invalid, 0, 0},
        {"one NaN float", {nan}, Kind::Invalid, 0, 0},
        {"empty key", {}, Kind::Flat, 1, 0},
        {"short plain key", {1.0f, 2.0f, 3.0f}, Kind::Flat, 1, 3},
        {"long plain key", std::vector<float>(200, 0.5f), Kind::Flat, 1, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const KeyView v = KeyView::parse(c.key);
        EXPECT_EQ(v.kind(), c.kind);
        EXPECT_EQ(v.n_tokens(), c.n_tokens);
        EXPECT_EQ(v.token_dim(), c.dim);
        if (c.kind == Kind::Invalid) {
            // An invalid key yields no value at all, unlike the empty key, which is flat and pools
            // to an empty vector.
            EXPECT_FALSE(pooled_vector(v).has_value());
            EXPECT_TRUE(v.tokens().empty());
        }
        // The rule from the header alone gives the same answer.
        const std::span<const float> head(c.key.data(), std::min(c.key.size(), ENCODING_HEADER_SIZE));
        // The body is not passed, so its length has to come from the full key size given beside
        // the header.
        const KeyView h = KeyView::classify(head, c.key.size());
        EXPECT_EQ(h.kind(), c.kind);
        EXPECT_EQ(h.n_tokens(), c.n_tokens);
        EXPECT_EQ(h.token_dim(), c.dim);
    }
}

// With 10 body floats at dimension 5 there are 2 tokens, whatever the 7 in the count slot says.
// Token 1 starts at body index 5 and so holds 5 to 9.
TEST(KeyView, TokenCountSlotPlaysNoPart) {
    auto key = encoded(-1e9f, 5, 10);
    key[ENCODING_N_TOKENS_IDX] = 7.0f;
    const KeyView v = KeyView::parse(key);
    ASSERT_EQ(v.kind(), Kind::PerToken);
    EXPECT_EQ(v.n_tokens(), 2u);
    EXPECT_EQ(v.token(1)[0], 5.0f);
    EXPECT_EQ(v.token(1)[4], 9.0f);
}

// Halves round away from zero, so 0.5 becomes 1. With a 64-bit size_t the limit is 2^64, about
// 1.845e19: 1.8e19 still converts exactly, while 3e19 saturates to the maximum.
TEST(KeyView, DimSlotRounding) {
    EXPECT_EQ(decode_dim_slot(0.5f), 1u);
    EXPECT_EQ(decode_dim_slot(1.4999999f), 1u);
    EXPECT_EQ(decode_dim_slot(-0.0f), 0u);
    EXPECT_EQ(decode_dim_slot(3e19f), std::numeric_limits<std::size_t>::max());
    EXPECT_EQ(decode_dim_slot(1.8e19f), static_cast<std::size_t>(1.8e19f));
}

TEST(KeyView, PooledVectorIsTheMeanOfTheTokens) {
    const std::vector<std::vector<float>> rows = {{1, 2}, {3, 4}};
    const auto key = build_per_token_key(rows);
    EXPECT_EQ(pooled_vector(key), (std::vector<float>{2, 3}));
    EXPECT_EQ(pooled_vector(std::vector<float>{1, 2, 3}), (std::vector<float>{1, 2, 3}));
    const auto empty = pooled_vector(std::vector<float>{});
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
}

TEST(KeyView, PooledVectorMultipliesByTheF32Reciprocal) {
    // Three tokens: the mean is the sum in row order times (1/3 as f32), not a division.
    const std::vector<std::vector<float>> rows = {{1.0f}, {1.0f}, {0.1f}};
    const auto pooled = pooled_vector(build_per_token_key(rows));
    ASSERT_TRUE(pooled.has_value());
    // Float addition is not associative and the comparison below is exact, so the grouping has to
    // follow the row order.
    const float sum = (1.0f + 1.0f) + 0.1f;
    EXPECT_EQ((*pooled)[0], sum * (1.0f / 3.0f));
}

TEST(KeyView, BuildersWriteTheHeaderAndRows) {
    // No rows give an empty key rather than a bare header, which would parse as invalid.
    EXPECT_TRUE(build_per_token_key(std::span<const std::vector<float>>{}).empty());
    const std::vector<std::vector<float>> one = {{7, 8, 9}};
    const auto key = build_per_token_key(one);
    ASSERT_EQ(key.size(), 67u);
    EXPECT_EQ(key[0], -1e9f);
    // Besides the sentinel only the dimension slot is set; the token count slot stays 0, since
    // parsing does not use it.
    for (std::size_t i = 1; i < 64; ++i) EXPECT_EQ(key[i], i == 33 ? 3.0f : 0.0f) << i;
    EXPECT_EQ(key[64], 7.0f);
    EXPECT_EQ(key[66], 9.0f);
    // The builder must leave no spare capacity in the vector it returns.
    EXPECT_EQ(key.capacity(), key.size());

    const std::vector<float> flat = {1, 2, 3, 4, 5, 6};
    // The flat form cuts 6 floats into 2 rows of 3, so the key has 64 + 6 = 70 floats and token 1
    // starts at the value 4.
    const auto key2 = build_per_token_key(flat, 3);
    ASSERT_EQ(key2.size(), 70u);
    EXPECT_EQ(key2[ENCODING_N_TOKENS_IDX], 0.0f);
    const KeyView v = KeyView::parse(key2);
    ASSERT_TRUE(v.is_per_token());
    EXPECT_EQ(v.n_tokens(), 2u);
    EXPECT_EQ(v.token(1)[0], 4.0f);
}

}  // namespace
}  // namespace kvl
