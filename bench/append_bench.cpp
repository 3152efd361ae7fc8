// Cost of durable appends. Benchmarks: one small cell through SegmentStore::append, the same
// record's bytes written and synced by hand (with the file kept open, and opened and closed per
// call as the pool does), and a 33-cell batch. bench/append_syscalls.sh runs these side by side
// and counts system calls through the driver mode below.
//
// Driver mode (for strace): append_bench --driver DIR COUNT [FIRST_ID]
//   opens the pool in DIR and appends COUNT cells (one append when COUNT is 1, else one batch).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/file.hpp"
#include "storage/segment_store.hpp"
#include "storage/cell_record.hpp"

namespace {

kvl::Cell small_cell(kvl::CellId id) {
    kvl::Cell c;
    c.id = id;
    c.owner = 1;
    c.tier = kvl::Tier::Draft;
    for (int i = 0; i < 64; ++i) {
        c.key.push_back(static_cast<float>(i % 13) - 6.0f);
        c.value.push_back(static_cast<float>(i % 7) * 0.25f);
    }
    return c;
}

kvl::fs::path bench_dir(const char* name) {
    const char* base = std::getenv("KVL_BENCH_DIR");
    kvl::fs::path dir = kvl::fs::path(base ? base : kvl::fs::temp_directory_path().c_str()) / name;
    kvl::fs::remove_all(dir);
    return dir;
}

void BM_PoolAppendSingle(benchmark::State& state) {
    const auto dir = bench_dir("kvl-bench-append");
    auto pool = kvl::SegmentStore::open(kvl::Env::posix(), dir);
    kvl::CellId id = 0;
    for (auto _ : state) pool->append(small_cell(id++));
    state.counters["record_bytes"] = static_cast<double>((pool->arena_bytes() - 8) / id);
    pool.reset();
    kvl::fs::remove_all(dir);
}

// The floor for a single append: the same bytes, one write and one sync on an open file.
void BM_BareWriteSync(benchmark::State& state) {
    const auto dir = bench_dir("kvl-bench-bare");
    kvl::create_dirs(kvl::Env::posix(), dir);
    std::vector<std::byte> bytes;
    kvl::cell_record::encode(small_cell(0), bytes);
    kvl::File f = kvl::File::open(kvl::Env::posix(), dir / "bare.kvl", kvl::File::Mode::Append);
    for (auto _ : state) {
        f.write_all(bytes);
        f.sync();
    }
    kvl::fs::remove_all(dir);
}

// As above with the file opened and closed per call, as every storage operation does.
void BM_BareOpenWriteSyncClose(benchmark::State& state) {
    const auto dir = bench_dir("kvl-bench-bare-open");
    kvl::create_dirs(kvl::Env::posix(), dir);
    std::vector<std::byte> bytes;
    kvl::cell_record::encode(small_cell(0), bytes);
    for (auto _ : state) {
        kvl::File f = kvl::File::open(kvl::Env::posix(), dir / "bare.kvl", kvl::File::Mode::Append);
        f.write_all(bytes);
        f.sync();
    }
    kvl::fs::remove_all(dir);
}

void BM_PoolAppendBatch33(benchmark::State& state) {
    const auto dir = bench_dir("kvl-bench-batch");
    auto pool = kvl::SegmentStore::open(kvl::Env::posix(), dir);
    kvl::CellId id = 0;
    for (auto _ : state) {
        std::vector<kvl::Cell> cells;
        for (int i = 0; i < 33; ++i) cells.push_back(small_cell(id++));
        pool->append_batch(cells);
    }
    pool.reset();
    kvl::fs::remove_all(dir);
}

BENCHMARK(BM_PoolAppendSingle)->UseRealTime();
BENCHMARK(BM_BareWriteSync)->UseRealTime();
BENCHMARK(BM_BareOpenWriteSyncClose)->UseRealTime();
BENCHMARK(BM_PoolAppendBatch33)->UseRealTime();

int driver(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s --driver DIR COUNT [FIRST_ID]\n", argv[0]);
        return 2;
    }
    const int count = std::atoi(argv[3]);
    const kvl::CellId first = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 0;
    auto pool = kvl::SegmentStore::open(kvl::Env::posix(), argv[2]);
    std::vector<kvl::Cell> cells;
    for (int i = 0; i < count; ++i) cells.push_back(small_cell(first + static_cast<kvl::CellId>(i)));
    if (count == 1)
        pool->append(cells[0]);
    else if (count > 1)
        pool->append_batch(cells);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--driver") return driver(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
