// What a stored pack costs in memory, and where it goes.
//
//   pack_memory N [READS]
//
// Writes N packs of 16 x 128 key tokens (one small layer each, in batches of 1,000 as the scale
// benchmark does) into a new engine whose int8 tier holds every pack (KVL_INT8_TIER_CAPACITY =
// N, so all tokens are in memory), then prints, per pack:
//   - the growth of the allocator's bytes in use (mallinfo2: arena and mmapped blocks) and of
//     the resident set over the whole build;
//   - what the engine gives back when its parts are dropped one by one (candidate index without
//     the hot-key cache, governance table, space ledger); the rest is storage (cell index, pack
//     directory, texts) and everything else;
//   - inside the candidate index, the bytes its arrays hold by count (token codes, scales and
//     lengths of the tier, pooled vectors, graph edges), the remainder being maps, per-cell
//     objects and the allocator's own overhead.
// Keys are clustered as in bench/scale_bench.py (N/64 topics, noise 1.2), so the graph's edge
// lists fill as they do there. With N at or past the graph threshold the graph is active.
//
// With READS, that many per-token pack reads (8 tokens of a random stored pack, perturbed, as the
// scale benchmark's queries; k = 10) are timed on this thread before anything is dropped: the
// median and p99 in milliseconds.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "retrieval/key_view.hpp"

namespace kvl {

// The engine's internals, to drop its parts one by one.
struct EngineProbe {
    static CandidateIndex& index(Engine& e) { return e.index_; }
    static GovernanceTable& governance(Engine& e) { return e.governance_; }
    static SpaceLedger& ledger(Engine& e) { return e.space_; }
};

}  // namespace kvl

namespace {

using namespace kvl;
namespace fs = std::filesystem;

constexpr std::size_t kTokens = 16;
constexpr std::size_t kDim = 128;
constexpr std::size_t kBatch = 1000;

std::size_t heap_in_use() {
    const struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

std::size_t rss_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

void row(const char* what, double bytes, std::size_t n) {
    std::printf("%-58s %12.0f B/pack %10.1f MiB\n", what, bytes / static_cast<double>(n), bytes / 1048576.0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: pack_memory N [READS]\n");
        return 2;
    }
    const std::size_t n = std::stoull(argv[1]);
    const std::size_t reads = argc > 2 ? std::stoull(argv[2]) : 0;
    const fs::path dir = fs::temp_directory_path() / ("kvl-pack-memory-" + std::to_string(getpid()));
    fs::remove_all(dir);
    setenv("KVL_INT8_TIER_CAPACITY", std::to_string(std::max<std::size_t>(n, 32768)).c_str(), 1);

    std::mt19937 rng(7);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    const std::size_t topics = std::max<std::size_t>(1, n / 64);
    std::vector<float> centers(topics * kDim);
    for (float& v : centers) v = normal(rng);
    std::uniform_int_distribution<std::size_t> pick(0, topics - 1);

    malloc_trim(0);
    const std::size_t heap0 = heap_in_use(), rss0 = rss_bytes();
    const auto t0 = std::chrono::steady_clock::now();
    auto engine = Engine::open(dir);
    std::vector<float> tokens(kTokens * kDim);
    std::vector<std::vector<float>> kept;  // the tokens of a few packs, for the queries
    std::uniform_int_distribution<std::size_t> which(0, n - 1);
    std::vector<std::size_t> query_packs;
    for (std::size_t i = 0; i < reads; ++i) query_packs.push_back(which(rng));
    std::sort(query_packs.begin(), query_packs.end());
    std::size_t next_query = 0;
    for (std::size_t a = 0; a < n; a += kBatch) {
        std::vector<PackWrite> batch;
        for (std::size_t i = a; i < std::min(n, a + kBatch); ++i) {
            const float* c = centers.data() + pick(rng) * kDim;
            for (std::size_t t = 0; t < kTokens; ++t)
                for (std::size_t j = 0; j < kDim; ++j) tokens[t * kDim + j] = c[j] + 1.2f * normal(rng);
            while (next_query < query_packs.size() && query_packs[next_query] == i) {
                kept.push_back(tokens);
                ++next_query;
            }
            PackWrite w;
            w.owner = 1;
            w.retrieval_key = build_per_token_key(tokens, kDim);
            w.layer_payloads.emplace_back(0, std::vector<float>(64, 0.0f));
            w.salience = 50.0f;
            batch.push_back(std::move(w));
        }
        engine->mem_write_batch_packs(std::move(batch));
    }
    const double build_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    malloc_trim(0);
    const std::size_t heap1 = heap_in_use(), rss1 = rss_bytes();

    CandidateIndex& index = EngineProbe::index(*engine);
    const RetrievalPipeline& pipeline = index.pipeline();
    const PerTokenRetriever* pt = pipeline.per_token();
    std::printf("packs %zu, cells %zu, graph %s, build %.1f s\n", n, engine->cell_count(),
                index.graph_active() ? "active" : "inactive", build_s);
    row("allocator bytes in use, growth", static_cast<double>(heap1 - heap0), n);
    row("resident set, growth", static_cast<double>(rss1 - rss0), n);

    if (!kept.empty()) {
        std::vector<double> ms;
        std::uniform_int_distribution<std::size_t> token(0, kTokens - 1);
        for (std::size_t round = 0; round < 2; ++round) {  // the first round warms up
            ms.clear();
            for (const auto& src : kept) {
                std::vector<float> q(8 * kDim);
                for (std::size_t t = 0; t < 8; ++t) {
                    const std::size_t from = token(rng);
                    for (std::size_t j = 0; j < kDim; ++j) q[t * kDim + j] = src[from * kDim + j] + 0.8f * normal(rng);
                }
                const std::vector<float> key = build_per_token_key(q, kDim);
                const auto r0 = std::chrono::steady_clock::now();
                const auto hits = engine->mem_read_pack(key, 10, std::nullopt);
                ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - r0).count());
                if (hits.empty()) std::printf("a read found nothing\n");
            }
        }
        std::sort(ms.begin(), ms.end());
        std::printf("per-token pack read, k = 10, %zu reads: median %.3f ms, p99 %.3f ms\n", ms.size(),
                    ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]);
    }

    // Arrays by count, before anything is dropped.
    const double tier_bytes = pt ? static_cast<double>(pt->token_store().tier_token_bytes()) : 0.0;
    std::size_t pooled_rows = pt ? pt->cell_count() : 0;  // the per-token stage's centroids
    std::size_t edges = 0;
    if (const VamanaIndex* g = index.graph()) {
        for (std::size_t node = 0; node < g->size(); ++node) edges += g->neighbors(node).size();
    }
    // One row per vector in the pooled store that every stage reads (the graph's included).
    pooled_rows = pipeline.pooled_store()->live_count();

    // Dropping parts: what each gives back.
    std::size_t before = heap_in_use();
    index.reset();
    malloc_trim(0);
    const double index_bytes = static_cast<double>(before) - static_cast<double>(heap_in_use());
    before = heap_in_use();
    EngineProbe::governance(*engine).clear();
    malloc_trim(0);
    const double governance_bytes = static_cast<double>(before) - static_cast<double>(heap_in_use());
    before = heap_in_use();
    EngineProbe::ledger(*engine).clear();
    malloc_trim(0);
    const double ledger_bytes = static_cast<double>(before) - static_cast<double>(heap_in_use());
    const double total = static_cast<double>(heap1 - heap0);

    row("candidate index (hot-key cache excluded)", index_bytes, n);
    row("  tier: token codes, scales and lengths (by count)", tier_bytes, n);
    row("  pooled vectors, 512 B each (by count)", static_cast<double>(pooled_rows * kDim * sizeof(float)), n);
    row("  graph edges, 4 B each (by count)", static_cast<double>(edges * sizeof(std::uint32_t)), n);
    row("  the rest: maps, per-cell objects, allocator overhead",
        index_bytes - tier_bytes - static_cast<double>(pooled_rows * kDim * sizeof(float)) -
            static_cast<double>(edges * sizeof(std::uint32_t)),
        n);
    row("governance table", governance_bytes, n);
    row("space ledger", ledger_bytes, n);
    row("storage and the rest (pack directory, cell index, texts, ...)",
        total - index_bytes - governance_bytes - ledger_bytes, n);
    std::fflush(stdout);
    fs::remove_all(dir);
    // The engine is left as it is: its parts were taken apart behind its back.
    std::_Exit(0);
}
