/*
 * Checks 4-bit quantization in groups of 32 floats, and the compression of the resulting code
 * bytes. A plain scalar quantizer and dequantizer act as the reference: the library's output, and
 * that of each kernel variant available on the CPU, must equal theirs bit for bit. Hand-worked
 * vectors pin down the packing, padding and rounding, so the reference itself is not the sole
 * authority. The compression tests run codes through both codecs and require damaged data, wrong
 * sizes and unknown codec ids to surface as typed I/O errors.
 */
#include "storage/quantization.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "core/error.hpp"
#include "support/storage_util.hpp"

namespace kvl {
namespace {

using testutil::expect_error;

// The definition, written plainly: the vector paths must give these codes bit for bit.
QuantizedBlock reference_quantize(const std::vector<float>& x) {
    QuantizedBlock b;
    // The true length is kept because the last group is padded to 32 codes; without it, padding
    // could not be told from real zeros.
    b.len = x.size();
    for (std::size_t g0 = 0; g0 < x.size(); g0 += 32) {
        const std::size_t m = std::min<std::size_t>(32, x.size() - g0);
        float amax = 0.0f;
        for (std::size_t i = 0; i < m; ++i)
            if (std::fabs(x[g0 + i]) > amax) amax = std::fabs(x[g0 + i]);
        // The largest magnitude maps to 7 steps. A group of zeros or NaNs leaves amax at 0, as
        // comparisons with NaN are false, and takes scale 1 to avoid dividing by zero.
        const float scale = amax == 0.0f ? 1.0f : amax / 7.0f;
        std::uint8_t codes[32];
        for (std::size_t i = 0; i < 32; ++i) {
            if (i >= m) {
                codes[i] = 8;
                continue;
            }
            const float t = x[g0 + i] / scale;
            // NaN arises from a NaN input, but also from infinity / infinity when the group's
            // maximum is infinite. It counts as 0, since converting NaN to an integer is
            // undefined.
            const float q = std::isnan(t) ? 0.0f : std::round(t);
            // Ordinary values give codes 1 to 15. The clamp matters for tiny groups: with amax
            // 1e-45, amax / 7 underflows to 0, the quotient becomes infinite, and the code is held
            // at 15.
            codes[i] = static_cast<std::uint8_t>(std::clamp(q + 8.0f, 0.0f, 15.0f));
        }
        for (int j = 0; j < 16; ++j) b.codes.push_back(static_cast<std::uint8_t>(codes[2 * j] | codes[2 * j + 1] << 4));
        b.scales.push_back(scale);
    }
    return b;
}

std::vector<float> reference_dequantize(const QuantizedBlock& b) {
    std::vector<float> out;
    for (std::size_t i = 0; i < b.len && i / 32 < b.scales.size(); ++i) {
        // Each group owns 16 bytes. Element 33 is in group 1, so it reads byte 1 * 16 + 1 / 2 = 16
        // and, being odd, takes the high half.
        const std::uint8_t byte = b.codes[(i / 32) * 16 + (i % 32) / 2];
        const int code = (i % 2) ? byte >> 4 : byte & 0x0f;
        out.push_back(b.scales[i / 32] * static_cast<float>(code - 8));
    }
    return out;
}

std::vector<std::uint8_t> bytes(std::initializer_list<int> v) { return {v.begin(), v.end()}; }

TEST(Quantization, AllZeroGroupHasScaleOneAndCodeEight) {
    QuantizedBlock b = quantize(std::vector<float>(32, 0.0f));
    EXPECT_EQ(b.scales, std::vector<float>{1.0f});
    EXPECT_EQ(b.codes, std::vector<std::uint8_t>(16, 0x88));
    EXPECT_EQ(dequantize(b), std::vector<float>(32, 0.0f));
}

TEST(Quantization, PacksEvenElementLowAndPadsWithZeroCodes) {
    QuantizedBlock b = quantize(std::vector<float>{7.0f, -7.0f, 3.5f, 0.0f});
    EXPECT_EQ(b.scales, std::vector<float>{1.0f});
    // With scale 1 the codes are 15, 1, 12 and 8. The even element goes in the low half, so 15 and
    // 1 pack to 0x1F, and 12 and 8 to 0x8C.
    std::vector<std::uint8_t> want = bytes({0x1F, 0x8C});
    want.resize(16, 0x88);
    EXPECT_EQ(b.codes, want);
    EXPECT_EQ(b.len, 4u);
    EXPECT_EQ(dequantize(b), (std::vector<float>{7.0f, -7.0f, 4.0f, 0.0f}));  // 3.5 rounds away from zero
}

TEST(Quantization, ThirtyThreeElementsMakeTwoGroups) {
    std::vector<float> x(33, 1.0f);
    x[32] = -2.0f;
    QuantizedBlock b = quantize(x);
    ASSERT_EQ(b.scales.size(), 2u);
    // A group takes its full 16 bytes even when it holds a single element, so 33 elements need 2 *
    // 16 bytes.
    ASSERT_EQ(b.codes.size(), 32u);
    EXPECT_EQ(b.codes[16], 0x81);  // -2 / (2/7) = -7 -> code 1, low half; high half padding
    for (int j = 17; j < 32; ++j) EXPECT_EQ(b.codes[j], 0x88);
    EXPECT_EQ(dequantize(b).size(), 33u);
}

TEST(Quantization, EmptyVectorHasNoGroups) {
    QuantizedBlock b = quantize(std::vector<float>{});
    EXPECT_TRUE(b.codes.empty());
    EXPECT_TRUE(b.scales.empty());
    EXPECT_TRUE(dequantize(b).empty());
}

TEST(Quantization, CodesMatchTheDefinitionOnAwkwardLengthsAndValues) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-10.0f, 10.0f);
    // These values reach the edges of the arithmetic. For example, 0.49999997 must round to 0, yet
    // rounding by adding 0.5 and truncating would give 1, because the float sum is already 1.
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), 0.0f, -0.0f, 0.5f, -0.5f, 3.5f, -2.5f,
                              0.49999997f, 1e-45f, -1e-40f, 1e30f, 7.0f};
    // The lengths sit on and around multiples of 8, 16 and 32, where a vector loop hands over to
    // its tail or a new group starts.
    for (std::size_t n : {1, 3, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 127, 128, 129, 4096}) {
        for (int round = 0; round < 20; ++round) {
            std::vector<float> x(n);
            for (float& v : x) {
                const int pick = static_cast<int>(rng() % 10);
                // halves of the group's scale land exactly on rounding ties
                v = pick < 6 ? u(rng) : pick < 8 ? specials[rng() % std::size(specials)] : (rng() % 15) * 0.5f - 3.5f;
            }
            QuantizedBlock got = quantize(x);
            QuantizedBlock want = reference_quantize(x);
            ASSERT_EQ(got.codes, want.codes) << "n=" << n;
            // Every kernel this CPU runs, not only the one quantize picked.
            const std::size_t full = n / 32;
            for (const auto& variant : quant_detail::available_variants()) {
                std::vector<float> scales(full);
                std::vector<std::uint8_t> codes(full * 16);
                // A kernel handles whole groups only, so its output is compared with just the
                // start of the reference: for n = 33, one scale and 16 code bytes.
                variant.kernel(x.data(), full, scales.data(), codes.data());
                ASSERT_TRUE(std::equal(codes.begin(), codes.end(), want.codes.begin())) << variant.name << " n=" << n;
                ASSERT_TRUE(full == 0 || std::memcmp(scales.data(), want.scales.data(), full * 4) == 0) << variant.name;
            }
            ASSERT_EQ(got.scales.size(), want.scales.size());
            for (std::size_t g = 0; g < want.scales.size(); ++g) {
                ASSERT_TRUE(std::memcmp(&got.scales[g], &want.scales[g], 4) == 0) << "n=" << n << " g=" << g;
            }
            std::vector<float> back = dequantize(got), back_ref = reference_dequantize(want);
            ASSERT_EQ(back.size(), back_ref.size());
            // Bits are compared because an infinite scale times a zero code gives NaN, which is
            // unequal to itself under ==. The empty check keeps null pointers away from memcmp.
            ASSERT_TRUE(back.empty() || std::memcmp(back.data(), back_ref.data(), back.size() * 4) == 0) << "n=" << n;
        }
    }
}

// The largest element decodes to about 7 times the scale, so the second pass derives nearly the
// same scale. Each quotient then lands close to a whole number, far from a rounding tie, and the
// code survives.
TEST(Quantization, RequantizingADequantizedBlockGivesTheSameCodes) {
    std::mt19937 rng(3);
    std::normal_distribution<float> nd(0.0f, 2.0f);
    std::vector<float> x(1000);
    for (float& v : x) v = nd(rng);
    // The per-token key sentinel dominates its group and comes back up to the float rounding
    // of amax / 7 * 7: -1e9 / 7 rounds to 142857136, and 7 times that to 999999936.
    x[5] = -1.0e9f;
    QuantizedBlock b = quantize(x);
    std::vector<float> back = dequantize(b);
    EXPECT_EQ(back[5], -999999936.0f);
    EXPECT_EQ(quantize(back).codes, b.codes);
}

TEST(Quantization, DequantizeStopsAfterTheLastScaleAndRefusesShortCodes) {
    QuantizedBlock b = quantize(std::vector<float>(64, 1.0f));
    // One scale covers 32 elements, so the result ends there although 64 were asked for.
    EXPECT_EQ(dequantize(b.codes, std::span(b.scales).first(1), 64).size(), 32u);
    Error e = expect_error([&] { dequantize(std::span(b.codes).first(20), b.scales, 64); });
    EXPECT_EQ(e.kind(), ErrorKind::Io);
    EXPECT_EQ(e.io_kind(), IoKind::InvalidData);
    EXPECT_EQ(e.display(), "storage I/O error: code buffer of 20 bytes does not match 2 group scales (32 bytes expected)");
}

TEST(Compression, ZstdRoundTripsAndWritesOneFrameEvenWhenEmpty) {
    std::vector<std::uint8_t> codes(2048);
    for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<std::uint8_t>(0x80 | (i % 5));
    for (const auto& input : {codes, std::vector<std::uint8_t>{}}) {
        std::vector<std::uint8_t> stored = compress(Codec::Zstd, input);
        ASSERT_FALSE(stored.empty());
        // Equality also rules out stray bytes after the frame.
        EXPECT_EQ(ZSTD_findFrameCompressedSize(stored.data(), stored.size()), stored.size());  // exactly one frame
        EXPECT_EQ(decompress(Codec::Zstd, stored, input.size()), input);
    }
    EXPECT_EQ(compress(Codec::None, codes), codes);
    EXPECT_EQ(decompress(Codec::None, codes), codes);
}

TEST(Compression, DamagedZstdDataIsAnIoError) {
    std::vector<std::uint8_t> codes(4096, 0x88);
    std::vector<std::uint8_t> stored = compress(Codec::Zstd, codes);

    // Losing just the last byte leaves a valid start whose frame never completes, which must be
    // reported differently from corrupt content.
    std::vector<std::uint8_t> cut(stored.begin(), stored.end() - 1);
    Error e = expect_error([&] { decompress(Codec::Zstd, cut, codes.size()); });
    EXPECT_EQ(e.io_kind(), IoKind::UnexpectedEof);
    EXPECT_EQ(e.display(), "storage I/O error: incomplete frame");

    std::vector<std::uint8_t> bad = stored;
    bad[0] ^= 0xff;  // the frame magic: zstd names the problem itself
    e = expect_error([&] { decompress(Codec::Zstd, bad, codes.size()); });
    EXPECT_EQ(e.kind(), ErrorKind::Io);
    // The expected text comes from zstd itself, so the test does not depend on the wording of one
    // library release.
    EXPECT_EQ(e.text(0), ZSTD_getErrorName(ZSTD_decompress(codes.data(), codes.size(), bad.data(), bad.size())));

    // The frame is intact but holds 4096 bytes where 4080 are expected; a size mismatch is an
    // error, not a truncated result.
    e = expect_error([&] { decompress(Codec::Zstd, stored, codes.size() - 16); });
    EXPECT_EQ(e.io_kind(), IoKind::InvalidData);
}

TEST(Compression, CodecBytesOtherThanZeroAndOneAreRefused) {
    EXPECT_EQ(codec_from_byte(0), Codec::None);
    EXPECT_EQ(codec_from_byte(1), Codec::Zstd);
    for (int b : {2, 255}) {
        Error e = expect_error([&] { codec_from_byte(static_cast<std::uint8_t>(b)); });
        EXPECT_EQ(e.io_kind(), IoKind::InvalidData);
        EXPECT_EQ(e.display(), "storage I/O error: unknown compression codec id " + std::to_string(b));
    }
}

}  // namespace
}  // namespace kvl
