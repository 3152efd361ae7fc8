#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/half.hpp"

namespace kvl {
namespace {

using namespace half_detail;

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }
float from_bits(std::uint32_t b) { return std::bit_cast<float>(b); }

TEST(Half, KnownValuesConvertBothWays) {
    struct Case {
        float f;
        Half h;
    };
    const Case cases[] = {
        {0.0f, 0x0000},
        {-0.0f, 0x8000},
        {1.0f, 0x3C00},
        {-2.0f, 0xC000},
        {65504.0f, 0x7BFF},                    // largest finite half
        {6.103515625e-05f, 0x0400},            // smallest normal
        {5.9604644775390625e-08f, 0x0001},     // smallest subnormal
        {std::numeric_limits<float>::infinity(), 0x7C00},
        {-std::numeric_limits<float>::infinity(), 0xFC00},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(float_to_half(c.f), c.h) << c.f;
        EXPECT_EQ(bits(half_to_float(c.h)), bits(c.f)) << c.h;
    }
}

TEST(Half, NarrowingRoundsToNearestTiesToEvenAndOverflowsToInfinity) {
    struct Case {
        float f;
        Half h;
    };
    const Case cases[] = {
        {0.1f, 0x2E66},                        // 0.0999755859375
        {70000.0f, 0x7C00},                    // beyond the range
        {-70000.0f, 0xFC00},
        {65519.996f, 0x7BFF},                  // just below the rounding point to infinity
        {65520.0f, 0x7C00},                    // halfway to 2^16: ties to even = infinity
        {1.0f + 1.0f / 2048, 0x3C00},          // tie between 1 and next: even is 1
        {1.0f + 3.0f / 2048, 0x3C02},          // tie between 0x3C01 and 0x3C02: even is 0x3C02
        {1.0f + 1.0f / 2048 + 1.0f / 65536, 0x3C01},  // just above the tie
        {2.98023223876953125e-08f, 0x0000},    // exactly half the smallest subnormal: to even (0)
        {2.98023259e-08f, 0x0001},             // just above it
        {8.940696716308594e-08f, 0x0002},      // 1.5 subnormals: tie to even (2)
        {6.1005353927612305e-05f, 0x0400},     // largest subnormal + half a step: tie to even = smallest normal
        {1e-30f, 0x0000},
        {-1e-30f, 0x8000},
    };
    for (const auto& c : cases) EXPECT_EQ(float_to_half(c.f), c.h) << c.f;
    EXPECT_FLOAT_EQ(half_to_float(float_to_half(0.1f)), 0.0999755859375f);
}

TEST(Half, NanStaysNan) {
    const std::uint32_t nans[] = {0x7FC00000u, 0x7F800001u, 0xFF800001u, 0x7FFFFFFFu, 0x7FA00000u};
    for (std::uint32_t n : nans) {
        Half h = float_to_half(from_bits(n));
        EXPECT_EQ(h & 0x7C00, 0x7C00) << std::hex << n;
        EXPECT_NE(h & 0x03FF, 0) << std::hex << n;
        EXPECT_EQ(h & 0x8000, (n >> 16) & 0x8000) << std::hex << n;
        EXPECT_TRUE(std::isnan(half_to_float(h)));
    }
    EXPECT_TRUE(std::isnan(half_to_float(0x7C01)));  // a signalling half NaN
    EXPECT_TRUE(std::isnan(half_to_float(0xFE00)));
}

TEST(Half, WideningIsExactForEveryFiniteHalf) {
    for (std::uint32_t h = 0; h < 0x10000; ++h) {
        if ((h & 0x7C00) == 0x7C00) continue;
        float f = half_to_float_portable(static_cast<Half>(h));
        EXPECT_EQ(float_to_half_portable(f), h);  // the round trip is the identity
    }
}

TEST(Half, F16cAndPortableAgreeOnAllHalves) {
    if (!cpu_has_f16c()) GTEST_SKIP() << "CPU has no F16C";
    std::vector<Half> all(0x10000);
    for (std::uint32_t h = 0; h < 0x10000; ++h) all[h] = static_cast<Half>(h);
    std::vector<float> a(all.size()), b(all.size());
    halves_to_floats_portable(all.data(), a.data(), all.size());
    halves_to_floats_f16c(all.data(), b.data(), all.size());
    for (std::uint32_t h = 0; h < 0x10000; ++h) {
        ASSERT_EQ(bits(a[h]), bits(b[h])) << std::hex << h;
        ASSERT_EQ(bits(half_to_float_f16c(all[h])), bits(a[h])) << std::hex << h;
    }
    // Narrowing the widened values back agrees too, NaNs included.
    std::vector<Half> ha(all.size()), hb(all.size());
    floats_to_halves_portable(a.data(), ha.data(), a.size());
    floats_to_halves_f16c(a.data(), hb.data(), a.size());
    EXPECT_EQ(ha, hb);
}

TEST(Half, F16cAndPortableAgreeOnTrickyFloats) {
    if (!cpu_has_f16c()) GTEST_SKIP() << "CPU has no F16C";
    std::vector<float> fs;
    // Every rounding boundary near each half: the exact midpoints and their neighbours.
    for (std::uint32_t h = 0; h < 0x7C00; ++h) {
        float lo = half_to_float_portable(static_cast<Half>(h));
        float hi = half_to_float_portable(static_cast<Half>(h + 1));
        float mid = lo + (hi - lo) / 2;  // exact: both are representable with room to spare
        for (float f : {mid, std::nextafter(mid, 0.0f), std::nextafter(mid, 1e9f)}) {
            fs.push_back(f);
            fs.push_back(-f);
        }
    }
    const std::uint32_t specials[] = {0x7F800000u, 0xFF800000u, 0x7FC00000u, 0x7F800001u, 0xFFFFFFFFu,
                                      0x7F7FFFFFu, 0x00000001u, 0x80000001u, 0x007FFFFFu, 0x33000000u,
                                      0x33000001u, 0x477FEFFFu, 0x477FF000u};
    for (std::uint32_t s : specials) fs.push_back(from_bits(s));
    std::mt19937 rng(7);
    for (int i = 0; i < 200000; ++i) fs.push_back(from_bits(static_cast<std::uint32_t>(rng())));

    std::vector<Half> a(fs.size()), b(fs.size());
    floats_to_halves_portable(fs.data(), a.data(), fs.size());
    floats_to_halves_f16c(fs.data(), b.data(), fs.size());
    for (std::size_t i = 0; i < fs.size(); ++i) {
        ASSERT_EQ(a[i], b[i]) << std::hex << bits(fs[i]);
        ASSERT_EQ(float_to_half_f16c(fs[i]), a[i]) << std::hex << bits(fs[i]);
    }
}

TEST(Half, BulkFormsMatchSingleValuesOnAwkwardLengths) {
    for (std::size_t n : {0, 1, 3, 7, 8, 15, 16, 17, 33}) {
        std::vector<float> in(n);
        for (std::size_t i = 0; i < n; ++i) in[i] = static_cast<float>(i) * 0.37f - 3.0f;
        std::vector<Half> h(n);
        floats_to_halves(in, h);
        std::vector<float> back(n);
        halves_to_floats(h, back);
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_EQ(h[i], float_to_half_portable(in[i]));
            EXPECT_EQ(bits(back[i]), bits(half_to_float_portable(h[i])));
        }
    }
}

// The streaming form aligns its destination by hand before its non-temporal stores: every start
// within a vector and lengths around one, with the floats beside the output left alone.
TEST(Half, StreamingWideningMatchesThePortableFormAtEveryAlignment) {
    std::vector<Half> in(64);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<Half>(0x3C00 + 37 * i);
    for (std::size_t offset = 0; offset < 9; ++offset) {
        for (std::size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 40, 55}) {
            alignas(32) float out[80];
            std::fill(std::begin(out), std::end(out), -7.0f);
            halves_to_floats_streaming(std::span<const Half>(in.data(), n), std::span<float>(out + offset, n));
            for (std::size_t i = 0; i < 80; ++i) {
                const bool inside = i >= offset && i < offset + n;
                ASSERT_EQ(bits(out[i]), bits(inside ? half_to_float_portable(in[i - offset]) : -7.0f))
                    << "offset " << offset << " n " << n << " at " << i;
            }
        }
    }
}

// The bytes form writes exactly the halves of the bulk form, at any alignment and across its
// internal chunks, and names the first finite value that narrowed to an infinity and the first
// NaN or infinity of the input.
TEST(Half, HalfBytesMatchTheBulkFormAndNameTheFirstOverflowAndTheFirstNonFinite) {
    const float inf = std::numeric_limits<float>::infinity();
    for (std::size_t n : {0, 1, 7, 17, 4095, 4096, 4097, 10000}) {
        for (std::size_t shift : {0, 1}) {
            std::vector<float> in(n);
            for (std::size_t i = 0; i < n; ++i) in[i] = static_cast<float>(i % 97) * 0.37f - 3.0f;
            std::vector<Half> want(n);
            floats_to_halves(in, want);
            std::vector<std::byte> out(2 * n + 1);
            const HalfNarrowing found = floats_to_half_bytes(in, out.data() + shift);
            EXPECT_EQ(found.first_overflow, n);
            EXPECT_EQ(found.first_non_finite, n);
            if (n > 0) {  // an empty vector's data() may be null, which memcmp must not get
                EXPECT_EQ(std::memcmp(out.data() + shift, want.data(), 2 * n), 0) << n << " shift " << shift;
            }
        }
    }
    // 65519.99 rounds to 65504; 65520 and beyond overflow; NaNs and infinities are not overflows.
    std::vector<float> in(9000, 1.0f);
    in[8] = 65519.99f;
    std::vector<std::byte> out(2 * in.size());
    EXPECT_EQ(floats_to_half_bytes(in, out.data()).first_overflow, in.size());
    struct Case {
        std::size_t at;
        float x;
        bool overflow;
    };
    for (const Case& c : {Case{0, -65520.0f, true}, Case{4100, 1e30f, true}, Case{8999, 7e4f, true},
                          Case{5, std::nanf(""), false}, Case{4096, -inf, false}, Case{8998, inf, false}}) {
        std::vector<float> bad = in;
        bad[c.at] = c.x;
        bad[8999 - c.at / 2] = c.overflow ? 1e9f : std::nanf("");  // a later one (or the same) is not the first
        const HalfNarrowing found = floats_to_half_bytes(bad, out.data());
        const std::size_t first = std::min(c.at, 8999 - c.at / 2);
        EXPECT_EQ(c.overflow ? found.first_overflow : found.first_non_finite, first) << c.at;
        EXPECT_EQ(c.overflow ? found.first_non_finite : found.first_overflow, in.size()) << c.at;
    }
}

}  // namespace
}  // namespace kvl
