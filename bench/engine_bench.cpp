// Costs of the engine's main paths, each beside the floor it is judged against:
//  - write: one mem_write_pack (with and without text) beside one bare write + fsync of the same
//    number of bytes on a file opened once, interleaved; a batch of 64 packs beside 64 single
//    writes, and beside the device's own ceiling for that ratio (64 bare write+syncs of one
//    pack's bytes against one bare write+sync of the batch's bytes);
//  - read: mem_read_pack with k = 10 over a built directory, split into retrieval (candidate
//    cells, grouping) and layer loading, with the per-token stage's own split;
//  - open: Engine::open beside reading every segment byte and decoding every stored key once;
//  - mem: resident memory of an opened engine, and what each in-memory structure holds when
//    built alone from the same directory.
//
// Every pack has the shape the engine is sized for: a per-token key of 16 tokens x 128 and
// 8 layers of 4,096 floats, salience 0 (so Draft: raw 4-bit codes, no compression).
//
// Driver modes (bench/engine_bench.sh runs them in order and takes medians over runs):
//   engine_bench write DIR ROUNDS BATCH_ROUNDS  (an existing DIR is written into and kept)
//   engine_bench build DIR PACKS          (adds packs in batches of 64 until DIR holds PACKS)
//   engine_bench read DIR QUERIES K
//   engine_bench open DIR REPS
//   engine_bench mem DIR                  (RSS before and after open)
//   engine_bench memparts DIR             (heap of each structure built alone)
// Without a mode it runs the Google Benchmark cases below (small, write side only).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "core/file.hpp"
#include "engine/engine.hpp"
#include "engine/segment_key_loader.hpp"
#include "retrieval/key_view.hpp"
#include "storage/bulk_read.hpp"
#include "storage/cell_record.hpp"
#include "storage/segment_file.hpp"

namespace kvl {

// The engine's internals, for timing the phases of a read.
struct EngineProbe {
    // Passes nullopt as the mem_read_pack calls in mode_read do, so the separately timed phases
    // answer the same question as the full read.
    static std::vector<Hit> candidates(const Engine& e, std::span<const float> q, std::size_t k) {
        return e.candidate_cells(q, k, std::nullopt);
    }
    // Consumes the hits and keeps just the cell lists, one per pack, which is the form load_layers
    // takes.
    static std::vector<std::vector<CellId>> group(const Engine& e, std::vector<Hit> hits, std::size_t k) {
        std::vector<std::vector<CellId>> out;
        for (auto& c : e.group_into_packs(std::move(hits), k, std::nullopt)) out.push_back(std::move(c.cells));
        return out;
    }
    static std::vector<LayerPayload> load_layers(const Engine& e, const std::vector<CellId>& cells) {
        return e.store_->load_layers(cells);
    }
    static const RetrievalPipeline& pipeline(const Engine& e) { return e.index_.pipeline(); }
    static const SegmentStore& pool(const Engine& e) { return e.store_->segments(); }
    static const PackDirectory& packs(const Engine& e) { return e.store_->packs(); }
};

}  // namespace kvl

namespace {

using namespace kvl;
using Clock = std::chrono::steady_clock;

// One pack is 16 x 128 = 2,048 key floats and 8 x 4,096 = 32,768 layer floats, the latter 128 KiB
// as floats. TOKEN_DIM also sizes the structures built in mode_memparts, so a directory measured
// there must hold keys of this width.
constexpr std::size_t N_TOKENS = 16;
constexpr std::size_t TOKEN_DIM = 128;
constexpr std::size_t N_LAYERS = 8;
constexpr std::size_t LAYER_FLOATS = 4096;
constexpr std::size_t BATCH = 64;
constexpr std::size_t TEXT_BYTES = 200;

double secs(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// CPU seconds of this process: less disturbed than wall time by other work on a shared machine.
double cpu_now() {
    timespec ts{};
    // This clock adds up the CPU time of all threads in the process, so parallel work can make it
    // exceed the wall time, while time spent waiting on the disk is left out.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Takes its argument by value, so sorting leaves the caller's samples in order. An even count
// averages the middle two: {1, 2, 4, 10} gives 3. No samples gives 0, which is what the per-token
// figures print when that stage is absent.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// A xorshift generator: fast and repeatable from its seed. The state must not be zero, because
// shifts and xors of zero stay zero; the seeds used in this program are nonzero constants, one of
// them plus a pack count.
struct Rng {
    std::uint64_t s;
    std::uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    // Keeps the top 24 bits, which a float holds exactly, and scales them by 2 / 2^24. The largest
    // draw, 16777215, gives 1 - 2^-23, so 1 itself is not reached.
    float uniform() { return static_cast<float>(next() >> 40) * (2.0f / 16777216.0f) - 1.0f; }  // [-1, 1)
};

// Builds a pack from random data without touching an engine, so callers can do it outside the
// timed section. The same generator state and arguments give the same pack.
PackWrite make_pack(Rng& rng, bool with_text, OwnerId owner = 1) {
    PackWrite w;
    w.owner = owner;
    std::vector<float> tokens(N_TOKENS * TOKEN_DIM);
    for (float& x : tokens) x = rng.uniform();
    // The encoded key starts with a header of ENCODING_HEADER_SIZE floats before the token values;
    // query_near relies on that layout.
    w.retrieval_key = build_per_token_key(tokens, TOKEN_DIM);
    for (std::size_t l = 0; l < N_LAYERS; ++l) {
        LayerPayload p;
        p.layer_idx = static_cast<LayerIndex>(l);
        p.data.resize(LAYER_FLOATS);
        for (float& x : p.data) x = rng.uniform();
        w.layer_payloads.push_back(std::move(p));
    }
    w.salience = 0.0f;
    if (with_text) {
        std::string t(TEXT_BYTES, 'a');
        for (char& c : t) c = static_cast<char>('a' + rng.next() % 26);
        w.text = std::move(t);
    }
    return w;
}

void print(const char* name, double v) { std::printf("%s=%.6g\n", name, v); }

// ---- write -------------------------------------------------------------------------------

// An existing engine directory is written into and kept (to see the costs at its size); a new
// one is removed afterwards.
int mode_write(const fs::path& dir, int rounds, int batch_rounds) {
    // Has to be read before Engine::open, which can create the directory. It decides at the end
    // whether the whole directory is removed or just the bare file.
    const bool existed = fs::exists(dir);
    Rng rng{0x9e3779b97f4a7c15ull};
    auto e = Engine::open(dir);
    print("packs_before", static_cast<double>(e->pack_count()));
    for (int i = 0; i < 4; ++i) e->mem_write_pack(make_pack(rng, i % 2 == 1));  // files created, caches warm

    // The arena growth caused by one pack without text sets the size of the bare write, so both
    // sides of the ratio put the same number of bytes on the device. The warm-up packs are already
    // in, so they do not count towards it.
    const std::uint64_t before = e->status().arena_bytes;
    e->mem_write_pack(make_pack(rng, false));
    const std::uint64_t pack_bytes = e->status().arena_bytes - before;

    std::vector<std::byte> bare_bytes(pack_bytes);
    // Random contents, so that a filesystem or drive that compresses data or treats zeros
    // specially does not make the bare write look cheaper.
    for (auto& b : bare_bytes) b = static_cast<std::byte>(rng.next());
    // Kept inside the engine's directory so that both sides sync to the same filesystem. It stays
    // open through both loops, which leaves the cost of opening a file out of the floor.
    File bare = File::open(Env::posix(), dir / "bare.bin", File::Mode::Append);

    std::vector<double> t_pack, t_text, t_bare;
    for (int r = 0; r < rounds; ++r) {
        // Both packs are generated before the first clock reading, so the random data costs
        // nothing in the timings.
        PackWrite a = make_pack(rng, false), b = make_pack(rng, true);
        // Four readings bound three adjacent intervals: pack, bare write, pack with text. Running
        // them back to back in each round spreads slow drift of the device over all three instead
        // of charging it to one.
        auto t0 = Clock::now();
        e->mem_write_pack(std::move(a));
        auto t1 = Clock::now();
        bare.write_all(bare_bytes);
        bare.sync();
        auto t2 = Clock::now();
        e->mem_write_pack(std::move(b));
        auto t3 = Clock::now();
        t_pack.push_back(secs(t0, t1));
        t_bare.push_back(secs(t1, t2));
        t_text.push_back(secs(t2, t3));
    }
    print("pack_bytes", static_cast<double>(pack_bytes));
    // Medians keep a few stalled syncs from dominating the figure; the factor 1e3 turns seconds
    // into milliseconds.
    print("write_pack_ms", median(t_pack) * 1e3);
    print("write_pack_text_ms", median(t_text) * 1e3);
    print("bare_write_fsync_ms", median(t_bare) * 1e3);
    print("ratio_pack_vs_bare", median(t_pack) / median(t_bare));
    print("ratio_pack_text_vs_bare", median(t_text) / median(t_bare));

    // The floor for a batch: its bytes in one write and one sync.
    std::vector<std::byte> batch_bytes(pack_bytes * BATCH);
    // Filled once, before the rounds. The buffer is as long as 64 textless packs, so its single
    // write carries the bytes of a whole batch.
    for (auto& b : batch_bytes) b = static_cast<std::byte>(rng.next());
    std::vector<double> t_batch, t_singles, t_bare_batch;
    for (int r = 0; r < batch_rounds; ++r) {
        // Two separate sets of 64 packs, because each write call moves its packs away. Both sets
        // are generated outside the timed lambdas.
        std::vector<PackWrite> batch, singles;
        for (std::size_t i = 0; i < BATCH; ++i) batch.push_back(make_pack(rng, false));
        for (std::size_t i = 0; i < BATCH; ++i) singles.push_back(make_pack(rng, false));
        // Consumes batch, which it captures by reference, so it may run just once per round;
        // run_singles uses up its own set in the same way.
        auto run_batch = [&] {
            auto t0 = Clock::now();
            e->mem_write_batch_packs(std::move(batch));
            t_batch.push_back(secs(t0, Clock::now()));
        };
        auto run_singles = [&] {
            auto t0 = Clock::now();
            for (auto& w : singles) e->mem_write_pack(std::move(w));
            t_singles.push_back(secs(t0, Clock::now()));
        };
        // Alternate the order so neither side always follows the other's dirty pages.
        if (r % 2) {
            run_batch();
            run_singles();
        } else {
            run_singles();
            run_batch();
        }
        auto t0 = Clock::now();
        bare.write_all(batch_bytes);
        bare.sync();
        t_bare_batch.push_back(secs(t0, Clock::now()));
    }
    print("batch64_ms", median(t_batch) * 1e3);
    print("singles64_ms", median(t_singles) * 1e3);
    print("bare_batch_bytes_write_fsync_ms", median(t_bare_batch) * 1e3);
    // Both sides write 64 packs, so the ratio of times is the gain in throughput: 640 ms of
    // singles against 20 ms for a batch gives 32. The ceiling printed below is the same ratio for
    // bare writes.
    print("batch_throughput_ratio", median(t_singles) / median(t_batch));
    print("ratio_batch_vs_bare", median(t_batch) / median(t_bare_batch));
    // What no implementation can beat on this device: 64 bare single write+syncs against one
    // bare write+sync of the whole batch's bytes.
    print("ceiling_batch_throughput_ratio", BATCH * median(t_bare) / median(t_bare_batch));
    print("packs_after", static_cast<double>(e->pack_count()));
    // Closes the engine before files are removed from its directory. The bare file is still open
    // at that point, which POSIX allows: its name goes now and its storage when the handle closes.
    e.reset();
    if (existed)
        fs::remove(dir / "bare.bin");
    else
        fs::remove_all(dir);
    return 0;
}

// ---- build -------------------------------------------------------------------------------

int mode_build(const fs::path& dir, std::size_t packs) {
    // The clock starts before the open and stops after the engine is closed, so build_seconds
    // includes both, less the time spent generating packs.
    auto t0 = Clock::now();
    auto e = Engine::open(dir);
    // Adding the current pack count to the seed makes a resumed build draw from a different state
    // than the run that began the directory, so it does not repeat the first packs.
    Rng rng{0x2545f4914f6cdd1dull + e->pack_count()};
    std::size_t written = 0;
    double gen = 0;
    // The target is a total, not an increment: a directory that already holds enough packs is left
    // as it is.
    while (e->pack_count() < packs) {
        auto g0 = Clock::now();
        std::vector<PackWrite> batch;
        // Trims the last batch to land on the target. From empty to 10,000, 156 full batches reach
        // 9,984 and the last one holds 16.
        const std::size_t n = std::min(BATCH, packs - e->pack_count());
        // Owners cycle through 1 to 4. The cycle counts packs written by this run, so it starts at
        // owner 1 again when a build is resumed.
        for (std::size_t i = 0; i < n; ++i) batch.push_back(make_pack(rng, true, 1 + (written + i) % 4));
        gen += secs(g0, Clock::now());
        e->mem_write_batch_packs(std::move(batch));
        written += n;
    }
    // Taken while the engine is still open, since the figures are printed after the reset.
    const EngineStatus s = e->status();
    e.reset();
    print("build_seconds", secs(t0, Clock::now()) - gen);
    print("packs", static_cast<double>(s.pack_count));
    print("cells", static_cast<double>(s.cell_count));
    print("segments", static_cast<double>(s.segment_count));
    print("arena_mib", static_cast<double>(s.arena_bytes) / (1 << 20));
    return 0;
}

// ---- read --------------------------------------------------------------------------------

std::vector<float> query_near(const Engine& e, PackId pack, Rng& rng) {
    // The pack must have a key cell, as the result is dereferenced without a test; mode_read
    // passes ids from list_packs.
    const CellId key_cell = *EngineProbe::packs(e).key_cell(pack);
    std::vector<float> q = read_key(EngineProbe::pool(e), key_cell);
    // Starts after the header, whose floats describe the encoding and must stay intact for the
    // query to be read as a key. The noise is at most 0.1 in size against token values drawn from
    // [-1, 1), so the source pack should remain the closest match.
    for (std::size_t i = ENCODING_HEADER_SIZE; i < q.size(); ++i) q[i] += 0.1f * rng.uniform();
    return q;
}

int mode_read(const fs::path& dir, int queries, std::size_t k) {
    auto t0 = Clock::now();
    auto e = Engine::open(dir);
    print("open_seconds", secs(t0, Clock::now()));
    print("packs", static_cast<double>(e->pack_count()));
    print("vamana_active", e->has_vamana() ? 1 : 0);
    print("pipeline_stages", static_cast<double>(e->pipeline_stage_count()));

    std::vector<PackRow> rows = e->list_packs(std::nullopt);
    // Sorting by id makes the choice of query packs depend on the seed and the directory's
    // contents, not on the order in which list_packs returns its rows.
    std::sort(rows.begin(), rows.end(), [](const PackRow& a, const PackRow& b) { return a.pack_id < b.pack_id; });
    Rng rng{12345};
    std::vector<std::vector<float>> qs;
    std::vector<PackId> source;
    // Generates five queries more than are timed. DIR must already hold packs, because the row
    // count is the modulus of the random pick.
    for (int i = 0; i < queries + 5; ++i) {
        source.push_back(rows[rng.next() % rows.size()].pack_id);
        qs.push_back(query_near(*e, source.back(), rng));
    }
    // Uses the five extra queries at the tail of qs, so the timed loop does not simply repeat the
    // warm-up queries.
    for (int i = 0; i < 5; ++i) e->mem_read_pack(qs[static_cast<std::size_t>(queries + i)], k, std::nullopt);  // warm-up

    std::vector<double> t_full, t_cand, t_group, t_load, t_pre, t_fetch, t_score, gbps;
    std::size_t top1 = 0, floats_total = 0;
    double n_candidates = 0;
    const SegmentKeyLoader loader(EngineProbe::pool(*e));
    for (int i = 0; i < queries; ++i) {
        const auto& q = qs[static_cast<std::size_t>(i)];
        auto a = Clock::now();
        auto res = e->mem_read_pack(q, k, std::nullopt);
        auto b = Clock::now();
        t_full.push_back(secs(a, b));
        // Counts how often the pack a query was derived from comes back first. This is a sanity
        // check on retrieval: a fast read that returns the wrong pack shows up here.
        if (!res.empty() && res.front().pack_id == source[static_cast<std::size_t>(i)]) ++top1;

        // Runs the same query again in pieces. The full read has just touched this data, so the
        // phases run with warm caches and their sum need not equal the full time.
        a = Clock::now();
        auto hits = EngineProbe::candidates(*e, q, k);
        auto c = Clock::now();
        auto groups = EngineProbe::group(*e, std::move(hits), k);
        auto d = Clock::now();
        // Counted from what was really loaded, so queries that return fewer than k packs do not
        // inflate the bandwidth.
        std::size_t floats = 0;
        for (const auto& cells : groups)
            for (const auto& l : EngineProbe::load_layers(*e, cells)) floats += l.data.size();
        auto f = Clock::now();
        t_cand.push_back(secs(a, c));
        t_group.push_back(secs(c, d));
        t_load.push_back(secs(d, f));
        // Four bytes per float. Ten packs of 32,768 floats are 1,310,720 bytes, so a load taking 1
        // ms is about 1.31 GB/s.
        gbps.push_back(static_cast<double>(floats) * 4 / secs(d, f) / 1e9);
        floats_total += floats;

        // The per-token stage alone, asked as the engine asks it (4k hits, twice that from the
        // pipeline), with its own split.
        if (const PerTokenRetriever* pt = EngineProbe::pipeline(*e).per_token()) {
            // The profile is filled by the call below. Without a per-token stage this block is
            // skipped, and its timings and candidate count print as 0.
            CandidateProfile prof;
            pt->candidate_path(q, RetrievalPipeline::OVERFETCH * 4 * k, std::nullopt, nullptr, loader, &prof);
            t_pre.push_back(prof.prefilter_seconds);
            t_fetch.push_back(prof.fetch_seconds);
            t_score.push_back(prof.scoring_seconds);
            n_candidates += static_cast<double>(prof.candidates);
        }
    }
    print("queries", queries);
    print("k", static_cast<double>(k));
    print("top1_is_source", static_cast<double>(top1) / queries);
    print("read_ms", median(t_full) * 1e3);
    print("retrieval_candidates_ms", median(t_cand) * 1e3);
    print("retrieval_group_ms", median(t_group) * 1e3);
    print("layer_load_ms", median(t_load) * 1e3);
    print("layer_load_gbps", median(gbps));
    // A mean over the queries, like the candidate count below, while the times are medians. Ten
    // full packs per read come to 1.25 MiB.
    print("layer_mib_per_read", static_cast<double>(floats_total) * 4 / queries / (1 << 20));
    print("per_token_prefilter_ms", median(t_pre) * 1e3);
    print("per_token_fetch_ms", median(t_fetch) * 1e3);
    print("per_token_scoring_ms", median(t_score) * 1e3);
    print("per_token_candidates", n_candidates / queries);
    return 0;
}

// ---- open --------------------------------------------------------------------------------

// The floor for open: every segment byte read once, every stored key decoded once.
std::size_t read_and_decode_all(const fs::path& dir, double& checksum) {
    std::size_t cells = 0;
    for (std::uint32_t id : list_segment_ids(Env::posix(), dir)) {
        const std::vector<std::byte> bytes = read_whole_file(Env::posix(), segment_path(dir, id));
        const std::span<const std::byte> all(bytes);
        std::uint64_t pos = SEGMENT_HEADER_BYTES;
        // Continues only while a whole length field fits, so the load below stays inside the
        // buffer.
        while (pos + cell_record::LEN_FIELD <= bytes.size()) {
            // The stored length excludes the length field itself, so that is added to get the
            // distance to the next record.
            const std::uint64_t total = cell_record::LEN_FIELD + load_le<std::uint32_t>(bytes.data() + pos);
            // A record that runs past the end of the file, such as one cut short during a write,
            // ends the walk of this segment; the next segment is still read.
            if (pos + total > bytes.size()) break;
            const auto rec = all.subspan(static_cast<std::size_t>(pos), static_cast<std::size_t>(total));
            const cell_record::Head h = cell_record::decode_head(rec, SEGMENT_VERSION);
            const std::vector<float> key = cell_record::decode_key(rec, h);
            // Uses one float of each decoded key, and mode_open prints the sum, so the compiler
            // cannot drop the decoding as unused. Cells without a key add nothing.
            if (!key.empty()) checksum += key.back();
            ++cells;
            pos += total;
        }
    }
    return cells;
}

int mode_open(const fs::path& dir, int reps) {
    // The first open after writes may rebuild and save the graph index; report it apart.
    auto t0 = Clock::now();
    auto e = Engine::open(dir);
    print("first_open_seconds", secs(t0, Clock::now()));
    print("cells", static_cast<double>(e->cell_count()));
    print("packs", static_cast<double>(e->pack_count()));
    // Closes this engine so that the timed opens below start without another instance on the same
    // directory.
    e.reset();

    std::vector<double> t_open, t_ref, c_open, c_ref;
    double checksum = 0;
    std::size_t ref_cells = 0;
    for (int r = 0; r < reps; ++r) {
        auto open_once = [&] {
            auto a = Clock::now();
            const double c = cpu_now();
            auto x = Engine::open(dir);
            // Both clocks are read before x is reset, so the cost of closing the engine stays out
            // of the open figures.
            c_open.push_back(cpu_now() - c);
            t_open.push_back(secs(a, Clock::now()));
            x.reset();
        };
        auto ref_once = [&] {
            auto a = Clock::now();
            const double c = cpu_now();
            // The cell count is overwritten on each pass, but checksum keeps adding up, so its
            // printed value depends on the number of repetitions.
            ref_cells = read_and_decode_all(dir, checksum);
            c_ref.push_back(cpu_now() - c);
            t_ref.push_back(secs(a, Clock::now()));
        };
        // Alternates which side goes first, so that neither one regularly benefits from file pages
        // the other has just brought into the cache.
        if (r % 2) {
            open_once();
            ref_once();
        } else {
            ref_once();
            open_once();
        }
    }
    print("open_seconds", median(t_open));
    print("reference_seconds", median(t_ref));
    print("reference_cells", static_cast<double>(ref_cells));
    print("ratio_open_vs_reference", median(t_open) / median(t_ref));
    // CPU time is reported beside wall time because the wall ratio also moves with disk waits and
    // other load on the machine.
    print("open_cpu_seconds", median(c_open));
    print("reference_cpu_seconds", median(c_ref));
    print("cpu_ratio_open_vs_reference", median(c_open) / median(c_ref));
    print("checksum", checksum);
    return 0;
}

// ---- memory ------------------------------------------------------------------------------

double rss_mib() {
    std::ifstream f("/proc/self/statm");
    long size = 0, resident = 0;
    // The first two fields of statm are total and resident size in pages, hence the page size
    // below: 25,600 pages of 4,096 bytes are 100 MiB.
    f >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

double heap_mib() {
    struct mallinfo2 m = mallinfo2();
    // glibc serves large blocks by mmap and counts them in hblkhd, apart from uordblks, so both
    // are needed to see big vectors. Unlike RSS, the sum leaves out freed memory that the
    // allocator still holds.
    return static_cast<double>(m.uordblks + m.hblkhd) / (1 << 20);
}

double maxrss_mib() {
    struct rusage u {};
    getrusage(RUSAGE_SELF, &u);
    // Linux reports ru_maxrss in KiB. It is the peak since the process started, so it includes
    // temporary memory already released when an open finishes.
    return static_cast<double>(u.ru_maxrss) / 1024;
}

int mode_mem(const fs::path& dir) {
    // The baseline is taken before the engine exists, so the deltas exclude what the program and
    // its libraries use by themselves.
    const double rss0 = rss_mib(), heap0 = heap_mib();
    auto e = Engine::open(dir);
    const double rss1 = rss_mib(), heap1 = heap_mib();
    print("packs", static_cast<double>(e->pack_count()));
    print("cells", static_cast<double>(e->cell_count()));
    print("rss_before_mib", rss0);
    print("rss_after_open_mib", rss1);
    print("rss_delta_mib", rss1 - rss0);
    print("heap_in_use_delta_mib", heap1 - heap0);
    print("peak_rss_mib", maxrss_mib());
    // Scales linearly to compare directories of different sizes: 50 MiB over 2,500 packs is
    // reported as 200. Fixed costs are scaled too, so small directories read high, and the
    // directory must hold at least one pack.
    print("rss_delta_per_10k_packs_mib", (rss1 - rss0) * 10000.0 / static_cast<double>(e->pack_count()));
    print("heap_delta_per_10k_packs_mib", (heap1 - heap0) * 10000.0 / static_cast<double>(e->pack_count()));
    return 0;
}

// Each structure built alone from the directory's cells, measured by the heap in use around it.
int mode_memparts(const fs::path& dir) {
    // The second reading is taken while the built object is alive but after the temporaries inside
    // build are gone, so the difference is what the structure keeps. Returning the object lets
    // later steps use it.
    auto measure = [](const char* name, auto&& build) {
        const double h0 = heap_mib();
        auto held = build();
        print(name, heap_mib() - h0);
        return held;
    };
    auto pool = measure("mib_segment_store_index", [&] { return SegmentStore::open(Env::posix(), dir); });
    const std::vector<CellId> ids = pool->cell_ids();
    const std::vector<CellMeta> metas = read_cell_meta(*pool, ids);
    // Computed from the element count rather than measured, since this array is just an input to
    // the builds below.
    print("mib_refresh_meta_transient", static_cast<double>(metas.size() * sizeof(CellMeta)) / (1 << 20));
    // key_ids, key_owners and the keys array below are parallel: index i means the same cell in
    // each, and the builds rely on it.
    std::vector<CellId> key_ids;
    std::vector<OwnerId> key_owners;
    for (const CellMeta& m : metas)
        if (m.layer == KEY_ONLY_LAYER) {
            key_ids.push_back(m.id);
            key_owners.push_back(m.owner);
        }
    // Sized in advance because the callback stores by index, so the order in which keys arrive
    // does not matter. The keys are loaded outside measure, so a structure is charged for its own
    // copies and not for this array.
    std::vector<std::vector<float>> keys(key_ids.size());
    for_each_key(*pool, key_ids, [&](std::size_t i, std::vector<float>&& k) { keys[i] = std::move(k); });

    auto pt = measure("mib_per_token_stage", [&] {
        auto s = std::make_unique<PerTokenRetriever>(per_token_config_from_env());
        for (std::size_t i = 0; i < keys.size(); ++i) s->insert(key_ids[i], key_owners[i], keys[i]);
        return s;
    });
    auto mp = measure("mib_mean_pool_stage", [&] {
        auto s = std::make_unique<MeanPoolRetriever>();
        for (std::size_t i = 0; i < keys.size(); ++i) s->insert(key_ids[i], key_owners[i], keys[i]);
        return s;
    });
    // Prepared outside the measured block, as an input to the load. The pooled vector is
    // dereferenced without a test, so each key must be one that can be pooled.
    VamanaSources sources;
    for (std::size_t i = 0; i < keys.size(); ++i)
        sources.emplace(key_ids[i], VamanaSource{key_owners[i], *pooled_vector(keys[i])});
    auto vam = measure("mib_vamana_index", [&] {
        // Prefers the index saved in the directory and builds one from the keys when load returns
        // nothing. The working memory of either path is released before the second heap reading if
        // the finished index does not keep it.
        auto v = VamanaIndex::load(Env::posix(), dir, sources);
        if (!v) {
            VamanaIndex idx(TOKEN_DIM, VAMANA_MAX_DEGREE);
            for (std::size_t i = 0; i < keys.size(); ++i) idx.insert(key_ids[i], *pooled_vector(keys[i]), key_owners[i]);
            idx.build();
            v.emplace(std::move(idx));
        }
        return std::make_unique<VamanaIndex>(std::move(*v));
    });
    auto slb = measure("mib_hot_key_cache", [&] {
        // As an open fills it: the newest cells up to its capacity.
        auto s = std::make_unique<Slb>(SLB_CAPACITY, TOKEN_DIM);
        // The size test avoids unsigned wrap-around: with fewer keys than the capacity the loop
        // starts at 0, otherwise it covers the last SLB_CAPACITY entries.
        for (std::size_t i = keys.size() > SLB_CAPACITY ? keys.size() - SLB_CAPACITY : 0; i < keys.size(); ++i)
            s->insert(key_ids[i], key_owners[i], *pooled_vector(keys[i]));
        return s;
    });
    auto gov = measure("mib_governance", [&] {
        auto g = std::make_unique<GovernanceTable>();
        // Covers every cell, layers included, unlike the retrieval structures above, which hold
        // key cells alone.
        for (const CellMeta& m : metas) g->set(m.id, {m.importance, 0.0f, m.tier});
        return g;
    });
    auto dirs = measure("mib_pack_directory", [&] {
        auto d = std::make_unique<PackDirectory>();
        for (const CellMeta& m : metas)
            if (m.pack_id != NO_PACK) d->add_cell_unsorted(m.pack_id, m.owner, m.id);
        // Must follow the unsorted adds to complete the bulk load. It runs inside the measured
        // block, so memory it takes or frees is part of the result.
        d->finish_bulk_load();
        return d;
    });
    auto texts = measure("mib_text_store", [&] { return TextStore::open(Env::posix(), dir); });
    print("key_cells", static_cast<double>(keys.size()));
    print("cells", static_cast<double>(ids.size()));
    return 0;
}

// ---- Google Benchmark cases ----------------------------------------------------------------

fs::path gb_dir(const char* name) {
    // The variable lets the benchmarks run on a chosen disk; the default temporary directory may
    // be held in memory, where a sync costs almost nothing.
    const char* base = std::getenv("KVL_BENCH_DIR");
    // The pointer from the temporary path stays valid until the end of this full expression, by
    // which time fs::path has copied the characters.
    fs::path dir = fs::path(base ? base : fs::temp_directory_path().c_str()) / name;
    fs::remove_all(dir);
    return dir;
}

void BM_MemWritePack(benchmark::State& state) {
    const auto dir = gb_dir("kvl-bench-engine-write");
    auto e = Engine::open(dir);
    Rng rng{7};
    const bool text = state.range(0) != 0;
    for (auto _ : state) {
        // Generating a pack draws tens of thousands of random floats, so it is kept out of the
        // measured time.
        state.PauseTiming();
        PackWrite w = make_pack(rng, text);
        state.ResumeTiming();
        e->mem_write_pack(std::move(w));
    }
    e.reset();
    fs::remove_all(dir);
}

void BM_MemWriteBatchPacks64(benchmark::State& state) {
    const auto dir = gb_dir("kvl-bench-engine-batch");
    auto e = Engine::open(dir);
    Rng rng{8};
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<PackWrite> batch;
        for (std::size_t i = 0; i < BATCH; ++i) batch.push_back(make_pack(rng, false));
        state.ResumeTiming();
        e->mem_write_batch_packs(std::move(batch));
    }
    // Makes the report show packs per second, which can be set against the time per pack of the
    // single-write case.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(BATCH));
    e.reset();
    fs::remove_all(dir);
}

// Argument 0 writes packs without text and 1 with it. Real time is used because waiting for a sync
// consumes little CPU, and the fixed iteration count bounds how far the directory grows.
BENCHMARK(BM_MemWritePack)->Arg(0)->Arg(1)->UseRealTime()->Iterations(100);
BENCHMARK(BM_MemWriteBatchPacks64)->UseRealTime()->Iterations(8);

int usage(const char* argv0) {
    std::fprintf(stderr,
                 "usage: %s write DIR ROUNDS BATCH_ROUNDS | build DIR PACKS | read DIR QUERIES K | open DIR REPS"
                 " | mem DIR | memparts DIR\n",
                 argv0);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Two or more arguments select a driver mode, and an unknown mode prints the usage text. A
    // single argument, such as one benchmark flag, goes on to Google Benchmark.
    if (argc > 2) {
        const std::string mode = argv[1];
        const fs::path dir = argv[2];
        // Missing arguments take the default given at the call; text that is not a number becomes
        // 0, as atol defines.
        auto arg = [&](int i, long dflt) { return argc > i ? std::atol(argv[i]) : dflt; };
        try {
            if (mode == "write") return mode_write(dir, static_cast<int>(arg(3, 40)), static_cast<int>(arg(4, 5)));
            if (mode == "build") return mode_build(dir, static_cast<std::size_t>(arg(3, 10000)));
            if (mode == "read") return mode_read(dir, static_cast<int>(arg(3, 50)), static_cast<std::size_t>(arg(4, 10)));
            if (mode == "open") return mode_open(dir, static_cast<int>(arg(3, 5)));
            if (mode == "mem") return mode_mem(dir);
            if (mode == "memparts") return mode_memparts(dir);
        } catch (const kvl::Error& e) {
            // Engine and storage errors end the run with status 1, apart from the 2 returned for
            // wrong usage, so a calling script can tell them apart.
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
        return usage(argv[0]);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
