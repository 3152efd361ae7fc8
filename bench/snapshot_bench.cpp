// Snapshot and restore throughput.
//
// Google Benchmark cases time snapshot and restore of a small engine directory (16 MiB of
// segments). The driver mode serves bench/snapshot_bench.sh, which compares a 1 GiB directory
// with `tar` plus `sha256sum`:
//
//   snapshot_bench --driver make DIR MIB         write packs until the segments hold ~MIB MiB
//   snapshot_bench --driver snapshot DIR OUT     Engine::snapshot (time excludes the open)
//   snapshot_bench --driver restore IN TARGET    restore_snapshot_archive, then Engine::open
//
// Each driver command prints "seconds=<s> maxrss_kib=<peak resident memory of the process>".
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "engine/engine.hpp"
#include "lifecycle/snapshot.hpp"

namespace kvl {
namespace {

namespace fs = std::filesystem;

// Counts regular files at any depth; directory entries add nothing. A missing directory throws.
std::uint64_t dir_bytes(const fs::path& dir) {
    std::uint64_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_regular_file()) n += e.file_size();
    }
    return n;
}

// Draft packs (stored without compression) of 4 layers x 256 Ki floats: about 0.5 MiB each.
void fill(const fs::path& dir, std::uint64_t mib) {
    auto e = Engine::open(dir);
    std::mt19937 rng(11);
    std::normal_distribution<float> nd;
    // 256 Ki floats are 1 MiB in memory, so the four layers of one pack hold 4 MiB of floats
    // before they are stored.
    std::vector<float> layer(256 * 1024);
    OwnerId owner = 1;
    // The size is checked only between batches of 32 packs, roughly 16 MiB, so the result can
    // exceed the request by up to about a batch. Everything already in the directory counts
    // towards the target, and a target of 0 writes nothing.
    while (dir_bytes(dir) < mib * 1024 * 1024) {
        for (int batch = 0; batch < 32; ++batch) {
            PackWrite w;
            // Owners cycle through 1 to 7 and then 0, giving eight owners with equal shares over a
            // batch.
            w.owner = owner++ % 8;
            w.retrieval_key.resize(64);
            for (float& x : w.retrieval_key) x = nd(rng);
            for (LayerIndex l = 0; l < 4; ++l) {
                // Redraws 2703 of the 262144 floats, at the same positions each time; the others
                // keep the zero the vector started with. This keeps random number generation a
                // small part of the fill.
                for (std::size_t i = 0; i < layer.size(); i += 97) layer[i] = nd(rng);
                w.layer_payloads.push_back({l, layer});
            }
            w.salience = 1.0f;
            e->mem_write_pack(std::move(w));
        }
    }
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The peak covers the whole life of the process and never falls, so a later reading includes all
// earlier work. Linux reports it in KiB. Should getrusage fail, the zeroed struct yields 0.
long maxrss_kib() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// Returns 2 for bad usage or an unknown command, 1 when an exception ends the command, and 0
// otherwise. argv[1] is the --driver flag itself, hence five entries at least.
int driver(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s --driver make DIR MIB | snapshot DIR OUT | restore IN TARGET\n", argv[0]);
        return 2;
    }
    const std::string cmd = argv[2];
    try {
        if (cmd == "make") {
            fill(argv[3], std::stoull(argv[4]));
            // fill has returned by now, so its engine is already destroyed when the directory is
            // measured.
            std::printf("bytes=%llu\n", static_cast<unsigned long long>(dir_bytes(argv[3])));
        } else if (cmd == "snapshot") {
            auto e = Engine::open(argv[3]);
            const auto t0 = std::chrono::steady_clock::now();
            e->snapshot(argv[4]);
            // The time leaves out the open, but the peak memory includes it.
            std::printf("seconds=%.3f maxrss_kib=%ld\n", seconds_since(t0), maxrss_kib());
        } else if (cmd == "restore") {
            const auto t0 = std::chrono::steady_clock::now();
            restore_snapshot_archive(Env::posix(), argv[3], argv[4]);
            const double unpack = seconds_since(t0);
            // Must be read before the open below, which could raise the peak and hide what
            // unpacking alone needed.
            const long rss_unpack = maxrss_kib();
            auto e = Engine::open(argv[4]);
            // One clock spans both phases: with 3.2 s to unpack and 5.0 s in total, open_seconds
            // is 1.8.
            std::printf("seconds=%.3f maxrss_kib=%ld open_seconds=%.3f maxrss_with_open_kib=%ld\n", unpack, rss_unpack,
                        seconds_since(t0) - unpack, maxrss_kib());
        } else {
            std::fprintf(stderr, "unknown command %s\n", cmd.c_str());
            return 2;
        }
    } catch (const std::exception& ex) {
        std::fprintf(stderr, "error: %s\n", ex.what());
        return 1;
    }
    return 0;
}

// Holds the engine in "e", with archives and restored copies beside it under the same root, so
// they don't enter the size of "e" and one remove_all clears everything.
struct SmallEngine {
    fs::path root = fs::temp_directory_path() / ("kvl-snapbench-" + std::to_string(::getpid()));
    SmallEngine() {
        fs::remove_all(root);
        fill(root / "e", 16);
    }
    ~SmallEngine() { fs::remove_all(root); }
};

// Built on the first call and shared by both benchmarks, so the fill runs once per process, and
// not at all in driver mode. The static's destructor deletes the directory at normal exit.
SmallEngine& small_engine() {
    static SmallEngine s;
    return s;
}

void BM_Snapshot16MiB(benchmark::State& state) {
    auto& s = small_engine();
    auto e = Engine::open(s.root / "e");
    for (auto _ : state) e->snapshot(s.root / "snap.tar");
    // Throughput is based on the source directory's size, not on the archive's.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * dir_bytes(s.root / "e")));
}
BENCHMARK(BM_Snapshot16MiB)->Unit(benchmark::kMillisecond);

void BM_Restore16MiB(benchmark::State& state) {
    auto& s = small_engine();
    {
        // Makes its own archive, so this case also works when a filter skips the snapshot
        // benchmark. The scope closes the engine before timing starts.
        auto e = Engine::open(s.root / "e");
        e->snapshot(s.root / "snap.tar");
    }
    for (auto _ : state) {
        restore_snapshot_archive(Env::posix(), s.root / "snap.tar", s.root / "r");
        // Deleting the copy is kept out of the timing, and leaves the target absent for the next
        // pass.
        state.PauseTiming();
        fs::remove_all(s.root / "r");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * dir_bytes(s.root / "e")));
}
BENCHMARK(BM_Restore16MiB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kvl

int main(int argc, char** argv) {
    // Checked before the benchmark library parses the arguments, since --driver is not one of its
    // flags.
    if (argc > 1 && std::string(argv[1]) == "--driver") return kvl::driver(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
