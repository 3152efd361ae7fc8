// The engine's own pack-read time, the baseline for the binding's cost of returning the same
// packs to Python (bench/python_overhead.py runs this binary on the directory it built), and
// find_packs beside it: the same candidates without reading their layers.
//
// KVL_BENCH_DIR names an engine directory and KVL_BENCH_QUERY a file of raw float32 values (the
// query key); KVL_BENCH_K is k (default 10). Without them the benchmark builds its own engine:
// 10 packs of 8 layers x 4096 floats with per-token keys, queried with the first pack's key.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include <unistd.h>

#include "engine/engine.hpp"
#include "retrieval/key_view.hpp"

namespace {

std::vector<float> random_tokens(std::mt19937& gen, std::size_t n) {
    std::normal_distribution<float> d;
    std::vector<float> v(n);
    for (float& x : v) x = d(gen);
    return v;
}

struct Fixture {
    kvl::fs::path dir;
    std::unique_ptr<kvl::Engine> engine;
    std::vector<float> query;
    std::size_t k = 10;
    bool own_dir = false;

    Fixture() {
        const char* env_dir = std::getenv("KVL_BENCH_DIR");
        const char* env_query = std::getenv("KVL_BENCH_QUERY");
        if (const char* env_k = std::getenv("KVL_BENCH_K")) k = std::strtoull(env_k, nullptr, 10);
        if (env_dir && env_query) {
            dir = env_dir;
            engine = kvl::Engine::open(dir);
            std::ifstream in(env_query, std::ios::binary);
            in.seekg(0, std::ios::end);
            query.resize(static_cast<std::size_t>(in.tellg()) / sizeof(float));
            in.seekg(0);
            in.read(reinterpret_cast<char*>(query.data()), static_cast<std::streamsize>(query.size() * sizeof(float)));
            return;
        }
        own_dir = true;
        dir = kvl::fs::temp_directory_path() / ("kvl_pack_read_bench_" + std::to_string(::getpid()));
        kvl::fs::remove_all(dir);
        engine = kvl::Engine::open(dir);
        std::mt19937 gen(42);
        std::vector<kvl::PackWrite> writes;
        for (int p = 0; p < 10; ++p) {
            kvl::PackWrite w;
            w.owner = 1;
            w.retrieval_key = kvl::build_per_token_key(random_tokens(gen, 4 * 64), 64);
            for (kvl::LayerIndex l = 0; l < 8; ++l) w.layer_payloads.push_back({l, random_tokens(gen, 4096)});
            w.salience = 10.0f;
            if (p == 0) query = w.retrieval_key;
            writes.push_back(std::move(w));
        }
        engine->mem_write_batch_packs(std::move(writes));
    }
    ~Fixture() {
        engine.reset();
        if (own_dir) kvl::fs::remove_all(dir);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_EngineMemReadPack(benchmark::State& state) {
    Fixture& f = fixture();
    std::size_t floats = 0;
    for (auto _ : state) {
        auto results = f.engine->mem_read_pack(f.query, f.k, std::nullopt);
        floats = 0;
        for (const auto& r : results)
            for (const auto& l : r.layers) floats += l.data.size();
        benchmark::DoNotOptimize(results.data());
    }
    state.counters["floats_returned"] = static_cast<double>(floats);
}
BENCHMARK(BM_EngineMemReadPack)->Unit(benchmark::kMicrosecond);

// The same candidates without their layers (and without the governance boost).
void BM_EngineFindPacks(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        auto found = f.engine->find_packs(f.query, f.k, std::nullopt);
        benchmark::DoNotOptimize(found.data());
    }
}
BENCHMARK(BM_EngineFindPacks)->Unit(benchmark::kMicrosecond);

}  // namespace
