// Group commit of single-pack writes (engine/group_commit.hpp): the writes of many threads are
// each acknowledged once, served, and exactly what a reopen finds; writes queued behind a sync
// share the next one, and when that write or sync fails every call of the group fails and none
// of them comes back; a write refused on its own fails alone; and reads run while a group's
// sync is in progress, and while the graph file is rewritten after a group or an exclusive write.
//
// A group is built on purpose, without timing: the sync of a first write is held (FaultEnv),
// the next writes queue behind it, and once released they form one group.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "engine/guarded_engine.hpp"
#include "index/vamana.hpp"
#include "retrieval/key_view.hpp"
#include "support/fault_env.hpp"
#include "support/scratch.hpp"

namespace kvl {
namespace {

using namespace std::chrono_literals;
using testutil::FaultEnv;
using testutil::FaultKind;
using testutil::IoOp;

// A pack told apart by `seed`: its own 4-token key (random unit tokens, so that a read with it
// finds it first among many), layer values equal to the seed.
PackWrite numbered_pack(std::uint32_t seed, std::optional<std::string> text = std::nullopt) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal;
    std::vector<float> tokens(4 * 8);
    for (std::size_t t = 0; t < 4; ++t) {
        float norm = 0.0f;
        for (std::size_t i = 0; i < 8; ++i) norm += (tokens[t * 8 + i] = normal(rng)) * tokens[t * 8 + i];
        for (std::size_t i = 0; i < 8; ++i) tokens[t * 8 + i] /= std::sqrt(norm);
    }
    PackWrite w;
    w.owner = 1 + seed % 3;
    w.retrieval_key = build_per_token_key(tokens, 8);
    w.layer_payloads.push_back({0, std::vector<float>(16, static_cast<float>(seed))});
    w.layer_payloads.push_back({1, std::vector<float>(16, -static_cast<float>(seed))});
    w.salience = 10.0f;
    w.text = std::move(text);
    return w;
}

// `w` written alone as a batch beside readers.
PackId write_one_batch(GuardedEngine& g, PackWrite w) {
    std::vector<PackWrite> batch;
    batch.push_back(std::move(w));
    return write_batch_beside_readers(g, std::move(batch)).front();
}

// The pack as the engine serves it is the one written with `seed`.
void expect_pack(const Engine& e, PackId id, std::uint32_t seed, const std::optional<std::string>& text) {
    const PackReadResult r = e.load_pack_by_id(id);
    ASSERT_EQ(r.layers.size(), 2u) << "pack " << id;
    EXPECT_EQ(r.layers[0].data, std::vector<float>(16, static_cast<float>(seed))) << "pack " << id;
    EXPECT_EQ(r.layers[1].data, std::vector<float>(16, -static_cast<float>(seed))) << "pack " << id;
    EXPECT_EQ(r.text, text) << "pack " << id;
}

std::set<PackId> served(const Engine& e) {
    std::set<PackId> ids;
    for (const PackRow& row : e.list_packs(std::nullopt)) ids.insert(row.pack_id);
    return ids;
}

// Waits (up to 10 s) until the linker has linked every queued graph node; whether it has.
bool linked_in_time(GuardedEngine& g) {
    for (int i = 0; i < 10000; ++i) {
        {
            std::shared_lock lock(g.guard);
            if (g.engine->graph_links_pending() == 0) return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

std::optional<std::string> text_of(std::uint32_t seed) {
    return seed % 3 == 0 ? std::optional<std::string>("pack " + std::to_string(seed)) : std::nullopt;
}

// Without the graph, and with it from the second pack on (its links chosen beside the reader
// and the next group's phases). One writer writes batches of one beside the groups; every fifth
// pack is deleted by an exclusive access while the writers go on; each writer reads its other
// packs back as soon as their calls return.
class ConcurrentGroupsTest : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(ConcurrentGroupsTest, ConcurrentWritesAreEachServedOnceAndExactlyTheyComeBackAfterReopen) {
    scratch::ScratchDir dir;
    constexpr std::uint32_t kThreads = 8, kEach = 16;
    auto deletable = [](std::uint32_t seed) { return seed % 5 == 0; };
    std::vector<std::pair<PackId, std::uint32_t>> acked;  // pack, seed
    std::set<PackId> deleted;
    EngineOptions options;
    options.vamana_threshold = GetParam();
    {
        GuardedEngine g(Engine::open(dir.path() / "e", options));
        g.engine->set_value_storage({ValuePrecision::F32});
        const std::vector<float> query = numbered_pack(1).retrieval_key;
        std::atomic<bool> writing{true};
        // Reads and status beside the writers (for the thread sanitizer as much as for the result).
        std::thread reader([&] {
            while (writing.load()) {
                std::shared_lock lock(g.guard);
                for (const PackReadResult& r : g.engine->mem_read_pack(query, 3, std::nullopt))
                    EXPECT_EQ(r.layers.size(), 2u);
                g.engine->status();
                lock.unlock();
                std::this_thread::sleep_for(200us);  // lets the writers' exclusive phases in
            }
        });
        std::mutex mu;
        std::vector<PackId> to_delete;
        std::thread deleter([&] {
            while (writing.load()) {
                std::unique_lock lock(mu);
                if (to_delete.empty()) {
                    lock.unlock();
                    std::this_thread::sleep_for(200us);
                    continue;
                }
                const PackId id = to_delete.back();
                to_delete.pop_back();
                lock.unlock();
                ExclusiveAccess access(g);
                g.engine->delete_pack(id);
                deleted.insert(id);
            }
        });
        std::vector<std::thread> writers;
        for (std::uint32_t t = 0; t < kThreads; ++t)
            writers.emplace_back([&, t] {
                for (std::uint32_t i = 0; i < kEach; ++i) {
                    const std::uint32_t seed = t * kEach + i + 1;
                    PackId id = 0;
                    if (t == 0) {  // one writer of batches beside the groups
                        id = write_one_batch(g, numbered_pack(seed, text_of(seed)));
                    } else {
                        id = mem_write_pack_grouped(g, numbered_pack(seed, text_of(seed)));
                    }
                    if (!deletable(seed)) {
                        std::shared_lock lock(g.guard);
                        const auto found = g.engine->mem_read_pack(numbered_pack(seed).retrieval_key, 1, std::nullopt);
                        EXPECT_TRUE(found.size() == 1 && found[0].pack_id == id)
                            << "pack " << id << " (seed " << seed << ") not found first";
                    }
                    std::lock_guard lock(mu);
                    acked.emplace_back(id, seed);
                    if (deletable(seed)) to_delete.push_back(id);
                }
            });
        for (std::thread& w : writers) w.join();
        writing = false;
        reader.join();
        deleter.join();

        std::set<PackId> ids;
        for (const auto& [id, _] : acked) ids.insert(id);
        ASSERT_EQ(ids.size(), kThreads * kEach) << "pack ids handed out twice";
        for (PackId id : deleted) ids.erase(id);
        EXPECT_TRUE(linked_in_time(g));
        std::shared_lock lock(g.guard);
        EXPECT_EQ(served(*g.engine), ids);
        for (const auto& [id, seed] : acked)
            if (!deleted.contains(id)) expect_pack(*g.engine, id, seed, text_of(seed));
        EXPECT_EQ(g.engine->has_vamana(), GetParam() < DEFAULT_VAMANA_THRESHOLD);
    }
    std::unique_ptr<Engine> e = Engine::open(dir.path() / "e", options);
    EXPECT_EQ(e->pack_count(), kThreads * kEach - deleted.size());
    for (const auto& [id, seed] : acked)
        if (!deleted.contains(id)) expect_pack(*e, id, seed, text_of(seed));
}

INSTANTIATE_TEST_SUITE_P(GroupCommit, ConcurrentGroupsTest, ::testing::Values(DEFAULT_VAMANA_THRESHOLD, 6));

TEST(GroupCommit, AnEngineWithAWriteBufferTakesConcurrentWritesIntoIt) {
    scratch::ScratchDir dir;
    GuardedEngine g(Engine::open_with_write_buffer(dir.path() / "e", 16, 0));
    std::vector<std::thread> writers;
    std::mutex mu;
    std::set<PackId> ids;
    for (std::uint32_t t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            for (std::uint32_t i = 0; i < 10; ++i) {
                const PackId id = mem_write_pack_grouped(g, numbered_pack(t * 10 + i + 1));
                std::lock_guard lock(mu);
                ids.insert(id);
            }
        });
    for (std::thread& w : writers) w.join();
    ExclusiveAccess access(g);
    g.engine->flush_buffer();
    EXPECT_EQ(ids.size(), 40u);
    EXPECT_EQ(served(*g.engine), ids);
    EXPECT_EQ(g.engine->durable_offset(), g.engine->issued_offset());
}

// An engine over a FaultEnv, with the means to build a group: the first write's sync is held
// while more writes queue behind it.
class HeldSyncTest : public ::testing::Test {
protected:
    void SetUp() override { open(); }

    void open(std::uint64_t vamana_threshold = DEFAULT_VAMANA_THRESHOLD) {
        g.reset();
        EngineOptions options;
        options.env = &env;
        options.vamana_threshold = vamana_threshold;
        g = std::make_unique<GuardedEngine>(Engine::open(dir.path() / "e", options));
        g->engine->set_value_storage({ValuePrecision::F32});  // values read back exactly
    }

    std::future<PackId> write_async(PackWrite w) {
        return std::async(std::launch::async,
                          [this, w = std::move(w)]() mutable { return mem_write_pack_grouped(*g, std::move(w)); });
    }

    // Starts `first` and holds its sync, then starts `rest` and returns once they all wait in the
    // queue: released, `rest` is the next group. Returns the futures, first's first.
    std::vector<std::future<PackId>> hold_and_queue(PackWrite first, std::vector<PackWrite> rest) {
        std::vector<std::future<PackId>> out;
        env.hold_next_sync();
        out.push_back(write_async(std::move(first)));
        env.wait_sync_held();
        for (PackWrite& w : rest) out.push_back(write_async(std::move(w)));
        while (g->commits.waiting() < rest.size()) std::this_thread::sleep_for(1ms);
        return out;
    }

    void expect_reads_beside_held_sync(const std::function<PackId(PackWrite)>& write);
    void expect_reads_beside_graph_rewrite(const std::function<PackId(std::uint32_t)>& write);
    void expect_reads_beside_graph_activation(const std::function<PackId(std::uint32_t)>& write);

    scratch::ScratchDir dir;
    FaultEnv env;  // outlives the engine
    std::unique_ptr<GuardedEngine> g;
};

TEST_F(HeldSyncTest, WritesQueuedBehindASyncShareTheNextOne) {
    const std::uint64_t syncs = env.count(IoOp::Sync);
    auto calls = hold_and_queue(numbered_pack(1), {numbered_pack(2), numbered_pack(3), numbered_pack(4)});
    env.release_sync();
    std::vector<PackId> ids;
    for (auto& c : calls) ids.push_back(c.get());
    // One sync for the first write, one for the three behind it.
    EXPECT_EQ(env.count(IoOp::Sync), syncs + 2);
    std::shared_lock lock(g->guard);
    for (std::uint32_t i = 0; i < 4; ++i) expect_pack(*g->engine, ids[i], i + 1, std::nullopt);
}

// With the graph active, a group's calls return once their packs are published, without waiting
// for the linker (held here): reads find the packs while their graph nodes wait for their edges.
// The linker then links them.
TEST_F(HeldSyncTest, AGroupsCallsReturnBeforeTheirPacksAreLinkedAndReadsFindThemMeanwhile) {
    open(/*vamana_threshold=*/6);
    mem_write_pack_grouped(*g, numbered_pack(1));
    mem_write_pack_grouped(*g, numbered_pack(2));
    std::vector<PackId> ids;
    auto expect_found = [&] {
        std::shared_lock lock(g->guard);
        ASSERT_TRUE(g->engine->has_vamana());
        for (std::uint32_t i = 0; i < ids.size(); ++i) {
            std::set<PackId> found;
            for (const PackReadResult& r :
                 g->engine->mem_read_pack(numbered_pack(i + 3).retrieval_key, 3, std::nullopt))
                found.insert(r.pack_id);
            EXPECT_TRUE(found.contains(ids[i])) << "pack " << ids[i];
        }
    };
    {
        std::unique_lock held(g->linker);
        auto calls = hold_and_queue(numbered_pack(3), {numbered_pack(4), numbered_pack(5), numbered_pack(6)});
        env.release_sync();
        for (auto& c : calls) ids.push_back(c.get());
        {
            std::shared_lock lock(g->guard);
            EXPECT_EQ(g->engine->graph_links_pending(), 4u);
        }
        expect_found();
    }
    EXPECT_TRUE(linked_in_time(*g));
    expect_found();
}

// A node waiting for its edges is not saved without them (a reopen would load it unreachable):
// the graph file's due rewrite waits until the node is linked.
TEST_F(HeldSyncTest, TheGraphFileIsNotRewrittenWhileNodesWaitForTheirEdges) {
    open(/*vamana_threshold=*/6);
    mem_write_pack_grouped(*g, numbered_pack(1));
    mem_write_pack_grouped(*g, numbered_pack(2));
    const fs::path file = dir.path() / "e" / VAMANA_FILE_NAME;
    auto bytes = [&] {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    ExclusiveAccess access(*g);
    Engine& e = *g->engine;
    ASSERT_TRUE(e.has_vamana());
    const std::string before = bytes();
    e.defer_graph_links(true);
    e.mem_write_pack(numbered_pack(3));
    e.defer_graph_links(false);
    ASSERT_EQ(e.graph_links_pending(), 1u);
    e.save_graph_if_due();
    EXPECT_EQ(bytes(), before);
    e.link_graph_now();
    e.save_graph_if_due();  // due all along: one new node in a graph this small
    EXPECT_NE(bytes(), before);
}

struct GroupFault {
    const char* name;
    IoOp op;
    std::uint64_t nth;  // counted from the release of the first write's held sync
    FaultKind kind;
    bool texts;         // the queued writes carry texts (synced beside their cells)
};

class FailedGroupTest : public HeldSyncTest, public ::testing::WithParamInterface<GroupFault> {};

TEST_P(FailedGroupTest, FailsEveryCallOfTheGroupAndNoneComesBackButLaterWritesSucceed) {
    const GroupFault& f = GetParam();
    auto with_text = [&](std::uint32_t seed) { return f.texts ? std::optional<std::string>("t" + std::to_string(seed)) : std::nullopt; };
    auto calls = hold_and_queue(numbered_pack(1),
                                {numbered_pack(2, with_text(2)), numbered_pack(3, with_text(3)), numbered_pack(4, with_text(4))});
    env.arm(f.op, f.nth, f.kind);
    env.release_sync();
    const PackId first = calls[0].get();
    for (std::size_t i = 1; i < calls.size(); ++i) {
        try {
            calls[i].get();
            ADD_FAILURE() << "write " << i << " of the failed group was acknowledged";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Io) << e.what();
        }
    }
    EXPECT_TRUE(env.fired());
    env.disarm();
    const PackId later = mem_write_pack_grouped(*g, numbered_pack(5, with_text(5)));
    {
        std::shared_lock lock(g->guard);
        EXPECT_EQ(served(*g->engine), (std::set<PackId>{first, later}));
        EXPECT_EQ(g->engine->durable_offset(), g->engine->issued_offset());
    }
    open();
    std::shared_lock lock(g->guard);
    EXPECT_EQ(served(*g->engine), (std::set<PackId>{first, later}));
    expect_pack(*g->engine, first, 1, std::nullopt);
    expect_pack(*g->engine, later, 5, with_text(5));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FailedGroupTest,
    ::testing::Values(GroupFault{"SyncFails", IoOp::Sync, 2, FaultKind::Fail, false},
                      GroupFault{"WriteIsTorn", IoOp::Write, 1, FaultKind::Torn, false},
                      // The cells' and the texts' syncs run at the same time: either may be the
                      // one that fails (a failed text sync retracts cells already synced).
                      GroupFault{"ASyncOfCellsOrTextsFails", IoOp::Sync, 2, FaultKind::Fail, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct AloneRefusal {
    const char* name;
    std::function<void(Engine&)> configure;
    PackWrite refused;
    ErrorKind kind;
    // Run under the guard once the writes are queued behind the held sync, before their prepare.
    std::function<void(Engine&)> after_queued = nullptr;
};

class RefusedAloneTest : public HeldSyncTest, public ::testing::WithParamInterface<AloneRefusal> {};

TEST_P(RefusedAloneTest, AWriteRefusedOnItsOwnFailsAloneAndTheOthersGoOn) {
    {
        ExclusiveAccess access(*g);
        GetParam().configure(*g->engine);
    }
    auto calls = hold_and_queue(numbered_pack(1), {numbered_pack(2), GetParam().refused, numbered_pack(4)});
    if (GetParam().after_queued) {
        std::unique_lock guard(g->guard);  // the first group is in its store phase, without it
        GetParam().after_queued(*g->engine);
    }
    env.release_sync();
    const PackId a = calls[0].get(), b = calls[1].get(), d = calls[3].get();
    try {
        calls[2].get();
        ADD_FAILURE() << "the refused write was acknowledged";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), GetParam().kind) << e.what();
    }
    open();
    std::shared_lock lock(g->guard);
    EXPECT_EQ(served(*g->engine), (std::set<PackId>{a, b, d}));
    expect_pack(*g->engine, d, 4, std::nullopt);
}

PackWrite with_layer(PackWrite w, std::vector<float> values) {
    w.layer_payloads[1].data = std::move(values);
    return w;
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusedAloneTest,
    ::testing::Values(
        // Budgets are judged in prepare, each write with those let in before it.
        AloneRefusal{"LargerThanTheByteBudget",
                     [](Engine& e) {
                         e.set_value_storage({ValuePrecision::F32});
                         e.set_max_bytes(64 * 1024);
                     },
                     with_layer(numbered_pack(3), std::vector<float>(32 * 1024, -3.0f)), ErrorKind::CapacityExceeded},
        // Values are checked before a write queues, and again in prepare when the settings
        // changed meanwhile: here a NaN let in at float32 is refused once finite values are asked.
        AloneRefusal{"ANonFiniteValue", [](Engine& e) { e.set_value_storage({ValuePrecision::F32}); },
                     with_layer(numbered_pack(3), std::vector<float>(16, std::numeric_limits<float>::quiet_NaN())),
                     ErrorKind::InvalidArgument,
                     [](Engine& e) { e.set_value_storage({ValuePrecision::F32, /*require_finite=*/true}); }}),
    [](const auto& info) { return std::string(info.param.name); });

// A single write through the commit queue, or a batch of one beside readers: a read runs while
// its sync is held and does not see it.
void HeldSyncTest::expect_reads_beside_held_sync(const std::function<PackId(PackWrite)>& write) {
    const PackWrite during = numbered_pack(2);
    const PackId old = write(numbered_pack(1));
    env.hold_next_sync();
    std::future<PackId> held = std::async(std::launch::async, [&] { return write(numbered_pack(2)); });
    env.wait_sync_held();
    // Under the shared guard while the sync is held; were the guard held across the sync, this
    // would wait for the release below, which only comes after it.
    std::future<std::set<PackId>> read = std::async(std::launch::async, [&] {
        std::shared_lock lock(g->guard);
        std::set<PackId> found;
        for (const PackReadResult& r : g->engine->mem_read_pack(during.retrieval_key, 5, std::nullopt))
            found.insert(r.pack_id);
        expect_pack(*g->engine, old, 1, std::nullopt);
        g->engine->status();
        return found;
    });
    const bool finished = read.wait_for(60s) == std::future_status::ready;  // a hang, not a speed
    env.release_sync();
    ASSERT_TRUE(finished) << "the read waited for the sync";
    EXPECT_EQ(read.get(), std::set<PackId>{old}) << "a pack was served before it was durable";
    const PackId fresh = held.get();
    std::shared_lock lock(g->guard);
    std::set<PackId> found;
    for (const PackReadResult& r : g->engine->mem_read_pack(during.retrieval_key, 5, std::nullopt))
        found.insert(r.pack_id);
    EXPECT_EQ(found, (std::set<PackId>{old, fresh}));
}

TEST_F(HeldSyncTest, AReadRunsWhileAGroupSyncIsInProgressAndDoesNotSeeTheGroup) {
    expect_reads_beside_held_sync([&](PackWrite w) { return mem_write_pack_grouped(*g, std::move(w)); });
}

TEST_F(HeldSyncTest, AReadRunsWhileABatchSyncIsInProgressAndDoesNotSeeTheBatch) {
    expect_reads_beside_held_sync([&](PackWrite w) { return write_one_batch(*g, std::move(w)); });
}

// The graph from the second pack on (a pack is three cells), so that every write `write` makes
// is linked into it and soon makes the file's rewrite due; the rewrite's sync is held, a read
// must finish meanwhile, and every write is served after a reopen.
void HeldSyncTest::expect_reads_beside_graph_rewrite(const std::function<PackId(std::uint32_t)>& write) {
    open(/*vamana_threshold=*/6);
    const PackId old = write(1);
    std::set<PackId> written{old, write(2)};
    env.hold_next_sync_of(std::string(VAMANA_FILE_NAME) + ".tmp");
    std::atomic<bool> held{false};
    std::future<void> writer = std::async(std::launch::async, [&] {
        for (std::uint32_t seed = 3; !held.load() && seed < 1000; ++seed) written.insert(write(seed));
    });
    env.wait_sync_held();
    held = true;
    // Under the shared guard while the graph file's sync is held; were the rewrite made under
    // the exclusive guard, this would wait for the release below, which only comes after it.
    const PackWrite query = numbered_pack(1);
    std::future<std::set<PackId>> read = std::async(std::launch::async, [&] {
        std::shared_lock lock(g->guard);
        expect_pack(*g->engine, old, 1, std::nullopt);
        g->engine->status();
        std::set<PackId> found;
        for (const PackReadResult& r : g->engine->mem_read_pack(query.retrieval_key, 5, std::nullopt))
            found.insert(r.pack_id);
        return found;
    });
    const bool finished = read.wait_for(60s) == std::future_status::ready;  // a hang, not a speed
    env.release_sync();
    ASSERT_TRUE(finished) << "the read waited for the graph file's rewrite";
    EXPECT_TRUE(read.get().contains(old));
    writer.get();
    open(6);
    std::shared_lock lock(g->guard);
    EXPECT_EQ(served(*g->engine), written);
}

TEST_F(HeldSyncTest, AReadRunsWhileAGroupLeaderRewritesTheGraphFile) {
    expect_reads_beside_graph_rewrite([&](std::uint32_t seed) { return mem_write_pack_grouped(*g, numbered_pack(seed)); });
}

TEST_F(HeldSyncTest, AReadRunsWhileABatchBesideReadersRewritesTheGraphFile) {
    expect_reads_beside_graph_rewrite([&](std::uint32_t seed) { return write_one_batch(*g, numbered_pack(seed)); });
}

// The write `write` makes that brings the store to the graph's threshold (a pack is three cells)
// has the graph built and its file written beside readers: a read runs while that file's sync is
// held, served by the exact stages meanwhile. The call returns with the graph active, and a
// reopen finds it.
void HeldSyncTest::expect_reads_beside_graph_activation(const std::function<PackId(std::uint32_t)>& write) {
    open(/*vamana_threshold=*/6);
    const PackId first = write(1);
    env.hold_next_sync_of(std::string(VAMANA_FILE_NAME) + ".tmp");
    std::future<PackId> crossing = std::async(std::launch::async, [&] { return write(2); });
    env.wait_sync_held();
    std::future<std::set<PackId>> read = std::async(std::launch::async, [&] {
        std::shared_lock lock(g->guard);
        EXPECT_FALSE(g->engine->has_vamana());
        std::set<PackId> found;
        for (const PackReadResult& r : g->engine->mem_read_pack(numbered_pack(1).retrieval_key, 5, std::nullopt))
            found.insert(r.pack_id);
        return found;
    });
    const bool finished = read.wait_for(60s) == std::future_status::ready;  // a hang, not a speed
    env.release_sync();
    ASSERT_TRUE(finished) << "the read waited for the graph's activation";
    const std::set<PackId> found_during = read.get();
    const PackId second = crossing.get();
    // The crossing pack is durable and served before the graph is built.
    EXPECT_EQ(found_during, (std::set<PackId>{first, second}));
    auto expect_served_by_graph = [&] {
        std::shared_lock lock(g->guard);
        ASSERT_TRUE(g->engine->has_vamana());
        EXPECT_EQ(served(*g->engine), (std::set<PackId>{first, second}));
        for (const auto& [seed, id] : {std::pair{1u, first}, std::pair{2u, second}}) {
            const auto found = g->engine->mem_read_pack(numbered_pack(seed).retrieval_key, 1, std::nullopt);
            ASSERT_EQ(found.size(), 1u);
            EXPECT_EQ(found[0].pack_id, id) << "seed " << seed;
        }
    };
    expect_served_by_graph();
    EXPECT_TRUE(fs::exists(dir.path() / "e" / VAMANA_FILE_NAME));
    open(6);
    expect_served_by_graph();
}

TEST_F(HeldSyncTest, AReadRunsWhileAGroupActivatesTheGraph) {
    expect_reads_beside_graph_activation(
        [&](std::uint32_t seed) { return mem_write_pack_grouped(*g, numbered_pack(seed)); });
}

TEST_F(HeldSyncTest, AReadRunsWhileABatchBesideReadersActivatesTheGraph) {
    expect_reads_beside_graph_activation([&](std::uint32_t seed) { return write_one_batch(*g, numbered_pack(seed)); });
}

// A graph whose file cannot be written stays inactive: the write that crossed the threshold is
// served (a batch reports the failure, as its own activation always has; a group's calls do not),
// and the next write activates the graph.
TEST_F(HeldSyncTest, AGraphThatCannotBeSavedStaysInactiveUntilTheNextWrite) {
    for (const bool batch : {false, true}) {
        SCOPED_TRACE(batch ? "batch beside readers" : "group");
        g.reset();
        fs::remove_all(dir.path() / "e");
        open(/*vamana_threshold=*/6);
        std::set<PackId> written;
        auto write = [&](std::uint32_t seed) {
            PackWrite w = numbered_pack(seed);
            written.insert(batch ? write_one_batch(*g, std::move(w)) : mem_write_pack_grouped(*g, std::move(w)));
        };
        write(1);
        // The pack's own records are synced first, then the graph's file.
        env.arm(IoOp::Sync, 2, FaultKind::Fail);
        if (batch) {
            EXPECT_THROW(write(2), Error);
            std::shared_lock lock(g->guard);
            written = served(*g->engine);  // the batch's pack is served all the same
        } else {
            write(2);
        }
        EXPECT_TRUE(env.fired());
        env.disarm();
        {
            std::shared_lock lock(g->guard);
            EXPECT_FALSE(g->engine->has_vamana());
            EXPECT_EQ(served(*g->engine).size(), 2u);
        }
        write(3);
        std::shared_lock lock(g->guard);
        EXPECT_TRUE(g->engine->has_vamana());
        EXPECT_EQ(served(*g->engine), written);
        EXPECT_EQ(written.size(), 3u);
    }
}

// A batch beside readers returns with its packs served and linked into the graph; one whose
// sync fails leaves nothing of it, and the next batch goes on.
TEST_F(HeldSyncTest, ABatchBesideReadersIsLinkedWhenItReturnsAndAFailedOneLeavesNothing) {
    open(/*vamana_threshold=*/6);
    auto batch_of = [](std::uint32_t from, std::uint32_t to) {
        std::vector<PackWrite> out;
        for (std::uint32_t seed = from; seed <= to; ++seed) out.push_back(numbered_pack(seed, text_of(seed)));
        return out;
    };
    std::vector<PackId> ids = write_batch_beside_readers(*g, batch_of(1, 2));
    const std::vector<PackId> more = write_batch_beside_readers(*g, batch_of(3, 8));
    ids.insert(ids.end(), more.begin(), more.end());
    {
        std::shared_lock lock(g->guard);
        ASSERT_TRUE(g->engine->has_vamana());
        EXPECT_EQ(g->engine->graph_links_pending(), 0u);
        for (std::uint32_t seed = 1; seed <= 8; ++seed) {
            const auto found = g->engine->mem_read_pack(numbered_pack(seed).retrieval_key, 1, std::nullopt);
            ASSERT_EQ(found.size(), 1u);
            EXPECT_EQ(found[0].pack_id, ids[seed - 1]) << "seed " << seed;
        }
    }
    env.arm(IoOp::Sync, 1, FaultKind::Fail);
    EXPECT_THROW(write_batch_beside_readers(*g, batch_of(9, 11)), Error);
    EXPECT_TRUE(env.fired());
    env.disarm();
    ids.push_back(write_batch_beside_readers(*g, batch_of(12, 12)).front());
    const std::set<PackId> want(ids.begin(), ids.end());
    {
        std::shared_lock lock(g->guard);
        EXPECT_EQ(served(*g->engine), want);
    }
    open(6);
    std::shared_lock lock(g->guard);
    EXPECT_EQ(served(*g->engine), want);
    expect_pack(*g->engine, ids.back(), 12, text_of(12));
}

TEST_F(HeldSyncTest, AReadRunsWhileAnExclusiveWriteRewritesTheGraphFile) {
    expect_reads_beside_graph_rewrite([&](std::uint32_t seed) {
        ExclusiveAccess access(*g);
        return g->engine->mem_write_batch_packs({numbered_pack(seed)}).front();
    });
}

}  // namespace
}  // namespace kvl
