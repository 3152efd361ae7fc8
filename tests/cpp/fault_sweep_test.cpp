// Fault sweeps: every main engine operation is run once to learn how many file operations of
// each kind it performs, then once more for every one of them with a fault at exactly that
// call (an error, a short write, a torn write). Each run must either succeed or throw a clear
// storage error naming the file; the engine must go on serving reads and taking writes once the
// fault is gone; and a reopen with the real file system must see exactly what was acknowledged:
// all of a call that returned, nothing of one that threw.
//
// Every call index gets EIO; every write also gets ENOSPC, a short write and a torn one (torn
// and short halfway through the call's bytes); an allocation gets EIO and ENOSPC. The whole
// product is about 600 runs on small states, quick enough for every run.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "retrieval/key_view.hpp"
#include "support/fault_env.hpp"
#include "support/scratch.hpp"

namespace kvl {
namespace {

namespace fs = std::filesystem;
using scratch::ScratchDir;
using testutil::FaultEnv;
using testutil::FaultKind;
using testutil::IoOp;
using testutil::kIoOpCount;

constexpr OwnerId kProbeOwner = 99;
constexpr std::uint64_t kSegmentSize = 300;  // small: the base state spans several segments

PackWrite make_pack(OwnerId owner, std::uint32_t seed, std::optional<std::string> text, std::size_t layer_floats = 8) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d;
    std::vector<float> tokens(4 * 16);
    for (float& x : tokens) x = d(rng);
    PackWrite w;
    w.owner = owner;
    w.retrieval_key = build_per_token_key(tokens, 16);
    for (LayerIndex l = 0; l < 2; ++l) {
        std::vector<float> v(layer_floats);
        for (float& x : v) x = d(rng);
        w.layer_payloads.push_back({l, std::move(v)});
    }
    w.salience = 10.0f;
    w.text = std::move(text);
    return w;
}

// What a reader can see of a directory: every served pack with its owner, layer values and
// text, and its links.
struct PackView {
    OwnerId owner = 0;
    std::vector<std::pair<LayerIndex, std::vector<float>>> layers;
    std::optional<std::string> text;
    std::vector<PackId> links;
    bool operator==(const PackView&) const = default;
};
using Visible = std::map<PackId, PackView>;

Visible visible_state(const Engine& e) {
    Visible out;
    for (const PackRow& row : e.list_packs(std::nullopt)) {
        const PackReadResult r = e.load_pack_by_id(row.pack_id);
        PackView v;
        v.owner = r.owner;
        for (const LayerPayload& l : r.layers) v.layers.emplace_back(l.layer_idx, l.data);
        v.text = r.text;
        v.links = e.pack_links(row.pack_id);
        out[row.pack_id] = std::move(v);
    }
    return out;
}

std::string describe(const Visible& s) {
    std::string out;
    for (const auto& [id, v] : s) {
        out += std::to_string(id) + "(owner " + std::to_string(v.owner) + ", " + std::to_string(v.layers.size()) +
               " layers, text " + (v.text ? "\"" + *v.text + "\"" : "none") + ", " + std::to_string(v.links.size()) +
               " links) ";
    }
    return out.empty() ? "no packs" : out;
}

Visible reopen_state(const fs::path& dir) {
    auto e = Engine::open(dir, {.segment_size = kSegmentSize});
    return visible_state(*e);
}

// The files of one run: the engine directory and what operations write beside it.
struct RunFiles {
    fs::path root;
    fs::path dir() const { return root / "e"; }
    fs::path archive() const { return root / "out.tar"; }
    fs::path restored() const { return root / "restored"; }
    fs::path checkpoints() const { return root / "checkpoints"; }
};

// The base every run starts from: four packs with texts over several segments, a link between
// the first two, the third deleted (so compaction has work), and an archive of it.
struct Base {
    ScratchDir scratch;
    Visible state;
    fs::path dir() const { return scratch.path() / "base"; }
    fs::path archive() const { return scratch.path() / "base.tar"; }

    Base() {
        auto e = Engine::open(dir(), {.segment_size = kSegmentSize});
        for (std::uint32_t i = 1; i <= 4; ++i) e->mem_write_pack(make_pack(1, i, "text " + std::to_string(i)));
        e->add_pack_edge(1, 2, EdgeType::Follows);
        e->delete_pack(3);
        state = visible_state(*e);
        e->snapshot(archive());
        e.reset();
        // Every run's engine takes its space reserve anew, so that opening sweeps its calls too.
        fs::remove(dir() / space_reserve_format::kFileName);
    }
    RunFiles fresh_run(const std::string& name) const {
        RunFiles run{scratch.path() / name};
        fs::remove_all(run.root);
        fs::create_directories(run.root);
        fs::copy(dir(), run.dir(), fs::copy_options::recursive);
        return run;
    }
};

// One operation under test, performed through `env`. `engine` is the engine the sweep opened on
// the run's directory through env (null for operations that open one themselves); the result is
// the engine to probe afterwards when the operation made one.
struct Operation {
    const char* name;
    bool opens_engine = true;
    // After the engine opened (null when the operation opens one) and before the operation, with
    // no fault armed.
    std::function<void(Engine*, const RunFiles&)> setup = nullptr;
    std::function<std::unique_ptr<Engine>(Engine*, const RunFiles&, FaultEnv&)> run = nullptr;
    // The directory whose state the operation changes; restore makes it.
    bool makes_dir = false;
    fs::path (*state_dir)(const RunFiles&) = [](const RunFiles& r) { return r.dir(); };
    // Checks of what the operation leaves beside the engine directory, with the real file system.
    std::function<void(const Base&, const RunFiles&, bool done)> check_beside = nullptr;
};

void PrintTo(const Operation& op, std::ostream* os) { *os << op.name; }

std::vector<Operation> operations() {
    std::vector<Operation> ops;
    ops.push_back({.name = "single_write", .run = [](Engine* e, const RunFiles&, FaultEnv&) {
                       e->mem_write_pack(make_pack(2, 50, "fifth"));
                       return std::unique_ptr<Engine>();
                   }});
    ops.push_back({.name = "batch_write", .run = [](Engine* e, const RunFiles&, FaultEnv&) {
                       std::vector<PackWrite> w;
                       w.push_back(make_pack(2, 60, "sixth"));
                       w.push_back(make_pack(3, 61, std::nullopt));
                       w.push_back(make_pack(2, 62, "eighth"));
                       e->mem_write_batch_packs(std::move(w));
                       return std::unique_ptr<Engine>();
                   }});
    // A batch of a few megabytes: encoded by the helper thread while earlier records are
    // written, chunk by chunk.
    ops.push_back({.name = "streamed_batch_write", .run = [](Engine* e, const RunFiles&, FaultEnv&) {
                       std::vector<PackWrite> w;
                       for (std::uint32_t i = 0; i < 3; ++i) w.push_back(make_pack(2, 70 + i, "big", 400000));
                       e->mem_write_batch_packs(std::move(w));
                       return std::unique_ptr<Engine>();
                   }});
    ops.push_back({.name = "pack_text", .run = [](Engine* e, const RunFiles&, FaultEnv&) {
                       e->set_pack_text(2, "replaced");
                       return std::unique_ptr<Engine>();
                   }});
    ops.push_back({.name = "delete", .run = [](Engine* e, const RunFiles&, FaultEnv&) {
                       e->delete_pack(1);
                       return std::unique_ptr<Engine>();
                   }});
    // Segments with nothing live (the third and fourth packs') and one with a quarter live (a
    // batch of four packs, three deleted): dropped, and copied then dropped.
    ops.push_back({.name = "compaction",
                   .setup = [](Engine* e, const RunFiles&) {
                       e->delete_pack(4);
                       std::vector<PackWrite> batch;
                       for (std::uint32_t i = 0; i < 4; ++i) batch.push_back(make_pack(5, 90 + i, "batch"));
                       const std::vector<PackId> ids = e->mem_write_batch_packs(std::move(batch));
                       for (std::size_t i = 0; i < 3; ++i) e->delete_pack(ids[i]);
                       e->mem_write_pack(make_pack(5, 95, std::nullopt));  // closes the batch's segment
                   },
                   .run = [](Engine* e, const RunFiles&, FaultEnv&) {
                       e->compact();
                       return std::unique_ptr<Engine>();
                   }});
    ops.push_back({.name = "snapshot",
                   .run = [](Engine* e, const RunFiles& r, FaultEnv&) {
                       e->snapshot(r.archive());
                       return std::unique_ptr<Engine>();
                   },
                   .check_beside = [](const Base& b, const RunFiles& r, bool done) {
                       if (!done) {
                           EXPECT_FALSE(fs::exists(r.archive()));  // a partial archive is removed
                           return;
                       }
                       auto restored = Engine::restore_from(r.archive(), r.restored());
                       EXPECT_EQ(visible_state(*restored), b.state);
                   }});
    ops.push_back({.name = "checkpoint_save",
                   .run = [](Engine* e, const RunFiles& r, FaultEnv& env) {
                       e->save_checkpoint(CheckpointRepository(r.checkpoints(), env), "label");
                       return std::unique_ptr<Engine>();
                   },
                   .check_beside = [](const Base& b, const RunFiles& r, bool done) {
                       const CheckpointRepository repo(r.checkpoints());
                       if (!done) {
                           // The label directory may stay, empty; no archive may.
                           EXPECT_TRUE(repo.list().empty());
                           if (fs::exists(r.checkpoints() / "label")) {
                               EXPECT_TRUE(fs::is_empty(r.checkpoints() / "label"));
                           }
                           return;
                       }
                       ASSERT_EQ(repo.list().size(), 1u);
                       auto restored = Engine::restore_checkpoint(repo, "label", r.restored());
                       EXPECT_EQ(visible_state(*restored), b.state);
                   }});
    ops.push_back({.name = "restore",
                   .opens_engine = false,
                   .run = [](Engine*, const RunFiles& r, FaultEnv& env) {
                       return Engine::restore_from(r.root.parent_path() / "base.tar", r.restored(), &env);
                   },
                   .makes_dir = true,
                   .state_dir = [](const RunFiles& r) { return r.restored(); },
                   .check_beside = [](const Base&, const RunFiles& r, bool done) {
                       if (!done) {
                           EXPECT_FALSE(fs::exists(r.restored()));
                       }
                       // Nothing staged stays behind.
                       for (const auto& entry : fs::directory_iterator(r.root)) {
                           EXPECT_EQ(entry.path().filename().string().find(".kvl-restore-"), std::string::npos)
                               << entry.path();
                       }
                   }});
    ops.push_back({.name = "refresh",
                   // Another handle adds a pack and a link; the engine under test learns of them.
                   .setup = [](Engine*, const RunFiles& r) {
                       auto other = Engine::open(r.dir(), {.segment_size = kSegmentSize});
                       const PackId id = other->mem_write_pack(make_pack(4, 80, "from another handle"));
                       other->add_pack_edge(id, 2, EdgeType::Supports);
                   },
                   .run = [](Engine* e, const RunFiles&, FaultEnv&) {
                       e->refresh();
                       return std::unique_ptr<Engine>();
                   }});
    ops.push_back({.name = "open",
                   .opens_engine = false,
                   .run = [](Engine*, const RunFiles& r, FaultEnv& env) {
                       return Engine::open(r.dir(), {.segment_size = kSegmentSize, .env = &env});
                   }});
    return ops;
}

struct Fault {
    IoOp op;
    std::uint64_t nth;
    FaultKind kind;
    int err;
    std::string text() const {
        return std::string(testutil::fault_kind_name(kind)) + " " + testutil::io_op_name(op) + " #" +
               std::to_string(nth) + " (" + std::strerror(err) + ")";
    }
};

// The faults to try for an operation whose unarmed run made `counts` calls of each kind.
std::vector<Fault> faults_for(const FaultEnv& counts) {
    std::vector<Fault> out;
    for (std::size_t k = 0; k < kIoOpCount; ++k) {
        const auto op = static_cast<IoOp>(k);
        for (std::uint64_t n = 1; n <= counts.count(op); ++n) {
            out.push_back({op, n, FaultKind::Fail, EIO});
            if (op == IoOp::Allocate) out.push_back({op, n, FaultKind::Fail, ENOSPC});
            if (op != IoOp::Write) continue;
            out.push_back({op, n, FaultKind::Fail, ENOSPC});
            out.push_back({op, n, FaultKind::Short, ENOSPC});
            out.push_back({op, n, FaultKind::Torn, EIO});
        }
    }
    return out;
}

class FaultSweep : public ::testing::TestWithParam<Operation> {
protected:
    static void SetUpTestSuite() { base_ = new Base(); }
    static void TearDownTestSuite() {
        delete base_;
        base_ = nullptr;
    }

    // Opens the engine an operation runs on, and sets up what it needs.
    std::unique_ptr<Engine> start(const Operation& op, const RunFiles& run, FaultEnv& env) {
        std::unique_ptr<Engine> e;
        if (op.opens_engine) e = Engine::open(run.dir(), {.segment_size = kSegmentSize, .env = &env});
        if (op.setup) op.setup(e.get(), run);
        return e;
    }

    static Base* base_;
};

Base* FaultSweep::base_ = nullptr;

// The visible state of `dir` with the probe pack taken out (it must be there exactly once).
Visible without_probe(Visible s, bool probed) {
    int probes = 0;
    for (auto it = s.begin(); it != s.end();) {
        if (it->second.owner == kProbeOwner) {
            ++probes;
            EXPECT_EQ(it->second.text, "probe");
            it = s.erase(it);
        } else {
            ++it;
        }
    }
    EXPECT_EQ(probes, probed ? 1 : 0);
    return s;
}

TEST_P(FaultSweep, EveryFaultGivesAClearErrorAndLeavesTheAcknowledgedState) {
    const Operation& op = GetParam();
    const Base& base = *base_;

    // The state before and after the operation, and its calls, from runs without faults.
    Visible before;
    {
        const RunFiles run = base.fresh_run("before");
        FaultEnv env;
        auto e = start(op, run, env);
        e.reset();
        if (!op.makes_dir) before = reopen_state(op.state_dir(run));
    }
    Visible after;
    FaultEnv counts;
    {
        const RunFiles run = base.fresh_run("learn");
        auto e = start(op, run, counts);
        counts.reset_counts();
        auto made = op.run(e.get(), run, counts);
        const FaultEnv& c = counts;
        EXPECT_GT(c.total(), 0u);
        made.reset();
        e.reset();
        after = reopen_state(op.state_dir(run));
        if (op.check_beside) op.check_beside(base, run, true);
    }
    std::cout << "[ sweep    ] " << op.name << ": " << counts.counts_text() << "\n";
    const std::vector<Fault> faults = faults_for(counts);
    const auto t0 = std::chrono::steady_clock::now();
    int failed = 0;
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.text());
        const RunFiles run = base.fresh_run("run");
        FaultEnv env;
        auto e = start(op, run, env);
        env.arm(f.op, f.nth, f.kind, f.err);
        std::unique_ptr<Engine> made;
        bool done = false;
        try {
            made = op.run(e.get(), run, env);
            done = true;
        } catch (const Error& err) {
            const std::string text = err.display();
            EXPECT_TRUE(err.kind() == ErrorKind::Io || err.kind() == ErrorKind::WalRecovery) << text;
            // The system's message and the file it was about.
            const int expected = f.kind == FaultKind::Short ? ENOSPC : f.err;
            EXPECT_NE(text.find(std::string(std::strerror(expected)) + " (os error " + std::to_string(expected) + ")"),
                      std::string::npos)
                << text;
            EXPECT_NE(text.find(base.scratch.path().string()), std::string::npos) << text;
        } catch (const std::exception& ex) {
            ADD_FAILURE() << "not a storage error: " << ex.what();
        }
        env.disarm();
        if (!done) ++failed;
        // Every other call goes through, so an operation whose fault hit a call whose failure it
        // may ignore (a size for a metric, a hint) succeeds.
        Engine* probe = made ? made.get() : e.get();
        if (probe) {
            // Still serving reads and taking writes. A failed refresh is refreshed again first:
            // the engine cannot know what another handle wrote until one succeeds.
            // What a call that returned shows is what a reopen shows.
            if (done) {
                const Visible now = visible_state(*probe);
                if (now != after) ADD_FAILURE() << "succeeded, but the engine shows: " << describe(now);
            }
            const std::vector<float> query = make_pack(0, 2, std::nullopt).retrieval_key;
            EXPECT_NO_THROW(probe->mem_read_pack(query, 3, std::nullopt));
            if (!done && std::string(op.name) == "refresh") {
                EXPECT_NO_THROW(probe->refresh());
            }
            EXPECT_NO_THROW(probe->mem_write_pack(make_pack(kProbeOwner, 999, "probe")));
        }
        made.reset();
        e.reset();
        if (op.makes_dir && !done) {
            EXPECT_FALSE(fs::exists(op.state_dir(run)));
        } else {
            const Visible seen = without_probe(reopen_state(op.state_dir(run)), probe != nullptr);
            if (seen != (done ? after : before)) {
                ADD_FAILURE() << (done ? "succeeded" : "failed") << ", but after reopen: " << describe(seen)
                              << "\nexpected: " << describe(done ? after : before);
            }
        }
        if (op.check_beside) op.check_beside(base, run, done);
        if (::testing::Test::HasFailure()) break;  // the first failing fault is the one to read
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    std::cout << "[ sweep    ] " << op.name << ": " << faults.size() << " faults, " << failed << " failed the call, "
              << ms.count() << " ms\n";
}

INSTANTIATE_TEST_SUITE_P(Operations, FaultSweep, ::testing::ValuesIn(operations()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kvl
