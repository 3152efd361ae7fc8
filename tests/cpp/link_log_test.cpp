/*
 * Checks the append-only link log and the in-memory graph rebuilt from it. Links are appended to
 * trace.wal as 26-byte records, replay returns them in file order, and the graph indexes the known
 * types by both ends. Replay stops at the first damaged record, and an append cuts that tail off
 * before writing. File failures surface as WalRecovery errors carrying the path and the system's
 * message.
 */
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/file.hpp"
#include "storage/link_log.hpp"
#include "support/scratch.hpp"
#include "support/fault_env.hpp"

using kvl::testutil::FaultEnv;
using kvl::testutil::FaultKind;
using kvl::testutil::IoOp;
using kvl::testutil::io_op_name;

namespace kvl {
namespace {

using namespace scratch;

// Lays a record out by hand, so the tests do not rely on the log's own encoder: tag 1 + from 8 +
// to 8 + type 1 + timestamp 8 = 26 bytes. The timestamp comes last here, although Link takes it
// before the type.
std::vector<std::uint8_t> raw_record(std::uint8_t tag, std::uint64_t from, std::uint64_t to, std::uint8_t type,
                                     std::uint64_t ts) {
    std::vector<std::uint8_t> out{tag};
    put_u64(out, from);
    put_u64(out, to);
    out.push_back(type);
    put_u64(out, ts);
    return out;
}

Link edge(CellId from, CellId to, EdgeType type = EdgeType::Follows, std::uint64_t ts = 100) {
    return Link{from, to, ts, type};
}

TEST(LinkLog, OpenCreatesTheDirectoryAndAnEmptyLog) {
    ScratchDir d;
    // Neither a nor b exists yet, so open has to create both levels.
    auto log = LinkLog::open(Env::posix(), d / "a" / "b");
    EXPECT_TRUE(std::filesystem::exists(d / "a" / "b" / "trace.wal"));
    EXPECT_EQ(std::filesystem::file_size(d / "a" / "b" / "trace.wal"), 0u);
    EXPECT_TRUE(log.replay().empty());
}

TEST(LinkLog, RecordIsTwentySixLittleEndianBytes) {
    ScratchDir d;
    auto log = LinkLog::open(Env::posix(), d.path());
    // The bytes within the three numbers all differ, so a swapped field or a reversed byte order
    // changes the result.
    log.append(Link{0x0102030405060708ull, 0x1112131415161718ull, 0x2122232425262728ull, EdgeType::Supports});
    EXPECT_EQ(read_bytes(d / "trace.wal"),
              raw_record(1, 0x0102030405060708ull, 0x1112131415161718ull, 3, 0x2122232425262728ull));
    EXPECT_EQ(std::filesystem::file_size(d / "trace.wal"), 26u);
}

TEST(LinkLog, AppendedEdgesReplayInOrderAfterReopen) {
    ScratchDir d;
    {
        auto log = LinkLog::open(Env::posix(), d.path());
        log.append(edge(1, 2, EdgeType::CausedBy, 5));
        log.append(edge(2, 3, EdgeType::Contradicts, 6));
    }
    auto log = LinkLog::open(Env::posix(), d.path());
    auto edges = log.replay();
    EXPECT_EQ(edges, (std::vector<Link>{edge(1, 2, EdgeType::CausedBy, 5), edge(2, 3, EdgeType::Contradicts, 6)}));
}

TEST(LinkLog, ReplayStopsAtATornRecordOrABadTag) {
    ScratchDir d;
    auto good1 = raw_record(1, 1, 2, 0, 10), good2 = raw_record(1, 3, 4, 1, 11);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> tail;
    };
    // 20 of 26 bytes, with a valid tag: only the length gives the record away as torn.
    std::vector<std::uint8_t> torn(good2.begin(), good2.begin() + 20);
    auto bad_tag = raw_record(0, 5, 6, 2, 12);
    // Replay does not search for the next good record: after a bad tag, even an intact one is left
    // out.
    auto bad_then_good = bad_tag;
    bad_then_good.insert(bad_then_good.end(), good2.begin(), good2.end());
    const Case cases[] = {{"torn", torn}, {"tag 0", bad_tag}, {"tag 0 then good", bad_then_good}};
    for (const auto& c : cases) {
        auto bytes = good1;
        bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
        write_bytes(d / "trace.wal", bytes);
        auto log = LinkLog::open(Env::posix(), d.path());
        auto edges = log.replay();
        ASSERT_EQ(edges.size(), 1u) << c.name;
        EXPECT_EQ(edges[0], edge(1, 2, EdgeType::CausedBy, 10)) << c.name;
    }
}

TEST(LinkLog, DamagedTailIsCutBeforeTheNextAppend) {
    ScratchDir d;
    auto good1 = raw_record(1, 1, 2, 0, 10);
    // One tail too short for a record, and two of full length whose tags, 0 and 7, are not the
    // valid 1.
    std::vector<std::vector<std::uint8_t>> tails = {{1, 9, 9}, raw_record(0, 5, 6, 2, 12), raw_record(7, 5, 6, 2, 12)};
    for (const auto& tail : tails) {
        auto bytes = good1;
        bytes.insert(bytes.end(), tail.begin(), tail.end());
        write_bytes(d / "trace.wal", bytes);
        {
            auto log = LinkLog::open(Env::posix(), d.path());
            log.replay();
            log.append(edge(7, 8));
        }
        {
            // Without a replay first, the append still finds the damage by itself.
            write_bytes(d / "trace.wal", bytes);
            auto log = LinkLog::open(Env::posix(), d.path());
            log.append(edge(7, 8));
        }
        auto log = LinkLog::open(Env::posix(), d.path());
        auto edges = log.replay();
        EXPECT_EQ(edges, (std::vector<Link>{edge(1, 2, EdgeType::CausedBy, 10), edge(7, 8)}));
        // Two records of 26 bytes: the damaged tail is gone. Had the new record been written
        // behind it, replay would stop before reaching it.
        EXPECT_EQ(std::filesystem::file_size(d / "trace.wal"), 52u);
    }
}

// An append does not recreate a missing file, which would hide the loss of all earlier records;
// replay and sync fail as well.
TEST(LinkLog, AppendToAVanishedLogIsWalRecovery) {
    ScratchDir d;
    auto log = LinkLog::open(Env::posix(), d.path());
    std::filesystem::remove(d / "trace.wal");
    try {
        log.append(edge(1, 2));
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::WalRecovery);
        EXPECT_EQ(e.display(), "WAL recovery failed: " + (d / "trace.wal").string() + ": No such file or directory (os error 2)");
    }
    EXPECT_THROW(log.replay(), Error);
    EXPECT_THROW(log.sync(), Error);
}

TEST(LinkLog, FailedSyncOnAppendIsWalRecovery) {
    ScratchDir d;
    FaultEnv env;
    auto log = LinkLog::open(env, d.path());
    // Armed only after open, so the failure hits the sync inside append. That append throws shows
    // it does not report success before its data is synced.
    env.arm(IoOp::Sync, 1);
    try {
        log.append(edge(1, 2));
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.display(), "WAL recovery failed: " + (d / "trace.wal").string() + ": Input/output error (os error 5)");
    }
    env.disarm();
}

// The log needs a directory at this path, and a plain file is in the way.
TEST(LinkLog, OpenOnAPathThatIsAFileIsWalRecovery) {
    ScratchDir d;
    write_text(d / "plain", "x");
    try {
        LinkLog::open(Env::posix(), d / "plain");
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::WalRecovery);
    }
}

TEST(LinkLog, SyncLeavesTheLogUnchanged) {
    ScratchDir d;
    auto log = LinkLog::open(Env::posix(), d.path());
    log.append(edge(1, 2));
    auto before = read_bytes(d / "trace.wal");
    log.sync();
    EXPECT_EQ(read_bytes(d / "trace.wal"), before);
}

TEST(LinkGraph, RebuildSkipsUnknownTypesButAppliesLaterRecords) {
    ScratchDir d;
    auto bytes = raw_record(1, 1, 2, 0, 1);
    // Type 5 is unknown to the graph, but its tag is valid, so replay must not treat the record as
    // damage.
    auto five = raw_record(1, 2, 3, 5, 2);
    auto after = raw_record(1, 3, 4, 3, 3);
    bytes.insert(bytes.end(), five.begin(), five.end());
    bytes.insert(bytes.end(), after.begin(), after.end());
    write_bytes(d / "trace.wal", bytes);
    auto log = LinkLog::open(Env::posix(), d.path());
    auto edges = log.replay();
    ASSERT_EQ(edges.size(), 3u);  // the log returns every record...
    LinkGraph g;
    EXPECT_EQ(g.rebuild(edges), 2u);  // ...the graph keeps the known types
    EXPECT_EQ(g.edge_count(), 2u);
    // The only link leaving 2 was the skipped one, so neither end of it may have been indexed.
    EXPECT_TRUE(g.outgoing(2).empty());
    ASSERT_EQ(g.outgoing(3).size(), 1u);
    EXPECT_EQ(g.outgoing(3)[0].type, EdgeType::Supports);
    // Rebuilding again does not double the edges.
    g.rebuild(log.replay());
    EXPECT_EQ(g.edge_count(), 2u);
}

// Inserting the same link twice keeps two edges, and each insert shows up under both its source
// and its target.
TEST(LinkGraph, KeepsInsertionOrderAndDuplicates) {
    LinkGraph g;
    g.insert(edge(1, 2, EdgeType::Follows, 1));
    g.insert(edge(1, 3, EdgeType::CausedBy, 2));
    g.insert(edge(1, 2, EdgeType::Follows, 1));
    g.insert(edge(4, 2, EdgeType::Supports, 3));
    EXPECT_EQ(g.edge_count(), 4u);
    ASSERT_EQ(g.outgoing(1).size(), 3u);
    EXPECT_EQ(g.outgoing(1)[1].to, 3u);
    ASSERT_EQ(g.incoming(2).size(), 3u);
    EXPECT_EQ(g.incoming(2)[2].from, 4u);
    // Node 1 has outgoing links only; a node without entries gives an empty result, not an error.
    EXPECT_TRUE(g.incoming(1).empty());
    g.clear();
    EXPECT_EQ(g.edge_count(), 0u);
    EXPECT_TRUE(g.outgoing(1).empty());
}

}  // namespace
}  // namespace kvl
