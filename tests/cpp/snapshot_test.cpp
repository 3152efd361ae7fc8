// Snapshot archives: the manifest text, the content digest, writing, and restoring, including
// damaged and hostile archives, which must be refused without leaving anything on disk.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "core/error.hpp"
#include "core/file.hpp"
#include "engine/engine.hpp"
#include "engine/metrics.hpp"
#include "lifecycle/snapshot.hpp"
#include "support/packs.hpp"
#include "support/scratch.hpp"
#include "support/fault_env.hpp"

using kvl::testutil::FaultEnv;
using kvl::testutil::FaultKind;
using kvl::testutil::IoOp;
using kvl::testutil::io_op_name;

namespace kvl {
namespace {

using scratch::ScratchDir;
using scratch::read_text;
using scratch::write_text;

// ---- fixtures ------------------------------------------------------------------------------

struct TarMember {
    // The defaults make a plain file from just a name and its data, so most test members need only
    // two strings; a link passes AE_IFLNK and its target as well.
    TarMember(std::string n, std::string d, unsigned t = AE_IFREG, std::string l = {})
        : name(std::move(n)), data(std::move(d)), type(t), link(std::move(l)) {}
    std::string name;
    std::string data;
    unsigned type;
    std::string link;  // for links
};

// Writes members with libarchive directly, in the given order, so tests can build archives
// the snapshot writer never would.
void write_tar(const fs::path& path, const std::vector<TarMember>& members, int format = ARCHIVE_FORMAT_TAR_PAX_RESTRICTED) {
    // The ASSERT macros leave a function by a plain return, so this helper has to be void; a
    // failed step ends the helper and marks the calling test as failed. The default format is the
    // restricted pax dialect, in which libarchive adds extended headers only where the ustar
    // fields can't hold a value.
    archive* a = archive_write_new();
    ASSERT_EQ(archive_write_set_format(a, format), ARCHIVE_OK);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    for (const auto& m : members) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        archive_entry_set_filetype(e, m.type);
        archive_entry_set_perm(e, 0644);
        if (m.type == AE_IFLNK) archive_entry_set_symlink(e, m.link.c_str());
        // A tar header carries the member's size ahead of its data, so the size must be set before
        // the header is written. Members other than regular files have no data and are given size
        // 0.
        archive_entry_set_size(e, m.type == AE_IFREG ? static_cast<la_int64_t>(m.data.size()) : 0);
        ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
        if (m.type == AE_IFREG && !m.data.empty()) {
            ASSERT_EQ(archive_write_data(a, m.data.data(), m.data.size()), static_cast<la_ssize_t>(m.data.size()));
        }
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
}

// Member names of an archive in order, read with libarchive directly.
std::vector<std::string> tar_names(const fs::path& path) {
    std::vector<std::string> out;
    archive* a = archive_read_new();
    archive_read_support_format_tar(a);
    // EXPECT rather than ASSERT, because the function returns a value and ASSERT can't be used
    // there. The last argument is the read block size in bytes.
    EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 10240), ARCHIVE_OK);
    archive_entry* e;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) out.push_back(archive_entry_pathname(e));
    archive_read_free(a);
    return out;
}

std::string hex(const unsigned char* md, std::size_t n) {
    std::string out;
    // Two hex digits and the terminating NUL that snprintf writes for each byte.
    char buf[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", md[i]);
        out += buf;
    }
    return out;
}

// The digest record of one file, spelled out byte by byte.
std::string record(const std::string& path, const std::string& data) {
    // The layout is the path, one NUL, the data length as eight bytes with the lowest first, then
    // the data. For record("a.b", "1") that gives 3 + 1 + 8 + 1 = 13 bytes, with the length bytes
    // being 01 and seven zeros. The NUL ends the path and the length ends the data, so bytes can't
    // move from one file to its neighbour and still give the same input.
    std::string r = path;
    r += '\0';
    for (int i = 0; i < 8; ++i) r += static_cast<char>((static_cast<std::uint64_t>(data.size()) >> (8 * i)) & 0xff);
    return r + data;
}

// Hashes with OpenSSL directly, so the expected digests don't depend on the code under test.
std::string sha256_hex(const std::string& bytes) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
    return hex(md, sizeof md);
}

// A small tree whose component order differs from its byte order: "a.b" < "a/c" as bytes, but
// the directory "a" comes first component-wise.
void make_tree(const fs::path& dir) {
    // The file "a/c" is left empty on purpose: it must still count in the digest, through a record
    // that has a path and a zero length but no data.
    fs::create_directories(dir / "a");
    write_text(dir / "a" / "c", "");
    write_text(dir / "a.b", "1");
    write_text(dir / "b", "xyz");
}
// The expected input holds one record per file and none for the directory "a". In component order
// "a/c" leads, since "a" sorts before "a.b"; a plain byte sort would put "a.b" first, because '.'
// is 0x2e and '/' is 0x2f. The three records take 12, 13 and 13 bytes, 38 in all.
const std::string kTreeDigestInput = record("a/c", "") + record("a.b", "1") + record("b", "xyz");

// Lists files and directories at every depth as paths relative to dir. Directory iteration has no
// fixed order, so the result is sorted as plain strings, which puts "a.b" before "a/c", unlike the
// digest order.
std::vector<std::string> dir_listing(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

// The counts 2 and 1 are only sample values and match no tree built here. Tests change single
// fields of the result to get a manifest that is wrong in one respect.
SnapshotManifest good_manifest(const std::string& sha) {
    return {"kvl!", 1, "@1700000000", {"q4", "top5avg"}, {2, 1}, sha};
}

// Turns the expected exception into its message, so a test can compare the whole text. Only Error
// is caught; another exception type passes through and fails the test. If nothing is thrown, kind
// keeps its old value and the returned text matches none of the expected messages.
std::string error_of(const std::function<void()>& f, ErrorKind* kind = nullptr) {
    try {
        f();
    } catch (const Error& e) {
        if (kind) *kind = e.kind();
        return e.what();
    }
    return "<no error>";
}

// ---- manifest ------------------------------------------------------------------------------

TEST(SnapshotManifest, TextIsTwoSpacePrettyJsonInFieldOrderWithoutTrailingNewline) {
    const std::string sha(64, 'a');
    EXPECT_EQ(serialize_manifest(good_manifest(sha)),
              "{\n"
              "  \"magic\": \"kvl!\",\n"
              "  \"format_version\": 1,\n"
              "  \"created_at\": \"@1700000000\",\n"
              "  \"codecs\": {\n"
              "    \"quantization\": \"q4\",\n"
              "    \"key\": \"top5avg\"\n"
              "  },\n"
              "  \"stats\": {\n"
              "    \"pack_count\": 2,\n"
              "    \"owner_count\": 1\n"
              "  },\n"
              "  \"sha256\": \"" + sha + "\"\n"
              "}");
    // The other direction: parsing the text must give back an equal manifest, so no field is lost
    // or altered on the way.
    EXPECT_EQ(parse_manifest(serialize_manifest(good_manifest(sha))), good_manifest(sha));
}

TEST(SnapshotManifest, UnknownKeysAreIgnored) {
    std::string text = serialize_manifest(good_manifest(std::string(64, 'b')));
    // Position 1 is just behind the opening brace. The added value is a nested array with an
    // object in it, so the parser has to skip a whole structure and not just a simple value.
    text.insert(1, "\"extra\": [1, {\"x\": null}],");
    EXPECT_EQ(parse_manifest(text).sha256, std::string(64, 'b'));
}

TEST(SnapshotManifest, MalformedTextIsAParseErrorWithPosition) {
    const std::string good = serialize_manifest(good_manifest(std::string(64, 'c')));
    struct Case {
        std::string text;
        std::string expected;
    };
    std::string dup = good;
    dup.insert(1, "\n  \"magic\": \"kvl!\",");
    // This text is a single line of 141 characters. A missing field can only be known once the
    // object is closed, so the error points at the last brace.
    std::string no_sha = R"({"magic":"kvl!","format_version":1,"created_at":"@0","codecs":{"quantization":"q4","key":"top5avg"},"stats":{"pack_count":0,"owner_count":0}})";
    const Case cases[] = {
        {dup, "not a Keelvault snapshot: manifest parse: duplicate key `magic` at line 3 column 9"},
        {no_sha, "not a Keelvault snapshot: manifest parse: missing field `sha256` at line 1 column 141"},
        {good + " x", "not a Keelvault snapshot: manifest parse: trailing characters at line 14 column 3"},
        {R"({"magic": 5})", "not a Keelvault snapshot: manifest parse: invalid type: integer `5`, expected a string for `magic` at line 1 column 12"},
        {"", "not a Keelvault snapshot: manifest parse: syntax error while parsing value - unexpected end of input; "
             "expected '[', '{', or a literal at line 1 column 0"},
    };
    for (const auto& c : cases) {
        ErrorKind kind{};
        EXPECT_EQ(error_of([&] { parse_manifest(c.text); }, &kind), c.expected);
        EXPECT_EQ(kind, ErrorKind::NotASnapshot);
    }
    std::string v256 = good;
    v256.replace(v256.find("\"format_version\": 1"), 19, "\"format_version\": 256");
    EXPECT_EQ(error_of([&] { parse_manifest(v256); }),
              "not a Keelvault snapshot: manifest parse: number out of range for `format_version`: 256 is not an "
              "unsigned 8-bit integer at line 3 column 24");
}

// ---- digest and writing --------------------------------------------------------------------

TEST(SnapshotDigest, MatchesTheRecordsComputedByHandInComponentOrder) {
    ScratchDir d;
    make_tree(d.path() / "e");
    EXPECT_EQ(directory_digest_hex(Env::posix(), d.path() / "e"), sha256_hex(kTreeDigestInput));
}

TEST(SnapshotWrite, ManifestComesFirstThenTheTreeInDigestOrder) {
    ScratchDir d;
    make_tree(d.path() / "e");
    // The last two arguments are the pack and owner counts. They go into the manifest as given:
    // this tree holds no packs at all, yet the stats must read 3 and 2.
    const auto m = write_snapshot_archive(Env::posix(), d.path() / "e", d.path() / "out.tar", 3, 2);
    EXPECT_EQ(m.magic, "kvl!");
    EXPECT_EQ(m.format_version, 1);
    // The creation time differs from run to run, so only its leading '@' is checked.
    EXPECT_EQ(m.created_at.front(), '@');
    EXPECT_EQ(m.stats, (SnapshotStats{3, 2}));
    EXPECT_EQ(m.codecs, (SnapshotCodecs{"q4", "top5avg"}));
    EXPECT_EQ(m.sha256, sha256_hex(kTreeDigestInput));
    // The manifest has to come first although it holds the digest of the tree that follows it.
    // Directories have members of their own, with a trailing slash, and each stands ahead of its
    // contents; they add nothing to the digest.
    EXPECT_EQ(tar_names(d.path() / "out.tar"),
              (std::vector<std::string>{"manifest.json", "engine_state/", "engine_state/a/", "engine_state/a/c",
                                        "engine_state/a.b", "engine_state/b"}));
    EXPECT_EQ(read_snapshot_manifest(Env::posix(), d.path() / "out.tar"), m);
}

TEST(SnapshotWrite, TwoSnapshotsOfAnUnchangedDirectoryHaveTheSameDigest) {
    ScratchDir d;
    make_tree(d.path() / "e");
    // Only the digests are compared, because the two manifests may differ in their creation time.
    EXPECT_EQ(write_snapshot_archive(Env::posix(), d.path() / "e", d.path() / "1.tar", 0, 0).sha256,
              write_snapshot_archive(Env::posix(), d.path() / "e", d.path() / "2.tar", 0, 0).sha256);
}

TEST(SnapshotWrite, OutPathInsideTheEngineDirectoryIsRefusedAndNothingIsWritten) {
    ScratchDir d;
    make_tree(d.path() / "e");
    const auto before = dir_listing(d.path() / "e");
    // Three ways to land inside the engine directory: a new file, a file that already exists and
    // would be overwritten, and a path that goes down into "a" and back up by "..", which ends at
    // e/x.tar. The message must quote the path as the caller gave it, not a resolved form.
    for (const fs::path& out : {d.path() / "e" / "new.tar", d.path() / "e" / "b", d.path() / "e" / "a" / ".." / "x.tar"}) {
        ErrorKind kind{};
        EXPECT_EQ(error_of([&] { write_snapshot_archive(Env::posix(), d.path() / "e", out, 0, 0); }, &kind),
                  "snapshot integrity check failed: out_path (" + out.string() + ") is inside engine_dir (" +
                      (d.path() / "e").string() + "); pick a path outside the engine directory");
        EXPECT_EQ(kind, ErrorKind::SnapshotIntegrity);
    }
    EXPECT_EQ(dir_listing(d.path() / "e"), before);
    // The listing compares names only, so the contents of "b", which was one of the output paths,
    // need a check of their own.
    EXPECT_EQ(read_text(d.path() / "e" / "b"), "xyz");
}

TEST(SnapshotWrite, ABareOutPathIsResolvedAgainstTheWorkingDirectory) {
    ScratchDir d;
    make_tree(d.path() / "e");
    // The working directory belongs to the whole process, so it must be put back before later
    // tests run. error_of turns the expected Error into text, so the line that restores it is
    // still reached after the refusal.
    const fs::path old = fs::current_path();
    fs::current_path(d.path() / "e");
    const std::string msg = error_of([&] { write_snapshot_archive(Env::posix(), d.path() / "e", "snap.tar", 0, 0); });
    fs::current_path(old);
    EXPECT_NE(msg.find("out_path (snap.tar) is inside engine_dir"), std::string::npos) << msg;
    EXPECT_FALSE(fs::exists(d.path() / "e" / "snap.tar"));
}

TEST(SnapshotWrite, ExclusiveCreateRefusesAnExistingFileAndLeavesIt) {
    ScratchDir d;
    make_tree(d.path() / "e");
    write_text(d.path() / "taken.tar", "precious");
    ErrorKind kind{};
    const std::string msg = error_of(
        [&] { write_snapshot_archive(Env::posix(), d.path() / "e", d.path() / "taken.tar", 0, 0, ArchiveCreate::Exclusive); }, &kind);
    // The refusal comes from the file system (EEXIST), so it is an Io error and not an integrity
    // one, and the system's own text must be part of the message.
    EXPECT_EQ(kind, ErrorKind::Io);
    EXPECT_NE(msg.find("File exists"), std::string::npos) << msg;
    EXPECT_EQ(read_text(d.path() / "taken.tar"), "precious");
}

// Looks at one level only. Called on the directory that holds the archive, it shows a temporary
// file left beside it without listing the engine tree.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// One failing step of the write: nth counts calls of that operation from the moment of arming, so
// 1 means the very next one.
struct PublishFault {
    IoOp op;
    std::uint64_t nth;
    bool old_archive_stays;  // a fault before the rename leaves an earlier archive as it was
};

// Each parameter is run twice, once with no archive at the output path and once over an earlier
// one, as the two cases have different correct end states.
class SnapshotPublish : public ::testing::TestWithParam<PublishFault> {};

TEST_P(SnapshotPublish, AFailedWriteLeavesNoTemporaryAndNoPartialArchive) {
    const PublishFault f = GetParam();
    for (const bool earlier : {false, true}) {
        SCOPED_TRACE(std::string(io_op_name(f.op)) + " #" + std::to_string(f.nth) + (earlier ? ", over an earlier archive" : ""));
        ScratchDir d;
        make_tree(d.path() / "e");
        // The large file makes the archive much longer than the small tree alone would. The write
        // case fails the third write call, so the archive must take at least three; with fewer,
        // the fault wouldn't fire and the Io check below would fail.
        write_text(d.path() / "e" / "big", std::string(300000, 'z'));
        std::vector<std::uint8_t> before;
        if (earlier) {
            write_snapshot_archive(Env::posix(), d.path() / "e", d.path() / "out.tar", 0, 0);
            before = scratch::read_bytes(d.path() / "out.tar");
            // Changes the tree after the first archive, so that a new archive can't have the same
            // bytes as the old one. Without this, the comparison with `before` could pass even if
            // the old file had been replaced.
            write_text(d.path() / "e" / "b", "changed");
        }
        FaultEnv env;
        // Only the second snapshot goes through the fault environment. The earlier one was written
        // through the plain one, so its calls don't shift the count.
        env.arm(f.op, f.nth);
        ErrorKind kind{};
        const std::string msg = error_of([&] { write_snapshot_archive(env, d.path() / "e", d.path() / "out.tar", 0, 0); }, &kind);
        env.disarm();
        EXPECT_EQ(kind, ErrorKind::Io) << msg;
        if (earlier && f.old_archive_stays) {
            EXPECT_EQ(scratch::read_bytes(d.path() / "out.tar"), before);
            EXPECT_EQ(names_in(d.path()), (std::vector<std::string>{"e", "out.tar"}));
        } else {
            // Covers two cases. With no earlier archive, a failure must leave nothing at the
            // output path. When the directory sync fails, the rename has already replaced the
            // earlier archive, so the old bytes can't be kept; the new file must be gone as well,
            // and only the engine directory remains.
            EXPECT_EQ(names_in(d.path()), (std::vector<std::string>{"e"}));
        }
    }
}

// The cases follow the order of publishing: write the data, sync it, rename it into place, sync
// the directory. Only the last comes after the rename, hence its `false`. The operation name is
// used as the test name, so an operation can appear only once here.
INSTANTIATE_TEST_SUITE_P(Faults, SnapshotPublish,
                         ::testing::Values(PublishFault{IoOp::Write, 3, true}, PublishFault{IoOp::Sync, 1, true},
                                           PublishFault{IoOp::Rename, 1, true}, PublishFault{IoOp::DirSync, 1, false}),
                         [](const auto& info) { return std::string(io_op_name(info.param.op)); });

TEST(SnapshotWrite, ALinkToAFileIsWrittenThroughAndStaysALink) {
    ScratchDir d;
    make_tree(d.path() / "e");
    fs::create_directories(d.path() / "real");
    write_text(d.path() / "real" / "snap.tar", "old");
    fs::create_symlink(d.path() / "real" / "snap.tar", d.path() / "link.tar");
    write_snapshot_archive(Env::posix(), d.path() / "e", d.path() / "link.tar", 0, 0);
    EXPECT_TRUE(fs::is_symlink(d.path() / "link.tar"));
    // Reads through the real path, which held the text "old" before. A manifest that parses there
    // proves that the new archive went to the link's target. The listing after it shows that no
    // temporary file stayed in the target's directory.
    EXPECT_NO_THROW(read_whole_snapshot_manifest(Env::posix(), d.path() / "real" / "snap.tar"));
    EXPECT_EQ(names_in(d.path() / "real"), (std::vector<std::string>{"snap.tar"}));
}

TEST(SnapshotReadWholeManifest, RefusesAnArchiveCutAnywhereAndTakesAWholeOne) {
    ScratchDir d;
    make_tree(d.path() / "e");
    write_text(d.path() / "e" / "z", std::string(5000, 'q'));  // the last member; its data ends non-zero
    const SnapshotManifest m = write_snapshot_archive(Env::posix(), d.path() / "e", d.path() / "out.tar", 3, 1);
    const std::vector<std::uint8_t> bytes = scratch::read_bytes(d.path() / "out.tar");
    EXPECT_EQ(read_whole_snapshot_manifest(Env::posix(), d.path() / "out.tar"), m);

    // Where the last member ends: its last data byte, rounded up to a whole block.
    std::size_t last = bytes.size() - 1;
    while (bytes[last] == 0) --last;
    // The division finds the 512-byte block that holds the last data byte, and adding one gives
    // the end of that block. The 5000 data bytes fill nine blocks and part of a tenth, so the
    // boundary lies 10 * 512 = 5120 bytes behind the start of the data. This needs the last data
    // byte to be non-zero, since the loop above skips zeros.
    const std::size_t boundary = (last / 512 + 1) * 512;
    // The last three cuts are the close ones. boundary - 1000 keeps 4120 of the 5000 data bytes;
    // boundary keeps all data but no end marker; boundary + 512 keeps one of the two zero blocks
    // that make up the marker. Each must be refused, even where no file data is missing.
    for (const std::size_t cut : {std::size_t{700}, std::size_t{1536}, std::size_t{4096}, boundary - 1000, boundary,
                                  boundary + 512}) {
        SCOPED_TRACE(cut);
        scratch::write_bytes(d.path() / "cut.tar", std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + cut));
        EXPECT_THROW(read_whole_snapshot_manifest(Env::posix(), d.path() / "cut.tar"), Error);
    }
    // A cut inside the record padding after the end marker loses nothing.
    scratch::write_bytes(d.path() / "cut.tar", std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + boundary + 1024));
    // With 1024 bytes behind the boundary, both zero blocks are there, so the archive counts as
    // whole and gives the same manifest.
    EXPECT_EQ(read_whole_snapshot_manifest(Env::posix(), d.path() / "cut.tar"), m);
}

TEST(SnapshotWrite, SymbolicLinksAreArchivedAsWhatTheyPointTo) {
    ScratchDir d;
    make_tree(d.path() / "e");
    write_text(d.path() / "outside", "linked");
    // The target lies outside the engine directory, so the data can reach the restored tree only
    // if the writer follows the link and stores the contents.
    fs::create_symlink(d.path() / "outside", d.path() / "e" / "link");
    write_snapshot_archive(Env::posix(), d.path() / "e", d.path() / "out.tar", 0, 0);
    restore_snapshot_archive(Env::posix(), d.path() / "out.tar", d.path() / "r");
    EXPECT_FALSE(fs::is_symlink(d.path() / "r" / "link"));
    EXPECT_EQ(read_text(d.path() / "r" / "link"), "linked");
}

// ---- restoring -----------------------------------------------------------------------------

TEST(SnapshotRestore, RoundTripIntoANewNestedDirectoryWithLongNames) {
    ScratchDir d;
    make_tree(d.path() / "e");
    // The classic tar header has 100 bytes for a name, and ustar's extra prefix field can only
    // take leading directories. A last component of 150 characters fits neither, so this path
    // needs an extended header on writing and on reading.
    const std::string long_name(150, 'n');
    fs::create_directories(d.path() / "e" / "deep" / std::string(120, 'd'));
    write_text(d.path() / "e" / "deep" / std::string(120, 'd') / long_name, "far down");
    // 196625 bytes, which is 384 tar blocks and 17 bytes more, so the last block is padded and the
    // padding must not end up in the file. The generator has a fixed seed, so each run uses the
    // same data.
    std::string big(3 * 65536 + 17, '\0');
    std::mt19937 rng(3);
    for (char& c : big) c = static_cast<char>(rng());
    write_text(d.path() / "e" / "big", big);
    const auto written = write_snapshot_archive(Env::posix(), d.path() / "e", d.path() / "out.tar", 0, 0);

    // Neither the target nor its two parents exist yet, so the restore has to create the whole
    // chain.
    const fs::path target = d.path() / "x" / "y" / "z";
    EXPECT_EQ(restore_snapshot_archive(Env::posix(), d.path() / "out.tar", target), written);
    EXPECT_EQ(dir_listing(target), dir_listing(d.path() / "e"));
    EXPECT_EQ(read_text(target / "deep" / std::string(120, 'd') / long_name), "far down");
    EXPECT_EQ(read_text(target / "big"), big);
    // Hashes the restored tree anew, which ties the files on disk to the manifest and not just to
    // the bytes read from the archive.
    EXPECT_EQ(directory_digest_hex(Env::posix(), target), written.sha256);
    // Lists from "x", two levels above the target, so that anything left beside the target would
    // show up too.
    EXPECT_EQ(dir_listing(d.path() / "x"), (std::vector<std::string>{"y", "y/z", "y/z/a", "y/z/a.b", "y/z/a/c",
                                                                        "y/z/b", "y/z/big", "y/z/deep",
                                                                        "y/z/deep/" + std::string(120, 'd'),
                                                                        "y/z/deep/" + std::string(120, 'd') + "/" + long_name}));
}

TEST(SnapshotRestore, AnExistingTargetKeepsOtherFilesAndGetsSameNamedOnesReplaced) {
    ScratchDir d;
    make_tree(d.path() / "e");
    write_snapshot_archive(Env::posix(), d.path() / "e", d.path() / "out.tar", 0, 0);
    fs::create_directories(d.path() / "t");
    // "b" is also in the archive and "mine" is not, so the pair shows both halves of the rule: a
    // restore merges into the target and replaces only what it brings along.
    write_text(d.path() / "t" / "b", "old");
    write_text(d.path() / "t" / "mine", "stays");
    restore_snapshot_archive(Env::posix(), d.path() / "out.tar", d.path() / "t");
    EXPECT_EQ(read_text(d.path() / "t" / "b"), "xyz");
    EXPECT_EQ(read_text(d.path() / "t" / "mine"), "stays");
    EXPECT_EQ(read_text(d.path() / "t" / "a.b"), "1");
}

// Archives written by other tools, in other member orders and tar dialects, restore alike.
TEST(SnapshotRestore, AcceptsUnsortedMembersAndGnuOrUstarHeaders) {
    const std::string sha = sha256_hex(kTreeDigestInput);
    const std::string manifest = serialize_manifest(good_manifest(sha));
    for (int format : {ARCHIVE_FORMAT_TAR_GNUTAR, ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE}) {
        ScratchDir d;
        // The manifest comes after some of the files, so they are met before their expected digest
        // is known. There is no member for the directory "a"; it has to be made for "a/c". The
        // symbolic link and the member outside engine_state must be skipped without an error, and
        // neither may appear on disk or in the digest.
        write_tar(d.path() / "in.tar",
                  {{"engine_state/b", "xyz"},
                   {"engine_state/a/c", ""},
                   {"engine_state/link", "", AE_IFLNK, "/etc/passwd"},
                   {"other/ignored", "zz"},
                   {"manifest.json", manifest},
                   {"engine_state/a.b", "1"}},
                  format);
        // The digest follows the component order of the paths, not the order in the archive, so
        // this shuffled archive matches the same value as a sorted one.
        EXPECT_EQ(restore_snapshot_archive(Env::posix(), d.path() / "in.tar", d.path() / "t").sha256, sha) << format;
        EXPECT_EQ(dir_listing(d.path() / "t"), (std::vector<std::string>{"a", "a.b", "a/c", "b"}));
    }
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct BadArchive {
    const char* name;
    std::vector<TarMember> members;
    ErrorKind kind;
    std::string message;
};

// Each case starts from a manifest and tree that would restore, and changes one thing, so the
// message shows which check caught it. The texts are compared in full.
std::vector<BadArchive> bad_archives() {
    const std::string sha = sha256_hex(kTreeDigestInput);
    auto with = [&](SnapshotManifest m) { return serialize_manifest(m); };
    SnapshotManifest v2 = good_manifest(sha);
    v2.format_version = 2;
    SnapshotManifest magic = good_manifest(sha);
    // The quote and the line break are there to show that the message escapes the value it quotes
    // instead of printing it raw.
    magic.magic = "kv\"l\n";
    SnapshotManifest q8 = good_manifest(sha);
    q8.codecs.quantization = "q8";
    SnapshotManifest mean = good_manifest(sha);
    mean.codecs.key = "mean";
    const std::vector<TarMember> tree = {{"engine_state/a/c", ""}, {"engine_state/a.b", "1"}, {"engine_state/b", "xyz"}};
    auto archive = [&](std::string manifest, std::vector<TarMember> files) {
        std::vector<TarMember> out = {{"manifest.json", std::move(manifest)}};
        out.insert(out.end(), files.begin(), files.end());
        return out;
    };
    std::vector<TarMember> flipped = tree;
    // Changes the case of one letter. The length stays the same, so the archive is still well
    // formed and only the digest can tell the difference.
    flipped[2].data = "xyZ";
    std::string dup = with(good_manifest(sha));
    dup.insert(1, "\"sha256\": \"x\",");
    // The oversized manifest has 1048577 bytes, one more than the limit of 1048576, and must be
    // refused for its size, not for being blank text. The duplicated member has the same contents
    // both times, so it is the repeated path alone that is refused.
    return {
        {"no_manifest", tree, ErrorKind::NotASnapshot, "not a Keelvault snapshot: manifest.json missing"},
        {"duplicate_key", archive(dup, tree), ErrorKind::NotASnapshot,
         "not a Keelvault snapshot: manifest parse: duplicate key `sha256` at line 13 column 10"},
        {"magic", archive(with(magic), tree), ErrorKind::NotASnapshot,
         "not a Keelvault snapshot: unexpected magic: \"kv\\\"l\\n\""},
        {"version", archive(with(v2), tree), ErrorKind::UnsupportedSnapshotVersion,
         "unsupported snapshot format version 2, supported: 1"},
        {"quantization", archive(with(q8), tree), ErrorKind::SnapshotCodecMismatch,
         "snapshot codec mismatch for quantization: snapshot=q8, engine=q4"},
        {"key_codec", archive(with(mean), tree), ErrorKind::SnapshotCodecMismatch,
         "snapshot codec mismatch for key: snapshot=mean, engine=top5avg"},
        {"flipped_byte", archive(with(good_manifest(sha)), flipped), ErrorKind::SnapshotIntegrity,
         "snapshot integrity check failed: sha256 mismatch: manifest=" + sha + ", computed=" +
             sha256_hex(record("a/c", "") + record("a.b", "1") + record("b", "xyZ"))},
        {"missing_file", archive(with(good_manifest(sha)), {tree[0], tree[1]}), ErrorKind::SnapshotIntegrity,
         "snapshot integrity check failed: sha256 mismatch: manifest=" + sha + ", computed=" +
             sha256_hex(record("a/c", "") + record("a.b", "1"))},
        {"manifest_too_large", archive(std::string(1048577, ' '), tree), ErrorKind::SnapshotIntegrity,
         "snapshot integrity check failed: entry exceeds maximum allowed size of 1048576 bytes"},
        {"parent_escape", archive(with(good_manifest(sha)), {tree[0], {"engine_state/../../evil", "x"}}),
         ErrorKind::SnapshotIntegrity,
         "snapshot integrity check failed: unsafe archive entry: \"engine_state/../../evil\" has a parent-directory "
         "component"},
        {"absolute", archive(with(good_manifest(sha)), {tree[0], {"/tmp/kvl-evil", "x"}}), ErrorKind::SnapshotIntegrity,
         "snapshot integrity check failed: unsafe archive entry: \"/tmp/kvl-evil\" is an absolute path"},
        {"duplicate_member", archive(with(good_manifest(sha)), {tree[0], tree[1], tree[2], tree[2]}),
         ErrorKind::SnapshotIntegrity,
         "snapshot integrity check failed: unsafe archive entry: \"engine_state/b\" is given twice"},
    };
}

class SnapshotRestoreRefuses : public ::testing::TestWithParam<BadArchive> {};

TEST_P(SnapshotRestoreRefuses, WithTheErrorAndLeavesNoTrace) {
    const BadArchive& c = GetParam();
    ScratchDir d;
    write_tar(d.path() / "in.tar", c.members);
    // The parent "made" doesn't exist either. Only in.tar may be listed afterwards, so a refused
    // restore must also remove the parent directories it created for itself.
    const fs::path target = d.path() / "made" / "t";
    ErrorKind kind{};
    EXPECT_EQ(error_of([&] { restore_snapshot_archive(Env::posix(), d.path() / "in.tar", target); }, &kind), c.message);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(dir_listing(d.path()), (std::vector<std::string>{"in.tar"}));
    // The absolute name points outside the scratch directory, where the listing above can't see
    // it, so it is checked on its own.
    EXPECT_FALSE(fs::exists("/tmp/kvl-evil"));
}

INSTANTIATE_TEST_SUITE_P(Archives, SnapshotRestoreRefuses, ::testing::ValuesIn(bad_archives()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SnapshotRestore, AFailedRestoreLeavesAnExistingTargetAsItWas) {
    ScratchDir d;
    make_tree(d.path() / "e");
    write_snapshot_archive(Env::posix(), d.path() / "e", d.path() / "out.tar", 0, 0);
    // Damage the last file member's data in place: its bytes sit just before the end blocks.
    std::string bytes = read_text(d.path() / "out.tar");
    const auto pos = bytes.find("xyz");
    ASSERT_NE(pos, std::string::npos);
    // Overwrites one byte, so all offsets stay as they were. A tar header's checksum covers the
    // header only, so the archive still reads normally and the damage shows only in the digest.
    bytes[pos] = 'X';
    write_text(d.path() / "out.tar", bytes);
    fs::create_directories(d.path() / "t");
    // The target holds a file with the same name as an archived one. It would be replaced if files
    // were put in place before the digest had been compared.
    write_text(d.path() / "t" / "b", "keep");
    EXPECT_NE(error_of([&] { restore_snapshot_archive(Env::posix(), d.path() / "out.tar", d.path() / "t"); }).find("sha256 mismatch"),
              std::string::npos);
    EXPECT_EQ(dir_listing(d.path() / "t"), (std::vector<std::string>{"b"}));
    EXPECT_EQ(read_text(d.path() / "t" / "b"), "keep");
    EXPECT_EQ(dir_listing(d.path()), (std::vector<std::string>{"e", "e/a", "e/a.b", "e/a/c", "e/b", "out.tar", "t", "t/b"}));
}

TEST(SnapshotRestore, TruncatedOrForeignFilesAreIoErrorsAndLeaveNoTrace) {
    ScratchDir d;
    make_tree(d.path() / "e");
    write_text(d.path() / "e" / "big", std::string(200000, 'q'));
    write_snapshot_archive(Env::posix(), d.path() / "e", d.path() / "out.tar", 0, 0);
    const std::string bytes = read_text(d.path() / "out.tar");
    // Keeps 2660 bytes of an archive whose largest file alone has 200000, so the data ends early
    // and the reader fails. The second file is not a tar at all; it must give the same kind of
    // error.
    write_text(d.path() / "cut.tar", bytes.substr(0, 512 * 5 + 100));
    write_text(d.path() / "junk.tar", std::string(4096, 'j'));
    for (const char* name : {"cut.tar", "junk.tar"}) {
        ErrorKind kind{};
        const std::string msg = error_of([&] { restore_snapshot_archive(Env::posix(), d.path() / name, d.path() / "t"); }, &kind);
        EXPECT_EQ(kind, ErrorKind::Io) << name << ": " << msg;
        EXPECT_FALSE(fs::exists(d.path() / "t"));
    }
    // A file of zero bytes is a different case: it reads as an archive without members, so the
    // complaint is the missing manifest and not a read error. Both the full restore and the
    // manifest reader must say so.
    write_text(d.path() / "empty.tar", "");
    EXPECT_EQ(error_of([&] { restore_snapshot_archive(Env::posix(), d.path() / "empty.tar", d.path() / "t"); }),
              "not a Keelvault snapshot: manifest.json missing");
    EXPECT_EQ(error_of([&] { read_snapshot_manifest(Env::posix(), d.path() / "empty.tar"); }),
              "not a Keelvault snapshot: manifest.json missing");
    EXPECT_FALSE(fs::exists(d.path() / "t"));
}

TEST(SnapshotReadManifest, ChecksMagicAndVersionButNotCodecsOrDigest) {
    ScratchDir d;
    // Neither the digest text nor the codec would pass a restore, and the archive has no tree, yet
    // reading the manifest alone must succeed. The same "q8" is refused as a codec mismatch when
    // restoring.
    SnapshotManifest q8 = good_manifest("not checked");
    q8.codecs.quantization = "q8";
    write_tar(d.path() / "q8.tar", {{"manifest.json", serialize_manifest(q8)}});
    EXPECT_EQ(read_snapshot_manifest(Env::posix(), d.path() / "q8.tar"), q8);
    // Keeps the foreign codec and changes only the version, so the error must come from the
    // version check.
    SnapshotManifest v3 = q8;
    v3.format_version = 3;
    write_tar(d.path() / "v3.tar", {{"manifest.json", serialize_manifest(v3)}});
    EXPECT_EQ(error_of([&] { read_snapshot_manifest(Env::posix(), d.path() / "v3.tar"); }),
              "unsupported snapshot format version 3, supported: 1");
}

// ---- the engine operations -----------------------------------------------------------------

PackWrite small_pack(OwnerId owner) {
    PackWrite w = testpacks::draft_pack(owner, 50);
    w.text = "pack text";
    return w;
}

TEST(EngineSnapshot, RecordsPackAndOwnerCountsAndRestoresToAnEqualEngine) {
    ScratchDir d;
    Summary& timing = install_metrics_recorder().snapshot_write_seconds;
    // Measurements from earlier tests may already be in the recorder, so the test compares with
    // the count at its start instead of with a fixed number.
    const auto before = timing.snapshot().count;
    SnapshotManifest m;
    {
        auto e = Engine::open(d.path() / "e");
        e->mem_write_pack(small_pack(1));
        e->mem_write_pack(small_pack(1));
        e->mem_write_pack(small_pack(2));
        m = e->snapshot(d.path() / "snap.tar");
        // Three packs were written for the owners 1, 1 and 2, so the manifest must count three
        // packs but only two different owners.
        EXPECT_EQ(m.stats, (SnapshotStats{3, 2}));
        EXPECT_EQ(timing.snapshot().count, before + 1);
        // A refused snapshot records nothing.
        EXPECT_THROW(e->snapshot(d.path() / "e" / "inside.tar"), Error);
        EXPECT_EQ(timing.snapshot().count, before + 1);
    }
    auto r = Engine::restore_from(d.path() / "snap.tar", d.path() / "r");
    EXPECT_EQ(r->pack_count(), 3u);
    EXPECT_EQ(r->list_owners(), (std::vector<OwnerId>{1, 2}));
    EXPECT_EQ(r->cell_count(), 6u);
    // The restored engine took its own space reserve, which no archive holds.
    fs::remove(d.path() / "r" / space_reserve_format::kFileName);
    EXPECT_EQ(directory_digest_hex(Env::posix(), d.path() / "r"), m.sha256);
}

TEST(EngineSnapshot, DrainsTheWriteBufferFirst) {
    ScratchDir d;
    auto e = Engine::open_with_write_buffer(d.path() / "e", 100, 0);
    // The test doesn't flush before the snapshot. A pack that was still only in the buffer would
    // be missing from the archive, and the restored engine would then hold none.
    e->mem_write_pack(small_pack(1));
    e->snapshot(d.path() / "snap.tar");
    auto r = Engine::restore_from(d.path() / "snap.tar", d.path() / "r");
    EXPECT_EQ(r->pack_count(), 1u);
}

}  // namespace
}  // namespace kvl
