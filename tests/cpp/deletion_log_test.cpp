/*
 * Checks an append-only file of deleted pack ids together with the in-memory set loaded from it.
 * Opening or reloading fills the set from the file, while an append must reach the disk before its
 * id joins the set. The tests read the raw bytes to fix the format, and reopen the log to show
 * that the file alone is enough to rebuild the set.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/error.hpp"
#include "core/file.hpp"
#include "storage/deletion_log.hpp"
#include "support/scratch.hpp"
#include "support/fault_env.hpp"

using kvl::testutil::FaultEnv;
using kvl::testutil::FaultKind;
using kvl::testutil::IoOp;
using kvl::testutil::io_op_name;

namespace kvl {
namespace {

using namespace scratch;

TEST(DeletionLog, MissingFileIsEmptyUntilTheFirstAppendCreatesIt) {
    ScratchDir d;
    auto log = DeletionLog::open(Env::posix(), d.path());
    EXPECT_EQ(log.size(), 0u);
    EXPECT_FALSE(std::filesystem::exists(d / "deletion_log.bin"));
    log.append(5);
    EXPECT_TRUE(std::filesystem::exists(d / "deletion_log.bin"));
}

TEST(DeletionLog, IdsAreEightByteLittleEndianInDeletionOrder) {
    ScratchDir d;
    auto log = DeletionLog::open(Env::posix(), d.path());
    log.append(5);
    log.append(0x0102030405060708ull);
    // The repeat is written to the file, giving three records and 24 bytes, but the set still
    // counts two ids.
    log.append(5);
    std::vector<std::uint8_t> want;
    put_u64(want, 5);
    put_u64(want, 0x0102030405060708ull);
    put_u64(want, 5);
    EXPECT_EQ(read_bytes(d / "deletion_log.bin"), want);
    EXPECT_EQ(log.size(), 2u);  // duplicates mean one deletion
}

TEST(DeletionLog, AppendedIdsSurviveReopen) {
    ScratchDir d;
    {
        auto log = DeletionLog::open(Env::posix(), d.path());
        log.append(5);
        log.append(9);
    }
    auto log = DeletionLog::open(Env::posix(), d.path());
    EXPECT_TRUE(log.contains(5));
    EXPECT_TRUE(log.contains(9));
    for (PackId other : {0ull, 1ull, 6ull, 10ull}) EXPECT_FALSE(log.contains(other));
    std::vector<PackId> all(log.begin(), log.end());
    // Sorted first so that the check does not depend on the log's iteration order.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<PackId>{5, 9}));
}

TEST(DeletionLog, TrailingFragmentIsIgnoredThenCutBeforeTheNextAppend) {
    ScratchDir d;
    std::vector<std::uint8_t> bytes;
    put_u64(bytes, 1);
    put_u64(bytes, 2);
    put_u32(bytes, 0xDEADBEEF);  // 20 bytes: the last 4 are a torn id
    write_bytes(d / "deletion_log.bin", bytes);
    auto log = DeletionLog::open(Env::posix(), d.path());
    EXPECT_EQ(log.size(), 2u);
    // The append first cuts the file back from 20 to 16 bytes, then writes 8 more, giving 24.
    // Without the cut the new id would start at byte 20 and a later open would read a wrong id
    // from bytes 16 to 23.
    log.append(3);
    EXPECT_EQ(std::filesystem::file_size(d / "deletion_log.bin"), 24u);
    auto reopened = DeletionLog::open(Env::posix(), d.path());
    EXPECT_EQ(reopened.size(), 3u);
    EXPECT_TRUE(reopened.contains(3));
}

TEST(DeletionLog, FailedSyncDoesNotMarkThePackDeleted) {
    ScratchDir d;
    FaultEnv env;
    auto log = DeletionLog::open(env, d.path());
    env.arm(IoOp::Sync, 1);
    try {
        log.append(4);
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Io);
        EXPECT_EQ(e.display(), "storage I/O error: " + (d / "deletion_log.bin").string() +
                                   ": Input/output error (os error 5)");
    }
    env.disarm();
    // An id that may not be on disk must not be reported as deleted.
    EXPECT_FALSE(log.contains(4));
}

TEST(DeletionLog, ReloadSeesOtherWritersAndAVanishedFile) {
    ScratchDir d;
    auto a = DeletionLog::open(Env::posix(), d.path());
    auto b = DeletionLog::open(Env::posix(), d.path());
    b.append(11);
    EXPECT_FALSE(a.contains(11));
    // Each log answers from its own set, so another writer's ids show up only after a reload, and
    // a missing file reloads as empty.
    a.reload();
    EXPECT_TRUE(a.contains(11));
    std::filesystem::remove(d / "deletion_log.bin");
    a.reload();
    EXPECT_EQ(a.size(), 0u);
}

}  // namespace
}  // namespace kvl
