// Concurrent single-pack writers from C++ threads: the engine's group commit without the
// interpreter in the way (bench/group_commit_bench.py sets it beside its Python threads).
//
//   group_commit_threads THREADS[/THREADS] SECONDS DIR [SYNC_US]
//
// Opens a new engine in DIR (which must not exist) behind the guarded front, as the module does,
// and has THREADS threads write durable single packs back to back through the commit queue for
// SECONDS: each a 16 x 128 token key and 4 layer payloads of 1,024 float32, lent from memory and
// stored as the default 4-bit values, the same writes as the Python benchmark's. Prints the packs
// per second of all threads together, then removes DIR.
//
// THREADS given as A/B: A and B writers take turns of a quarter second each on the same engine
// until SECONDS have passed, and the line printed is "<A's packs/s> <B's packs/s> <A's CPU us per
// pack> <B's CPU us per pack>" (the process's CPU time, the graph linker's included, over the
// packs written in each count's turns).
//
// SYNC_US (0 by default) adds that many microseconds of waiting to every sync of a file, as a
// device with a slower flush than this machine's would take: the figures then show how far
// sharing syncs carries where they cost what they cost on most disks.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/env.hpp"
#include "engine/guarded_engine.hpp"

namespace {

using namespace kvl;

constexpr std::size_t kTokens = 16, kDim = 128, kLayers = 4, kFloats = 1024, kPacksPerThread = 32;
constexpr double kTurnSeconds = 0.25;  // each count's turn when two alternate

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

// The real file system, with every file sync held for a fixed extra time (no CPU spent).
class SlowSyncEnv final : public Env {
public:
    explicit SlowSyncEnv(std::chrono::microseconds extra) : extra_(extra) {}
    int open(const std::filesystem::path& path, OpenMode mode) override { return base_.open(path, mode); }
    void close(int fd) noexcept override { base_.close(fd); }
    ssize_t read(int fd, void* buf, std::size_t n) override { return base_.read(fd, buf, n); }
    ssize_t pread(int fd, void* buf, std::size_t n, std::uint64_t offset) override {
        return base_.pread(fd, buf, n, offset);
    }
    ssize_t write(int fd, const void* buf, std::size_t n) override { return base_.write(fd, buf, n); }
    ssize_t writev(int fd, const iovec* iov, int count) override { return base_.writev(fd, iov, count); }
    int fsync(int fd) override {
        const int rc = base_.fsync(fd);
        std::this_thread::sleep_for(extra_);
        return rc;
    }
    int ftruncate(int fd, std::uint64_t length) override { return base_.ftruncate(fd, length); }
    int allocate(int fd, std::uint64_t length) override { return base_.allocate(fd, length); }
    int seek(int fd, std::uint64_t offset) override { return base_.seek(fd, offset); }
    int fstat(int fd, struct stat& st) override { return base_.fstat(fd, st); }
    int try_lock(int fd) override { return base_.try_lock(fd); }
    void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) noexcept override {
        base_.start_writeback(fd, offset, length);
    }
    int stat(const std::filesystem::path& path, struct stat& st, bool follow_links) override {
        return base_.stat(path, st, follow_links);
    }
    int rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
        return base_.rename(from, to);
    }
    int rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) override {
        return base_.rename_noreplace(from, to);
    }
    int unlink(const std::filesystem::path& path) override { return base_.unlink(path); }
    int rmdir(const std::filesystem::path& path) override { return base_.rmdir(path); }
    int mkdir(const std::filesystem::path& path) override { return base_.mkdir(path); }
    int create_dirs(const std::filesystem::path& path) override { return base_.create_dirs(path); }
    int list_dir(const std::filesystem::path& path, std::vector<std::string>& names) override {
        return base_.list_dir(path, names);
    }
    int sync_dir(const std::filesystem::path& path) override { return base_.sync_dir(path); }
    int remove_tree(const std::filesystem::path& path) override { return base_.remove_tree(path); }

private:
    Env& base_ = Env::posix();
    std::chrono::microseconds extra_;
};

// CPU time of the whole process so far (every thread: writers, the graph linker), in seconds.
double process_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return secs(u.ru_utime) + secs(u.ru_stime);
}

struct Turns {
    std::uint64_t packs = 0;
    double seconds = 0;
    double cpu_seconds = 0;
};

// `threads` writers on `g` for `seconds`, added to `into`.
void run_writers(GuardedEngine& g, const std::vector<std::vector<Pack>>& data, int threads, double seconds,
                 Turns& into) {
    std::atomic<bool> stop{false};
    std::vector<std::uint64_t> counts(threads, 0);
    std::vector<std::thread> workers;
    const double cpu0 = process_cpu_seconds();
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
                mem_write_pack_grouped(g, pack_write_from_tokens(1, p.tokens, kTokens, kDim, std::move(layers), 10.0f,
                                                                 std::nullopt, SalienceMode::Given));
                ++n;
            }
            counts[t] = n;
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (std::thread& w : workers) w.join();
    into.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    into.cpu_seconds += process_cpu_seconds() - cpu0;
    for (std::uint64_t c : counts) into.packs += c;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: %s THREADS[/THREADS] SECONDS DIR [SYNC_US]\n", argv[0]);
        return 2;
    }
    const std::string counts = argv[1];
    const std::size_t slash = counts.find('/');
    const bool alternate = slash != std::string::npos;
    const int threads = std::atoi(counts.substr(0, slash).c_str());
    const int other = alternate ? std::atoi(counts.substr(slash + 1).c_str()) : 0;
    const double seconds = std::atof(argv[2]);
    const std::filesystem::path dir = argv[3];
    const long sync_us = argc == 5 ? std::atol(argv[4]) : 0;
    if (threads < 1 || (alternate && other < 1) || seconds <= 0 || sync_us < 0 || std::filesystem::exists(dir)) {
        std::fprintf(stderr, "need THREADS >= 1 (or A/B, both >= 1), SECONDS > 0, SYNC_US >= 0 and a DIR that does "
                             "not exist\n");
        return 2;
    }
    std::vector<std::vector<Pack>> data;
    for (int t = 0; t < std::max(threads, other); ++t) data.push_back(packs_for(static_cast<std::uint32_t>(t + 1)));
    Turns turns[2];
    {
        SlowSyncEnv slow{std::chrono::microseconds(sync_us)};
        EngineOptions options;
        if (sync_us > 0) options.env = &slow;
        GuardedEngine g(Engine::open(dir, options));
        if (!alternate) {
            run_writers(g, data, threads, seconds, turns[0]);
        } else {
            // This disk's sync time drifts severalfold within seconds: short turns of each count,
            // one after the other, have both write through the same spells of it.
            while (turns[0].seconds + turns[1].seconds < seconds)
                for (int i = 0; i < 2; ++i) run_writers(g, data, i == 0 ? threads : other, kTurnSeconds, turns[i]);
        }
    }
    std::filesystem::remove_all(dir);
    auto rate = [](const Turns& t) { return static_cast<double>(t.packs) / t.seconds; };
    auto cpu_us = [](const Turns& t) { return t.cpu_seconds * 1e6 / static_cast<double>(t.packs); };
    if (!alternate)
        std::printf("%.1f\n", rate(turns[0]));
    else
        std::printf("%.1f %.1f %.0f %.0f\n", rate(turns[0]), rate(turns[1]), cpu_us(turns[0]), cpu_us(turns[1]));
    return 0;
}
