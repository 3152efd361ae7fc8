// The checkpoint repository: numbering, listing order, label rules, exclusive creation, and
// restoring the latest checkpoint.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Exercises saving, listing and restoring checkpoints against real files on disk. Each test gets
// its own scratch directory, engine and repository, so nothing carries over between tests. A test
// usually saves through the engine, then renames, damages or plants files directly in a label's
// directory, and checks what the next call makes of them. The calls look to different depths:
// numbering goes by file names, listing also needs a readable manifest, the latest lookup also
// notices a cut-off archive, and only a restore notices a wrong digest.
class CheckpointTest : public ::testing::Test {
protected:
    ScratchDir dir;
    // Members are initialised in declaration order, so dir must stay first: both this path and the
    // repository's are built from it.
    std::unique_ptr<Engine> engine = Engine::open(dir.path() / "engine");
    // Neither directory exists yet, and constructing the repository does not create them; tests
    // rely on that to see what a first or refused save leaves behind.
    CheckpointRepository repo{dir.path() / "root" / "nested"};
};

TEST_F(CheckpointTest, FirstSaveCreatesTheRootAndNumbersFromOne) {
    // A root that does not exist lists as empty and is not an error.
    EXPECT_TRUE(repo.list().empty());
    EXPECT_FALSE(fs::exists(repo.root()));
    const auto first = engine->save_checkpoint(repo, "main");
    EXPECT_EQ(first.seq, 1u);
    EXPECT_EQ(first.path, repo.root() / "main" / "0001.tar");
    EXPECT_EQ(first.label, "main");
    // The write between the saves shows that a manifest describes the engine at its own save: one
    // pack in the second.
    engine->mem_write_pack(testpacks::draft_pack(1, 40));
    const auto second = engine->save_checkpoint(repo, "main");
    EXPECT_EQ(second.seq, 2u);
    EXPECT_EQ(second.manifest.stats.pack_count, 1u);
    EXPECT_TRUE(fs::exists(repo.root() / "main" / "0002.tar"));
}

TEST_F(CheckpointTest, NextNumberFollowsTheLargestAndOtherFilesAreIgnored) {
    engine->save_checkpoint(repo, "l");
    // Leaves a gap, so that counting files (one, hence 2) and taking the largest number plus one
    // (8) give different answers.
    fs::rename(repo.root() / "l" / "0001.tar", repo.root() / "l" / "0007.tar");
    engine->save_checkpoint(repo, "l");  // 0008
    // The copy must be a real archive because listing reads its manifest; its number comes from
    // the file name, so it lists as 1.
    fs::copy_file(repo.root() / "l" / "0008.tar", repo.root() / "l" / "0001.tar");
    write_text(repo.root() / "l" / "notes.txt", "hello");
    write_text(repo.root() / "l" / "x7.tar", "not a number");
    write_text(repo.root() / "l" / ".tar", "no stem");
    const auto next = engine->save_checkpoint(repo, "l");
    // The largest of 1, 7 and 8, plus one; the gap from 2 to 6 is not filled.
    EXPECT_EQ(next.seq, 9u);
    std::vector<std::uint32_t> seqs;
    for (const auto& c : repo.list("l")) seqs.push_back(c.seq);
    EXPECT_EQ(seqs, (std::vector<std::uint32_t>{1, 7, 8, 9}));
}

TEST_F(CheckpointTest, FileNamesArePaddedToFourDigitsAndParseLeniently) {
    EXPECT_EQ(checkpoint_file_name(1), "0001.tar");
    EXPECT_EQ(checkpoint_file_name(9999), "9999.tar");
    EXPECT_EQ(checkpoint_file_name(10000), "10000.tar");
    // One leading plus sign and extra zeros are accepted, so a parsed name need not be the one
    // checkpoint_file_name would write.
    EXPECT_EQ(parse_checkpoint_file_name("+0012.tar"), 12u);
    // The largest 32-bit value still parses; one more, the first bad name below, is refused and
    // does not wrap to 0.
    EXPECT_EQ(parse_checkpoint_file_name("4294967295.tar"), 4294967295u);
    for (const char* bad : {"4294967296.tar", "12.tar.gz", "-1.tar", "1.TAR", ".tar", "+.tar", "1 .tar", "abc"}) {
        EXPECT_FALSE(parse_checkpoint_file_name(bad)) << bad;
    }
}

TEST_F(CheckpointTest, ListSortsByLabelThenSeqAndLatestTakesTheLargest) {
    // Saved out of alphabetical order, so the listing cannot pass by keeping creation order.
    // Numbers run per label: "a" starts at 1 although "b" already has one.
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
    // The explicit length 5 keeps the NUL and the x; without it the string would end at "nul", an
    // acceptable label.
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
    // Only the exact names "." and ".." are special; three dots make an ordinary directory name.
    EXPECT_FALSE(checkpoint_label_problem("..."));
}

TEST_F(CheckpointTest, ASaveThatFindsItsNumberTakenMovesOnAndNeverOverwrites) {
    engine->save_checkpoint(repo, "race");
    // A name the listing does not count (a dangling link, as a concurrent saver's file could be
    // at that moment) but that exclusive creation collides with: the save takes the next number
    // and writes nothing through the link.
    const fs::path taken = repo.root() / "race" / "0002.tar";
    // The link's target does not exist, so opening the name without exclusive creation would
    // create elsewhere.tar through it.
    fs::create_symlink(dir.path() / "elsewhere.tar", taken);
    const auto next = engine->save_checkpoint(repo, "race");
    EXPECT_EQ(next.seq, 3u);
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere.tar"));
    EXPECT_TRUE(fs::is_symlink(taken));
}

TEST_F(CheckpointTest, ExclusiveSnapshotCollisionIsAnEexistIoError) {
    fs::create_directories(dir.path() / "x");
    write_text(dir.path() / "x" / "0001.tar", "held");
    try {
        // The caller fixes the path here, so there is no next number to move on to and the
        // collision reaches the caller.
        engine->snapshot(dir.path() / "x" / "0001.tar", ArchiveCreate::Exclusive);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Io);
        EXPECT_EQ(e.os_errno(), EEXIST);
    }
    EXPECT_EQ(read_text(dir.path() / "x" / "0001.tar"), "held");
}

TEST_F(CheckpointTest, ACorruptManifestFailsTheListingButLatestPassesOverIt) {
    engine->save_checkpoint(repo, "ok");
    fs::create_directories(repo.root() / "bad");
    write_text(repo.root() / "bad" / "0003.tar", "garbage that is not a tar archive at all, but long enough" + std::string(2000, '!'));
    EXPECT_THROW(repo.list(), Error);
    // With no readable candidate the result is empty; unlike the listing, this does not throw.
    EXPECT_FALSE(repo.latest("bad"));
    EXPECT_EQ(repo.latest("ok")->seq, 1u);
    engine->save_checkpoint(repo, "bad");  // numbered past the damaged one, offered before it
    EXPECT_EQ(repo.latest("bad")->seq, 4u);
    // Now the damaged archive has the largest number, so the lookup has to step back from 5 to 4.
    fs::copy_file(repo.root() / "bad" / "0003.tar", repo.root() / "bad" / "0005.tar");
    EXPECT_EQ(repo.latest("bad")->seq, 4u);
}

// Cuts an archive off inside one of its members (100 bytes into a block two thirds of the way
// through its contents), as a save killed halfway once left it.
void cut(const fs::path& p) {
    const auto bytes = scratch::read_bytes(p);
    // A tar archive ends in zero blocks, so the last non-zero byte marks where the contents end.
    // The file must hold at least one such byte for the scan to stop.
    std::size_t last = bytes.size() - 1;
    while (bytes[last] == 0) --last;
    // Integer division rounds down to a block start: with last at 10000, 6666 becomes 13 blocks or
    // 6656, and the file is cut to 6756 bytes.
    fs::resize_file(p, last * 2 / 3 / 512 * 512 + 100);
}

// Flips the first data byte of the first segment member: the manifest and the structure stay
// readable, only the digest tells.
void flip_segment_byte(const fs::path& p) {
    auto bytes = scratch::read_bytes(p);
    const std::string name = "engine_state/segment_";
    // Tar headers start on 512-byte boundaries with the member name first. The bound of 1024 keeps
    // both the header and the data block after it inside the file.
    for (std::size_t at = 0; at + 1024 <= bytes.size(); at += 512) {
        if (std::equal(name.begin(), name.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at))) {
            // The data starts one block after the header. The header's checksum covers only the
            // header, so it still matches.
            bytes[at + 512] ^= 0x01;
            scratch::write_bytes(p, bytes);
            return;
        }
    }
    // FAIL only returns from this helper; the calling test carries on, marked as failed.
    FAIL() << "no segment member in " << p;
}

TEST_F(CheckpointTest, LatestPassesOverACutOffArchive) {
    engine->save_checkpoint(repo, "m");
    engine->mem_write_pack(testpacks::draft_pack(4, 40));
    const auto second = engine->save_checkpoint(repo, "m");
    cut(second.path);
    const auto latest = repo.latest("m");
    // Stops the test here, since the next line dereferences the result.
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->seq, 1u);
    EXPECT_EQ(repo.list("m").size(), 2u);  // the listing still shows what is there
}

TEST_F(CheckpointTest, RestoreLatestPassesOverDamagedArchivesAndSaysWhy) {
    engine->save_checkpoint(repo, "m");
    engine->mem_write_pack(testpacks::draft_pack(4, 40));
    const auto second = engine->save_checkpoint(repo, "m");
    engine->mem_write_pack(testpacks::draft_pack(4, 41));
    const auto third = engine->save_checkpoint(repo, "m");
    cut(second.path);
    flip_segment_byte(third.path);
    EXPECT_EQ(repo.latest("m")->seq, 3u);  // its damage shows only in the digest

    std::vector<SkippedCheckpoint> skipped;
    auto restored = Engine::restore_checkpoint(repo, "m", dir.path() / "restored", &skipped);
    EXPECT_EQ(restored->pack_count(), 0u);  // the first checkpoint, taken before any write
    ASSERT_EQ(skipped.size(), 2u);
    // Skipped entries come in the order tried, newest first.
    EXPECT_EQ(skipped[0].seq, 3u);
    EXPECT_EQ(skipped[0].path, third.path);
    EXPECT_NE(skipped[0].reason.find("sha256 mismatch"), std::string::npos) << skipped[0].reason;
    EXPECT_EQ(skipped[1].seq, 2u);
    EXPECT_NE(skipped[1].reason.find("storage I/O error"), std::string::npos) << skipped[1].reason;
    // The two failed attempts must not leave their working directories beside the target.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().filename().string().find(".kvl-restore-"), std::string::npos) << entry.path();
    }

    // With every archive damaged the restore fails, naming each, and creates nothing.
    cut(repo.root() / "m" / "0001.tar");
    try {
        Engine::restore_checkpoint(repo, "m", dir.path() / "never");
        ADD_FAILURE();
    } catch (const Error& e) {
        const std::string text = e.what();
        // Searching backwards from position 0 can only match at the start, so this checks a prefix
        // and leaves the rest of the text free.
        EXPECT_EQ(text.rfind("snapshot integrity check failed: no intact checkpoint found for label \"m\"; passed over: "
                             "0003.tar (snapshot integrity check failed: sha256 mismatch", 0),
                  0u)
            << text;
        EXPECT_NE(text.find("; 0002.tar ("), std::string::npos) << text;
        EXPECT_NE(text.find("; 0001.tar ("), std::string::npos) << text;
    }
    EXPECT_FALSE(fs::exists(dir.path() / "never"));
}

TEST_F(CheckpointTest, RestoreLatestStopsAtAFaultOfTheTargetInsteadOfTryingOlderArchives) {
    engine->save_checkpoint(repo, "m");
    // The second save gives the restore an older archive to fall back on, which it must not do
    // here.
    engine->save_checkpoint(repo, "m");
    write_text(dir.path() / "a-file", "in the way");  // the target's parent is not a directory
    std::vector<SkippedCheckpoint> skipped;
    try {
        Engine::restore_checkpoint(repo, "m", dir.path() / "a-file" / "restored", &skipped);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Io) << e.what();
        EXPECT_EQ(std::string(e.what()).find("no intact checkpoint"), std::string::npos) << e.what();
    }
    // A target that cannot be created says nothing about the archive, so no checkpoint is recorded
    // as passed over.
    EXPECT_TRUE(skipped.empty());
}

TEST_F(CheckpointTest, RestoreLatestOpensTheNewestAndNamesAMissingLabel) {
    engine->save_checkpoint(repo, "m");
    engine->mem_write_pack(testpacks::draft_pack(4, 40));
    engine->save_checkpoint(repo, "m");
    auto restored = Engine::restore_checkpoint(repo, "m", dir.path() / "restored");
    // One pack identifies the second checkpoint; the first was taken with none.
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

TEST_F(CheckpointTest, SavesAndRestoresRemoveTheTemporariesOfKilledSaves) {
    const pid_t child = ::fork();
    // _exit leaves the child without running the test program's exit handlers or flushing its
    // copied output buffers.
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);  // a pid no process has now
    const fs::path label_dir = repo.root() / "m";
    const auto temp = [&](int seq) {
        // Gives names such as ".0002.tar.kvl-tmp-PID-0", where PID is that of the reaped child, so
        // the file's owner is gone.
        return label_dir / ("." + checkpoint_file_name(seq) + ".kvl-tmp-" + std::to_string(child) + "-0");
    };
    engine->save_checkpoint(repo, "m");
    write_text(temp(2), "a save killed halfway");
    EXPECT_EQ(repo.list("m").size(), 1u);  // never listed
    Engine::restore_checkpoint(repo, "m", dir.path() / "restored");
    EXPECT_FALSE(fs::exists(temp(2)));
    write_text(temp(7), "another");
    write_text(label_dir / ".notes.kvl-tmp-1-0", "not a checkpoint's");
    // The leftover for 7 does not count towards numbering, so this save gets 2, yet it is removed
    // although its number differs from the one being saved.
    EXPECT_EQ(engine->save_checkpoint(repo, "m").seq, 2u);
    EXPECT_FALSE(fs::exists(temp(7)));
    EXPECT_TRUE(fs::exists(label_dir / ".notes.kvl-tmp-1-0"));
}

TEST_F(CheckpointTest, NonUtf8LabelDirectoryFailsTheListing) {
    engine->save_checkpoint(repo, "fine");
    // The byte 0xFF never occurs in valid UTF-8.
    fs::create_directories(repo.root() / std::string("bad\xff"));
    try {
        repo.list();
        ADD_FAILURE();
    } catch (const Error& e) {
        // The message shows the bad byte as U+FFFD, whose UTF-8 form is the three bytes EF BF BD,
        // so the error text itself stays valid.
        EXPECT_EQ(std::string(e.what()), "snapshot integrity check failed: non-UTF8 checkpoint label directory: " +
                                             (repo.root() / "bad\xEF\xBF\xBD").string());
    }
}

}  // namespace
}  // namespace kvl
