// The per-token candidate path at engine scale, and the memory a stored token costs.
//
// BM_CandidatePath: 10,000 cells of 16 tokens x 128 floats, a 16-token query, k = 10, so the
// prefilter keeps 640 cells (more than the 512-cell decoded cache, so in lazy mode most
// candidates are decoded from the int8 tier on every query). Counters give the split per query
// in microseconds and the scoring phase's multiply-adds per second (each pair score is one
// 128-element float dot product), to compare with BM_DotF32 in simd_distance_bench.
//
// BM_TokenMemory: heap bytes per stored 128-float token in lazy mode (int8 tier) and eager mode
// (int8 rows), counted two ways: the containers' own byte counts, and the allocator's in-use
// bytes (mallinfo2) before and after inserting, which includes every per-cell structure.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "retrieval/key_view.hpp"
#include "retrieval/per_token.hpp"
#include "retrieval/simd_distance.hpp"

namespace {

using namespace kvl;

constexpr std::size_t kCells = 10000;
constexpr std::size_t kTokens = 16;
constexpr std::size_t kDim = 128;

std::vector<float> random_key(std::mt19937& rng, std::size_t n_tokens) {
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<float> flat(n_tokens * kDim);
    for (float& v : flat) v = d(rng);
    return build_per_token_key(flat, kDim);
}

struct Corpus {
    std::vector<std::vector<float>> keys;  // by cell id
    FunctionKeyLoader loader{[this](CellId id) -> std::optional<std::vector<float>> {
        if (id >= keys.size()) return std::nullopt;
        return keys[id];
    }};
    Corpus() {
        std::mt19937 rng(42);
        for (std::size_t c = 0; c < kCells; ++c) keys.push_back(random_key(rng, kTokens));
    }
};

const Corpus& corpus() {
    static const Corpus c;
    return c;
}

std::unique_ptr<PerTokenRetriever> build(bool eager) {
    PerTokenConfig cfg;
    cfg.eager = eager;
    auto r = std::make_unique<PerTokenRetriever>(cfg);
    for (std::size_t c = 0; c < kCells; ++c) r->insert(c, 0, corpus().keys[c]);
    return r;
}

// MAC/s of the chosen float dot kernel on 128 floats in L1, measured in the same process right
// after the candidate path, so both figures see the same machine load.
double dot_kernel_macps() {
    std::vector<float> a(kDim, 0.5f), b(kDim, 0.25f);
    const auto dot = simd::active().dot_f32;
    const std::size_t reps = 2'000'000;
    float sink = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < reps; ++i) {
        benchmark::DoNotOptimize(a.data());
        sink += dot(a.data(), b.data(), kDim);
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(sink);
    return static_cast<double>(reps * kDim) / secs;
}

void BM_CandidatePath(benchmark::State& state) {
    const bool eager = state.range(0) != 0;
    const auto retriever = build(eager);
    std::mt19937 rng(7);
    std::vector<std::vector<float>> queries;
    for (int i = 0; i < 16; ++i) queries.push_back(random_key(rng, kTokens));
    CandidateProfile profile;
    std::size_t i = 0;
    for (auto _ : state) {
        auto hits = retriever->candidate_path(queries[i++ % queries.size()], 10, std::nullopt, nullptr,
                                              corpus().loader, &profile);
        benchmark::DoNotOptimize(hits);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["candidates"] = static_cast<double>(profile.candidates) / n;
    state.counters["prefilter_us"] = profile.prefilter_seconds / n * 1e6;
    state.counters["fetch_us"] = profile.fetch_seconds / n * 1e6;
    state.counters["scoring_us"] = profile.scoring_seconds / n * 1e6;
    const double scoring = static_cast<double>(profile.pair_scores) * kDim / profile.scoring_seconds;
    const double kernel = dot_kernel_macps();
    state.counters["scoring_MACps"] = scoring;
    state.counters["dot_kernel_MACps"] = kernel;
    state.counters["scoring_vs_kernel"] = scoring / kernel;
    state.SetLabel(eager ? "eager (tokens from the loader)" : "lazy (int8 tier)");
}
BENCHMARK(BM_CandidatePath)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The scoring phase alone, in CPU time, on the 640 cells a query shortlists (tokens fetched
// beforehand): what the candidate path does per cell once it has the tokens. Compare its
// items_per_second (multiply-adds) with BM_DotF32 of the chosen level in simd_distance_bench.
void BM_ScoringPhase(benchmark::State& state) {
    const auto retriever = build(false);
    std::mt19937 rng(7);
    const std::vector<float> query = random_key(rng, kTokens);
    const auto shortlisted = retriever->shortlist(query, 10, std::nullopt);
    std::vector<TokenBuffer> buffers;
    for (CellId c : *shortlisted) buffers.push_back(retriever->token_store().fetch(c, &corpus().loader, kDim));
    const KeyView q = KeyView::parse(query);
    const float s = 1.0f / std::sqrt(static_cast<float>(kDim));
    std::vector<float> scratch;
    for (auto _ : state) {
        for (const TokenBuffer& b : buffers) {
            benchmark::DoNotOptimize(score_cell(q.tokens(), *b, kDim, s, {}, 5, scratch));
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(buffers.size() * kTokens * kTokens * kDim));
    state.counters["cells"] = static_cast<double>(buffers.size());
    state.counters["kernel_MACps_same_run"] = dot_kernel_macps();
}
BENCHMARK(BM_ScoringPhase)->Unit(benchmark::kMicrosecond);

void BM_TokenMemory(benchmark::State& state) {
    const bool eager = state.range(0) != 0;
    corpus();
    for (auto _ : state) {
        // In-use bytes of the allocator: small chunks plus large (mmapped) ones.
        auto in_use = [] {
            const struct mallinfo2 mi = mallinfo2();
            return mi.uordblks + mi.hblkhd;
        };
        const std::size_t before = in_use();
        auto r = build(eager);
        const std::size_t heap = in_use() - before;
        const double tokens = static_cast<double>(kCells * kTokens);
        const std::size_t token_bytes = eager ? r->eager_row_bytes() : r->token_store().tier_token_bytes();
        state.counters["token_bytes_per_token"] = static_cast<double>(token_bytes) / tokens;
        if (eager) {
            // Eager rows by size (the arrays grow by doubling, so capacity overstates it).
            const double row = static_cast<double>(r->row_width() + sizeof(float) + sizeof(CellId) + sizeof(OwnerId));
            state.counters["row_bytes_per_token_by_size"] = row * static_cast<double>(r->eager_row_count()) / tokens;
        }
        state.counters["heap_bytes_per_token"] = static_cast<double>(heap) / tokens;
        state.counters["heap_bytes_per_cell"] = static_cast<double>(heap) / kCells;
        benchmark::DoNotOptimize(r);
    }
    state.SetLabel(eager ? "eager rows" : "lazy int8 tier");
}
BENCHMARK(BM_TokenMemory)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
