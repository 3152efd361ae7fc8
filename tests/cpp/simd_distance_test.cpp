#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "retrieval/per_token.hpp"
#include "retrieval/simd_distance.hpp"

namespace kvl {
namespace {

using simd::Level;

constexpr std::size_t kLengths[] = {1, 3, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 127, 128, 129};
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::vector<Level> vector_levels() {
    std::vector<Level> out;
    for (int l = 1; l < simd::kLevelCount; ++l) {
        if (simd::available(static_cast<Level>(l))) out.push_back(static_cast<Level>(l));
    }
    return out;
}

class KernelVariant : public ::testing::TestWithParam<Level> {
protected:
    void SetUp() override {
        if (!simd::available(GetParam())) GTEST_SKIP() << "CPU lacks " << simd::kernels(GetParam()).name;
    }
    const simd::Kernels& k() const { return simd::kernels(GetParam()); }
    const simd::Kernels& ref() const { return simd::kernels(Level::Scalar); }
};

std::vector<float> random_floats(std::mt19937& rng, std::size_t n, float lo, float hi) {
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

// Float sums: the vector variants add in 8 or 16 lanes with fused multiply-adds, the scalar one
// left to right with separate roundings. Both are within n * eps * sum |a_i b_i| of the exact sum
// (the classic bound for recursive summation), so they are within twice that of each other.
TEST_P(KernelVariant, FloatDotMatchesScalarWithinRoundingBound) {
    std::mt19937 rng(7);
    for (std::size_t n : kLengths) {
        for (int rep = 0; rep < 20; ++rep) {
            const auto a = random_floats(rng, n, -2.0f, 2.0f);
            const auto b = random_floats(rng, n, -2.0f, 2.0f);
            double abs_sum = 0;
            for (std::size_t i = 0; i < n; ++i) abs_sum += std::fabs(double{a[i]} * b[i]);
            const double bound = 2.0 * n * std::numeric_limits<float>::epsilon() * abs_sum;
            const float want = ref().dot_f32(a.data(), b.data(), n);
            const float got = k().dot_f32(a.data(), b.data(), n);
            EXPECT_NEAR(got, want, bound) << "n=" << n;
        }
    }
}

TEST_P(KernelVariant, FloatDotExtremeValues) {
    EXPECT_TRUE(std::signbit(k().dot_f32(nullptr, nullptr, 0)));
    for (std::size_t n : kLengths) {
        std::vector<float> ones(n, 1.0f), a(n, 1.0f);
        a[n - 1] = kInf;
        EXPECT_EQ(k().dot_f32(a.data(), ones.data(), n), kInf) << n;
        if (n > 1) {
            a[0] = -kInf;
            EXPECT_TRUE(std::isnan(k().dot_f32(a.data(), ones.data(), n))) << n;  // inf - inf
        }
        std::vector<float> c(n, 1.0f);
        c[n / 3] = kNaN;
        EXPECT_TRUE(std::isnan(k().dot_f32(c.data(), ones.data(), n))) << n;
        // Integers small enough to be exact in any order must come out exactly.
        std::vector<float> x(n), y(n);
        for (std::size_t i = 0; i < n; ++i) {
            x[i] = static_cast<float>(static_cast<int>(i % 7) - 3);
            y[i] = static_cast<float>(static_cast<int>(i % 5) - 2);
        }
        EXPECT_EQ(k().dot_f32(x.data(), y.data(), n), ref().dot_f32(x.data(), y.data(), n)) << n;
    }
}

TEST_P(KernelVariant, RowsKernelEqualsItsOwnDotPerRowBitForBit) {
    std::mt19937 rng(9);
    for (std::size_t n : kLengths) {
        for (std::size_t n_rows : {1, 2, 3, 4, 5, 7, 8, 9}) {
            const auto q = random_floats(rng, n, -2.0f, 2.0f);
            auto rows = random_floats(rng, n * n_rows, -2.0f, 2.0f);
            rows[rng() % rows.size()] = kInf;
            std::vector<float> out(n_rows);
            k().dot_f32_rows(q.data(), rows.data(), n_rows, n, out.data());
            for (std::size_t r = 0; r < n_rows; ++r) {
                const float want = k().dot_f32(q.data(), rows.data() + r * n, n);
                EXPECT_EQ(std::bit_cast<std::uint32_t>(out[r]), std::bit_cast<std::uint32_t>(want))
                    << "n=" << n << " rows=" << n_rows << " r=" << r;
            }
        }
    }
}

TEST_P(KernelVariant, Int8DotIsBitExact) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> d(-128, 127);
    for (std::size_t n : kLengths) {
        std::vector<std::int8_t> a(n), b(n);
        for (int rep = 0; rep < 20; ++rep) {
            for (std::size_t i = 0; i < n; ++i) {
                a[i] = static_cast<std::int8_t>(d(rng));
                b[i] = static_cast<std::int8_t>(d(rng));
            }
            EXPECT_EQ(k().dot_i8(a.data(), b.data(), n), ref().dot_i8(a.data(), b.data(), n)) << n;
        }
        // Extremes: all products at their largest magnitude, both signs.
        const std::int8_t extremes[][2] = {{127, 127}, {-127, 127}, {-127, -127}, {-128, -128}, {-128, 127}};
        for (const auto& e : extremes) {
            std::vector<std::int8_t> x(n, e[0]), y(n, e[1]);
            EXPECT_EQ(k().dot_i8(x.data(), y.data(), n), std::int32_t(n) * e[0] * e[1]) << n;
        }
    }
}

TEST_P(KernelVariant, Int8DotLongestChunkDoesNotOverflow) {
    const std::size_t n = simd::kDotI8ChunkMax;
    std::vector<std::int8_t> x(n, -128);
    EXPECT_EQ(k().dot_i8(x.data(), x.data(), n), std::int32_t{1} << 30);
}

// Shapes around the kernels' blocking: eight blocks are reduced together, so block counts below,
// at and past multiples of eight, one group or many (more than the 16 whose corrections the VNNI
// variant keeps in registers), and empty sides.
TEST_P(KernelVariant, GroupDotsAreBitExactForEveryShape) {
    std::mt19937 rng(13);
    std::uniform_int_distribution<int> d(-128, 127);
    const std::size_t shapes[][3] = {{1, 1, 1}, {1, 7, 1},  {3, 8, 1},  {2, 9, 1},  {8, 16, 4}, {5, 3, 4},
                                     {1, 17, 3}, {7, 5, 5}, {2, 2, 17}, {3, 11, 33}, {0, 4, 4}, {4, 0, 4}};
    for (const auto& sh : shapes) {
        const std::size_t n_q = sh[0], n_t = sh[1], groups = sh[2], row = groups * simd::kDotGroup;
        std::vector<std::int8_t> q(n_q * row + 1), t(n_t * row + 1);
        for (auto& c : q) c = static_cast<std::int8_t>(d(rng));
        for (auto& c : t) c = static_cast<std::int8_t>(d(rng));
        std::vector<std::int32_t> got(n_q * n_t * groups + 1, 77), want(got.size(), 77);
        k().dot_i8_groups(q.data(), n_q, t.data(), n_t, groups, got.data());
        ref().dot_i8_groups(q.data(), n_q, t.data(), n_t, groups, want.data());
        EXPECT_EQ(got, want) << n_q << "x" << n_t << "x" << groups;  // the sentinel past the end too
        // The reference against single int8 dots of each group.
        for (std::size_t i = 0; i < n_q; ++i)
            for (std::size_t j = 0; j < n_t; ++j)
                for (std::size_t g = 0; g < groups; ++g)
                    ASSERT_EQ(want[(i * n_t + j) * groups + g],
                              ref().dot_i8(q.data() + i * row + g * 32, t.data() + j * row + g * 32, 32));
    }
    // Extremes: every product at its largest magnitude, both signs, including -128.
    const std::int8_t extremes[][2] = {{127, 127}, {-127, 127}, {-127, -127}, {-128, -128}, {-128, 127}};
    for (const auto& e : extremes) {
        std::vector<std::int8_t> q(2 * 64, e[0]), t(9 * 64, e[1]);
        std::vector<std::int32_t> got(2 * 9 * 2);
        k().dot_i8_groups(q.data(), 2, t.data(), 9, 2, got.data());
        for (std::int32_t v : got) ASSERT_EQ(v, 32 * e[0] * e[1]);
    }
}

// Row counts below, at and past the sixteen rows the VNNI variant sums together, lengths with
// and without a partial 64-code tail, and the longest chunk at its extremes.
TEST_P(KernelVariant, RowDotsEqualTheDotOfEachRow) {
    std::mt19937 rng(17);
    std::uniform_int_distribution<int> d(-128, 127);
    const std::size_t lengths[] = {0, 1, 31, 63, 64, 65, 128, 200};
    const std::size_t row_counts[] = {0, 1, 15, 16, 17, 33, 48};
    for (std::size_t n : lengths) {
        for (std::size_t n_rows : row_counts) {
            std::vector<std::int8_t> q(n), rows(n_rows * n);
            for (auto& c : q) c = static_cast<std::int8_t>(d(rng));
            for (auto& c : rows) c = static_cast<std::int8_t>(d(rng));
            std::vector<std::int32_t> got(n_rows + 1, 77);
            k().dot_i8_rows(q.data(), rows.data(), n_rows, n, got.data());
            for (std::size_t r = 0; r < n_rows; ++r)
                ASSERT_EQ(got[r], ref().dot_i8(q.data(), rows.data() + r * n, n)) << "n=" << n << " rows=" << n_rows
                                                                                  << " r=" << r;
            EXPECT_EQ(got[n_rows], 77) << "written past the rows";
        }
    }
    const std::int8_t extremes[][2] = {{127, 127}, {-127, 127}, {-128, -128}, {-128, 127}};
    for (const auto& e : extremes) {
        for (std::size_t n : {std::size_t{129}, simd::kDotI8ChunkMax}) {
            std::vector<std::int8_t> q(n, e[0]), rows(17 * n, e[1]);
            std::vector<std::int32_t> got(17);
            k().dot_i8_rows(q.data(), rows.data(), 17, n, got.data());
            for (std::int32_t v : got) ASSERT_EQ(v, static_cast<std::int32_t>(n) * e[0] * e[1]) << n;
        }
    }
}

TEST_P(KernelVariant, QuantizerIsBitExact) {
    std::mt19937 rng(13);
    for (std::size_t n : kLengths) {
        std::vector<std::vector<float>> inputs;
        for (int rep = 0; rep < 10; ++rep) inputs.push_back(random_floats(rng, n, -3.0f, 3.0f));
        inputs.push_back(std::vector<float>(n, 0.0f));
        inputs.push_back(std::vector<float>(n, -127.0f));
        inputs.push_back(std::vector<float>(n, 127.0f));
        auto with = [&](float v, std::size_t at) {
            auto x = random_floats(rng, n, -1.0f, 1.0f);
            x[at % n] = v;
            return x;
        };
        inputs.push_back(with(kNaN, n / 2));
        inputs.push_back(with(kInf, n - 1));
        inputs.push_back(with(-kInf, 0));
        inputs.push_back(with(1e-45f, 1));  // tiny scale: the reciprocal overflows
        inputs.push_back(std::vector<float>(n, kNaN));
        // Exact halves of the scale: codes 0.5 and -0.5 round away from zero.
        std::vector<float> halves(n, 0.5f);
        halves[0] = 127.0f;
        if (n > 1) halves[1] = -0.5f;
        inputs.push_back(halves);
        for (const auto& x : inputs) {
            std::vector<std::int8_t> want(n), got(n);
            const float ws = ref().quantize_i8(x.data(), n, want.data());
            const float gs = k().quantize_i8(x.data(), n, got.data());
            EXPECT_EQ(std::bit_cast<std::uint32_t>(gs), std::bit_cast<std::uint32_t>(ws)) << n;
            EXPECT_EQ(got, want) << n;
        }
    }
}

// The fused cell score against the pairs path it replaces: group dots by the scalar kernel, each
// pair s * sum of float(dot) * (query scale * stored scale) from 0 in group order, then the rule.
float pairs_path_score(const std::vector<std::int8_t>& q, const std::vector<float>& qs, std::size_t n_q,
                       const std::vector<std::int8_t>& t, const std::vector<float>& ts, std::size_t n_t,
                       std::size_t groups, float s, bool sim, std::size_t top_k) {
    std::vector<std::int32_t> sums(n_q * n_t * groups);
    simd::kernels(Level::Scalar).dot_i8_groups(q.data(), n_q, t.data(), n_t, groups, sums.data());
    std::vector<float> pairs(n_q * n_t);
    for (std::size_t i = 0; i < n_q; ++i)
        for (std::size_t j = 0; j < n_t; ++j) {
            float acc = 0.0f;
            for (std::size_t g = 0; g < groups; ++g)
                acc += static_cast<float>(sums[(i * n_t + j) * groups + g]) * (qs[i * groups + g] * ts[j * groups + g]);
            pairs[i * n_t + j] = s * acc;
        }
    return sim ? max_sim(pairs, n_q, true) : top_k_mean(pairs, top_k);
}

// Query blocks of 16 lanes (full, partial, several; at most 8 tokens, a paired block, against even
// and odd stored token counts), one token against many, group counts of one and more, both rules, top-k at 0 (taken as 1), 5, the register limit and past it, and
// fewer pairs than top-k.
TEST_P(KernelVariant, FusedCellScoreEqualsThePairsPathBitForBit) {
    std::mt19937 rng(29);
    std::uniform_int_distribution<int> code(-128, 127);
    struct Shape {
        std::size_t n_q, n_t, groups;
    };
    const Shape shapes[] = {{1, 1, 1}, {16, 16, 4}, {5, 3, 4}, {17, 9, 2}, {33, 40, 3}, {2, 2, 1}, {40, 1, 5}, {3, 0, 4},
                            {8, 16, 4}, {8, 27, 4}, {24, 5, 2}, {9, 16, 4}};
    std::size_t fused = 0;
    for (const Shape& sh : shapes) {
        const std::size_t row = sh.groups * simd::kDotGroup;
        for (int rep = 0; rep < 4; ++rep) {
            std::vector<std::int8_t> q(sh.n_q * row), t(sh.n_t * row);
            for (auto& c : q) c = static_cast<std::int8_t>(code(rng));
            for (auto& c : t) c = static_cast<std::int8_t>(code(rng));
            // Extremes in the third round: every code at its largest magnitude.
            if (rep == 2) {
                for (auto& c : q) c = -128;
                for (std::size_t i = 0; i < t.size(); ++i) t[i] = i % 2 ? 127 : -128;
            }
            std::vector<float> qs = random_floats(rng, sh.n_q * sh.groups, 1e-3f, 0.05f);
            std::vector<float> ts = random_floats(rng, sh.n_t * sh.groups, 1e-3f, 0.05f);
            for (const bool sim : {false, true}) {
                for (const std::size_t top_k : {std::size_t{0}, std::size_t{5}, simd::kLaneTopKMax, simd::kLaneTopKMax + 1}) {
                    const simd::LaneQueryBuffer lanes = simd::lay_out_lanes(q.data(), qs.data(), sh.n_q, sh.groups);
                    float got = 12345.0f;
                    const bool ok = k().coded_cell_score(lanes.view(), t.data(), ts.data(), sh.n_t, 0.125f, sim, top_k, &got);
                    const std::size_t kk = std::max<std::size_t>(top_k, 1);
                    const bool applies = sh.n_t > 0 && (sim || (kk <= simd::kLaneTopKMax && sh.n_q * sh.n_t >= kk));
                    if (!ok) {
                        EXPECT_EQ(got, 12345.0f);  // untouched
                        if (GetParam() == Level::Avx512Vnni) {
                            EXPECT_FALSE(applies) << sh.n_q << "x" << sh.n_t;
                        }
                        continue;
                    }
                    ++fused;
                    ASSERT_TRUE(applies);
                    const float want = pairs_path_score(q, qs, sh.n_q, t, ts, sh.n_t, sh.groups, 0.125f, sim, top_k);
                    EXPECT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(want))
                        << sh.n_q << "x" << sh.n_t << "x" << sh.groups << " sim " << sim << " k " << top_k << ": " << got
                        << " vs " << want;
                }
            }
        }
    }
    if (GetParam() == Level::Avx512Vnni) {
        EXPECT_GT(fused, 0u);
    }
    // Scales that overflow to infinity give infinite pairs, still exact; a NaN pair (infinite
    // scales against a zero dot) leaves the score to the pairs path.
    if (GetParam() == Level::Avx512Vnni) {
        std::vector<std::int8_t> q(2 * 32, 1), t(3 * 32, 1);
        std::vector<float> qs(2, 3e38f), ts(3, 3e38f);
        const simd::LaneQueryBuffer lanes = simd::lay_out_lanes(q.data(), qs.data(), 2, 1);
        float got = 0.0f;
        ASSERT_TRUE(k().coded_cell_score(lanes.view(), t.data(), ts.data(), 3, 1.0f, false, 5, &got));
        EXPECT_EQ(got, kInf);
        std::fill(t.begin(), t.begin() + 32, 0);
        ts[0] = kInf;
        got = 7.0f;
        EXPECT_FALSE(k().coded_cell_score(lanes.view(), t.data(), ts.data(), 3, 1.0f, false, 5, &got));
        EXPECT_EQ(got, 7.0f);
    }
}

INSTANTIATE_TEST_SUITE_P(AllLevels, KernelVariant,
                         ::testing::Values(Level::Scalar, Level::Avx2, Level::Avx512, Level::Avx512Vnni),
                         [](const auto& info) {
                             std::string s = simd::kernels(info.param).name;
                             for (char& c : s) c = c == '-' ? '_' : c;
                             return s;
                         });

TEST(Quantizer, Definition) {
    const auto zero = quantize_i8(std::vector<float>{0, 0, 0});
    EXPECT_EQ(zero.scale, 1.0f);
    EXPECT_EQ(zero.codes, (std::vector<std::int8_t>{0, 0, 0}));
    EXPECT_EQ(quantize_i8(std::vector<float>{}).scale, 1.0f);

    // Max 127 gives scale 1, so 0.5 and -0.5 are exact halves.
    const auto h = quantize_i8(std::vector<float>{127.0f, 0.5f, -0.5f, 1.49f, -126.5f});
    EXPECT_EQ(h.scale, 1.0f);
    EXPECT_EQ(h.codes, (std::vector<std::int8_t>{127, 1, -1, 1, -127}));

    const auto q = quantize_i8(std::vector<float>{-254.0f, 2.0f, kNaN});
    EXPECT_EQ(q.scale, 2.0f);
    EXPECT_EQ(q.codes, (std::vector<std::int8_t>{-127, 1, 0}));  // NaN ignored for the scale, code 0
    EXPECT_EQ(dequantize_i8(q), (std::vector<float>{-254.0f, 2.0f, 0.0f}));
}

TEST(Int8Dot, PublicFunctionUsesCommonLengthAndLongVectors) {
    const std::vector<std::int8_t> a = {1, 2, 3, 4}, b = {5, 6};
    EXPECT_EQ(dot_i8(a, b), 17.0f);
    // Longer than one 32-bit chunk: 200,000 * 127 * 127 overflows int32 but not the chunked sum.
    const std::vector<std::int8_t> big(200000, 127);
    EXPECT_EQ(dot_i8(big, big), static_cast<float>(200000LL * 127 * 127));
    EXPECT_EQ(dot_f32(std::vector<float>{1, 2, 3}, std::vector<float>{4, 5}), 14.0f);
}

TEST(FloatDotRows, PublicFunctionNeverReadsPastTheRows) {
    const std::vector<float> q = {1, 2};
    const std::vector<float> rows = {1, 1, 2, 2, 3};  // two whole rows and a stray float
    std::vector<float> out(4, -1.0f);
    dot_f32_rows(q, rows, 4, out.data());
    EXPECT_EQ(out, (std::vector<float>{3, 6, -1, -1}));
}

TEST(Kernels, ActiveIsTheBestAvailable) {
    const auto levels = vector_levels();
    const Level best = levels.empty() ? Level::Scalar : levels.back();
    EXPECT_EQ(simd::active().level, best);
    EXPECT_TRUE(simd::available(Level::Scalar));
}

}  // namespace
}  // namespace kvl
