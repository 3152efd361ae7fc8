// The writer lock: one handle changes a directory, the others read; a take catches up with what
// others wrote, and costs nothing more when nobody did; a read-only directory reads.
#include "storage/writer_lock.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <random>

#include <unistd.h>

#include "core/file.hpp"
#include "engine/engine.hpp"
#include "retrieval/key_view.hpp"
#include "support/fault_env.hpp"
#include "support/scratch.hpp"

using kvl::testutil::FaultEnv;
using kvl::testutil::IoOp;

namespace kvl {
namespace {

PackWrite pack(std::mt19937& rng, std::string text) {
    std::normal_distribution<float> d;
    std::vector<float> tokens(4 * 16);
    for (float& x : tokens) x = d(rng);
    PackWrite w;
    w.owner = 1;
    w.retrieval_key = build_per_token_key(tokens, 16);
    w.layer_payloads.push_back({0, std::vector<float>(8, 1.0f)});
    w.salience = 10;
    w.text = std::move(text);
    return w;
}

class WriterLockTest : public ::testing::Test {
protected:
    scratch::ScratchDir dir;
    std::mt19937 rng{11};
    FaultEnv env;
    fs::path path() const { return dir.path() / "e"; }
    std::unique_ptr<Engine> open() { return Engine::open(path(), {.env = &env}); }
};

TEST_F(WriterLockTest, SecondHandleIsRefusedUntilTheFirstClosesThenCatchesUp) {
    auto a = open();
    auto b = open();
    EXPECT_EQ(a->mem_write_pack(pack(rng, "a")), 1u);
    try {
        b->mem_write_pack(pack(rng, "b"));
        FAIL() << "the second handle wrote";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Io);
        EXPECT_EQ(e.os_errno(), EWOULDBLOCK);
        EXPECT_NE(e.display().find("is locked by another handle of this process"), std::string::npos) << e.display();
    }
    EXPECT_FALSE(b->holds_writer_lock());
    a->close();
    EXPECT_FALSE(a->holds_writer_lock());
    EXPECT_EQ(b->mem_write_pack(pack(rng, "b")), 2u);  // caught up: pack 1 is a's
    EXPECT_EQ(b->pack_count(), 2u);
    // a may read on, and a change takes the lock again (refused while b holds it).
    EXPECT_EQ(a->pack_count(), 1u);
    EXPECT_THROW(a->delete_pack(1), Error);
}

TEST_F(WriterLockTest, TheFirstChangeOfALoneHandleDoesNotRefreshAgain) {
    auto e = open();
    e->mem_write_pack(pack(rng, "x"));
    e->close();
    e.reset();
    e = open();
    // A refresh reads every cell's header back; a take that finds the directory as the open
    // left it reads only the lock record (under the lock, and with the directory's stamp).
    env.reset_counts();
    e->mem_write_pack(pack(rng, "y"));
    const std::uint64_t first = env.count(IoOp::Read);
    env.reset_counts();
    e->mem_write_pack(pack(rng, "z"));
    EXPECT_EQ(first, env.count(IoOp::Read) + 2);
}

TEST_F(WriterLockTest, ARecordThatCannotBeReadStillGivesTheLockAndARefresh) {
    { open()->mem_write_pack(pack(rng, "x")); }
    std::ofstream(path() / kWriterLockFileName, std::ios::trunc) << "garbage";
    EXPECT_FALSE(read_lock_record(env, path()).has_value());
    auto e = open();
    EXPECT_EQ(e->mem_write_pack(pack(rng, "y")), 2u);
    auto r = read_lock_record(env, path());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->pid, static_cast<std::uint64_t>(::getpid()));
}

TEST_F(WriterLockTest, AReadOnlyDirectoryIsRefusedAsSuchBeforeAnythingIsWritten) {
    { open()->mem_write_pack(pack(rng, "x")); }
    auto e = open();
    env.reset_counts();
    env.arm(IoOp::Open, 1, testutil::FaultKind::Fail, EROFS);  // the lock file's
    try {
        e->set_pack_text(1, "y");
        FAIL() << "the change went through";
    } catch (const Error& err) {
        EXPECT_EQ(err.os_errno(), EROFS);
        EXPECT_EQ(err.display(), "storage I/O error: engine directory '" + path().string() +
                                     "' is read-only (Read-only file system, os error 30); this handle can read "
                                     "and refresh it, not change it");
    }
    EXPECT_EQ(env.count(IoOp::Write), 0u);
    EXPECT_EQ(*e->text_store()->get(1), "x");
}

TEST(DirStamp, ChangesOfEngineFilesShowAndOthersDoNot) {
    scratch::ScratchDir dir;
    auto engine_files = [](std::string_view n) { return n.starts_with("segment_"); };
    std::ofstream(dir.path() / "segment_000000.kvl") << "ab";
    const DirStamp before = stamp_directory(Env::posix(), dir.path(), engine_files);
    std::ofstream(dir.path() / "other.json") << "not ours";
    DirStamp now = stamp_directory(Env::posix(), dir.path(), engine_files);
    EXPECT_TRUE(before.unchanged_in(now));
    std::ofstream(dir.path() / "segment_000000.kvl", std::ios::app) << "c";
    now = stamp_directory(Env::posix(), dir.path(), engine_files);
    EXPECT_FALSE(before.unchanged_in(now));
    EXPECT_FALSE(DirStamp{}.unchanged_in(DirStamp{}));  // unknown equals nothing
}

}  // namespace
}  // namespace kvl
