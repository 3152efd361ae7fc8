// Vamana graph build and search. Build: N random Gaussian vectors of 128 floats, R = 32 (the
// engine's degree), one core. Search: L = 32 over 10,000 vectors; the counters report recall@10
// against exact brute force over the same queries.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include "index/vamana.hpp"
#include "retrieval/simd_distance.hpp"

namespace kvl {
namespace {

constexpr std::size_t kDim = 128;
constexpr std::size_t kDegree = 32;

std::vector<std::vector<float>> gaussian(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist;
    std::vector<std::vector<float>> out(n, std::vector<float>(kDim));
    for (auto& v : out)
        for (auto& x : v) x = dist(rng);
    return out;
}

// Points around 100 random centres (spread 0.3): closer to real pooled keys, which cluster by
// topic, than isotropic noise is.
std::vector<std::vector<float>> clustered(std::size_t n, unsigned seed) {
    const auto centres = gaussian(100, seed + 1000);
    auto out = gaussian(n, seed);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::size_t> pick(0, centres.size() - 1);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& c = centres[pick(rng)];
        for (std::size_t j = 0; j < kDim; ++j) out[i][j] = c[j] + 0.3f * out[i][j];
    }
    return out;
}

VamanaIndex filled(const std::vector<std::vector<float>>& vs) {
    VamanaIndex index(kDim, kDegree);
    for (std::size_t i = 0; i < vs.size(); ++i) index.insert(i, vs[i]);
    return index;
}

void BM_VamanaBuild(benchmark::State& state) {
    const auto vs = gaussian(static_cast<std::size_t>(state.range(0)), 1);
    for (auto _ : state) {
        state.PauseTiming();
        VamanaIndex index = filled(vs);
        state.ResumeTiming();
        index.build();
        benchmark::DoNotOptimize(index.neighbors(0).data());
    }
    state.SetLabel(simd::active().name);
}
BENCHMARK(BM_VamanaBuild)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(1);

// range(0): L; range(1): 0 for Gaussian data, 1 for clustered data (queries drawn alike).
void BM_VamanaSearch(benchmark::State& state) {
    const std::size_t n = 10000, k = 10, L = static_cast<std::size_t>(state.range(0));
    const bool cl = state.range(1) != 0;
    const auto vs = cl ? clustered(n, 1) : gaussian(n, 1);
    VamanaIndex index = filled(vs);
    index.build();
    const auto queries = cl ? clustered(200, 2) : gaussian(200, 2);

    // Recall@10 over all queries, measured once outside the timed loop.
    std::size_t found = 0;
    for (const auto& q : queries) {
        std::vector<float> s(n);
        for (std::size_t i = 0; i < n; ++i) s[i] = dot_f32(q, vs[i]);
        std::vector<std::size_t> order(n);
        std::iota(order.begin(), order.end(), 0);
        std::partial_sort(order.begin(), order.begin() + k, order.end(),
                          [&](std::size_t a, std::size_t b) { return s[a] > s[b]; });
        auto hits = index.search(q, L);
        std::set<std::size_t> got;
        for (std::size_t i = 0; i < std::min(k, hits.size()); ++i) got.insert(hits[i].first);
        for (std::size_t i = 0; i < k; ++i) found += got.count(order[i]);
    }

    std::size_t qi = 0;
    for (auto _ : state) {
        auto hits = index.search(queries[qi++ % queries.size()], L);
        benchmark::DoNotOptimize(hits.data());
    }
    state.counters["recall@10"] = static_cast<double>(found) / static_cast<double>(queries.size() * k);
}
BENCHMARK(BM_VamanaSearch)->ArgsProduct({{32, 64}, {0, 1}})->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kvl
