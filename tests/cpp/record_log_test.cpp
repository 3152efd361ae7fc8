#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/error.hpp"
#include "core/file.hpp"
#include "storage/record_log.hpp"
#include "support/scratch.hpp"
#include "support/fault_env.hpp"

using kvl::testutil::FaultEnv;
using kvl::testutil::FaultKind;
using kvl::testutil::IoOp;
using kvl::testutil::io_op_name;

namespace kvl {
namespace {

using namespace scratch;

// A framing of the test's own: tag 'R', a u32 giving the whole record's length (head included),
// then payload bytes. Another tag is invalid; so is a length shorter than the head.
constexpr std::size_t kHead = 5;

std::optional<std::uint64_t> test_length(std::span<const std::byte> head) {
    if (head[0] != std::byte{'R'}) return std::nullopt;
    std::uint32_t len;
    std::memcpy(&len, head.data() + 1, 4);
    return len;
}

constexpr RecordLog::Framing kFraming{kHead, &test_length};

using Bytes = std::vector<std::uint8_t>;

Bytes rec(const std::string& payload, char tag = 'R') {
    Bytes out{static_cast<std::uint8_t>(tag)};
    put_u32(out, static_cast<std::uint32_t>(kHead + payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::span<const std::byte> as_span(const Bytes& b) { return std::as_bytes(std::span(b)); }

struct Seen {
    std::uint64_t offset;
    std::uint64_t length;
    std::string bytes;
    bool operator==(const Seen&) const = default;
};

std::vector<Seen> replay_all(RecordLog& log, RecordLog::ReplayOptions options = {}) {
    std::vector<Seen> seen;
    log.replay(
        [&](const RecordLog::Record& r) {
            seen.push_back({r.offset, r.length, std::string(reinterpret_cast<const char*>(r.bytes.data()), r.bytes.size())});
        },
        options);
    return seen;
}

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

class RecordLogTest : public ::testing::Test {
protected:
    RecordLog make(RecordLog::OnMissing on_missing = RecordLog::OnMissing::Create) {
        return RecordLog(env, d / "log.bin", kFraming, on_missing);
    }
    ScratchDir d;
    FaultEnv env;
};

// The tails a crash or damage can leave behind two good records, and what replay makes of them.
struct TailCase {
    const char* name;
    Bytes tail;
};

std::vector<TailCase> tail_cases() {
    const Bytes later = rec("later");
    Bytes zero_len{'R'};
    put_u32(zero_len, 0);  // shorter than its own head: would never advance
    return {
        {"none", {}},
        {"torn head", {'R', 9}},
        {"torn body", Bytes(later.begin(), later.end() - 2)},
        {"length past the end", cat({{'R'}, {0xff, 0xff, 0xff, 0x7f}, Bytes(20, 'x')})},
        {"bad tag", rec("bad", 'X')},
        {"bad tag then a good record", cat({rec("bad", 'X'), later})},
        {"length shorter than the head", cat({zero_len, later})},
    };
}

TEST_F(RecordLogTest, ReplayGivesWholeValidRecordsAndStopsAtTheFirstCutOffOrInvalidOne) {
    const Bytes good = cat({rec("one"), rec("")});
    for (const auto& c : tail_cases()) {
        write_bytes(d / "log.bin", cat({good, c.tail}));
        auto log = make();
        EXPECT_EQ(replay_all(log), (std::vector<Seen>{{0, 8, str(rec("one"))}, {8, 5, str(rec(""))}})) << c.name;
        EXPECT_EQ(log.valid_end(), good.size()) << c.name;
        EXPECT_EQ(read_bytes(d / "log.bin"), cat({good, c.tail})) << c.name << ": replay changes nothing";
    }
}

TEST_F(RecordLogTest, AppendCutsTheTailBackToTheLastValidRecordWithOrWithoutAReplayFirst) {
    const Bytes good = cat({rec("one"), rec("two")});
    for (bool replay_first : {true, false}) {
        for (const auto& c : tail_cases()) {
            write_bytes(d / "log.bin", cat({good, c.tail}));
            auto log = make();
            if (replay_first) replay_all(log);
            EXPECT_EQ(log.append(as_span(rec("new"))), good.size()) << c.name;
            EXPECT_EQ(read_bytes(d / "log.bin"), cat({good, rec("new")})) << c.name << " replay first " << replay_first;
            EXPECT_EQ(log.valid_end(), good.size() + 8) << c.name;
        }
    }
}

TEST_F(RecordLogTest, AppendKeepsRecordsAnotherHandleWroteAndCutsATornTailBehindThem) {
    auto a = make();
    auto b = make();
    a.append(as_span(rec("a1")));
    b.append(as_span(rec("b1")));  // b never replayed: it finds a's record by walking
    append_bytes(d / "log.bin", {'R', 40, 0});
    a.append(as_span(rec("a2")));
    EXPECT_EQ(read_bytes(d / "log.bin"), cat({rec("a1"), rec("b1"), rec("a2")}));
    // A file replaced by a shorter one is walked from the start.
    write_bytes(d / "log.bin", cat({rec("x"), {'R'}}));
    a.append(as_span(rec("a3")));
    EXPECT_EQ(read_bytes(d / "log.bin"), cat({rec("x"), rec("a3")}));
}

TEST_F(RecordLogTest, FailedAppendLeavesNothingBehindAndTheNextAppendLandsOnTheBoundary) {
    auto log = make();
    log.append(as_span(rec("kept")));
    for (bool fail_sync : {false, true}) {
        append_bytes(d / "log.bin", {'R', 1});  // a torn tail the failed append cuts first
        env.arm(fail_sync ? IoOp::Sync : IoOp::Write, 1);
        try {
            log.append(as_span(rec("lost")));
            FAIL() << "append must fail";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Io);
            EXPECT_EQ(e.os_errno(), 5);
        }
        env.disarm();
        // Not even a sync failure's whole record stays: the caller was told it failed.
        EXPECT_EQ(read_bytes(d / "log.bin"), rec("kept")) << fail_sync;
        EXPECT_EQ(log.valid_end(), rec("kept").size());
    }
    log.append(as_span(rec("next")));
    auto reopened = make();
    EXPECT_EQ(replay_all(reopened), (std::vector<Seen>{{0, 9, str(rec("kept"))}, {9, 9, str(rec("next"))}}));
}

TEST_F(RecordLogTest, MissingFileFollowsTheLogsChoice) {
    auto strict = make(RecordLog::OnMissing::Fail);
    EXPECT_FALSE(strict.present());
    EXPECT_TRUE(replay_all(strict, {.missing_is_empty = true}).empty());
    try {
        replay_all(strict);
        FAIL() << "replay of a missing file must fail unless told otherwise";
    } catch (const Error& e) {
        EXPECT_EQ(e.os_errno(), 2);
    }
    EXPECT_THROW(strict.append(as_span(rec("x"))), Error);
    EXPECT_THROW(strict.sync(), Error);
    EXPECT_FALSE(std::filesystem::exists(d / "log.bin"));

    auto creating = make(RecordLog::OnMissing::Create);
    creating.append(as_span(rec("x")));
    EXPECT_EQ(read_bytes(d / "log.bin"), rec("x"));

    // create() makes the directories and an empty file, and leaves an existing file alone.
    RecordLog nested(env, d / "a" / "b" / "log.bin", kFraming, RecordLog::OnMissing::Fail);
    nested.create();
    EXPECT_EQ(std::filesystem::file_size(d / "a" / "b" / "log.bin"), 0u);
    creating.create();
    EXPECT_EQ(read_bytes(d / "log.bin"), rec("x"));
}

TEST_F(RecordLogTest, RecordsAcrossReadChunksAndVisitPrefix) {
    // Many small records and a few larger than a 64 KiB read chunk, so records straddle chunks
    // and big bodies are skipped when only a prefix is asked for.
    Bytes file;
    std::vector<Seen> want, want_prefix;
    for (int i = 0; i < 1200; ++i) {
        const std::string payload = (i % 400 == 7) ? std::string(100'000 + i, 'a' + i % 26) : std::string(i % 97, 'a' + i % 26);
        const Bytes r = rec(payload);
        want.push_back({file.size(), r.size(), str(r)});
        want_prefix.push_back({file.size(), r.size(), str(r).substr(0, 7)});
        file.insert(file.end(), r.begin(), r.end());
    }
    write_bytes(d / "log.bin", file);
    auto log = make();
    EXPECT_EQ(replay_all(log), want);
    EXPECT_EQ(replay_all(log, {.visit_prefix = 7}), want_prefix);
    EXPECT_EQ(log.valid_end(), file.size());
}

}  // namespace
}  // namespace kvl
