// The checkpoint repository: numbering, listing order, label rules, exclusive creation, and
// restoring the latest checkpoint.
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "lifecycle/checkpoint.hpp"
#include "engine/engine.hpp"
#include "support/packs.hpp"
#include "support/scratch.hpp"

namespace kvl {
namespace {

using scratch::ScratchDir;
using scratch::read_text;
using scratch::write_text;

// The scratch directory is declared first because the engine and the repository take their paths
// from it. The repository root lies two levels below anything that exists, so a save has to create
// both.
class CheckpointTest : public ::testing::Test {
protected:
    ScratchDir dir;
    std::unique_ptr<Engine> engine = Engine::open(dir.path() / "engine");
    CheckpointRepository repo{dir.path() / "root" / "nested"};
};

TEST_F(CheckpointTest, FirstSaveCreatesTheRootAndNumbersFromOne) {
    // Listing a root that does not exist gives an empty result and must not create it; only a save
    // does.
    EXPECT_TRUE(repo.list().empty());
    EXPECT_FALSE(fs::exists(repo.root()));
    const auto first = engine->save_checkpoint(repo, "main");
    EXPECT_EQ(first.seq, 1u);
    EXPECT_EQ(first.path, repo.root() / "main" / "0001.tar");
    EXPECT_EQ(first.label, "main");
    engine->mem_write_pack(testpacks::draft_pack(1, 40));
    const auto second = engine->save_checkpoint(repo, "main");
    EXPECT_EQ(second.seq, 2u);
    EXPECT_EQ(second.manifest.stats.pack_count, 1u);
    EXPECT_TRUE(fs::exists(repo.root() / "main" / "0002.tar"));
}

TEST_F(CheckpointTest, NextNumberFollowsTheLargestAndOtherFilesAreIgnored) {
    engine->save_checkpoint(repo, "l");
    // The next number is the largest present plus one, not a count and not the first gap. After
    // the rename to 7 the save takes 8, and with 1, 7 and 8 present the next takes 9 although 2 to
    // 6 are free.
    fs::rename(repo.root() / "l" / "0001.tar", repo.root() / "l" / "0007.tar");
    engine->save_checkpoint(repo, "l");  // 0008
    fs::copy_file(repo.root() / "l" / "0008.tar", repo.root() / "l" / "0001.tar");
    write_text(repo.root() / "l" / "notes.txt", "hello");
    write_text(repo.root() / "l" / "x7.tar", "not a number");
    write_text(repo.root() / "l" / ".tar", "no stem");
    const auto next = engine->save_checkpoint(repo, "l");
    EXPECT_EQ(next.seq, 9u);
    std::vector<std::uint32_t> seqs;
    for (const auto& c : repo.list("l")) seqs.push_back(c.seq);
    EXPECT_EQ(seqs, (std::vector<std::uint32_t>{1, 7, 8, 9}));
}

// Four digits are a minimum width, so 10000 simply grows longer. Parsing allows a plus sign and
// leading zeros, and accepts values up to 4294967295, the largest 32-bit number; one more is
// refused instead of wrapping to 0.
TEST_F(CheckpointTest, FileNamesArePaddedToFourDigitsAndParseLeniently) {
    EXPECT_EQ(checkpoint_file_name(1), "0001.tar");
    EXPECT_EQ(checkpoint_file_name(9999), "9999.tar");
    EXPECT_EQ(checkpoint_file_name(10000), "10000.tar");
    EXPECT_EQ(parse_checkpoint_file_name("+0012.tar"), 12u);
    EXPECT_EQ(parse_checkpoint_file_name("4294967295.tar"), 4294967295u);
    for (const char* bad : {"4294967296.tar", "12.tar.gz", "-1.tar", "1.TAR", ".tar", "+.tar", "1 .tar", "abc"}) {
        EXPECT_FALSE(parse_checkpoint_file_name(bad)) << bad;
    }
}

// Numbers run separately for each label, so both a and ab start at 1 between the two saves of b.
TEST_F(CheckpointTest, ListSortsByLabelThenSeqAndLatestTakesTheLargest) {
    engine->save_checkpoint(repo, "b");
    engine->save_checkpoint(repo, "a");
    engine->save_checkpoint(repo, "b");
    engine->save_checkpoint(repo, "ab");
    std::vector<std::pair<std::string, std::uint32_t>> got;
    for (const auto& c : repo.list()) got.emplace_back(c.label, c.seq);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::uint32_t>>{{"a", 1}, {"ab", 1}, {"b", 1}, {"b", 2}}));
    EXPECT_EQ(repo.latest("b")->seq, 2u);
    EXPECT_FALSE(repo.latest("zzz"));
    EXPECT_EQ(repo.list("a").size(), 1u);
}

TEST_F(CheckpointTest, BadLabelsAreRefusedBeforeAnythingIsCreated) {
    // The explicit length keeps the embedded NUL in the last label; without it the string would
    // end at nul and be a valid name.
    for (const std::string& label : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                    std::string("/abs"), std::string("nul\0x", 5)}) {
        EXPECT_TRUE(checkpoint_label_problem(label)) << label;
        try {
            engine->save_checkpoint(repo, label);
            ADD_FAILURE() << "accepted " << label;
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument);
        }
    }
    EXPECT_FALSE(fs::exists(dir.path() / "root"));
    EXPECT_FALSE(checkpoint_label_problem("ok label.v2"));
    // Unlike one or two dots, three dots have no special meaning in a path.
    EXPECT_FALSE(checkpoint_label_problem("..."));
}

TEST_F(CheckpointTest, ASaveThatFindsItsNumberTakenMovesOnAndNeverOverwrites) {
    engine->save_checkpoint(repo, "race");
    // A name the listing does not count (a dangling link, as a concurrent saver's file could be
    // at that moment) but that exclusive creation collides with: the save takes the next number
    // and writes nothing through the link.
    const fs::path taken = repo.root() / "race" / "0002.tar";
    fs::create_symlink(dir.path() / "elsewhere.tar", taken);
    // The listing shows only number 1, so the save tries 2 first, collides with the link and moves
    // on to 3.
    const auto next = engine->save_checkpoint(repo, "race");
    EXPECT_EQ(next.seq, 3u);
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere.tar"));
    EXPECT_TRUE(fs::is_symlink(taken));
}

TEST_F(CheckpointTest, ExclusiveSnapshotCollisionIsAnEexistIoError) {
    fs::create_directories(dir.path() / "x");
    write_text(dir.path() / "x" / "0001.tar", "held");
    try {
        // The error keeps the operating system's code, which lets a caller tell a taken name from
        // other I/O failures.
        engine->snapshot(dir.path() / "x" / "0001.tar", ArchiveCreate::Exclusive);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Io);
        EXPECT_EQ(e.os_errno(), EEXIST);
    }
    EXPECT_EQ(read_text(dir.path() / "x" / "0001.tar"), "held");
}

TEST_F(CheckpointTest, ACorruptManifestFailsListAndLatestOfThatLabel) {
    engine->save_checkpoint(repo, "ok");
    fs::create_directories(repo.root() / "bad");
    write_text(repo.root() / "bad" / "0003.tar", "garbage that is not a tar archive at all, but long enough" + std::string(2000, '!'));
    // A listing over all labels meets the damaged archive and fails as a whole, while asking for
    // the latest of ok reads only that label and still works.
    EXPECT_THROW(repo.list(), Error);
    EXPECT_THROW(repo.latest("bad"), Error);
    EXPECT_EQ(repo.latest("ok")->seq, 1u);
}

TEST_F(CheckpointTest, RestoreLatestOpensTheNewestAndNamesAMissingLabel) {
    engine->save_checkpoint(repo, "m");
    engine->mem_write_pack(testpacks::draft_pack(4, 40));
    engine->save_checkpoint(repo, "m");
    auto restored = Engine::restore_checkpoint(repo, "m", dir.path() / "restored");
    // The first checkpoint holds no packs and the second holds one, so a count of 1 proves the
    // newer was opened.
    EXPECT_EQ(restored->pack_count(), 1u);
    try {
        Engine::restore_checkpoint(repo, "no \"such\"", dir.path() / "never");
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "snapshot integrity check failed: no checkpoint found for label \"no \\\"such\\\"\"");
    }
    EXPECT_FALSE(fs::exists(dir.path() / "never"));
}

TEST_F(CheckpointTest, NonUtf8LabelDirectoryFailsTheListing) {
    engine->save_checkpoint(repo, "fine");
    // The byte 0xff cannot occur in UTF-8. The error text shows it as the replacement character,
    // encoded as EF BF BD, so the message itself stays valid UTF-8.
    fs::create_directories(repo.root() / std::string("bad\xff"));
    try {
        repo.list();
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "snapshot integrity check failed: non-UTF8 checkpoint label directory: " +
                                             (repo.root() / "bad\xEF\xBF\xBD").string());
    }
}

}  // namespace
}  // namespace kvl
