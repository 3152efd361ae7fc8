// Concurrent single-pack writers from C++ threads: the engine's group commit without the
// interpreter in the way (bench/group_commit_bench.py sets it beside its Python threads).
//
//   group_commit_threads THREADS SECONDS DIR
//
// Opens a new engine in DIR (which must not exist) behind the guarded front, as the module does,
// and has THREADS threads write durable single packs back to back through the commit queue for
// SECONDS: each a 16 x 128 token key and 4 layer payloads of 1,024 float32, lent from memory and
// stored as the default 4-bit values, the same writes as the Python benchmark's. Prints the packs
// per second of all threads together, then removes DIR.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/guarded_engine.hpp"

namespace {

using namespace kvl;

constexpr std::size_t kTokens = 16, kDim = 128, kLayers = 4, kFloats = 1024, kPacksPerThread = 32;

struct Pack {
    std::vector<float> tokens;
    std::vector<std::vector<float>> layers;
};

std::vector<Pack> packs_for(std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal;
    std::vector<Pack> out(kPacksPerThread);
    for (Pack& p : out) {
        p.tokens.resize(kTokens * kDim);
        for (float& x : p.tokens) x = normal(rng);
        p.layers.assign(kLayers, std::vector<float>(kFloats));
        for (auto& layer : p.layers)
            for (float& x : layer) x = normal(rng);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s THREADS SECONDS DIR\n", argv[0]);
        return 2;
    }
    const int threads = std::atoi(argv[1]);
    const double seconds = std::atof(argv[2]);
    const std::filesystem::path dir = argv[3];
    if (threads < 1 || seconds <= 0 || std::filesystem::exists(dir)) {
        std::fprintf(stderr, "need THREADS >= 1, SECONDS > 0 and a DIR that does not exist\n");
        return 2;
    }
    std::vector<std::vector<Pack>> data;
    for (int t = 0; t < threads; ++t) data.push_back(packs_for(static_cast<std::uint32_t>(t + 1)));
    double rate = 0;
    {
        GuardedEngine g(Engine::open(dir));
        std::atomic<bool> stop{false};
        std::vector<std::uint64_t> counts(threads, 0);
        std::vector<std::thread> workers;
        const auto t0 = std::chrono::steady_clock::now();
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                std::uint64_t n = 0;
                while (!stop.load(std::memory_order_relaxed)) {
                    const Pack& p = data[t][n % kPacksPerThread];
                    std::vector<LayerPayload> layers(kLayers);
                    for (std::size_t l = 0; l < kLayers; ++l) {
                        layers[l].layer_idx = static_cast<LayerIndex>(l);
                        layers[l].lent = std::span<const float>(p.layers[l]);
                    }
                    mem_write_pack_grouped(g, pack_write_from_tokens(1, p.tokens, kTokens, kDim, std::move(layers),
                                                                     10.0f, std::nullopt, SalienceMode::Given));
                    ++n;
                }
                counts[t] = n;
            });
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        stop = true;
        for (std::thread& w : workers) w.join();
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::uint64_t total = 0;
        for (std::uint64_t c : counts) total += c;
        rate = static_cast<double>(total) / elapsed;
    }
    std::filesystem::remove_all(dir);
    std::printf("%.1f\n", rate);
    return 0;
}
