// Throughput of the 4-bit group codec on 4,096-float vectors: quantize + pack (GB/s of float
// input) and dequantize (GB/s of float output); and of the token tier's int8 group encoder, per
// variant and through the public path on one 128-float token. Before timing, the codes are checked against
// the plain scalar definition on random data with NaNs, infinities, exact halves and zeros;
// a mismatch aborts the run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "retrieval/quantization/int8_group.hpp"
#include "storage/quantization.hpp"

namespace {

// A multiple of 32, so the buffers below divide exactly: N / 32 = 128 scales and N / 2 = 2,048
// bytes of packed codes.
constexpr std::size_t N = 4096;

// The definition, element by element.
void scalar_quantize(const std::vector<float>& x, std::vector<float>& scales, std::vector<std::uint8_t>& codes) {
    const std::size_t groups = kvl::quant_group_count(x.size());
    scales.assign(groups, 0.0f);
    // 0x88 sets both nibbles to 8, the code for zero. A short last group writes just its m
    // elements, so its unused slots keep that value, and the check below compares them too.
    codes.assign(groups * 16, 0x88);
    for (std::size_t g = 0; g < groups; ++g) {
        const std::size_t m = std::min<std::size_t>(32, x.size() - 32 * g);
        float amax = 0.0f;
        // NaN counts as zero here and cannot set the scale. An infinity does: the scale becomes
        // infinite, finite values divide to 0 and inf / inf gives NaN, so the whole group ends up
        // as code 8.
        for (std::size_t i = 0; i < m; ++i) amax = std::max(amax, std::isnan(x[32 * g + i]) ? 0.0f : std::fabs(x[32 * g + i]));
        // The largest magnitude maps to 7 or -7; an all-zero group takes scale 1 to avoid 0 / 0.
        // With amax 3.5 the scale is 0.5, so -1.25 becomes -2.5, rounds to -3 and is stored as 5.
        const float scale = amax == 0.0f ? 1.0f : amax / 7.0f;
        scales[g] = scale;
        for (std::size_t i = 0; i < m; ++i) {
            const float t = x[32 * g + i] / scale;
            // std::round sends halves away from zero, so a kernel that rounds halves to even would
            // give different codes.
            const float q = std::isnan(t) ? 0.0f : std::round(t);
            const auto c = static_cast<std::uint8_t>(std::clamp(q + 8.0f, 0.0f, 15.0f));
            std::uint8_t& byte = codes[16 * g + i / 2];
            // Even elements take the low nibble and odd ones the high nibble, keeping the other
            // half: codes 5 then 15 turn 0x88 into 0x85, then 0xf5.
            byte = (i % 2) ? static_cast<std::uint8_t>((byte & 0x0f) | c << 4) : static_cast<std::uint8_t>((byte & 0xf0) | c);
        }
    }
}

std::vector<float> awkward_input(std::uint32_t seed, std::size_t n) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> nd(0.0f, 3.0f);
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), 0.0f, -0.0f, 0.5f, -1.5f, 2.5f, 0.49999997f};
    std::vector<float> x(n);
    for (float& v : x) {
        const unsigned pick = rng() % 16;
        // One value in 16 is a special, three in 16 are multiples of 0.5 from -3.5 to 3.5, and the
        // rest are normal draws.
        v = pick == 0 ? specials[rng() % std::size(specials)] : pick < 4 ? static_cast<float>(rng() % 15) * 0.5f - 3.5f : nd(rng);
    }
    return x;
}

void check_against_scalar() {
    std::vector<float> scales;
    std::vector<std::uint8_t> codes;
    for (std::uint32_t seed = 0; seed < 200; ++seed) {
        // Every fourth seed uses the full N; the others use 1 to 300 floats to reach short last
        // groups. Seed 1 gives 38, one full group and one of 6.
        const std::size_t n = seed % 4 == 0 ? N : 1 + seed * 37 % 300;
        const std::vector<float> x = awkward_input(seed, n);
        scalar_quantize(x, scales, codes);
        const kvl::QuantizedBlock b = kvl::quantize(x);
        // Sizes are compared first because std::equal reads b.scales for as many elements as
        // scales has. The bitwise comparison also tells 0.0 from -0.0.
        if (b.codes != codes || b.scales.size() != scales.size() ||
            !std::equal(scales.begin(), scales.end(), b.scales.begin(),
                        [](float a, float c) { return std::memcmp(&a, &c, 4) == 0; })) {
            std::fprintf(stderr, "codec_bench: codes differ from the scalar definition (seed %u)\n", seed);
            std::abort();
        }
    }
}

void BM_QuantizePack(benchmark::State& state) {
    const std::vector<float> x = awkward_input(1, N);
    std::vector<float> scales(N / 32);
    std::vector<std::uint8_t> codes(N / 2);
    for (auto _ : state) {
        kvl::quantize_into(x, scales.data(), codes.data());
        // Together these two calls make the compiler treat the output as read, so the repeated
        // work is not removed.
        benchmark::DoNotOptimize(codes.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * N * sizeof(float)));
}
BENCHMARK(BM_QuantizePack);

void BM_QuantizePackScalarReference(benchmark::State& state) {
    const std::vector<float> x = awkward_input(1, N);
    // Declared outside the loop so that assign reuses their capacity after the first iteration.
    std::vector<float> scales;
    std::vector<std::uint8_t> codes;
    for (auto _ : state) {
        scalar_quantize(x, scales, codes);
        benchmark::DoNotOptimize(codes.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * N * sizeof(float)));
}
BENCHMARK(BM_QuantizePackScalarReference);

void BM_Dequantize(benchmark::State& state) {
    const kvl::QuantizedBlock b = kvl::quantize(awkward_input(2, N));
    std::vector<float> out(N);
    for (auto _ : state) {
        kvl::dequantize_into(b.codes, b.scales, N, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * N * sizeof(float)));
}
BENCHMARK(BM_Dequantize);

void BM_ZstdRoundTrip(benchmark::State& state) {
    const kvl::QuantizedBlock b = kvl::quantize(awkward_input(3, N));
    for (auto _ : state) {
        auto stored = kvl::compress(kvl::Codec::Zstd, b.codes);
        auto back = kvl::decompress(kvl::Codec::Zstd, stored, b.codes.size());
        benchmark::DoNotOptimize(back.data());
    }
    // Counts the packed code bytes once per round trip, not float bytes, so this figure is not
    // comparable with the quantize ones.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.codes.size()));
}
BENCHMARK(BM_ZstdRoundTrip);

// Argument: index into the variants this process may run (baseline first).
void BM_Int8GroupEncodeVariant(benchmark::State& state) {
    const auto variants = kvl::int8_group_detail::available_variants();
    const auto i = static_cast<std::size_t>(state.range(0));
    // Index 1 is registered on every machine; where the process has a single variant, that case is
    // reported as skipped and the others still run.
    if (i >= variants.size()) return state.SkipWithError("not available on this CPU");
    state.SetLabel(variants[i].name);
    const std::vector<float> x = awkward_input(4, N);
    std::vector<float> scales(N / 32);
    std::vector<std::int8_t> codes(N);
    for (auto _ : state) {
        variants[i].kernel(x.data(), N / 32, scales.data(), codes.data());
        benchmark::DoNotOptimize(codes.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * N * sizeof(float)));
}
BENCHMARK(BM_Int8GroupEncodeVariant)->DenseRange(0, 1);

void BM_Int8GroupEncodeToken(benchmark::State& state) {
    const std::vector<float> x = awkward_input(5, 128);
    for (auto _ : state) {
        kvl::Int8GroupToken t = kvl::int8_group_encode(x, 128);
        benchmark::DoNotOptimize(t.codes.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 128 * sizeof(float)));
}
BENCHMARK(BM_Int8GroupEncodeToken);

// Runs before the benchmarks: a wrong kernel must not produce a throughput figure.
const bool checked = (check_against_scalar(), true);

}  // namespace
