// A full device, through the Env seam: a FaultEnv with a byte limit stands for a disk that has
// filled up. Deleting packs must still work (their deletion records take the space reserve's
// room), compaction must then give the space back, the active segment included, and a budget
// call that fails for want of space must change nothing at all.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <random>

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

constexpr std::uint64_t kReserve = 64 * 1024;

PackWrite make_pack(OwnerId owner, std::uint32_t seed, float salience = 10.0f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d;
    std::vector<float> tokens(4 * 16);
    for (float& x : tokens) x = d(rng);
    PackWrite w;
    w.owner = owner;
    w.retrieval_key = build_per_token_key(tokens, 16);
    for (LayerIndex l = 0; l < 4; ++l) {
        std::vector<float> v(2048);
        for (float& x : v) x = d(rng);
        w.layer_payloads.push_back({l, std::move(v)});
    }
    w.salience = salience;
    w.text = "pack " + std::to_string(seed);
    return w;
}

std::map<PackId, OwnerId> packs_of(const Engine& e) {
    std::map<PackId, OwnerId> out;
    for (const PackRow& row : e.list_packs(std::nullopt)) out[row.pack_id] = row.owner;
    return out;
}

bool is_enospc(const Error& e) { return e.kind() == ErrorKind::Io && e.os_errno() == ENOSPC; }

class FullDisk : public ::testing::Test {
protected:
    ScratchDir scratch;
    FaultEnv env;
    fs::path dir() const { return scratch.path() / "e"; }
    std::unique_ptr<Engine> open(std::uint64_t reserve = kReserve) {
        // The default segment size: everything lands in the active segment, as on a small disk.
        return Engine::open(dir(), {.env = &env, .space_reserve_bytes = reserve});
    }
    // Writes packs until the device is full; returns their ids.
    std::vector<PackId> fill(Engine& e, std::uint64_t room) {
        env.limit_space(room);
        std::vector<PackId> ids;
        for (std::uint32_t i = 0;; ++i) {
            try {
                ids.push_back(e.mem_write_pack(make_pack(1 + i % 3, 100 + i)));
            } catch (const Error& err) {
                EXPECT_TRUE(is_enospc(err)) << err.display();
                break;
            }
        }
        return ids;
    }
};

TEST_F(FullDisk, DeletingAndCompactingGivesSpaceBackAndWritesGoOn) {
    auto e = open();
    EXPECT_FALSE(fs::exists(dir() / space_reserve_format::kFileName));  // a reading handle writes nothing
    const std::vector<PackId> ids = fill(*e, 400 * 1024);
    ASSERT_TRUE(fs::exists(dir() / space_reserve_format::kFileName));  // taken with the writer lock
    ASSERT_GT(ids.size(), 20u);
    const std::map<PackId, OwnerId> full = packs_of(*e);
    EXPECT_EQ(full.size(), ids.size());  // the write that failed left nothing

    // Two packs of every three go; each deletion record needs room the full device lacks.
    std::map<PackId, OwnerId> kept;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i % 3 == 0) {
            kept[ids[i]] = full.at(ids[i]);
        } else {
            e->delete_pack(ids[i]);
        }
    }
    EXPECT_EQ(packs_of(*e), kept);
    const std::uint64_t free_before = *env.free_space();
    const CompactionStats stats = e->compact();
    EXPECT_EQ(stats.segments_compacted, 1u);  // the active segment, sealed
    EXPECT_EQ(stats.cells_moved, kept.size() * 5);
    // The dead two thirds came back, and the reserve was taken again out of them.
    EXPECT_GT(*env.free_space(), free_before + 150 * 1024);
    EXPECT_TRUE(fs::exists(dir() / space_reserve_format::kFileName));
    const PackId more = e->mem_write_pack(make_pack(4, 999));
    kept[more] = 4;
    EXPECT_EQ(packs_of(*e), kept);

    e.reset();
    env.unlimit_space();
    auto again = Engine::open(dir(), {.env = &env});
    EXPECT_EQ(packs_of(*again), kept);
    for (const auto& [id, _] : kept) EXPECT_EQ(again->load_pack_by_id(id).layers.size(), 4u);
}

// Without a reserve the first deletion on a full device fails, and fails cleanly.
TEST_F(FullDisk, WithoutAReserveADeletionFailsWithNothingChanged) {
    auto e = open(0);
    EXPECT_FALSE(fs::exists(dir() / space_reserve_format::kFileName));
    const std::vector<PackId> ids = fill(*e, 200 * 1024);
    env.limit_space(0);
    const Error err = [&] {
        try {
            e->delete_pack(ids[0]);
        } catch (const Error& x) {
            return x;
        }
        ADD_FAILURE() << "the deletion succeeded on a full device without a reserve";
        return Error::invalid_argument("");
    }();
    EXPECT_TRUE(is_enospc(err)) << err.display();
    EXPECT_TRUE(e->pack_exists(ids[0]));
    e.reset();
    env.unlimit_space();
    EXPECT_TRUE(Engine::open(dir(), {.env = &env})->pack_exists(ids[0]));
}

// What the budget calls leave behind, in memory and after a reopen.
struct BudgetState {
    std::map<PackId, OwnerId> packs;
    std::optional<std::uint64_t> max_bytes;
    std::optional<std::uint64_t> owner_max;
    bool operator==(const BudgetState&) const = default;
};

BudgetState budget_state(const Engine& e) { return {packs_of(e), e.max_bytes(), e.owner_max_bytes(2)}; }

struct BudgetCall {
    const char* name;
    void (*run)(Engine&, std::uint64_t used);
};

class BudgetOnAFullDisk : public FullDisk, public ::testing::WithParamInterface<BudgetCall> {};

// Every file operation of the call fails in turn (ENOSPC for writes and allocations, EIO for the
// rest): the call either succeeds whole or leaves the packs, the budgets and the files as they were.
TEST_P(BudgetOnAFullDisk, AFailedCallChangesNothing) {
    std::vector<PackId> ids;
    {
        auto e = open();
        for (std::uint32_t i = 0; i < 12; ++i) ids.push_back(e->mem_write_pack(make_pack(1 + i % 2, 200 + i, 5.0f + i)));
    }
    const fs::path base = scratch.path() / "base";
    fs::copy(dir(), base, fs::copy_options::recursive);

    auto learn = open();
    const BudgetState before = budget_state(*learn);
    const std::uint64_t used = learn->bytes_used();
    env.reset_counts();
    GetParam().run(*learn, used);
    const BudgetState after = budget_state(*learn);
    ASSERT_LT(after.packs.size(), before.packs.size());  // the call evicts
    std::map<IoOp, std::uint64_t> counts;
    for (IoOp op : {IoOp::Open, IoOp::Write, IoOp::Sync, IoOp::Truncate, IoOp::Rename, IoOp::Remove, IoOp::DirSync,
                    IoOp::Allocate})
        counts[op] = env.count(op);
    learn.reset();

    int failed = 0;
    for (const auto& [op, n] : counts) {
        for (std::uint64_t nth = 1; nth <= n; ++nth) {
            const int err = op == IoOp::Write || op == IoOp::Allocate ? ENOSPC : EIO;
            SCOPED_TRACE(std::string(testutil::io_op_name(op)) + " #" + std::to_string(nth));
            fs::remove_all(dir());
            fs::copy(base, dir(), fs::copy_options::recursive);
            auto e = open();
            env.arm(op, nth, FaultKind::Fail, err);
            bool done = true;
            try {
                GetParam().run(*e, used);
            } catch (const Error& x) {
                done = false;
                ++failed;
                EXPECT_EQ(x.kind(), ErrorKind::Io) << x.display();
                EXPECT_EQ(x.os_errno(), err) << x.display();
            }
            env.disarm();
            const BudgetState want = done ? after : before;
            EXPECT_EQ(budget_state(*e), want);
            if (!done) {
                EXPECT_EQ(e->status().budget_evicted_packs, 0u);
            }
            e.reset();
            EXPECT_EQ(budget_state(*Engine::open(dir(), {.env = &env})), want);
            EXPECT_FALSE(fs::exists(dir() / "engine_settings.json.tmp"));
            if (::testing::Test::HasFailure()) return;
        }
    }
    EXPECT_GT(failed, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, BudgetOnAFullDisk,
    ::testing::Values(BudgetCall{"set_max_bytes", [](Engine& e, std::uint64_t used) { e.set_max_bytes(used / 2); }},
                      BudgetCall{"set_owner_max_bytes",
                                 [](Engine& e, std::uint64_t) { e.set_owner_max_bytes(2, e.owner_bytes_used(2) / 3); }}),
    [](const auto& info) { return std::string(info.param.name); });

// On a device with no room left at all, lowering the budget is a way out: the reserve makes room
// for the settings and the deletion records, and the evicted packs' space comes back.
TEST_F(FullDisk, LoweringTheBudgetOnAFullDiskEvictsAndGivesSpaceBack) {
    auto e = open();
    fill(*e, 300 * 1024);
    env.limit_space(0);
    const std::uint64_t used = e->bytes_used();
    e->set_max_bytes(used / 2);
    EXPECT_LE(e->bytes_used(), used / 2);
    EXPECT_GT(*env.free_space(), used / 3);
    EXPECT_EQ(e->max_bytes(), std::optional<std::uint64_t>(used / 2));
    e->mem_write_pack(make_pack(4, 7));
}

}  // namespace
}  // namespace kvl
