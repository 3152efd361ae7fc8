/*
 * Checks the conversion between a flat key/value buffer, all tokens' keys followed by all tokens'
 * values, and two separate buffers padded to whole blocks. Small hand-computed cases pin the
 * layout, and a parameterized round trip then recomputes every slot for a range of shapes. The
 * error cases share one helper that runs a call and hands back the text of its error, so the
 * wording is checked as well as the refusal. The last tests cover the variants that write into
 * caller-supplied buffers and the message builders for tensor checks.
 */
#include "engine/paged_kv.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <random>

#include "core/error.hpp"

namespace kvl {
namespace {

// Consecutive values make each element distinct, so a misplaced token shows up as a wrong number.
// The default start of 1 also keeps real data apart from zero padding.
std::vector<float> iota_floats(std::size_t n, float first = 1.0f) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

// Runs `f` and returns the display text of the kvl::Error it throws, which must be InvalidArgument.
template <typename F>
std::string invalid_argument_text(F&& f) {
    // Only kvl::Error is caught; another exception type escapes and fails the running test.
    try {
        f();
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument);
        return e.what();
    }
    // Reached only when `f` returned normally. The failure is non-fatal, so a caller looping over
    // cases still runs the rest.
    ADD_FAILURE() << "no error";
    return "";
}

TEST(PagedKv, PartialLastBlockIsZeroFilled) {
    // 3 tokens, kv_dim 4 (2 heads of 2), blocks of 2 tokens: 2 blocks of 8 values per half.
    std::vector<float> flat = iota_floats(24);
    // 24 values / (2 halves * 4 per token) = 3 tokens, which need 2 blocks of 2.
    PagedKv p = flat_to_paged(flat, 2, 2, 2);
    std::vector<float> k = iota_floats(12, 1.0f), v = iota_floats(12, 13.0f);
    // Growing from 12 to 16 appends four zeros: the unused second slot of block 1.
    k.resize(16, 0.0f);
    v.resize(16, 0.0f);
    EXPECT_EQ(p.k_blocks, k);
    EXPECT_EQ(p.v_blocks, v);
}

// Field order matters: the shapes below are brace-initialized by position and unpacked by position
// in the test.
struct Shape {
    std::uint64_t seq_len, num_kv_heads, head_dim, block_size;
};

class PagedKvRoundTrip : public ::testing::TestWithParam<Shape> {};

TEST_P(PagedKvRoundTrip, TokensLandInTheirBlockSlotAndComeBackUnchanged) {
    const auto [seq_len, heads, head_dim, block_size] = GetParam();
    const std::uint64_t kv_dim = heads * head_dim;
    std::vector<float> flat(2 * seq_len * kv_dim);
    // The seed comes from the shape, so a failing shape sees the same data on each run: 3 tokens
    // of width 4 give 3 * 31 + 4 = 97.
    std::mt19937 rng(static_cast<unsigned>(seq_len * 31 + kv_dim));
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (float& x : flat) x = dist(rng);

    PagedKv p = flat_to_paged(flat, heads, head_dim, block_size);
    // Rounds up: 17 tokens in blocks of 16 give 32 / 16 = 2, and 0 tokens in blocks of 4 give 3 /
    // 4 = 0.
    const std::uint64_t num_blocks = (seq_len + block_size - 1) / block_size;
    // Both size checks are fatal because the loop below indexes the buffers without bounds checks.
    ASSERT_EQ(p.k_blocks.size(), num_blocks * block_size * kv_dim);
    ASSERT_EQ(p.v_blocks.size(), p.k_blocks.size());
    // Runs past seq_len to the end of the last block, so the padding is compared with zero too.
    for (std::uint64_t t = 0; t < num_blocks * block_size; ++t) {
        // Block start plus slot within the block: with blocks of 3, token 5 is block 1, slot 2, at
        // (3 + 2) * kv_dim.
        const std::uint64_t at = ((t / block_size) * block_size + t % block_size) * kv_dim;
        for (std::uint64_t j = 0; j < kv_dim; ++j) {
            const float want_k = t < seq_len ? flat[t * kv_dim + j] : 0.0f;
            // The value half starts after all seq_len key tokens, hence the seq_len offset.
            const float want_v = t < seq_len ? flat[(seq_len + t) * kv_dim + j] : 0.0f;
            ASSERT_EQ(p.k_blocks[at + j], want_k) << "token " << t;
            ASSERT_EQ(p.v_blocks[at + j], want_v) << "token " << t;
        }
    }
    // Exact equality is intended: values are moved, not computed, and the padding must be dropped.
    EXPECT_EQ(paged_to_flat(p.k_blocks, p.v_blocks, seq_len, heads, head_dim), flat);
}

// Covers exactly full and partly filled last blocks, one token in a large block, single-token
// blocks, no tokens, and 16 versus 17 tokens around a block boundary.
INSTANTIATE_TEST_SUITE_P(Shapes, PagedKvRoundTrip,
                         ::testing::Values(Shape{3, 2, 2, 2}, Shape{4, 1, 3, 2}, Shape{1, 1, 1, 16},
                                           Shape{5, 3, 1, 1}, Shape{0, 2, 2, 4}, Shape{7, 2, 4, 3},
                                           Shape{16, 4, 8, 16}, Shape{17, 4, 8, 16}));

TEST(PagedKv, PagedToFlatTakesTheFirstSeqLenTokensOfEachHalf) {
    // Each half has room for 4 tokens of width 4. Asking for 2 must yield 1..8 then 101..108,
    // skipping the rest of each half.
    std::vector<float> k = iota_floats(16, 1.0f), v = iota_floats(16, 101.0f);
    std::vector<float> want = iota_floats(8, 1.0f);
    std::vector<float> wv = iota_floats(8, 101.0f);
    want.insert(want.end(), wv.begin(), wv.end());
    EXPECT_EQ(paged_to_flat(k, v, 2, 2, 2), want);
    EXPECT_TRUE(paged_to_flat(k, v, 0, 2, 2).empty());
    EXPECT_TRUE(paged_to_flat({}, {}, 0, 1, 1).empty());
}

TEST(PagedKv, EmptyFlatGivesEmptyBlocks) {
    PagedKv p = flat_to_paged({}, 4, 8, 16);
    EXPECT_TRUE(p.k_blocks.empty());
    EXPECT_TRUE(p.v_blocks.empty());
}

TEST(PagedKv, InvalidArgumentsAreRefusedWithTheirTexts) {
    // The halves differ in length on purpose: 4 tokens of width 4 fit the 16 keys but not the 12
    // values, so both capacities must be checked.
    const std::vector<float> f24 = iota_floats(24), f10 = iota_floats(10), k16(16), v12(12);
    // 2^32 squared is 2^64, which wraps to 0 in 64-bit arithmetic.
    const std::uint64_t big = std::uint64_t{1} << 32;
    struct Case {
        std::function<void()> call;
        std::string text;
    };
    const Case cases[] = {
        {[&] { flat_to_paged(f24, 0, 2, 2); }, "invalid argument: num_kv_heads, head_dim, block_size must all be > 0"},
        {[&] { flat_to_paged(f24, 2, 0, 2); }, "invalid argument: num_kv_heads, head_dim, block_size must all be > 0"},
        {[&] { flat_to_paged(f24, 2, 2, 0); }, "invalid argument: num_kv_heads, head_dim, block_size must all be > 0"},
        {[&] { flat_to_paged({}, 2, 2, 0); }, "invalid argument: num_kv_heads, head_dim, block_size must all be > 0"},
        {[&] { flat_to_paged(f10, 2, 2, 2); },
         "invalid argument: flat_kv length 10 is not a multiple of 2 * num_kv_heads * head_dim = 8"},
        {[&] { paged_to_flat(k16, v12, 1, 0, 4); }, "invalid argument: num_kv_heads and head_dim must be > 0"},
        {[&] { paged_to_flat(k16, v12, 0, 4, 0); }, "invalid argument: num_kv_heads and head_dim must be > 0"},
        {[&] { paged_to_flat(k16, v12, 4, 2, 2); },
         "invalid argument: seq_len=4 exceeds block buffer capacity (k=16, v=12, kv_dim=4)"},
        // Sizes past 64 bits are refused, never wrapped into small ones.
        {[&] { flat_to_paged({}, big, big, 2); },
         "invalid argument: num_kv_heads * head_dim overflows 64 bits (num_kv_heads=4294967296, head_dim=4294967296)"},
        {[&] { flat_to_paged({}, std::uint64_t{1} << 62, 2, 2); },
         "invalid argument: 2 * num_kv_heads * head_dim overflows 64 bits (num_kv_heads=4611686018427387904, "
         "head_dim=2)"},
        {[&] { flat_to_paged(f24, 2, 2, std::uint64_t{1} << 62); },
         "invalid argument: paged buffer of num_blocks * block_size * kv_dim values is too large (num_blocks=1, "
         "block_size=4611686018427387904, kv_dim=4)"},
        {[&] { flat_to_paged(f24, 2, 2, std::uint64_t{1} << 61); },  // 2^63 floats: no such buffer
         "invalid argument: paged buffer of num_blocks * block_size * kv_dim values is too large (num_blocks=1, "
         "block_size=2305843009213693952, kv_dim=4)"},
        {[&] { paged_to_flat(k16, v12, 0, big, big); },
         "invalid argument: num_kv_heads * head_dim overflows 64 bits (num_kv_heads=4294967296, head_dim=4294967296)"},
        // 2^62 * 4 wraps to 0: it must not pass as an empty request.
        {[&] { paged_to_flat(k16, v12, std::uint64_t{1} << 62, 2, 2); },
         "invalid argument: seq_len=4611686018427387904 exceeds block buffer capacity (k=16, v=12, kv_dim=4)"},
    };
    // Compares the whole text, so changing a message's wording or its reported numbers means
    // updating the table.
    for (const auto& c : cases) EXPECT_EQ(invalid_argument_text(c.call), c.text);
}

TEST(PagedKv, IntoVariantsRefuseBuffersOfTheWrongSize) {
    // `v` is one value short of the 16 needed, while `k` has the right size and starts as zeros.
    std::vector<float> flat = iota_floats(24), k(16), v(15), out(7);
    PagedShape shape = plan_flat_to_paged(flat.size(), 2, 2, 2);
    // Counts one half only: 2 blocks * 2 tokens * 4 values.
    EXPECT_EQ(shape.block_values, 16u);
    invalid_argument_text([&] { flat_to_paged_into(flat, shape, k, v); });
    // `k` must stay untouched even though it fits, so both sizes have to be checked before the
    // first write.
    EXPECT_EQ(k, std::vector<float>(16));  // nothing written
    invalid_argument_text([&] { paged_to_flat_into(k, k, 4, out); });
}

TEST(PagedKv, TensorCheckTexts) {
    // These builders only format text, so the wording is checked without creating a tensor.
    EXPECT_EQ(torch_device_message("cuda"),
              "flat_to_paged_torch requires a cpu tensor; got device='cuda'. Call tensor.cpu() before passing it in.");
    EXPECT_EQ(torch_dtype_message("torch.float64"),
              "flat_to_paged_torch requires float32; got dtype=torch.float64. Call tensor.to(torch.float32) before "
              "passing it in.");
    EXPECT_EQ(kTorchContiguousMessage,
              "flat_to_paged_torch requires a contiguous tensor; call tensor.contiguous() before passing it in.");
}

}  // namespace
}  // namespace kvl
