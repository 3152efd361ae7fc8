// Kernel throughput per variant on 128-element vectors (the common token width). The scalar
// variant is the plain element-by-element reference: it is compiled with tree vectorization
// switched off (see simd_distance.cpp), so the ratios below compare vector code with honest
// scalar code rather than with what the compiler auto-vectorized.
//
// Items processed are multiply-adds, so items_per_second reads as MAC/s.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "retrieval/simd_distance.hpp"

namespace {

using kvl::simd::Level;

constexpr std::size_t kN = 128;

void BM_DotF32(benchmark::State& state) {
    const auto level = static_cast<Level>(state.range(0));
    if (!kvl::simd::available(level)) return state.SkipWithError("not available on this CPU");
    const auto& k = kvl::simd::kernels(level);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(-1, 1);
    std::vector<float> a(kN), b(kN);
    for (std::size_t i = 0; i < kN; ++i) a[i] = d(rng), b[i] = d(rng);
    for (auto _ : state) {
        benchmark::DoNotOptimize(a.data());
        benchmark::DoNotOptimize(k.dot_f32(a.data(), b.data(), kN));
    }
    state.SetItemsProcessed(state.iterations() * kN);
    state.SetLabel(k.name);
}

void BM_DotI8(benchmark::State& state) {
    const auto level = static_cast<Level>(state.range(0));
    if (!kvl::simd::available(level)) return state.SkipWithError("not available on this CPU");
    const auto& k = kvl::simd::kernels(level);
    std::mt19937 rng(2);
    std::uniform_int_distribution<int> d(-127, 127);
    std::vector<std::int8_t> a(kN), b(kN);
    for (std::size_t i = 0; i < kN; ++i) a[i] = static_cast<std::int8_t>(d(rng)), b[i] = static_cast<std::int8_t>(d(rng));
    for (auto _ : state) {
        benchmark::DoNotOptimize(a.data());
        benchmark::DoNotOptimize(k.dot_i8(a.data(), b.data(), kN));
    }
    state.SetItemsProcessed(state.iterations() * kN);
    state.SetLabel(k.name);
}

void BM_QuantizeI8(benchmark::State& state) {
    const auto level = static_cast<Level>(state.range(0));
    if (!kvl::simd::available(level)) return state.SkipWithError("not available on this CPU");
    const auto& k = kvl::simd::kernels(level);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(-1, 1);
    std::vector<float> x(kN);
    for (float& v : x) v = d(rng);
    std::vector<std::int8_t> codes(kN);
    for (auto _ : state) {
        benchmark::DoNotOptimize(x.data());
        benchmark::DoNotOptimize(k.quantize_i8(x.data(), kN, codes.data()));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kN);
    state.SetLabel(k.name);
}

BENCHMARK(BM_DotF32)->DenseRange(0, kvl::simd::kLevelCount - 1);
BENCHMARK(BM_DotI8)->DenseRange(0, kvl::simd::kLevelCount - 1);
BENCHMARK(BM_QuantizeI8)->DenseRange(0, kvl::simd::kLevelCount - 1);

}  // namespace
